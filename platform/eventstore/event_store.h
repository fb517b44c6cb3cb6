#pragma once
// The calendar store of reminders: sources with their flags and
// constraints, reminder lists, reminders with due and start components,
// alarms (absolute or relative, proximity, structured location) and
// recurrence rules, in SQLite under the data root.
//
// A store handle holds the changes saved on it until commit() writes them
// in one transaction; a handle dropped without committing changes nothing.
// Access to reminders is granted or refused by the store's control setting
// ("RemindersAccess" of "com.ovrin.eventstore", corvel-eventstorectl access).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::eventstore {

inline constexpr const char *kEventStoreDatabasePath = "/var/mobile/Library/Calendar/EventStore.sqlitedb";
inline constexpr const char *kEventStoreErrorDomain = "com.ovrin.eventstore.error";
inline constexpr const char *kEventStorePreferencesDomain = "com.ovrin.eventstore";
inline constexpr const char *kRemindersAccessKey = "RemindersAccess";
// The framework's name, as access failures name it.
inline constexpr const char *kEventStoreFrameworkName = "EventStore";

enum EKErrorCode : int64_t {
    EKErrorDatabase = 1,
    EKErrorAccessDenied = 29,
    EKErrorObjectNotFound = 14,
    EKErrorNoCalendar = 15,
    EKErrorCalendarReadOnly = 6,
};

// The reminder scheme of external URIs; lists use "x-ovrin-calendar".
inline constexpr const char *EKReminderURLScheme = "x-ovrin-reminder";
inline constexpr const char *EKCalendarURLScheme = "x-ovrin-calendar";

enum EKEntityType : int { EKEntityTypeEvent = 0, EKEntityTypeReminder = 1 };

enum EKSourceType : int {
    EKSourceTypeLocal = 0,
    EKSourceTypeExchange = 1,
    EKSourceTypeCalDAV = 2,
    EKSourceTypeMobileMe = 3,
    EKSourceTypeSubscribed = 4,
    EKSourceTypeBirthdays = 5,
};

enum EKAlarmProximity : int {
    EKAlarmProximityNone = 0,
    EKAlarmProximityEnter = 1,
    EKAlarmProximityLeave = 2,
    EKAlarmProximityConnectToVehicle = 3,
    EKAlarmProximityDisconnectFromVehicle = 4,
};

enum EKRecurrenceFrequency : int {
    EKRecurrenceFrequencyDaily = 0,
    EKRecurrenceFrequencyWeekly = 1,
    EKRecurrenceFrequencyMonthly = 2,
    EKRecurrenceFrequencyYearly = 3,
};

// Reminder sort orders of the predicate.
enum EKReminderSortOrder : uint32_t {
    EKReminderSortOrderCompletionDateDescending = 1,
    EKReminderSortOrderDueDateAscending = 4,
};

// Date fields, each optional, with an optional time zone (floating without).
struct EKDateComponents {
    std::optional<int64_t> era, year, month, day, hour, minute, second;
    std::string timeZone;
    bool empty() const { return !era && !year && !month && !day && !hour && !minute && !second; }
    bool operator==(const EKDateComponents &) const = default;
    Value toValue() const;
    static EKDateComponents fromValue(const Value &value);
};
// The moment the components name (in their zone, else the system's);
// nothing without a year, month and day.
std::optional<Value::Date> dateFromComponents(const EKDateComponents &components);
// Era…second of the date in the zone (the system's when empty).
EKDateComponents componentsFromDate(Value::Date date, const std::string &timeZone);
// The date with the components added (Gregorian calendar, in the system zone).
Value::Date dateByAddingComponents(Value::Date date, const EKDateComponents &components);
// The system time zone's name.
std::string systemTimeZoneName();

struct EKStructuredLocation {
    std::string title;
    std::optional<double> latitude, longitude;
    std::string addressBookEntityIdentifier;
    bool operator==(const EKStructuredLocation &) const = default;
};

struct EKAlarm {
    std::optional<Value::Date> absoluteDate;
    double relativeOffset = 0;  // seconds; meaningful without an absolute date
    int proximity = EKAlarmProximityNone;
    std::optional<EKStructuredLocation> structuredLocation;
    bool operator==(const EKAlarm &) const = default;
    static EKAlarm alarmWithAbsoluteDate(Value::Date date) {
        EKAlarm a;
        a.absoluteDate = date;
        return a;
    }
    static EKAlarm alarmWithRelativeOffset(double offset) {
        EKAlarm a;
        a.relativeOffset = offset;
        return a;
    }
};

struct EKRecurrenceRule {
    int frequency = EKRecurrenceFrequencyDaily;
    int64_t interval = 1;
    std::vector<int64_t> daysOfTheWeek, daysOfTheMonth, monthsOfTheYear, weeksOfTheYear, daysOfTheYear;
    bool operator==(const EKRecurrenceRule &) const = default;
};

struct EKSource {
    std::string sourceIdentifier, title;
    int sourceType = EKSourceTypeLocal;
    bool enabled = true, supportsReminderActions = true, supportsListCreation = true;
    bool supportsAlarmProximity = true, supportsStructuredLocations = true;
};

