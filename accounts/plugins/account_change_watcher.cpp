#include "accounts/plugins/account_change_watcher.h"

#include "platform/accounts/account_types.h"
#include "platform/accounts/certificates.h"
#include "platform/accounts/credential.h"
#include "platform/accounts/generic_password.h"
#include "platform/authkit/account_services.h"

namespace accounts {

namespace {

bool isCloudAccount(const pa::Account &a) { return a.accountTypeIdentifier == pa::kAccountTypeIdentifierOvrinAccount; }

void markInUse(const pa::Account &account, bool inUse) {
    platform::authkit::AuthenticationController().setAccountInUseForServiceWithAltDSID(
        inUse, kAccountInUseServiceType, account.altPersonID.value_or(""));
}

// The credential in hand, else the stored one.
std::optional<pa::AccountCredential> credentialOf(const pa::Account &account) {
    if (account.credential) return account.credential;
    return pa::credentialForAccount(account);
}

pa::Account newChild(const pa::Account &parent, const char *type, pa::AccountStore &store) {
    auto accountType = store.accountTypeWithAccountTypeIdentifier(type).value_or(pa::AccountType{type});
    pa::Account child = pa::AccountStore::newAccountOfType(accountType);
    child.username = parent.username;
    child.parentAccountIdentifier = parent.identifier;
    return child;
}

}  // namespace

const platform::log::Handle &AccountChangeWatcher::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "AccountChangeWatcher");
    return *handle;
}

bool AccountChangeWatcher::canSaveAccountInStore(const pa::Account &account, pa::AccountStore &) {
    if (!isCloudAccount(account)) return true;
    // The store's accounts always carry a user name (empty when none was
    // given), and presence is what counts: only the alternate identifier
    // can be missing.
    if (!account.altPersonID) {
        log().error("Account %{public}@ is not valid, missing altQVID!", account.accountDescription);
        return false;
    }
    return true;
}

bool AccountChangeWatcher::accountWillChangeWithTypeInStoreOldAccount(pa::Account &account, int changeType,
                                                                      pa::AccountStore &store,
                                                                      const pa::Account *oldAccount) {
    movedItems_.clear();
    const pa::Account *examined = changeType == pa::kAccountChangeTypeDeleted ? oldAccount : &account;
    if (!examined || !isCloudAccount(*examined)) return false;
    switch (changeType) {
        case pa::kAccountChangeTypeModified: {
            log().info("Notification Plugin (willChangeWithType): New Nimbra account was modified");
            if (!account.isPrimaryAccount) return false;
            bool dirty = false;
            if (!store.childAccountOfType(account, pa::AccountType{pa::kAccountTypeIdentifierFriendFinder})) {
                log().info("Account has no Kinspot child. Creating Kinspot child...");
                addKinspotChildAccountToAccountInStore(account, store);
                log().info("Kinspot child account not found, marking change as dirty!");
                dirty = true;
            }
            if (!store.childAccountOfType(account, pa::AccountType{pa::kAccountTypeIdentifierDevspot})) {
                log().info("Account has no Devspot child. Creating Devspot child...");
                addDevspotChildAccountToAccountInStore(account, store);
                log().info("Devspot child account not found, marking change as dirty!");
                dirty = true;
            }
            return dirty;
        }
        case pa::kAccountChangeTypeAdded:
            log().info("Notification Plugin (willChangeWithType): New Nimbra account was added");
            if (!account.isPrimaryAccount) return false;
            log().info("A primary account was added, creating a Devspot child account");
            addDevspotChildAccountToAccountInStore(account, store);
            log().info("A primary account was added, creating a Kinspot child account");
            addKinspotChildAccountToAccountInStore(account, store);
            markInUse(account, true);
            log().info("Devspot and Kinspot child accounts added, marking change as dirty!");
            return true;
        case pa::kAccountChangeTypeDeleted:
            log().info("Notification Plugin (willChangeWithType): Nimbra account was deleted");
            markInUse(*oldAccount, false);
            return false;
        default:
            return false;
    }
}

