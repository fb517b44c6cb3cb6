#pragma once
// The calendar and reminders database: stores (an account's, or the local
// store of data that belongs to no account) with their flags, calendars
// with their marks and the entity types they may hold, items (events and
// tasks) and named properties, in SQLite under the data root.
//
// Changes open a transaction on the handle; save() commits it, and a handle
// closed without saving leaves the database as it was.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"

struct sqlite3;

namespace platform::calendar {

inline constexpr const char *kCalDatabasePath = "/var/mobile/Library/Calendar/Calendar.sqlitedb";
inline constexpr const char *kCalDatabaseErrorDomain = "com.ovrin.calendar.database";

inline constexpr int kCalEntityTypeEvent = 2;
inline constexpr int kCalEntityTypeTask = 3;

// Store types.
inline constexpr int kCalStoreTypeLocal = 0;
inline constexpr int kCalStoreTypeExchange = 1;
inline constexpr int kCalStoreTypeCalDAV = 2;
inline constexpr int kCalStoreTypeSubscribed = 4;

struct CalStore {
    int64_t rowid = 0;
    std::string externalIdentifier;
    int type = kCalStoreTypeLocal;
    std::string name;
    std::string accountPersistentIdentifier;
    bool allowsEvents = true, allowsTasks = true;
    bool allowsCalendarAddDeleteModify = true;
    bool facebook = false;
    bool isLocal = false;
};

struct CalCalendar {
    int64_t rowid = 0;
    int64_t store = 0;
    std::string title, uid;
    std::string type;  // "local", "caldav", "urlsubscribe", …
    bool subscribed = false, inbox = false, notificationsCollection = false, readOnly = false;
    int sharingStatus = 0;
    bool allowsEvents = true, allowsTasks = false;
    bool allowsEntityType(int entityType) const {
        return entityType == kCalEntityTypeEvent ? allowsEvents : entityType == kCalEntityTypeTask && allowsTasks;
    }
};

// An event's times, in seconds since 2001-01-01; externalURL names the
// event outside the database (what a notification of it carries).
struct CalEvent {
    int64_t rowid = 0;
    int64_t calendar = 0;
    std::string summary, externalURL;
    double startDate = 0, endDate = 0;
};

class CalDatabase {
  public:
    // Opens (and makes) the database; null with error when it cannot.
    static std::shared_ptr<CalDatabase> open(int optionFlags, Error *error = nullptr);
    ~CalDatabase();
    CalDatabase(const CalDatabase &) = delete;
    CalDatabase &operator=(const CalDatabase &) = delete;

    int optionFlags() const { return optionFlags_; }
    // The client on whose behalf the database is changed.
    const std::string &clientIdentifier() const { return clientIdentifier_; }
    void setClientIdentifier(std::string identifier) { clientIdentifier_ = std::move(identifier); }

    // None, with error, when they cannot all be read; a store that cannot
    // be read is nothing with error, and nothing without one is no store.
    std::vector<CalStore> stores(Error *error = nullptr);
    std::optional<CalStore> localStore(Error *error = nullptr);
    std::optional<CalStore> storeWithExternalIdentifier(const std::string &externalIdentifier, Error *error = nullptr);
    // A new store (not local), to be filled in with updateStore.
    std::optional<CalStore> createStore();
    bool updateStore(const CalStore &store);
    // The store with its calendars and their items.
    bool removeStore(int64_t store);

    // The store's calendars; none, with error, when they cannot all be read.
    std::vector<CalCalendar> calendarsInStore(int64_t store, Error *error = nullptr);
    std::optional<CalCalendar> addCalendar(const CalCalendar &calendar);
    bool updateCalendar(const CalCalendar &calendar);
    bool removeCalendar(int64_t calendar);
    // Removes the calendar's items of the entity type.
    bool removeItemsOfEntityTypeFromCalendar(int entityType, int64_t calendar);

    std::optional<int64_t> addItem(int64_t calendar, int entityType, const std::string &summary);
    // 0, with error, when they cannot be counted.
    int64_t countItemsOfEntityTypeInStore(int entityType, int64_t store, Error *error = nullptr);
    // An event with its times (an end before its start is its start).
    std::optional<int64_t> addEvent(const CalEvent &event);
    // The store's events that overlap [start, end) (an instant when end is
    // start: events running at it), by start date, at most limit of them;
    // none, with error, when they cannot all be read.
    std::vector<CalEvent> eventsInStoreOverlapping(int64_t store, double start, double end, size_t limit,
                                                   Error *error = nullptr);

    std::optional<std::string> property(const std::string &name);
    bool setProperty(const std::string &name, const std::string &value);
    bool removeProperty(const std::string &name);

    // Every calendar of the source that may hold the entity type goes to
    // the destination with its items of that type; a calendar that holds
    // other types too stays, and a copy in the destination takes the items.
    bool migrateCalendarsWithEntityTypeFromStoreToStore(int entityType, int64_t from, int64_t to);

    bool save(Error *error = nullptr);
    bool hasUnsavedChanges() const { return inTransaction_; }
    // Returns once the system search index reflects what was saved (it is
    // updated with every save here); how often it was waited for.
    void waitUntilSearchIndexIsUpdated();
    int searchIndexWaits() const { return searchIndexWaits_; }

  private:
    CalDatabase() = default;
    bool begin();

    sqlite3 *db_ = nullptr;
    bool inTransaction_ = false;
    int optionFlags_ = 0;
    int searchIndexWaits_ = 0;
    std::string clientIdentifier_;
};

}  // namespace platform::calendar
