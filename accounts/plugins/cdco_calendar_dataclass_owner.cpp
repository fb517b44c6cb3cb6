#include "accounts/plugins/cdco_calendar_dataclass_owner.h"

#include "accounts/plugins/ek_dataclass_owners.h"
#include "platform/analytics/analytics.h"

namespace accounts {

const platform::log::Handle &CDCOCalendarDataClassOwner::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "Calendar");
    return *handle;
}

CDCOCalendarDataClassOwner::CDCOCalendarDataClassOwner()
    : _eventsOwner(std::make_shared<EKEventsDataclassOwner>(this)),
      _remindersOwner(std::make_shared<EKRemindersDataclassOwner>(this)) {}

CDCOCalendarDataClassOwner::~CDCOCalendarDataClassOwner() = default;

std::vector<std::string> CDCOCalendarDataClassOwner::dataclassesOwned() {
    return {pa::kAccountDataclassCalendars, pa::kAccountDataclassReminders};
}

namespace {

EKCalendarItemsDataclassOwner &half(const std::string &dataclass, EKEventsDataclassOwner &events,
                                    EKRemindersDataclassOwner &reminders) {
    if (dataclass == pa::kAccountDataclassCalendars) return events;
    return reminders;
}

}  // namespace

pa::AccountDataclassActions CDCOCalendarDataClassOwner::actionsForAddingAccountForDataclass(
    const pa::Account &account, const std::string &dataclass) {
    return half(dataclass, *_eventsOwner, *_remindersOwner).actionsForAddingAccount(account);
}

pa::AccountDataclassActions CDCOCalendarDataClassOwner::actionsForDeletingAccountForDataclass(
    const pa::Account &account, const std::string &dataclass) {
    return half(dataclass, *_eventsOwner, *_remindersOwner).actionsForDeletingAccount(account);
}

pa::AccountDataclassActions CDCOCalendarDataClassOwner::actionsForEnablingDataclassOnAccountForDataclass(
    const pa::Account &account, const std::string &dataclass) {
    return half(dataclass, *_eventsOwner, *_remindersOwner).actionsForEnablingDataclassOnAccount(account);
}

pa::AccountDataclassActions CDCOCalendarDataClassOwner::actionsForDisablingDataclassOnAccountForDataclass(
    const pa::Account &account, const std::string &dataclass) {
    return half(dataclass, *_eventsOwner, *_remindersOwner).actionsForDisablingDataclassOnAccount(account);
}

bool CDCOCalendarDataClassOwner::performActionForAccountWithChildrenForDataclass(
    const pa::AccountDataclassAction &action, const pa::Account &account, const std::vector<pa::Account> &children,
    const std::string &dataclass) {
    const bool result =
        half(dataclass, *_eventsOwner, *_remindersOwner).performActionForAccountWithChildren(action, account, children);
    // A step that failed after changing the database leaves its changes, as
    // the steps before it do; none stays open to hold the database.
    if (_calDatabase && _calDatabase->hasUnsavedChanges()) _calDatabase->save();
    return result;
}

std::shared_ptr<pc::CalDatabase> CDCOCalendarDataClassOwner::calDatabase() {
    if (!_calDatabase) {
        platform::Error error;
        _calDatabase = pc::CalDatabase::open(kCalDatabaseOwnerOptions, &error);
        if (!_calDatabase) {
            log().error("Cannot open the calendar database: %@", error);
            return nullptr;
        }
        _calDatabase->setClientIdentifier(_clientIdentifier);
    }
    return _calDatabase;
}

std::shared_ptr<pa::AccountStore> CDCOCalendarDataClassOwner::accountStore() {
    // Read again each time: the owner outlives many changes of the accounts.
    return std::make_shared<pa::AccountStore>();
}

void CDCOCalendarDataClassOwner::setClientIdentifier(const std::string &identifier) {
    const bool changed = identifier != _clientIdentifier;
    _clientIdentifier = identifier;
    if (changed && _calDatabase) _calDatabase->setClientIdentifier(identifier);
}

std::string CDCOCalendarDataClassOwner::clientIdentifierForAccountWithChildren(const pa::Account &account,
                                                                              const std::vector<pa::Account> &children) {
    std::string identifier = account.identifier;
    for (const auto &child : children)
        if (child.accountTypeIdentifier == pa::kAccountTypeIdentifierCalDAV) {
            identifier = child.identifier;
            break;
        }
    return "com.ovrin.accountsyncd-" + identifier;
}

void CDCOCalendarDataClassOwner::addToCounter(const char *counter, int64_t value) {
    // Gathered in the process and written in one go soon after.
    platform::analytics::addValueForScalarKey(counter, value);
}

bool CDCOCalendarDataClassOwner::mergeEntityTypeFromStoreToStoreInDatabase(int entityType, const pc::CalStore *from,
                                                                           const pc::CalStore *to,
                                                                           pc::CalDatabase &database) {
    addToCounter(kMergeAttemptCounter, 1);
    int64_t sourceBefore = 0, destinationBefore = 0, sourceAfter = 0;
    bool migrated = false;
    if (from) {
        sourceBefore = database.countItemsOfEntityTypeInStore(entityType, from->rowid);
        destinationBefore = to ? database.countItemsOfEntityTypeInStore(entityType, to->rowid) : 0;
        addToCounter(kPremergeSourceCounter, sourceBefore);
        addToCounter(kPremergeDestCounter, destinationBefore);
        if (entityType == pc::kCalEntityTypeEvent) cleanKeepAwayFromServerCalsInStoreInDatabase(*from, database);
        migrated = to && database.migrateCalendarsWithEntityTypeFromStoreToStore(entityType, from->rowid, to->rowid);
        if (!migrated) addToCounter(kMergeErrorCounter, 1);
        sourceAfter = database.countItemsOfEntityTypeInStore(entityType, from->rowid);
    }
    const int64_t destinationAfter = to ? database.countItemsOfEntityTypeInStore(entityType, to->rowid) : 0;
    addToCounter(kPostmergeSourceCounter, sourceAfter);
    addToCounter(kPostmergeDestCounter, destinationAfter);
    if (sourceBefore != destinationAfter - destinationBefore) addToCounter(kCountMismatchCounter, 1);
    if (!migrated) return false;
    platform::Error error;
    return database.save(&error);
}

void CDCOCalendarDataClassOwner::_cleanKeepAwayFromServerCalsInStore(const pc::CalStore &store) {
    if (auto db = calDatabase()) cleanKeepAwayFromServerCalsInStoreInDatabase(store, *db);
}

void CDCOCalendarDataClassOwner::cleanKeepAwayFromServerCalsInStoreInDatabase(const pc::CalStore &store,
                                                                             pc::CalDatabase &database) {
    log().info("Cleaning out keep away from server calendars");
    pc::CalDatabase *db = &database;
    for (const auto &c : db->calendarsInStore(store.rowid)) {
        const bool keepAway = c.subscribed || c.inbox || c.notificationsCollection || c.sharingStatus == 3 ||
                              c.type == "caldav" || c.type == "urlsubscribe" || c.sharingStatus == 2 || c.readOnly;
        if (!keepAway) continue;
        log().info("Removing calendar %@ (%@) from merge since we don't want it going up to the server", c.title,
                   c.uid);
        db->removeCalendar(c.rowid);
    }
}

PLATFORM_RUNTIME_REGISTER(CDCOCalendarDataClassOwner) {}

}  // namespace accounts