void AccountChangeWatcher::accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account, int changeType,
                                                                     pa::AccountStore &store,
                                                                     const pa::Account *oldAccount) {
    // The children that took the tokens are saved now (or not at all).
    auto moved = std::move(movedItems_);
    movedItems_.clear();
    if (changeType == pa::kAccountChangeTypeAdded || changeType == pa::kAccountChangeTypeModified)
        for (const auto &item : moved) pa::removeGenericPassword(item.service, item.username, kChildTokensAccessGroup);
    const pa::Account *examined = changeType == pa::kAccountChangeTypeDeleted ? oldAccount : &account;
    if (!examined || !isCloudAccount(*examined)) return;
    switch (changeType) {
        case pa::kAccountChangeTypeModified:
            log().info("Notification Plugin (didChangeWithType): Nimbra account was modified");
            if (account.dirtyProperties.count("credential") && account.isPrimaryAccount)
                pa::AccountCertificates::configureCertificatesForAccount(account);
            _notifyRLYProxyOfAccountStoreWithCommand(account, store, pa::kRLYServiceCommandAccountChanged);
            break;
        case pa::kAccountChangeTypeAdded:
            log().info("Notification Plugin (didChangeWithType): New Nimbra account was added");
            if (!account.isPrimaryAccount) break;
            pa::AccountCertificates::configureCertificatesForAccount(account);
            _notifyRLYProxyOfAccountStoreWithCommand(account, store, pa::kRLYServiceCommandNewAccount);
            break;
        case pa::kAccountChangeTypeDeleted:
            log().info("Notification Plugin (didChangeWithType): Nimbra account was deleted");
            pa::AccountCertificates::removeCertificatesForAccount(*oldAccount);
            _notifyRLYProxyOfAccountStoreWithCommand(*oldAccount, store, pa::kRLYServiceCommandAccountDeleted);
            break;
        default:
            break;
    }
}

void AccountChangeWatcher::_notifyRLYProxyOfAccountStoreWithCommand(const pa::Account &account,
                                                                   pa::AccountStore &store,
                                                                   const std::string &command) {
    log().info("Sending the account through the RLY Proxy with changetype: %@", command);
    if (command.empty() || command == pa::kRemoteDeviceCommandAddAccount) return;
    store.notifyRemoteDevicesOfModifiedAccountWithChangeType(account, command);
}

void AccountChangeWatcher::addKinspotChildAccountToAccountInStore(const pa::Account &parent,
                                                                  pa::AccountStore &store) {
    pa::Account child = newChild(parent, pa::kAccountTypeIdentifierFriendFinder, store);
    auto token = pa::copyGenericPassword(kKinspotTokenService, parent.username, kChildTokensAccessGroup);
    auto appToken = pa::copyGenericPassword(kKinspotAppTokenService, parent.username, kChildTokensAccessGroup);
    const bool both = token && appToken;
    if (both) {
        log().info("Got both Kinspot tokens, creating Kinspot child account");
        pa::AccountCredential credential;
        credential.setCredentialItemForKey(*appToken, pa::kCredentialItemFriendFinderAppToken);
        credential.setCredentialItemForKey(*token, pa::kCredentialItemFriendFinderToken);
        child.credential = credential;
    }
    platform::Error error;
    if (!store.addAccountNoSaveError(child, &error)) {
        log().error("Couldn't save Kinspot child account");
        return;
    }
    if (both) {
        movedItems_.push_back({kKinspotTokenService, parent.username});
        movedItems_.push_back({kKinspotAppTokenService, parent.username});
    }
}

void AccountChangeWatcher::addDevspotChildAccountToAccountInStore(const pa::Account &parent,
                                                                  pa::AccountStore &store) {
    pa::Account child = newChild(parent, pa::kAccountTypeIdentifierDevspot, store);
    auto parentCredential = credentialOf(parent);
    auto token = parentCredential ? parentCredential->credentialItemForKey(pa::kCredentialItemDevspotToken)
                                  : std::nullopt;
    bool movedVeyraToken = false;
    if (token) {
        log().info("Got an Devspot token, creating Devspot child account");
        pa::AccountCredential credential;
        credential.token = *token;
        if (auto veyra = pa::copyGenericPassword(kDevspotVeyraTokenService, parent.username, kChildTokensAccessGroup)) {
            log().info("Setting Devspot Veyra token...");
            credential.setCredentialItemForKey(*veyra, pa::kCredentialItemDevspotAssistantToken);
            movedVeyraToken = true;
        } else {
            log().info("No Devspot Veyra token was found!");
        }
        child.credential = credential;
    }
    platform::Error error;
    if (!store.addAccountNoSaveError(child, &error)) {
        log().error("Couldn't save Devspot child account");
        return;
    }
    if (movedVeyraToken) movedItems_.push_back({kDevspotVeyraTokenService, parent.username});
}

PLATFORM_RUNTIME_REGISTER(AccountChangeWatcher) {}

}  // namespace accounts