struct EKCalendar {
    std::string calendarIdentifier, title, sourceIdentifier, colorString, symbolicColorName;
    int64_t displayOrder = 0;
    bool immutable = false;  // not writable
    std::string externalURI() const;
};

struct EKReminder {
    std::string calendarItemIdentifier, calendarIdentifier, title, notes, actionURL;
    // The app link: the user activity's UUID text, when there is one.
    std::string appLinkUserActivity;
    int64_t priority = 0;
    bool completed = false;
    std::optional<Value::Date> completionDate, creationDate;
    EKDateComponents dueDateComponents, startDateComponents;
    std::vector<EKAlarm> alarms;
    std::vector<EKRecurrenceRule> recurrenceRules;
    std::string timeZone;
    std::string externalURI() const;
    std::optional<Value::Date> dueDate() const { return dateFromComponents(dueDateComponents); }
    // The alarm shown: the first one, if any.
    const EKAlarm *bestDisplayAlarm() const { return alarms.empty() ? nullptr : &alarms.front(); }
    EKAlarm *bestDisplayAlarm() { return alarms.empty() ? nullptr : &alarms.front(); }
    // Moves the shown alarm to now + interval (an absolute alarm).
    void snoozeAlarmFromNow(double interval);
    Value toValue() const;
    static std::optional<EKReminder> fromValue(const Value &value);
};

// The query of reminderPredicate…: nullopt fields match everything.
struct EKReminderPredicate {
    std::optional<std::string> title, listTitle, searchTerm;
    bool limitToCompletedOrIncomplete = false, completed = false;
    std::optional<Value::Date> dueAfter, dueBefore;
    uint32_t sortOrder = EKReminderSortOrderDueDateAscending;
    int64_t maxResults = 0;  // 0: no limit
    std::string description() const;
};

// Case-insensitive matching of texts against a search string: in whole-word
// mode every word of the search string is a whole word of the text.
class EKSearchStringMatcher {
  public:
    EKSearchStringMatcher(const std::string &searchString, bool wholeWords);
    bool matchesString(const std::string &text) const;

  private:
    std::vector<std::string> words_;
    bool wholeWords_;
};

class EKEventStore : public std::enable_shared_from_this<EKEventStore> {
  public:
    // Opens the store (made with a local source and a default list when
    // new); null with the error when it cannot be opened.
    static std::shared_ptr<EKEventStore> initWithOptions(int options, Error *error = nullptr);
    ~EKEventStore();

    // Asks for access; the completion runs on the store's own queue.
    void requestAccessToEntityTypeCompletion(int entityType,
                                             std::function<void(bool granted, std::optional<Error>)> completion);
    // The control's answer now.
    static bool remindersAccessGranted();

    std::vector<EKSource> sources() const;
    std::optional<EKSource> sourceWithIdentifier(const std::string &identifier) const;
    std::optional<EKSource> localSource() const;
    std::vector<EKCalendar> calendarsForEntityType(int entityType) const;
    // The writable lists.
    std::vector<EKCalendar> writableReminderCalendars() const;
    std::optional<EKCalendar> calendarWithIdentifier(const std::string &identifier) const;
    std::optional<EKCalendar> defaultCalendarForNewReminders() const;
    // Items by external URI ("x-ovrin-calendar://ID", "x-ovrin-reminder://ID").
    std::optional<EKCalendar> calendarWithExternalURI(const std::string &uri) const;
    std::optional<EKReminder> reminderWithExternalURI(const std::string &uri) const;
    std::vector<EKReminder> calendarItemsWithExternalIdentifier(const std::string &identifier) const;

    // A new, unsaved object with a fresh identifier.
    EKReminder newReminder() const;
    EKCalendar newCalendarForEntityTypeInSource(int entityType, const EKSource &source) const;
    int64_t proposedDisplayOrderForNewCalendarInSource(const std::string &sourceIdentifier) const;
    static std::string colorForNewCalendar() { return "#1BADF8"; }

    std::vector<EKReminder> remindersMatchingPredicate(const EKReminderPredicate &predicate) const;

    // Saves stay on the handle until commit (or at once with commit set).
    bool saveReminderCommit(const EKReminder &reminder, bool commit, Error *error = nullptr);
    bool removeReminderCommit(const std::string &calendarItemIdentifier, bool commit, Error *error = nullptr);
    bool saveCalendarCommit(const EKCalendar &calendar, bool commit, Error *error = nullptr);
    bool removeCalendarCommit(const std::string &calendarIdentifier, bool commit, Error *error = nullptr);
    bool saveSource(const EKSource &source, Error *error = nullptr);
    bool commit(Error *error = nullptr);
    void reset();
    bool hasChanges() const;

    // For tests: commit fails while set.
    static void setFailCommitsForTesting(bool fail);

  private:
    EKEventStore() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The store's usage statistics, counted in platform/analytics.
class EKStats {
  public:
    static void addToScalarValueDomain(const std::string &key, int64_t value, const std::string &domain);
};

}  // namespace platform::eventstore
