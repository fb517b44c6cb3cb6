/*
 * Keeps achievement definitions, a built-in list overlaid by a stored property list, and creates,
 * archives and describes the achievements that name them. Lookups merge the two lists afresh on
 * each call and take no lock; an addition locks, rereads the stored list, swaps in its entry and
 * writes the list back whole. Identifiers are checked before they are stored as definitions or
 * turned into badge file names. An achievement copies its title when it is created, so later
 * changes to a definition do not reach it.
 */
#include "platform/health/achievements.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>

#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::health {
namespace {

namespace fs = std::filesystem;

inline constexpr const char *kErrorDomain = "com.ovrin.platform.health.achievements";

// Seconds since the reference date of years 1 and 10000 (UTC).
inline constexpr double kEarliest = -63114076800.0;
inline constexpr double kLatest = 252423993600.0;

const std::map<std::string, int64_t> &workoutTypes() {
    // Built on first use and never freed, so it stays usable while other static objects are being
    // destroyed at exit.
    static const auto *types = new std::map<std::string, int64_t>{
        {"cycling", 13},    {"elliptical", 16}, {"hiking", 24},   {"rowing", 35},
        {"running", 37},    {"stairs", 44},     {"swimming", 46}, {"walking", 52},
        {"yoga", 57},       {"hiit", 63},       {"wheelchair", 70}, {"other", VKWorkoutActivityTypeOther}};
    return *types;
}

const std::vector<VKAchievementDefinition> &builtIn() {
    static const auto *all = new std::vector<VKAchievementDefinition>{
        {VKAchievementTypePerfectWeekAll, "Perfect Week (All Activity)", false, std::nullopt},
        {VKAchievementTypeLifetimeMilestone, "365 Move Goals", false, std::nullopt},
        {VKAchievementTypeFirstSessionOfType, "First Workout", true, std::nullopt},
        {VKAchievementTypeBestSessionCalories, "Workout Record", true, std::nullopt},
    };
    return *all;
}

std::optional<VKAchievementDefinition> definitionFrom(const Value &entry) {
    if (!entry.isDictionary()) return std::nullopt;
    const Value *id = entry.get("identifier");
    // Without a usable identifier the entry could not be looked up or replaced, so it is dropped;
    // a missing title or workout flag just leaves the default.
    if (!id || !id->asString() || !VKAchievementIdentifierIsSafe(*id->asString())) return std::nullopt;
    VKAchievementDefinition d;
    d.identifier = *id->asString();
    if (const Value *t = entry.get("title"); t && t->asString()) d.title = *t->asString();
    if (const Value *w = entry.get("workout"); w && w->isBool()) d.workout = w->boolValue();
    if (const Value *e = entry.get("availableEndDate"); e && e->asDate()) {
        const double s = e->asDate()->secondsSinceReference;
        // Drops the whole entry: keeping it without the date would turn a limited achievement into
        // one with no end.
        if (!std::isfinite(s)) return std::nullopt;
        d.availableEndDate = s;
    }
    return d;
}

// The stored definitions; none when the file is there but does not read.
std::optional<std::vector<VKAchievementDefinition>> readStored() {
    std::vector<VKAchievementDefinition> out;
    const std::string path = paths::resolve(kAchievementDefinitionsPath);
    std::error_code ec;
    // No file yet is an ordinary empty list, kept distinct from the nullopt below so that a first
    // addition can go ahead.
    if (!fs::exists(path, ec)) return out;
    auto file = plist::readFile(path);
    if (!file || !file->isDictionary()) return std::nullopt;
    const Value *list = file->get("definitions");
    if (!list || !list->asArray()) return out;
    for (const Value &entry : *list->asArray())
        if (auto d = definitionFrom(entry)) out.push_back(*d);
    return out;
}

// For lookups an unreadable file counts as no stored definitions, and the built-in ones still
// work. addDefinition calls readStored itself because it has to tell the two apart.
std::vector<VKAchievementDefinition> stored() { return readStored().value_or(std::vector<VKAchievementDefinition>{}); }

// Whole or not at all, synced before it takes the old file's place; a
// writer killed part way leaves nothing the next write does not take away.
bool writeAtomically(const std::string &path, std::span<const uint8_t> bytes, Error *error) {
    std::error_code ec;
    // The result is not looked at: if the folder can't be made, the write below fails and reports
    // it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    const std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    if (!paths::writeFileWhole(path, text)) {
        setError(error, Error::make(kErrorDomain, 1, "cannot write " + path + ": " + std::strerror(errno)));
        return false;
    }
    return true;
}

}  // namespace

int64_t VKWorkoutActivityTypeForName(const std::string &name) {
    // The match is exact, including case, and an unknown name gives 0.
    auto it = workoutTypes().find(name);
    return it == workoutTypes().end() ? 0 : it->second;
}

