#include "accounts/plugins/ab_contacts_dataclass_owner.h"

#include <algorithm>

#include "platform/accounts/account_types.h"

namespace accounts {

namespace {

using Action = pa::AccountDataclassAction;

bool isCloud(const pa::Account &a) { return a.accountTypeIdentifier == pa::kAccountTypeIdentifierOvrinAccount; }

bool isSyncing(const pa::Account &a, bool performing) {
    const std::string &t = a.accountTypeIdentifier;
    return t == pa::kAccountTypeIdentifierGmail || t == pa::kAccountTypeIdentifierYahoo ||
           t == pa::kAccountTypeIdentifierCardDAV || t == pa::kAccountTypeIdentifierExchange ||
           t == pa::kAccountTypeIdentifierHotmail || (performing && t == pa::kAccountTypeIdentifierLDAP);
}

std::vector<Action> list(std::initializer_list<Action> actions) { return actions; }

// Every change opens the handle's transaction and only a save ends it: a
// step that failed before its save must not leave its half for the next
// save to commit, nor the database locked meanwhile. Closing the handle
// rolls it back; the next step opens the database again.
struct RollBackUnsaved {
    std::shared_ptr<pco::ABContactsDatabase> &db;
    ~RollBackUnsaved() {
        if (db && db->hasUnsavedChanges()) db.reset();
    }
};

}  // namespace

const platform::log::Handle &ABContactsDataclassOwner::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "ContactsOwnerPlugin");
    return *handle;
}

ABContactsDataclassOwner::ABContactsDataclassOwner()
    : _addressBookQueue(platform::dispatch::Queue::createSerial("com.ovrin.dco.addressbook")) {}

std::shared_ptr<pa::AccountStore> ABContactsDataclassOwner::_accountStore() {
    // Read again each time: the owner outlives many changes of the accounts.
    return std::make_shared<pa::AccountStore>();
}

std::shared_ptr<pco::ABContactsDatabase> ABContactsDataclassOwner::_addressBook() {
    if (!addressBook_) {
        platform::Error error;
        addressBook_ = pco::ABContactsDatabase::open(&error);
        if (!addressBook_) {
            log().error("Cannot open the contacts database: %@", error);
            return nullptr;
        }
        addressBook_->setUsedByBackgroundProcess(true);
    }
    return addressBook_;
}

std::vector<pa::Account> ABContactsDataclassOwner::childrenInStore(const pa::Account &account) {
    std::vector<pa::Account> children;
    const auto store = _accountStore();
    for (const auto &a : store->accounts())
        if (a.parentAccountIdentifier == account.identifier) children.push_back(a);
    return children;
}

std::optional<pa::Account> ABContactsDataclassOwner::_syncingAccountForParentAccountWithChildren(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    if (pa::accountTypeSupportsDataclass(account.accountTypeIdentifier, pa::kAccountDataclassContacts)) return account;
    for (const auto &child : children)
        if (pa::accountTypeSupportsDataclass(child.accountTypeIdentifier, pa::kAccountDataclassContacts)) return child;
    log().error("No account syncing Contacts found on parent account %@.", account.identifier);
    return std::nullopt;
}

bool ABContactsDataclassOwner::_isLocalSourceEmpty() {
    bool empty = false;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        auto local = db ? db->localSource() : std::nullopt;
        // Unknown counts as holding contacts.
        empty = local && db->personCountInSource(*local) == 0 && db->groupCountInSource(*local) == 0;
    });
    return empty;
}

bool ABContactsDataclassOwner::_areSourcesEmptyForAccount(const pa::Account &account) {
    const auto children = childrenInStore(account);
    bool empty = true;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        auto record = db ? contactsAccountDirect(account, children) : std::nullopt;
        if (!record) return;
        for (const auto &source : db->sourcesOfAccount(record->rowid))
            if (db->personCountInSource(source) > 0 || db->groupCountInSource(source) > 0) empty = false;
    });
    return empty;
}

pa::AccountDataclassActions ABContactsDataclassOwner::actionsForAddingAccountForDataclass(const pa::Account &account,
                                                                                         const std::string &dataclass) {
    return actionsForEnablingDataclassOnAccountForDataclass(account, dataclass);
}

pa::AccountDataclassActions ABContactsDataclassOwner::actionsForEnablingDataclassOnAccountForDataclass(
    const pa::Account &account, const std::string &) {
    if (isCloud(account)) {
        if (_isLocalSourceEmpty()) return list({Action::actionWithType(1)});
        return list({Action::actionWithType(5), Action::actionWithType(0)});
    }
    if (isSyncing(account, false)) {
        if (_isLocalSourceEmpty()) return list({Action::actionWithType(1)});
        return list({Action::actionWithType(4), Action::destructiveActionWithType(6), Action::actionWithType(0)});
    }
    return std::nullopt;
}

