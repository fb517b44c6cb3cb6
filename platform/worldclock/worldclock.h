#pragma once
// The world-clock store: the user's world cities, as the phone's sync leaves
// them in the preference domain "com.ovrin.chronex" ("Cities", an array of
// city entries, and "DefaultCityAdded", set once the default city was set
// up), and the almanac of cities they are chosen from (one per zone of the
// zone database, with its position). A writer posts the named notification
// "TikoChronexWorldClockPreferencesChangedNotification" after each change.
//
// A city entry is a dictionary: "Identifier" (integer, an almanac city),
// optionally "Name" (the phone's name for it) and "TimeZone" (a zone of the
// database, which then replaces the almanac's). The list is outside input:
// at most kMaxCities entries are taken, names of at most kMaxNameLength
// bytes of UTF-8 without control characters, zones the database holds;
// anything else is logged and dropped.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::worldclock {

using runtime::Id;
using runtime::QFObject;

inline constexpr const char *kDomain = "com.ovrin.chronex";
inline constexpr const char *kCitiesKey = "Cities";
inline constexpr const char *kDefaultCityAddedKey = "DefaultCityAdded";
inline constexpr const char *kPreferencesChangedNotification = "TikoChronexWorldClockPreferencesChangedNotification";
inline constexpr const char *kIdentifierKey = "Identifier";
inline constexpr const char *kNameKey = "Name";
inline constexpr const char *kTimeZoneKey = "TimeZone";
inline constexpr size_t kMaxCities = 50;
inline constexpr size_t kMaxNameLength = 64;

// One city of the almanac: its identifier, zone and position (degrees,
// north and east positive).
struct AlmanacEntry {
    int64_t identifier;
    const char *zone;
    float latitude, longitude;
};
// Null when the almanac has no such city.
const AlmanacEntry *almanacEntry(int64_t identifier);
const AlmanacEntry *almanacEntryForZone(std::string_view zone);
const std::vector<AlmanacEntry> &almanac();

// A zone's city as the user's locale names it ("New York"), and in English.
std::string localizedCityNameForZone(std::string_view zone);
std::string unlocalizedCityNameForZone(std::string_view zone);

// The almanac city: position, zone and names. Equal by identifier.
class ALCity : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ALCity, QFObject)
    ALCity() = default;
    explicit ALCity(const AlmanacEntry &entry) : entry_(&entry) {}
    // Null when the almanac has no such city.
    static std::shared_ptr<ALCity> cityWithIdentifier(int64_t identifier);
    int64_t identifier() const { return entry_ ? entry_->identifier : 0; }
    float latitude() const { return entry_ ? entry_->latitude : 0; }
    float longitude() const { return entry_ ? entry_->longitude : 0; }
    std::string timeZone() const { return entry_ ? entry_->zone : ""; }
    std::string name() const;
    std::string unlocalizedName() const;
    bool isEqual(const QFObject &other) const override;
    std::string description() const override;

  private:
    const AlmanacEntry *entry_ = nullptr;
};

// A city of the user's list: an almanac city, perhaps with the phone's name
// and zone for it. Equal by the almanac identifier.
class WorldClockCity : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockCity, QFObject)
    // Null when the almanac has no city of that identifier.
    Id initWithALCityIdentifier(int64_t identifier);
    static std::shared_ptr<WorldClockCity> cityWithALCityIdentifier(int64_t identifier);
    // A stored entry read back; null (with the reason) when it is refused.
    static std::shared_ptr<WorldClockCity> cityFromValue(const Value &entry, std::string *why = nullptr);
    Value toValue() const;

    std::shared_ptr<ALCity> alCity() const { return alCity_; }
    Id alCityId() const;
    int64_t identifier() const { return alCity_ ? alCity_->identifier() : 0; }
    // The name shown: the phone's, else the almanac's in the user's locale.
    std::string name() const;
    std::string unlocalizedCityName() const;
    std::string timeZone() const;
    bool isEqual(const QFObject &other) const override;
    std::string description() const override;

  private:
    std::shared_ptr<ALCity> alCity_;
    std::string name_, zone_;
};

using CityList = std::vector<std::shared_ptr<WorldClockCity>>;

// The stored list read as the store reads it: entries refused one by one,
// the rest in order, at most kMaxCities.
CityList readCities(const Value &stored);

// The process's view of the store.
class WorldClockManager : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WorldClockManager, QFObject)
    static std::shared_ptr<WorldClockManager> sharedManager();
    // Reads the list from the store again.
    void loadCities();
    // The list last loaded (a QFArray of WorldClockCity).
    Id cities() const;
    const CityList &cityList() const { return cities_; }
    // Whether the store's list (or "DefaultCityAdded") differs from the one
    // last loaded.
    bool checkIfCitiesModified() const;

    // The writers' side (the phone's sync, the control tool): each writes
    // the domain and posts the change notification.
    static bool saveCities(const CityList &cities, Error *error = nullptr);
    // Hands `edit` the stored list and saves what it left there when it
    // answers true, as one step under the store's lock: changes made at
    // once never lose one another. False only when the store failed.
    static bool changeCities(const std::function<bool(CityList &)> &edit, Error *error = nullptr);
    static bool setDefaultCityAdded(bool added, Error *error = nullptr);
    // "DefaultCityAdded", and whether the key holds a boolean.
    static bool defaultCityAdded(bool *exists);

  private:
    CityList cities_;
    Value loaded_;
    bool everLoaded_ = false;
};

}  // namespace platform::worldclock
