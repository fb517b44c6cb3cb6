#include "platform/timezone/timezone.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <absl/time/time.h>
#include <unicode/rbtz.h>
#include <unicode/tzrule.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::timezone {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.timezone", "timezone");
    return h;
}

bool allowedCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '+' || c == '-' || c == '/';
}

// The name's shape alone: parts of allowed characters, none empty or dots.
bool wellFormed(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '/') return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        for (char c : part)
            if (!allowedCharacter(c)) return false;
        start = end + 1;
    }
    return true;
}

std::string realPath(const std::string &path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) ? std::string(buffer) : std::string();
}

std::string linkPath() { return paths::resolve(kZoneLinkPath); }

}  // namespace

bool isKnownZoneName(std::string_view name) {
    if (!wellFormed(name)) return false;
    const std::string folder = realPath(kZoneDatabaseFolder);
    const std::string file = realPath(std::string(kZoneDatabaseFolder) + "/" + std::string(name));
    if (folder.empty() || file.empty() || file.compare(0, folder.size() + 1, folder + "/") != 0) return false;
    // The "right" zones count leap seconds, which the system clock does not:
    // the C library's local time in them is off.
    if (file.compare(0, folder.size() + 7, folder + "/right/") == 0) return false;
    std::ifstream in(file, std::ios::binary);
    char magic[4] = {};
    return in.read(magic, sizeof magic) && std::string_view(magic, 4) == "TZif";
}

namespace {

constexpr double kUnixOfReferenceDate = 978307200.0;
// Before any zone's first change, and where the changes kept end.
constexpr int64_t kYear1800 = -5364662400, kYear2100 = 4102444800;
// More changes than any zone makes in those three centuries.
constexpr size_t kMostChanges = 4096;

// A stretch of a zone's time, from its start (seconds since 1970).
struct Period {
    int64_t start;
    int32_t offset;
    bool dst;  // as the database marks it
};

std::vector<Period> periodsOf(const absl::TimeZone &zone) {
    std::vector<Period> periods;
    auto add = [&](absl::Time at) {
        const absl::TimeZone::CivilInfo info = zone.At(at);
        // A change of the abbreviation alone is none.
        if (!periods.empty() && periods.back().offset == info.offset && periods.back().dst == info.is_dst) return;
        periods.push_back({absl::ToUnixSeconds(at), info.offset, info.is_dst});
    };
    absl::Time at = absl::FromUnixSeconds(kYear1800);
    add(at);
    absl::TimeZone::CivilTransition change;
    while (periods.size() < kMostChanges && zone.NextTransition(at, &change)) {
        at = zone.At(change.to).trans;
        if (absl::ToUnixSeconds(at) >= kYear2100 && !periods.back().dst) break;
        add(at);
    }
    return periods;
}

// Each period's standard offset and daylight saving, in seconds.
struct Split {
    int32_t raw;
    int32_t save;
};

std::vector<Split> splitsOf(const std::vector<Period> &periods) {
    const size_t n = periods.size();
    std::vector<Split> splits(n);
    std::vector<bool> backwards(n);
    for (size_t i = 0; i < n; ++i) {
        if (!periods[i].dst) {
            splits[i] = {periods[i].offset, 0};
            continue;
        }
        // Saving counts from the standard time nearest before it, or after
        // it where only that one lies below it. Marked as saving at the
        // offset of that standard time (it moved meanwhile): an hour, as the
        // database's default. Below the standard time on both sides: a
        // winter saving backwards.
        auto before = std::find_if(periods.rbegin() + std::ptrdiff_t(n - i), periods.rend(),
                                   [&](const Period &p) { return !p.dst; });
        auto after = std::find_if(periods.begin() + std::ptrdiff_t(i) + 1, periods.end(),
                                  [&](const Period &p) { return !p.dst; });
        int32_t standard = periods[i].offset - 3600;
        if (before != periods.rend() &&
            (before->offset <= periods[i].offset || after == periods.end() || after->offset > periods[i].offset))
            standard = before->offset;
        else if (after != periods.end())
            standard = after->offset;
        if (standard == periods[i].offset) standard -= 3600;
        if (standard > periods[i].offset) {
            backwards[i] = true;
            standard = periods[i].offset;
        }
        splits[i] = {standard, periods[i].offset - standard};
    }
    // A winter marked as saving backwards is standard time as people name
    // it, and a stretch between two of them is a summer saving forwards.
    for (size_t i = 1; i + 1 < n; ++i) {
        if (periods[i].dst || !backwards[i - 1] || !backwards[i + 1]) continue;
        const int32_t standard = std::max(periods[i - 1].offset, periods[i + 1].offset);
        if (periods[i].offset > standard) splits[i] = {standard, periods[i].offset - standard};
    }
    return splits;
}

std::unique_ptr<icu::TimeZone> rulesOf(std::string_view name, const absl::TimeZone &zone) {
    const std::vector<Period> periods = periodsOf(zone);
    const std::vector<Split> splits = splitsOf(periods);
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
    auto rules = std::make_unique<icu::RuleBasedTimeZone>(
        id, new icu::InitialTimeZoneRule(id, splits[0].raw * 1000, splits[0].save * 1000));
    // One rule for each split the zone takes, holding every start of it.
    std::map<std::pair<int32_t, int32_t>, std::vector<UDate>> starts;
    for (size_t i = 1; i < periods.size(); ++i)
        if (splits[i].raw != splits[i - 1].raw || splits[i].save != splits[i - 1].save)
            starts[{splits[i].raw, splits[i].save}].push_back(static_cast<UDate>(periods[i].start) * 1000.0);
    UErrorCode status = U_ZERO_ERROR;
    for (const auto &[split, times] : starts) {
        if (U_FAILURE(status)) break;
        rules->addTransitionRule(new icu::TimeArrayTimeZoneRule(id, split.first * 1000, split.second * 1000,
                                                                times.data(), int32_t(times.size()),
                                                                icu::DateTimeRule::UTC_TIME),
                                 status);
    }
    if (U_SUCCESS(status)) rules->complete(status);
    if (U_FAILURE(status)) return nullptr;
    return rules;
}

// Zones read once, by name: only names of the database are kept, so the
// map stays as small as it. Null: a zone file that could not be read.
struct ZoneRules {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<const icu::TimeZone>, std::less<>> byName;
};

ZoneRules &zoneRules() {
    static auto *rules = new ZoneRules;
    return *rules;
}

// Whether the name is a zone of the database, and its rules when they
// could be read.
std::pair<bool, std::shared_ptr<const icu::TimeZone>> rulesNamed(std::string_view name) {
    ZoneRules &kept = zoneRules();
    {
        std::lock_guard lock(kept.mutex);
        if (auto it = kept.byName.find(name); it != kept.byName.end()) return {true, it->second};
    }
    if (!isKnownZoneName(name)) return {false, nullptr};
    std::shared_ptr<const icu::TimeZone> rules;
    absl::TimeZone zone;
    // The file itself, wherever TZDIR may point.
    if (absl::LoadTimeZone("file:" + std::string(kZoneDatabaseFolder) + "/" + std::string(name), &zone))
        rules = rulesOf(name, zone);
    if (!rules) logger().error("the zone %s could not be read", std::string(name));
    std::lock_guard lock(kept.mutex);
    return {true, kept.byName.emplace(std::string(name), std::move(rules)).first->second};
}

}  // namespace