pa::AccountDataclassActions ABContactsDataclassOwner::actionsForDeletingAccountForDataclass(const pa::Account &account,
                                                                                           const std::string &) {
    if (isCloud(account)) {
        if (_areSourcesEmptyForAccount(account)) return list({Action::destructiveActionWithType(3)});
        return list({Action::destructiveActionWithType(3), Action::actionWithType(2), Action::actionWithType(0)});
    }
    if (isSyncing(account, false)) return list({Action::destructiveActionWithType(3), Action::actionWithType(0)});
    return std::nullopt;
}

pa::AccountDataclassActions ABContactsDataclassOwner::actionsForDisablingDataclassOnAccountForDataclass(
    const pa::Account &account, const std::string &dataclass) {
    if (account.accountTypeIdentifier == pa::kAccountTypeIdentifierCardDAV) return std::nullopt;
    return actionsForDeletingAccountForDataclass(account, dataclass);
}

bool ABContactsDataclassOwner::performActionForAccountWithChildrenForDataclass(const pa::AccountDataclassAction &action,
                                                                              const pa::Account &account,
                                                                              const std::vector<pa::Account> &children,
                                                                              const std::string &) {
    const int type = action.type;
    if (isCloud(account)) {
        switch (type) {
            case 1:
                if (!createContactsAccountForAccountWithChildren(account, children)) return false;
                log().info("Created an Ovrin Account source and now disabling the AB local source");
                _setLocalSourceEnabled(false);
                return true;
            case 5: {
                if (!createContactsAccountForAccountWithChildren(account, children)) {
                    log().error("Could not create the contacts account for %@", account.identifier);
                    return false;
                }
                auto source = defaultSourceForAccountWithChildrenCreatingIfNecessary(account, children, true);
                if (!source) return true;
                if (!_mergeContactsFromLocalSourceIntoSource(source)) return false;
                log().info("Merged AB local data to an Ovrin Account source and now disabling the AB local source");
                _setLocalSourceEnabled(false);
                return true;
            }
            case 2: {
                log().info("Will merge AB data from an Ovrin Account source to the AB local source, so first enable "
                           "the AB local source");
                _setLocalSourceEnabled(true);
                auto record = contactsAccountForAccountWithChildren(account, children);
                if (!record) return false;
                const bool merged = mergeContactsAccountIntoLocalSource(record);
                if (merged)
                    _removeContactsAccount(record);
                else
                    log().error("Could not move contacts from Nimbra source into local source!");
                return merged;
            }
            case 3: {
                const bool removed = removeContactsAccountForAccountWithChildren(account, children);
                _enableLocalSourceIfNecessaryIgnoringAccount(account);
                if (!removed) log().error("Failed to remove AB source for Nimbra account %@", account.identifier);
                return removed;
            }
            default: return false;
        }
    }
    if (isSyncing(account, true)) {
        switch (type) {
            case 6: {
                const bool drained = _drainLocalStore();
                const bool created = createContactsAccountForAccountWithChildren(account, children);
                if (!drained || !created) return false;
                log().info("Created a %@ source and now disabling the AB local source to hide local AB data",
                           account.accountTypeIdentifier);
                _setLocalSourceEnabled(false);
                return true;
            }
            case 1:
                if (!createContactsAccountForAccountWithChildren(account, children)) return false;
                log().info("Created a %@ source and now disabling the AB local source", account.accountTypeIdentifier);
                _setLocalSourceEnabled(false);
                return true;
            case 4: return createContactsAccountForAccountWithChildren(account, children);
            case 3: {
                const bool removed = removeContactsAccountForAccountWithChildren(account, children);
                _enableLocalSourceIfNecessaryIgnoringAccount(account);
                return removed;
            }
            default: return false;
        }
    }
    return false;
}

bool ABContactsDataclassOwner::createContactsAccountForAccountWithChildren(const pa::Account &account,
                                                                          const std::vector<pa::Account> &children) {
    auto syncing = _syncingAccountForParentAccountWithChildren(account, children);
    if (!syncing) {
        log().error("No account syncs contacts for %@; no contacts account made", account.identifier);
        return false;
    }
    bool ok = false;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        if (!db) return;
        auto record = db->createAccount();
        if (!record) {
            log().error("Could not create a contacts account");
            return;
        }
        log().info("Created contacts account %lld", static_cast<long long>(record->rowid));
        db->setAccountIdentifier(record->rowid, syncing->identifier);
        db->processAddedRecords();
        // A failed save leaves no account: the answer says so.
        platform::Error error;
        if (!db->save(&error)) {
            log().error("Could not save the new contacts account: %@", error);
            return;
        }
        db->integrityCheck();
        ok = true;
    });
    return ok;
}

std::optional<pco::ABAccountRecord> ABContactsDataclassOwner::contactsAccountDirect(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    auto db = addressBook_;
    if (!db) return std::nullopt;
    auto syncing = _syncingAccountForParentAccountWithChildren(account, children);
    return syncing ? db->accountWithIdentifier(syncing->identifier) : std::nullopt;
}

