/*
 * Turns the stored list of world cities into objects and back, with a built-in table giving each
 * city's zone and position and ICU its name. A read passes through readCities, which checks
 * entries one by one and drops those it refuses; a write encodes the cities, stores them and only
 * then posts the notification. The manager keeps both the decoded cities and the raw values they
 * came from, so it can later tell whether the store has changed. It does not refresh itself:
 * loadCities has to be called again.
 */
#include "platform/worldclock/worldclock.h"

#include <unicode/locid.h>
#include <unicode/tznames.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/locale/locale.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_multiple.h"
#include "platform/runtime/boxes.h"
#include "platform/timezone/timezone.h"

namespace platform::worldclock {

namespace {

const log::Handle &storeLog() {
    static const log::Handle handle("com.ovrin.worldclock", "Store");
    return handle;
}

// ALCity objects point at these rows instead of copying them, so the vector must stay unchanged
// for as long as any city lives.
const std::vector<AlmanacEntry> kAlmanac = {
#include "platform/worldclock/city_table.inc"
};

// The zone's last part, its underscores made spaces ("New York").
std::string nameFromZone(std::string_view zone) {
    // A zone without a slash is kept whole ("UTC"); with several, the last one counts, so
    // "America/Argentina/Buenos_Aires" gives "Buenos Aires".
    size_t slash = zone.rfind('/');
    std::string name(slash == std::string_view::npos ? zone : zone.substr(slash + 1));
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

// Asks ICU for the zone's city in the given locale, and falls back to the zone's own last part
// when ICU fails or has no name for it.
std::string exemplarCity(std::string_view zone, const std::string &localeID) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale(localeID.c_str());
    std::unique_ptr<icu::TimeZoneNames> names(icu::TimeZoneNames::createInstance(locale, status));
    if (U_FAILURE(status) || !names) return nameFromZone(zone);
    icu::UnicodeString out;
    names->getExemplarLocationName(icu::UnicodeString::fromUTF8(icu::StringPiece(zone.data(), int32_t(zone.size()))),
                                   out);
    if (out.isEmpty()) return nameFromZone(zone);
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// Well-formed UTF-8 of printable characters (neither set of control
// characters), within the bound.
bool acceptableName(const std::string &name) {
    // The bound counts bytes, not characters: sixteen four-byte characters already fill the 64.
    if (name.empty() || name.size() > kMaxNameLength) return false;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(name);
    std::string back;
    u.toUTF8String(back);
    if (back != name) return false;  // ill-formed sequences come back replaced
    // The loop sees UTF-16 units. Both halves of a surrogate pair lie at 0xD800 or above, so
    // neither can be taken for a control character.
    for (int32_t i = 0; i < u.length(); ++i)
        if (u.charAt(i) < 0x20 || (u.charAt(i) >= 0x7f && u.charAt(i) <= 0x9f)) return false;
    return true;
}

}  // namespace

const std::vector<AlmanacEntry> &almanac() { return kAlmanac; }

const AlmanacEntry *almanacEntry(int64_t identifier) {
    // Identifiers are dense from 1, in table order.
    if (identifier < 1 || identifier > static_cast<int64_t>(kAlmanac.size())) return nullptr;
    const AlmanacEntry &e = kAlmanac[static_cast<size_t>(identifier - 1)];
    // Identifier 1 is row 0. Should a row be out of place in the table, the lookup answers null
    // instead of a different city.
    return e.identifier == identifier ? &e : nullptr;
}

// A linear search for the exact zone name; if two rows shared a zone, the first would win.
const AlmanacEntry *almanacEntryForZone(std::string_view zone) {
    for (const AlmanacEntry &e : kAlmanac)
        if (zone == e.zone) return &e;
    return nullptr;
}

std::string localizedCityNameForZone(std::string_view zone) {
    return exemplarCity(zone, locale::currentLocaleIdentifier());
}

std::string unlocalizedCityNameForZone(std::string_view zone) { return exemplarCity(zone, "en"); }

PLATFORM_RUNTIME_REGISTER(ALCity) {
    c.classMethod<&ALCity::cityWithIdentifier>("cityWithIdentifier:");
    c.property<&ALCity::identifier>("identifier");
    c.property<&ALCity::latitude>("latitude");
    c.property<&ALCity::longitude>("longitude");
    c.property<&ALCity::timeZone>("timeZone");
    c.property<&ALCity::name>("name");
}

std::shared_ptr<ALCity> ALCity::cityWithIdentifier(int64_t identifier) {
    const AlmanacEntry *e = almanacEntry(identifier);
    return e ? std::make_shared<ALCity>(*e) : nullptr;
}

std::string ALCity::name() const { return entry_ ? localizedCityNameForZone(entry_->zone) : ""; }
std::string ALCity::unlocalizedName() const { return entry_ ? unlocalizedCityNameForZone(entry_->zone) : ""; }

// Two cities without an almanac entry both have identifier 0, and so compare equal.
bool ALCity::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const ALCity *>(&other);
    return o && o->identifier() == identifier();
}

std::string ALCity::description() const { return "<ALCity " + std::to_string(identifier()) + " " + timeZone() + ">"; }

PLATFORM_RUNTIME_REGISTER(WorldClockCity) {
    c.method<&WorldClockCity::initWithALCityIdentifier>("initWithALCityIdentifier:");
    c.property<&WorldClockCity::alCity>("alCity");
    c.property<&WorldClockCity::alCityId>("alCityId");
    c.property<&WorldClockCity::name>("name");
    c.property<&WorldClockCity::unlocalizedCityName>("unlocalizedCityName");
    c.property<&WorldClockCity::timeZone>("timeZone");
}

// The object must already be owned by a shared_ptr, or shared_from_this fails. Callers have to use
// the returned Id, since null is the only sign that the identifier was unknown.
Id WorldClockCity::initWithALCityIdentifier(int64_t identifier) {
    alCity_ = ALCity::cityWithIdentifier(identifier);
    if (!alCity_) return nullptr;
    return shared_from_this();
}

std::shared_ptr<WorldClockCity> WorldClockCity::cityWithALCityIdentifier(int64_t identifier) {
    auto city = std::make_shared<WorldClockCity>();
    return runtime::cast<WorldClockCity>(city->initWithALCityIdentifier(identifier));
}

std::shared_ptr<WorldClockCity> WorldClockCity::cityFromValue(const Value &entry, std::string *why) {
    auto refuse = [&](const char *reason) -> std::shared_ptr<WorldClockCity> {
        if (why) *why = reason;
        return nullptr;
    };
    if (!entry.isDictionary()) return refuse("not a dictionary");
    const Value *id = entry.get(kIdentifierKey);
    // The last test asks whether an integer came back, not whether it is nonzero: an identifier of
    // 0 passes here and is refused by the almanac lookup below.
    if (!id || !id->isInt() || !id->asInt()) return refuse("no identifier");
    auto city = cityWithALCityIdentifier(*id->asInt());
    if (!city) return refuse("no almanac city of that identifier");
    if (const Value *name = entry.get(kNameKey)) {
        // A bad name or zone refuses the whole entry, not just that field. An empty name counts as
        // bad.
        if (!name->isString() || !acceptableName(*name->asString())) return refuse("unacceptable name");
        city->name_ = *name->asString();
    }
    if (const Value *zone = entry.get(kTimeZoneKey)) {
        if (!zone->isString() || zone->asString()->size() > 255 || !timezone::isKnownZoneName(*zone->asString()))
            return refuse("zone not in the zone database");
        city->zone_ = *zone->asString();
    }
    return city;
}

Value WorldClockCity::toValue() const {
    Value::Dictionary d{{kIdentifierKey, Value(identifier())}};
    // An empty field means "use the almanac's", so its key is left out. Writing an empty name
    // would make cityFromValue refuse the entry on the next read.
    if (!name_.empty()) d[kNameKey] = Value(name_);
    if (!zone_.empty()) d[kTimeZoneKey] = Value(zone_);
    return Value(std::move(d));
}

Id WorldClockCity::alCityId() const { return std::make_shared<runtime::QFNumber>(identifier()); }

std::string WorldClockCity::name() const {
    if (!name_.empty()) return name_;
    return alCity_ ? alCity_->name() : "";
}

std::string WorldClockCity::unlocalizedCityName() const { return alCity_ ? alCity_->unlocalizedName() : ""; }

std::string WorldClockCity::timeZone() const {
    if (!zone_.empty()) return zone_;
    return alCity_ ? alCity_->timeZone() : "";
}

// The phone's name and zone are ignored: two entries for one almanac city are equal even if they
// show different names or times.
bool WorldClockCity::isEqual(const QFObject &other) const {
    auto *o = dynamic_cast<const WorldClockCity *>(&other);
    return o && o->identifier() == identifier();
}

std::string WorldClockCity::description() const {
    return "<WorldClockCity " + std::to_string(identifier()) + " " + timeZone() + ">";
}

CityList readCities(const Value &stored) {
    CityList out;
    const Value::Array *entries = stored.asArray();
    if (!entries) {
        // A null value just means an empty list and is not logged; any other type is.
        if (!stored.isNull()) storeLog().error("World cities are not a list; none taken");
        return out;
    }
    if (entries->size() > kMaxCities)
        storeLog().error("World cities: %zu stored, the first %zu taken", entries->size(), kMaxCities);
    // The limit counts accepted cities, so a refused entry uses up no place. With 52 stored and
    // entry 0 refused, entries 1 to 50 are taken and entry 51 is never looked at.
    for (size_t i = 0; i < entries->size() && out.size() < kMaxCities; ++i) {
        std::string why;
        auto city = WorldClockCity::cityFromValue((*entries)[i], &why);
        if (!city) {
            storeLog().error("World city entry %zu dropped: %s", i, why.c_str());
            continue;
        }
        out.push_back(std::move(city));
    }
    return out;
}

PLATFORM_RUNTIME_REGISTER(WorldClockManager) {
    c.classMethod<&WorldClockManager::sharedManager>("sharedManager");
    c.method<&WorldClockManager::loadCities>("loadCities");
    c.property<&WorldClockManager::cities>("cities");
    c.method<&WorldClockManager::checkIfCitiesModified>("checkIfCitiesModified");
}

std::shared_ptr<WorldClockManager> WorldClockManager::sharedManager() {
    // The pointer is never deleted, so the manager outlives static destruction and late callers at
    // exit still find it.
    static auto *manager = new std::shared_ptr<WorldClockManager>(std::make_shared<WorldClockManager>());
    return *manager;
}

namespace {
// What a load depends on: the list, and whether the default city was set
// up (without it the app shows no list).
Value storedState() {
    // The order matters: loadCities takes the first element as the city list.
    return Value(Value::Array{prefs::copyValue(kDomain, kCitiesKey), prefs::copyValue(kDomain, kDefaultCityAddedKey)});
}
}  // namespace

void WorldClockManager::loadCities() {
    // The cities are decoded from this same snapshot, not from a second read, so cities_ and
    // loaded_ cannot disagree.
    loaded_ = storedState();
    everLoaded_ = true;
    cities_ = readCities(loaded_.asArray()->front());
}

Id WorldClockManager::cities() const {
    // Each call builds a new array sharing the city objects; a later loadCities leaves arrays
    // already handed out as they were.
    std::vector<Id> objects(cities_.begin(), cities_.end());
    return std::make_shared<runtime::QFArray>(std::move(objects));
}

bool WorldClockManager::checkIfCitiesModified() const {
    if (!everLoaded_) return true;
    // Compares raw stored values, so a change inside an entry that readCities drops counts too.
    // The answer stays true until loadCities runs, unless the store returns to its old state.
    return !(storedState() == loaded_);
}

namespace {
// A failed post is only logged: the change is already stored, and the writers still report
// success.
void announce() {
    if (notify::post(kPreferencesChangedNotification) != notify::kStatusOK)
        storeLog().error("Could not post %s", kPreferencesChangedNotification);
}

// Null pointers in the list are skipped, and an empty list is stored as an empty array.
Value citiesValue(const CityList &cities) {
    Value::Array entries;
    for (const auto &c : cities)
        if (c) entries.push_back(c->toValue());
    return Value(std::move(entries));
}
}  // namespace

// Replaces the whole list without looking at what is stored; an edit based on the current list
// belongs in changeCities.
bool WorldClockManager::saveCities(const CityList &cities, Error *error) {
    if (!prefs::setValue(kDomain, kCitiesKey, citiesValue(cities), error)) return false;
    announce();
    return true;
}

bool WorldClockManager::changeCities(const std::function<bool(CityList &)> &edit, Error *error) {
    // Tells a declined edit from a saved one, as changeCities can return true for both but must
    // notify only for the latter.
    bool changed = false;
    const bool ok = prefs::changeValue(
        kDomain, kCitiesKey,
        [&](Value &stored) {
            CityList cities = readCities(stored);
            if (!edit(cities)) return false;
            // The list is encoded afresh from the decoded cities, so entries readCities refused,
            // and keys it does not know, disappear from the store with the first accepted edit.
            stored = citiesValue(cities);
            return changed = true;
        },
        error);
    // Posted after changeValue has returned, so a listener that reads at once finds the new list.
    if (ok && changed) announce();
    return ok;
}

bool WorldClockManager::setDefaultCityAdded(bool added, Error *error) {
    if (!prefs::setValue(kDomain, kDefaultCityAddedKey, Value(added), error)) return false;
    announce();
    return true;
}

bool WorldClockManager::defaultCityAdded(bool *exists) {
    Value v = prefs::copyValue(kDomain, kDefaultCityAddedKey);
    // Lets a caller tell a stored false from a key that was never set.
    if (exists) *exists = v.isBool();
    return v.boolValue(false);
}

}  // namespace platform::worldclock