std::optional<ZoneOffset> offsetAt(std::string_view name, double absoluteTime) {
    auto [known, rules] = rulesNamed(name);
    if (!known) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    int32_t raw = 0, dst = 0;
    if (rules) rules->getOffset((absoluteTime + kUnixOfReferenceDate) * 1000.0, false, raw, dst, status);
    if (!rules || U_FAILURE(status)) {
        logger().error("no offset known for the zone %s; taking UTC", std::string(name));
        return ZoneOffset{};
    }
    return ZoneOffset{(raw + dst) / 1000, dst != 0, dst / 1000};
}

std::unique_ptr<icu::TimeZone> icuTimeZone(std::string_view name) {
    std::shared_ptr<const icu::TimeZone> rules = rulesNamed(name).second;
    return rules ? std::unique_ptr<icu::TimeZone>(rules->clone()) : nullptr;
}

int setSystemTimeZone(std::string_view name) {
    if (!isKnownZoneName(name)) return EINVAL;
    const std::string link = linkPath();
    const std::string folder = link.substr(0, link.rfind('/'));
    if (!paths::makeDirectories(folder)) return errno ? errno : EIO;
    const std::string target = std::string(kZoneDatabaseFolder) + "/" + std::string(name);
    // A name of this call's own: threads setting the zone together must not
    // take each other's links away.
    static std::atomic<uint64_t> calls{0};
    const std::string temporary = link + ".new." + std::to_string(::getpid()) + "." + std::to_string(calls++);
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return errno;
    if (::rename(temporary.c_str(), link.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return error;
    }
    return 0;
}

std::string readZoneLink() {
    char buffer[1024];
    ssize_t n = ::readlink(linkPath().c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

std::optional<std::string> systemTimeZoneName() {
    const std::string text = readZoneLink();
    const std::string prefix = std::string(kZoneDatabaseFolder) + "/";
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    std::string name = text.substr(prefix.size());
    if (!isKnownZoneName(name)) return std::nullopt;
    return name;
}

std::string tzEnvironmentValue() {
    // Absolute: the C library looks a relative name up in its own zone folder.
    std::error_code error;
    const std::filesystem::path link = std::filesystem::absolute(linkPath(), error);
    return ":" + (error ? linkPath() : link.string());
}

namespace {

// The link's path spelt with a "." folder before its name.
std::string otherSpelling(const std::string &plain) {
    const size_t slash = plain.rfind('/');
    return plain.substr(0, slash) + "/." + plain.substr(slash);
}

}  // namespace

void useSystemTimeZone() {
    // The C library reads the zone again only for a "TZ" unlike the one it
    // read last: the link's path goes in one of two spellings, the other
    // than the one set, so no other zone is ever in place meanwhile.
    const std::string plain = tzEnvironmentValue();
    const char *now = ::getenv("TZ");
    ::setenv("TZ", (now && plain == now ? otherSpelling(plain) : plain).c_str(), 1);
    ::tzset();
}

void readTimeZoneAgain() {
    const std::string plain = tzEnvironmentValue();
    const char *now = ::getenv("TZ");
    if (now && (plain == now || otherSpelling(plain) == now))
        useSystemTimeZone();
    else
        ::tzset();
}

}  // namespace platform::timezone
