#pragma once
// Calendar: the data-class owner of calendars and reminders. It routes each
// request to its events half or its reminders half (ek_dataclass_owners.h),
// keeps the calendar database they change and the client on whose behalf
// they change it, and merges one entity type between two stores with its
// telemetry counters.

#include <memory>
#include <string>
#include <vector>

#include "platform/accounts/dataclass_owner.h"
#include "platform/calendar/cal_database.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"

namespace accounts {

namespace pa = platform::accounts;
namespace pc = platform::calendar;

class EKEventsDataclassOwner;
class EKRemindersDataclassOwner;

// The database's open options.
inline constexpr int kCalDatabaseOwnerOptions = 0x14;

// Telemetry counters (scalars the platform aggregates by day).
inline constexpr const char *kMergeAttemptCounter = "com.ovrin.mobilesync.datasource.calendars.mergeattempt";
inline constexpr const char *kPremergeSourceCounter = "com.ovrin.mobilesync.datasource.calendars.premerge.source";
inline constexpr const char *kPremergeDestCounter = "com.ovrin.mobilesync.datasource.calendars.premerge.dest";
inline constexpr const char *kMergeErrorCounter =
    "com.ovrin.mobilesync.datasource.calendars.mergeerror.CalDatabaseMigrateCalendarsWithEntityTypeError";
inline constexpr const char *kPostmergeSourceCounter = "com.ovrin.mobilesync.datasource.calendars.postmerge.source";
inline constexpr const char *kPostmergeDestCounter = "com.ovrin.mobilesync.datasource.calendars.postmerge.dest";
inline constexpr const char *kCountMismatchCounter = "com.ovrin.mobilesync.datasource.calendars.countmismatch";

class CDCOCalendarDataClassOwner : public platform::runtime::QFObject, public pa::AccountDataclassOwner {
  public:
    PLATFORM_RUNTIME_CLASS(CDCOCalendarDataClassOwner, platform::runtime::QFObject)

    CDCOCalendarDataClassOwner();
    ~CDCOCalendarDataClassOwner() override;

    static std::vector<std::string> dataclassesOwned();
    std::vector<std::string> dataclasses() override { return dataclassesOwned(); }
    pa::AccountDataclassActions actionsForAddingAccountForDataclass(const pa::Account &account,
                                                                     const std::string &dataclass) override;
    pa::AccountDataclassActions actionsForDeletingAccountForDataclass(const pa::Account &account,
                                                                       const std::string &dataclass) override;
    pa::AccountDataclassActions actionsForEnablingDataclassOnAccountForDataclass(const pa::Account &account,
                                                                                  const std::string &dataclass) override;
    pa::AccountDataclassActions actionsForDisablingDataclassOnAccountForDataclass(
        const pa::Account &account, const std::string &dataclass) override;
    bool performActionForAccountWithChildrenForDataclass(const pa::AccountDataclassAction &action,
                                                         const pa::Account &account,
                                                         const std::vector<pa::Account> &children,
                                                         const std::string &dataclass) override;

    // Opened at first use; null when it cannot be.
    std::shared_ptr<pc::CalDatabase> calDatabase();
    // The accounts as stored now.
    std::shared_ptr<pa::AccountStore> accountStore();
    const std::string &clientIdentifier() const { return _clientIdentifier; }
    void setClientIdentifier(const std::string &identifier);
    static std::string clientIdentifierForAccountWithChildren(const pa::Account &account,
                                                              const std::vector<pa::Account> &children);

    bool mergeEntityTypeFromStoreToStoreInDatabase(int entityType, const pc::CalStore *from, const pc::CalStore *to,
                                                   pc::CalDatabase &database);
    void _cleanKeepAwayFromServerCalsInStore(const pc::CalStore &store);
    // The same in the database being merged.
    void cleanKeepAwayFromServerCalsInStoreInDatabase(const pc::CalStore &store, pc::CalDatabase &database);
    static void addToCounter(const char *counter, int64_t value);
    static const platform::log::Handle &log();

  private:
    std::shared_ptr<pc::CalDatabase> _calDatabase;
    std::shared_ptr<EKEventsDataclassOwner> _eventsOwner;
    std::shared_ptr<EKRemindersDataclassOwner> _remindersOwner;
    std::string _clientIdentifier;
};

}  // namespace accounts