std::optional<pco::ABAccountRecord> ABContactsDataclassOwner::contactsAccountForAccountWithChildren(
    const pa::Account &account, const std::vector<pa::Account> &children) {
    std::optional<pco::ABAccountRecord> record;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        if (_addressBook()) record = contactsAccountDirect(account, children);
    });
    return record;
}

bool ABContactsDataclassOwner::removeContactsAccountForAccountWithChildren(const pa::Account &account,
                                                                          const std::vector<pa::Account> &children) {
    auto record = contactsAccountForAccountWithChildren(account, children);
    if (!record) {
        log().error("Cannot remove NULL account!");
        return false;
    }
    log().info("Removing contacts account %lld", static_cast<long long>(record->rowid));
    return _removeContactsAccount(record);
}

bool ABContactsDataclassOwner::_removeContactsAccount(const std::optional<pco::ABAccountRecord> &account) {
    bool ok = false;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        if (!db || !account || !db->removeAccount(account->rowid)) return;
        platform::Error error;
        if (!db->save(&error)) {
            log().error("Could not save the removal of the contacts account: %@", error);
            return;
        }
        ok = true;
    });
    return ok;
}

std::optional<pco::ABSource> ABContactsDataclassOwner::defaultSourceForAccountWithChildrenCreatingIfNecessary(
    const pa::Account &account, const std::vector<pa::Account> &children, bool create) {
    std::optional<pco::ABSource> source;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        auto record = db ? contactsAccountDirect(account, children) : std::nullopt;
        if (!record) return;
        source = db->defaultSourceForAccount(record->rowid);
        if (!source && create) {
            source = db->createSourceForAccount(record->rowid);
            if (source && !db->save()) source.reset();
        }
    });
    return source;
}

bool ABContactsDataclassOwner::_mergeContactsFromLocalSourceIntoSource(const std::optional<pco::ABSource> &destination) {
    if (!destination) {
        log().error("Migrating contacts from the local source failed because no destination was given.");
        return false;
    }
    bool ok = false;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        auto local = db ? db->localSource() : std::nullopt;
        if (!local) return;
        log().info("Migrating from local store to store %lld", static_cast<long long>(destination->rowid));
        ok = db->moveAllRecordsFromSourceToSource(*local, *destination) && db->save();
    });
    return ok;
}

bool ABContactsDataclassOwner::mergeContactsAccountIntoLocalSource(const std::optional<pco::ABAccountRecord> &account) {
    if (!account) {
        log().error("Migrating contacts into the local source failed because no origin was given.");
        return false;
    }
    bool any = false;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        auto local = db ? db->localSource() : std::nullopt;
        if (!local) return;
        for (const auto &source : db->sourcesOfAccount(account->rowid)) {
            log().info("Migrating into local store from store %lld", static_cast<long long>(source.rowid));
            if (db->moveAllRecordsFromSourceToSource(source, *local)) any = true;
        }
        if (any && !db->save()) any = false;
    });
    return any;
}

bool ABContactsDataclassOwner::_drainLocalStore() {
    bool ok = false;
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        if (!db) return;
        log().info("Draining local source");
        ok = db->deleteAllRecordsOfLocalStore() && db->save();
    });
    return ok;
}

void ABContactsDataclassOwner::_setLocalSourceEnabled(bool enabled) {
    _addressBookQueue->sync([&] {
        const RollBackUnsaved unsaved{addressBook_};
        auto db = _addressBook();
        auto local = db ? db->localSource() : std::nullopt;
        if (!local) return;
        log().info(enabled ? "Enabling AB local source" : "Disabling AB local source");
        platform::Error error;
        if (!db->setSourceEnabled(local->rowid, enabled) || !db->save(&error))
            log().error("Failed to toggle visibility of the AB local source. Error = %@", error);
    });
}

void ABContactsDataclassOwner::_enableLocalSourceIfNecessaryIgnoringAccount(const pa::Account &account) {
    const auto store = _accountStore();
    std::vector<std::string> types;
    for (const auto &a : store->accounts())
        if (std::find(types.begin(), types.end(), a.accountTypeIdentifier) == types.end())
            types.push_back(a.accountTypeIdentifier);
    bool found = false;
    for (const auto &type : types)
        for (const auto &a : store->accountsWithAccountType(pa::AccountType{type})) {
            if (a.identifier == account.identifier || a.parentAccountIdentifier) continue;
            if (!a.isEnabledForDataclass(pa::kAccountDataclassContacts)) continue;
            found = true;
            break;
        }
    if (!found) {
        log().info("It is necessary to enable the AB local source");
        _setLocalSourceEnabled(true);
    }
}

PLATFORM_RUNTIME_REGISTER(ABContactsDataclassOwner) {}

}  // namespace accounts
