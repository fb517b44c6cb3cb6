#include "accounts/plugins/ek_dataclass_owners.h"

#include <algorithm>
#include <set>

#include "platform/accounts/account_types.h"

namespace accounts {

// What tells the halves apart.
struct EKCalendarItemsDataclassOwner::Traits {
    int entityType;
    const char *dataclass;
    std::set<std::string> readOnlyTypes, syncingTypes;
    bool handlesFacebook, waitsForSearchIndex, countsExtraMergeAttempt, readOnlyCheckForLocalStore;
    bool subscribedStoreType;  // subscribed-calendar accounts get store type 4
    // Log words: "events", "Cal", "Calendars", "calendars".
    const char *items, *storeWord, *dcoWord, *syncingWord, *classWord;
};

namespace {

const EKCalendarItemsDataclassOwner::Traits kEvents{
    pc::kCalEntityTypeEvent,
    pa::kAccountDataclassCalendars,
    {pa::kAccountTypeIdentifierFacebook, pa::kAccountTypeIdentifierSubscribedCalendar,
     pa::kAccountTypeIdentifierHolidayCalendar},
    {pa::kAccountTypeIdentifierExchange, pa::kAccountTypeIdentifierHotmail, pa::kAccountTypeIdentifierGmail,
     pa::kAccountTypeIdentifierYahoo, pa::kAccountTypeIdentifierCalDAV},
    true,
    true,
    true,
    true,
    true,
    "events",
    "Cal",
    "Calendars",
    "calendars",
    "Calendars",
};

const EKCalendarItemsDataclassOwner::Traits kReminders{
    pc::kCalEntityTypeTask,
    pa::kAccountDataclassReminders,
    {},
    {pa::kAccountTypeIdentifierExchange, pa::kAccountTypeIdentifierHotmail, pa::kAccountTypeIdentifierYahoo,
     pa::kAccountTypeIdentifierCalDAV},
    false,
    false,
    false,
    false,
    false,
    "reminders",
    "Reminders",
    "Reminders",
    "reminders",
    "Reminders",
};

using Action = pa::AccountDataclassAction;

std::vector<Action> list(std::initializer_list<Action> actions) { return actions; }

void setAllowsOwn(pc::CalStore &store, int entityType, bool allowed) {
    (entityType == pc::kCalEntityTypeEvent ? store.allowsEvents : store.allowsTasks) = allowed;
}
bool allowsOther(const pc::CalStore &store, int entityType) {
    return entityType == pc::kCalEntityTypeEvent ? store.allowsTasks : store.allowsEvents;
}

const platform::log::Handle &log() { return CDCOCalendarDataClassOwner::log(); }

}  // namespace

EKEventsDataclassOwner::EKEventsDataclassOwner(CDCOCalendarDataClassOwner *owner)
    : EKCalendarItemsDataclassOwner(owner, kEvents) {}
EKRemindersDataclassOwner::EKRemindersDataclassOwner(CDCOCalendarDataClassOwner *owner)
    : EKCalendarItemsDataclassOwner(owner, kReminders) {}

EKCalendarItemsDataclassOwner::Group EKCalendarItemsDataclassOwner::groupOf(const pa::Account &account) const {
    const std::string &type = account.accountTypeIdentifier;
    if (traits_.readOnlyTypes.count(type)) return Group::ReadOnly;
    if (traits_.syncingTypes.count(type)) return Group::Syncing;
    if (type == pa::kAccountTypeIdentifierOvrinAccount) return Group::Cloud;
    return Group::None;
}

bool EKCalendarItemsDataclassOwner::_isReadOnlyAccount(const pa::Account &account) const {
    return traits_.readOnlyTypes.count(account.accountTypeIdentifier) > 0;
}

std::vector<pa::Account> EKCalendarItemsDataclassOwner::childrenInStore(const pa::Account &account) {
    std::vector<pa::Account> children;
    const auto store = _calendarOwner->accountStore();
    for (const auto &a : store->accounts())
        if (a.parentAccountIdentifier == account.identifier) children.push_back(a);
    return children;
}

bool EKCalendarItemsDataclassOwner::_isLocalStoreEmpty() {
    auto db = _calendarOwner->calDatabase();
    if (!db) return true;
    // What cannot be read is not taken for empty: the choices that keep it stay offered.
    platform::Error readError;
    auto local = db->localStore(&readError);
    if (!local) return readError.domain().empty();
    const int64_t items = db->countItemsOfEntityTypeInStore(traits_.entityType, local->rowid, &readError);
    return readError.domain().empty() && items == 0;
}

bool EKCalendarItemsDataclassOwner::_isStoreEmptyForAccount(const pa::Account &account) {
    auto db = _calendarOwner->calDatabase();
    auto store = _copyStoreForAccountWithChildren(account, childrenInStore(account));
    return !db || !store || db->countItemsOfEntityTypeInStore(traits_.entityType, store->rowid) == 0;
}

pa::AccountDataclassActions EKCalendarItemsDataclassOwner::actionsForAddingAccount(const pa::Account &account) {
    switch (groupOf(account)) {
        case Group::ReadOnly: return list({Action::actionWithType(1)});
        case Group::Syncing:
            if (_isLocalStoreEmpty()) return list({Action::actionWithType(1)});
            return list({Action::actionWithType(4), Action::destructiveActionWithType(6), Action::actionWithType(0)});
        case Group::Cloud:
            if (_isLocalStoreEmpty()) return list({Action::actionWithType(1)});
            return list({Action::actionWithType(5), Action::actionWithType(0)});
        case Group::None: break;
    }
    return std::nullopt;
}

pa::AccountDataclassActions EKCalendarItemsDataclassOwner::actionsForDeletingAccount(const pa::Account &account) {
    switch (groupOf(account)) {
        case Group::ReadOnly: return list({Action::destructiveActionWithType(3)});
        case Group::Syncing: return list({Action::destructiveActionWithType(3), Action::actionWithType(0)});
        case Group::Cloud:
            if (_isStoreEmptyForAccount(account)) return list({Action::destructiveActionWithType(3)});
            return list({Action::destructiveActionWithType(3), Action::actionWithType(2), Action::actionWithType(0)});
        case Group::None: break;
    }
    return std::nullopt;
}

bool EKCalendarItemsDataclassOwner::performActionForAccountWithChildren(const pa::AccountDataclassAction &action,
                                                                        const pa::Account &account,
                                                                        const std::vector<pa::Account> &children) {
    _calendarOwner->setClientIdentifier(
        CDCOCalendarDataClassOwner::clientIdentifierForAccountWithChildren(account, children));
    const Group group = groupOf(account);
    const bool facebook = account.accountTypeIdentifier == pa::kAccountTypeIdentifierFacebook && traits_.handlesFacebook;
    auto hideLocal = [&](const char *why) {
        log().info("Disabling local store for %@ because %@", traits_.items, why);
        _setLocalStoreEnabled(false);
    };
    bool result = false;
    if (facebook && action.type == 1) {
        result = _createFacebookStoreForParentAccountWithChildren(account, children);
    } else if (facebook && action.type == 3) {
        result = _removeStoreForAccountWithChildren(account, children);
    } else if (group == Group::Cloud && action.type == 1) {
        result = _setUpCalStoreForParentAccountWithChildren(account, children);
        if (result)
            hideLocal(traits_.entityType == pc::kCalEntityTypeEvent ? "we enabled events in Nimbra"
                                                                    : "we enabled reminders in Nimbra");
    } else if (group == Group::Cloud && action.type == 5) {
        if (_setUpCalStoreForParentAccountWithChildren(account, children)) {
            auto store = _copyStoreForAccountWithChildren(account, children);
            if (!store) {
                result = true;
            } else if (_mergeItemsFromLocalStoreIntoStore(store)) {
                hideLocal(traits_.entityType == pc::kCalEntityTypeEvent ? "we merged the events into Nimbra"
                                                                        : "we merged the reminders into Nimbra");
                result = true;
            }
        }
    } else if (group == Group::Cloud && action.type == 2) {
        log().info("Enabling local store for %@ because are merging Nimbra %@ into it.", traits_.items, traits_.items);
        _setLocalStoreEnabled(true);
        auto store = _copyStoreForAccountWithChildren(account, children);
        if (store && _mergeItemsIntoLocalStoreFromStore(store)) {
            _disableStoreForAccountWithChildren(account, children);
            result = true;
        }
    } else if ((group == Group::Cloud || group == Group::Syncing) && action.type == 3) {
        if (_clearAllItemsFromStoreForParentAccountWithChildren(account, children)) {
            _disableStoreForAccountWithChildren(account, children);
            result = true;
        }
    } else if (group == Group::Syncing && action.type == 6) {
        const bool drained = _drainLocalStore();
        const bool setUp = _setUpCalStoreForParentAccountWithChildren(account, children);
        if (drained && setUp) {
            hideLocal("we set up a syncing account");
            result = true;
        }
    } else if (group == Group::Syncing && action.type == 1) {
        result = _setUpCalStoreForParentAccountWithChildren(account, children);
        if (result) hideLocal("we set up a syncing account");
    } else if (group == Group::Syncing && action.type == 4) {
        result = _setUpCalStoreForParentAccountWithChildren(account, children);
    }
    if (result && traits_.waitsForSearchIndex)
        if (auto db = _calendarOwner->calDatabase()) db->waitUntilSearchIndexIsUpdated();
    return result;
}

std::optional<pa::Account> EKCalendarItemsDataclassOwner::_syncingAccountForParentAccountWithChildren(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    if (pa::accountTypeSupportsDataclass(account.accountTypeIdentifier, traits_.dataclass)) return account;
    for (const auto &child : children)
        if (pa::accountTypeSupportsDataclass(child.accountTypeIdentifier, traits_.dataclass)) return child;
    log().error("No account syncing %@ found on parent account %@.", traits_.classWord, account.identifier);
    return std::nullopt;
}

std::optional<pc::CalStore> EKCalendarItemsDataclassOwner::_copyStoreWithExternalIdentifier(
    const std::string &externalIdentifier) {
    auto db = _calendarOwner->calDatabase();
    return db ? db->storeWithExternalIdentifier(externalIdentifier) : std::nullopt;
}

std::optional<pc::CalStore> EKCalendarItemsDataclassOwner::_copyStoreForAccountWithChildren(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    auto syncing = _syncingAccountForParentAccountWithChildren(account, children);
    return syncing ? _copyStoreWithExternalIdentifier(syncing->identifier) : std::nullopt;
}

bool EKCalendarItemsDataclassOwner::_setUpCalStoreForParentAccountWithChildren(const pa::Account &account,
                                                                              const std::vector<pa::Account> &children) {
    auto syncing = _syncingAccountForParentAccountWithChildren(account, children);
    auto db = _calendarOwner->calDatabase();
    if (!syncing || !db) return false;
    // A store that does not read is not missing: one made now would be a second.
    platform::Error readError;
    auto store = db->storeWithExternalIdentifier(syncing->identifier, &readError);
    if (!readError.domain().empty()) {
        log().error("Could not read the %@ store: %@", traits_.storeWord, readError);
        return false;
    }
    if (store) {
        log().info("Found existing %@ store. Updating...", traits_.storeWord);
        setAllowsOwn(*store, traits_.entityType, true);
    } else {
        store = db->createStore();
        if (!store) {
            log().error("Could not create a new %@ store", traits_.storeWord);
            return false;
        }
        log().info("Creating new %@ store with External ID: %@", traits_.storeWord, syncing->identifier);
        const std::string &type = syncing->accountTypeIdentifier;
        if (type == pa::kAccountTypeIdentifierCalDAV)
            store->type = pc::kCalStoreTypeCalDAV;
        else if (type == pa::kAccountTypeIdentifierExchange || type == pa::kAccountTypeIdentifierHotmail)
            store->type = pc::kCalStoreTypeExchange;
        else if (type == pa::kAccountTypeIdentifierSubscribedCalendar && traits_.subscribedStoreType)
            store->type = pc::kCalStoreTypeSubscribed;
        else
            log().error("No store type for accounts of type %@", type);
        store->externalIdentifier = syncing->identifier;
        store->accountPersistentIdentifier = syncing->identifier;
        setAllowsOwn(*store, traits_.entityType, true);
        (traits_.entityType == pc::kCalEntityTypeEvent ? store->allowsTasks : store->allowsEvents) = false;
        if (traits_.entityType == pc::kCalEntityTypeTask) store->allowsCalendarAddDeleteModify = true;
        store->name = account.accountDescription;
    }
    return db->updateStore(*store) && db->save();
}

bool EKCalendarItemsDataclassOwner::_createFacebookStoreForParentAccountWithChildren(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    auto syncing = _syncingAccountForParentAccountWithChildren(account, children);
    if (!syncing) {
        log().error("Could not find a CalDAV account associated with Facebook account %@", account.identifier);
        return false;
    }
    auto db = _calendarOwner->calDatabase();
    auto store = db ? db->createStore() : std::nullopt;
    if (!store) return false;
    log().info("Creating new Facebook store with External ID: %@", syncing->identifier);
    store->type = pc::kCalStoreTypeCalDAV;
    store->externalIdentifier = syncing->identifier;
    store->allowsEvents = true;
    store->allowsTasks = false;
    store->name = account.accountDescription;
    store->facebook = true;
    store->allowsCalendarAddDeleteModify = false;
    return db->updateStore(*store) && db->save();
}

bool EKCalendarItemsDataclassOwner::_removeStoreForAccountWithChildren(const pa::Account &account,
                                                                      const std::vector<pa::Account> &children) {
    auto store = _copyStoreForAccountWithChildren(account, children);
    auto db = _calendarOwner->calDatabase();
    if (!store || !db) return false;
    log().info("Removing calendar store with external ID %@", store->externalIdentifier);
    return db->removeStore(store->rowid) && db->save();
}

bool EKCalendarItemsDataclassOwner::_clearAllItemsFromStore(const std::optional<pc::CalStore> &store) {
    auto db = _calendarOwner->calDatabase();
    if (!db || !store) return false;
    const int own = traits_.entityType;
    // A clear of only the calendars read would be answered as done.
    platform::Error readError;
    const auto calendars = db->calendarsInStore(store->rowid, &readError);
    if (!readError.domain().empty()) return false;
    for (auto calendar : calendars) {
        if (!calendar.allowsEntityType(own)) continue;
        const bool mixed = calendar.allowsEvents && calendar.allowsTasks;
        if (mixed) {
            // The other kind stays, in a calendar now of that kind only.
            if (!db->removeItemsOfEntityTypeFromCalendar(own, calendar.rowid)) return false;
            (own == pc::kCalEntityTypeEvent ? calendar.allowsEvents : calendar.allowsTasks) = false;
            if (!db->updateCalendar(calendar)) return false;
        } else {
            if (!db->removeProperty(calendar.title + "-CalDAVInfo")) return false;
            log().info("Removing calendar with name: %@", calendar.title);
            if (!db->removeCalendar(calendar.rowid)) return false;
        }
    }
    return db->save();
}

bool EKCalendarItemsDataclassOwner::_clearAllItemsFromStoreForParentAccountWithChildren(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    auto store = _copyStoreForAccountWithChildren(account, children);
    if (!store) {
        log().error("Could not clear %@ from store for account %@ because no store was found.", traits_.items,
                    account.identifier);
        return false;
    }
    return _clearAllItemsFromStore(store);
}

bool EKCalendarItemsDataclassOwner::_drainLocalStore() {
    auto db = _calendarOwner->calDatabase();
    return _clearAllItemsFromStore(db ? db->localStore() : std::nullopt);
}

void EKCalendarItemsDataclassOwner::_setLocalStoreEnabled(bool enabled) {
    auto db = _calendarOwner->calDatabase();
    auto local = db ? db->localStore() : std::nullopt;
    if (!local) return;
    setAllowsOwn(*local, traits_.entityType, enabled);
    if (db->updateStore(*local)) db->save();
}

void EKCalendarItemsDataclassOwner::_disableStoreForAccountWithChildren(const pa::Account &account,
                                                                       const std::vector<pa::Account> &children) {
    auto db = _calendarOwner->calDatabase();
    auto store = _copyStoreForAccountWithChildren(account, children);
    if (store && db) {
        if (allowsOther(*store, traits_.entityType)) {
            log().info(traits_.entityType == pc::kCalEntityTypeEvent ? "Disabling events in store"
                                                                     : "Disabling reminders in store");
            setAllowsOwn(*store, traits_.entityType, false);
            db->updateStore(*store);
        } else {
            log().info(traits_.entityType == pc::kCalEntityTypeEvent
                           ? "Removing store because events were disabled and reminders were already disabled."
                           : "Removing store because reminders were disabled and events were already disabled.");
            db->removeStore(store->rowid);
        }
        db->save();
    }
    _enableLocalStoreIfNecessaryIgnoringAccount(account);
}

void EKCalendarItemsDataclassOwner::_enableLocalStoreIfNecessaryIgnoringAccount(const pa::Account &account) {
    log().info("%@ DCO was asked to enable the local store if necessary.", traits_.dcoWord);
    auto store = _calendarOwner->accountStore();
    std::vector<std::string> types;
    for (const auto &a : store->accounts())
        if (std::find(types.begin(), types.end(), a.accountTypeIdentifier) == types.end())
            types.push_back(a.accountTypeIdentifier);
    bool found = false;
    for (const auto &type : types)
        for (const auto &a : store->accountsWithAccountType(pa::AccountType{type})) {
            if (a.identifier == account.identifier || a.parentAccountIdentifier) continue;
            if (!a.isEnabledForDataclass(traits_.dataclass)) continue;
            if (traits_.readOnlyCheckForLocalStore && _isReadOnlyAccount(a)) continue;
            log().info("Account with identifier %@ is syncing %@. Will not enable local store!", a.identifier,
                       traits_.syncingWord);
            found = true;
            break;
        }
    if (!found) {
        log().info("Enabling local store for %@ because we didn't find any syncing accounts", traits_.items);
        _setLocalStoreEnabled(true);
    }
}

bool EKCalendarItemsDataclassOwner::_mergeItemsFromLocalStoreIntoStore(const std::optional<pc::CalStore> &store) {
    log().info("Attempting to move local store %@ into a sync store.", traits_.items);
    auto db = _calendarOwner->calDatabase();
    auto local = db ? db->localStore() : std::nullopt;
    if (!store || !local) return false;
    return _calendarOwner->mergeEntityTypeFromStoreToStoreInDatabase(traits_.entityType, &*local, &*store, *db);
}

bool EKCalendarItemsDataclassOwner::_mergeItemsIntoLocalStoreFromStore(const std::optional<pc::CalStore> &store) {
    if (traits_.countsExtraMergeAttempt) CDCOCalendarDataClassOwner::addToCounter(kMergeAttemptCounter, 1);
    log().info("Attempting to move sync store %@ into local store.", traits_.items);
    auto db = _calendarOwner->calDatabase();
    auto local = db ? db->localStore() : std::nullopt;
    if (!store || !local) return false;
    return _calendarOwner->mergeEntityTypeFromStoreToStoreInDatabase(traits_.entityType, &*store, &*local, *db);
}

}  // namespace accounts