std::string VKWorkoutActivityTypeName(int64_t type) {
    for (const auto &[name, t] : workoutTypes())
        if (t == type) return name;
    return {};
}

// Valid means that the table has a name for it, since an unknown type comes back as an empty name.
bool VKWorkoutActivityTypeIsValid(int64_t type) { return !VKWorkoutActivityTypeName(type).empty(); }

// Finds the moment at which the local clock shows what the UTC clock shows at utcDate. Two hours
// east of UTC, noon UTC becomes 10:00 UTC, so the result is 7200 seconds smaller.
std::optional<double> VKDateShiftedFromUTCToLocal(double utcDate) {
    // Checked before the cast below, since converting a NaN or a double out of range to an integer
    // is undefined.
    if (!std::isfinite(utcDate) || utcDate < kEarliest || utcDate >= kLatest) return std::nullopt;
    // 978307200 is the number of seconds from 1970 to the 2001 reference date. Rounding down, not
    // towards zero, keeps the fraction positive for times before 1970: -0.5 becomes -1 plus 0.5.
    const time_t unix = static_cast<time_t>(std::floor(utcDate + 978307200.0));
    struct tm fields {};
    if (!gmtime_r(&unix, &fields)) return std::nullopt;
    // gmtime_r leaves this at 0, which would state that summer time is off; -1 has mktime work it
    // out for that date.
    fields.tm_isdst = -1;
    const time_t local = mktime(&fields);
    if (local == static_cast<time_t>(-1) && fields.tm_year != 69) return std::nullopt;
    // mktime deals in whole seconds, so the fraction removed by the floor is put back.
    return static_cast<double>(local) - 978307200.0 + (utcDate - std::floor(utcDate));
}

bool VKAchievementIdentifierIsSafe(const std::string &identifier) {
    // The identifier also serves as a file name, so a leading dot is refused, which rules out "."
    // and ".."; the loop below refuses slashes.
    if (identifier.empty() || identifier.size() > kAchievementIdentifierMax || identifier[0] == '.') return false;
    // Read as unsigned because isalnum is undefined for negative values, which bytes above 127
    // would be where char is signed.
    for (unsigned char c : identifier)
        if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

VKAchievementDefinitionLoader &VKAchievementDefinitionLoader::sharedInstance() {
    static auto *loader = new VKAchievementDefinitionLoader;
    return *loader;
}

std::vector<VKAchievementDefinition> VKAchievementDefinitionLoader::allDefinitions() const {
    std::vector<VKAchievementDefinition> out = builtIn();
    // A stored definition takes over the place of one with the same identifier, so a built-in can
    // be overridden without changing the order; others go to the end. If the file holds an
    // identifier twice, the later entry wins.
    for (const auto &d : stored()) {
        bool replaced = false;
        for (auto &o : out)
            if (o.identifier == d.identifier) {
                o = d;
                replaced = true;
            }
        if (!replaced) out.push_back(d);
    }
    return out;
}

std::optional<VKAchievementDefinition> VKAchievementDefinitionLoader::definitionForIdentifier(
    const std::string &identifier) const {
    // Answers before the stored file is read.
    if (!VKAchievementIdentifierIsSafe(identifier)) return std::nullopt;
    std::optional<VKAchievementDefinition> out;
    for (const auto &d : allDefinitions())
        if (d.identifier == identifier) out = d;
    return out;
}

bool VKAchievementDefinitionLoader::addDefinition(const VKAchievementDefinition &definition, Error *error) {
    if (!VKAchievementIdentifierIsSafe(definition.identifier)) {
        setError(error, Error::make(kErrorDomain, 2, "not an achievement identifier: " + definition.identifier));
        return false;
    }
    const std::string path = paths::resolve(kAchievementDefinitionsPath);
    std::error_code ec;
    // The folder has to exist before the lock file can be created in it.
    fs::create_directories(fs::path(path).parent_path(), ec);
    // The list is read and written back whole: tools adding at once take
    // turns, or each writes the list without the others' definitions.
    const int turn = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (turn < 0) {
        setError(error, Error::make(kErrorDomain, 1, "cannot lock " + path));
        return false;
    }
    struct Unlock {
        int fd;
        // Closing the descriptor releases the lock, on each of the return paths below.
        ~Unlock() { ::close(fd); }
    } unlock{turn};
    int rc;
    // A signal can interrupt the wait, which is then simply taken up again.
    do rc = ::flock(turn, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        setError(error, Error::make(kErrorDomain, 1, "cannot lock " + path));
        return false;
    }
    // A list that is there but does not read is not taken for none: written
    // back, it would lose every definition it holds.
    const auto kept = readStored();
    if (!kept) {
        setError(error, Error::make(kErrorDomain, 1, "cannot read the stored definitions " + path));
        return false;
    }
    Value::Array list;
    for (const auto &d : *kept)
        if (d.identifier != definition.identifier) {
            Value e = Value::dictionary();
            e.set("identifier", d.identifier);
            e.set("title", d.title);
            e.set("workout", d.workout);
            // Written only when there is one, so that a missing date reads back as no end and not
            // as zero.
            if (d.availableEndDate) e.set("availableEndDate", Value(Value::Date{*d.availableEndDate}));
            list.push_back(e);
        }
    Value e = Value::dictionary();
    e.set("identifier", definition.identifier);
    e.set("title", definition.title);
    e.set("workout", definition.workout);
    if (definition.availableEndDate) e.set("availableEndDate", Value(Value::Date{*definition.availableEndDate}));
    list.push_back(e);
    Value file = Value::dictionary();
    file.set("definitions", Value(std::move(list)));
    auto bytes = plist::serialize(file, plist::Format::Binary);
    if (!bytes) {
        setError(error, Error::make(kErrorDomain, 1, "cannot encode the definitions"));
        return false;
    }
    // The lock is still held during the write, since unlock is destroyed only after the result has
    // been worked out.
    return writeAtomically(path, *bytes, error);
}

std::shared_ptr<VKAchievement> VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
    const std::string &identifier, std::optional<double> completedDate, std::optional<double> value,
    int64_t workoutActivityType) {
    auto a = std::make_shared<VKAchievement>();
    a->identifier_ = identifier;
    a->completed_ = completedDate;
    a->value_ = value;
    a->workoutType_ = workoutActivityType;
    // An unknown identifier is not an error: the achievement is made with its title left as it
    // was.
    if (auto d = VKAchievementDefinitionLoader::sharedInstance().definitionForIdentifier(identifier)) a->title_ = d->title;
    return a;
}

void VKAchievement::encodeWithCoder(archive::QFKeyedArchiver &coder) const {
    coder.encodeStringForKey(identifier_, "definitionIdentifier");
    coder.encodeStringForKey(title_, "localizedTitle");
    // An absent date or value is left out altogether, and initWithCoder tests for the key to tell
    // absent from zero.
    if (completed_) coder.encodeDoubleForKey(*completed_, "completedDate");
    if (value_) coder.encodeDoubleForKey(*value_, "value");
    coder.encodeInt64ForKey(workoutType_, "workoutActivityType");
}

// Fields are filled in as they are read, so after a false the object may be half decoded and
// should be discarded.
bool VKAchievement::initWithCoder(archive::QFKeyedUnarchiver &coder) {
    auto id = coder.decodeStringForKey("definitionIdentifier");
    // Only presence and length are checked; the characters are checked when a badge path is asked
    // for.
    if (!id || id->size() > kAchievementIdentifierMax) return false;
    identifier_ = *id;
    title_ = coder.decodeStringForKey("localizedTitle").value_or("");
    if (title_.size() > 4096) return false;
    if (coder.containsValueForKey("completedDate")) {
        completed_ = coder.decodeDoubleForKey("completedDate");
        // A NaN or infinite date would upset later comparisons and date arithmetic, so the whole
        // archive is refused, as it is for the value below.
        if (!std::isfinite(*completed_)) return false;
    }
    if (coder.containsValueForKey("value")) {
        value_ = coder.decodeDoubleForKey("value");
        if (!std::isfinite(*value_)) return false;
    }
    workoutType_ = coder.decodeInt64ForKey("workoutActivityType");
    return true;
}

std::string VKAchievement::description() const { return "<VKAchievement " + identifier_ + ">"; }

std::optional<std::string> VKAchievementBadgeCache::badgeModelPathForDefinitionIdentifier(const std::string &identifier) {
    if (!VKAchievementIdentifierIsSafe(identifier)) return std::nullopt;
    // Just builds the path; whether a badge is there is for the caller to find out.
    return paths::resolve(std::string(kAchievementBadgesFolder) + "/" + identifier + ".badge");
}

std::optional<std::string> VKAchievementBadgeCache::badgeModelPathForAchievement(const VKAchievement &achievement) {
    return badgeModelPathForDefinitionIdentifier(achievement.definitionIdentifier());
}

bool VKAchievementBadgeCache::addBadgeModelForDefinitionIdentifier(const std::string &identifier,
                                                                   std::span<const uint8_t> model, Error *error) {
    auto path = badgeModelPathForDefinitionIdentifier(identifier);
    // No path means the identifier was refused, which is reported with code 2, while failed writes
    // use code 1.
    if (!path) {
        setError(error, Error::make(kErrorDomain, 2, "not an achievement identifier: " + identifier));
        return false;
    }
    return writeAtomically(*path, model, error);
}

PLATFORM_RUNTIME_REGISTER(VKAchievement) { c.conformsTo(archive::kSecureCodingProtocol); }

}  // namespace platform::health
