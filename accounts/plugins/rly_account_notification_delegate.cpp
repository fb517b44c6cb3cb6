#include "accounts/plugins/rly_account_notification_delegate.h"

#include <strings.h>

#include "platform/accounts/account_types.h"
#include "platform/accounts/credential.h"
#include "platform/relay/rly_cloud_account.h"

namespace accounts {

namespace rly = platform::relay;
using platform::Value;

const platform::log::Handle &RLYAccountNotificationDelegate::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "RelayAccountWatcher");
    return *handle;
}

RLYAccountNotificationDelegate::RLYAccountNotificationDelegate()
    : _queue(platform::dispatch::Queue::createSerial("com.ovrin.relaymesh.rlyaccountnotficationdelegate")) {
    log().info("RLYAccountNotificationDelegate loaded %p", static_cast<const void *>(this));
}

void RLYAccountNotificationDelegate::accountDidChangeWithTypeInStoreOldAccount(const pa::Account &account,
                                                                               int changeType, pa::AccountStore &store,
                                                                               const pa::Account *oldAccount) {
    const pa::Account *examined = changeType == pa::kAccountChangeTypeDeleted ? oldAccount : &account;
    if (!examined) return;
    const char *typeName = pa::accountChangeTypeName(changeType);
    if (examined->accountTypeIdentifier == pa::kAccountTypeIdentifierOvrinAccount) {
        log().info("Account %@ will change with type: %@.", examined->accountTypeIdentifier, typeName);
        if (!examined->accountPropertyForKey("primaryAccount").boolValue()) {
            log().info("  => Not a primary account, skipping");
            return;
        }
        log().info("Nimbra account changed: change type %@", typeName);
        log().debug("Nimbra account changed: user name   %{private}@", examined->username);
        switch (changeType) {
            case pa::kAccountChangeTypeAdded: _registerAccountInStore(*examined, store); break;
            case pa::kAccountChangeTypeModified: {
                platform::Error error;
                if (!rly::RLYCloudModify(examined->username, &error))
                    log().error("The relay did not take the change: %@", error);
                break;
            }
            case pa::kAccountChangeTypeDeleted: _deregisterAccountInStore(*examined, store); break;
            case pa::kAccountChangeTypeSaveFailed: break;
            default: log().info("Ignoring change..."); break;
        }
    } else if (examined->accountTypeIdentifier == pa::kAccountTypeIdentifierMessagingRelay) {
        log().info("Account %@ will change with type: %@.", examined->accountTypeIdentifier, typeName);
        log().info("RLY account changed: change type %@", typeName);
        log().debug("RLY account changed: user name   %{private}@", examined->username);
        log().info("Setup request pending: %@", _setupRequestPending ? "YES" : "NO");
        switch (changeType) {
            case pa::kAccountChangeTypeAdded:
            case pa::kAccountChangeTypeModified:
            case pa::kAccountChangeTypeSaveFailed:
                if (_setupRequestPending) _setupWithRelayAccount(*examined);
                break;
            case pa::kAccountChangeTypeDeleted: log().info("Ignoring the change of a relay account"); break;
            default: log().info("Ignoring change..."); break;
        }
    }
}

std::optional<pa::Account> RLYAccountNotificationDelegate::_relayAccountWithUsernameInStore(
    const std::string &username, const pa::AccountStore &store) {
    auto type = store.accountTypeWithAccountTypeIdentifier(pa::kAccountTypeIdentifierMessagingRelay);
    if (!type) {
        log().fault("Could not get an account type for identifier %@", pa::kAccountTypeIdentifierMessagingRelay);
        return std::nullopt;
    }
    for (const auto &a : store.accountsWithAccountType(*type))
        if (strcasecmp(a.username.c_str(), username.c_str()) == 0) {
            log().info("Found an account that matches %@", a.identifier);
            return a;
        }
    return std::nullopt;
}

void RLYAccountNotificationDelegate::_registerAccountInStore(const pa::Account &account, pa::AccountStore &store) {
    log().info("Registering Nimbra services accounts, using %@", account.identifier);
    if (auto relay = _relayAccountWithUsernameInStore(account.username, store)) {
        _setupRequestPending = false;
        log().info("Found an existing relay account, setting up now");
        _setupWithRelayAccount(*relay);
    } else {
        _setupRequestPending = true;
        log().info("No relay account for this user name yet, waiting for one");
    }
}

void RLYAccountNotificationDelegate::_setupWithRelayAccount(const pa::Account &relayAccount) {
    log().info("Registering using %@", relayAccount.identifier);
    std::optional<pa::AccountCredential> credential = relayAccount.credential;
    if (!credential) credential = pa::credentialForAccount(relayAccount);
    // Copied now: later changes of the account do not reach the queued sign-in.
    const std::string username = relayAccount.username;
    const std::optional<std::string> token = credential ? credential->token : std::nullopt;
    const Value accountInfo = relayAccount.accountPropertyForKey(rly::kRLYAuthAccountInfoKey);
    const Value status = relayAccount.accountPropertyForKey(rly::kRLYAuthStatusKey);
    log().info("  -> account   : %p", static_cast<const void *>(&relayAccount));
    log().debug("  -> user name : %{private}@", username);
    log().info("  -> password  : %@", credential && credential->password ? "YES" : "NO");
    log().debug("  -> status  : %{private}@", status);
    _queue->async([username, token, accountInfo, status] {
        log().info("Kicking Nimbra sign in");
        platform::Error error;
        if (!rly::RLYCloudSignIn(username, token, std::nullopt, accountInfo, status, Value(), &error))
            log().error("The relay did not take the sign-in: %@", error);
    });
    log().info("Done setting up accounts");
    _setupRequestPending = false;
}

void RLYAccountNotificationDelegate::_deregisterAccountInStore(const pa::Account &account, pa::AccountStore &) {
    log().info("Deregistering Nimbra services accounts using %@", account.identifier);
    _queue->async([] {
        platform::Error error;
        if (!rly::RLYCloudSignOut(&error)) log().error("The relay did not take the sign-out: %@", error);
    });
}

PLATFORM_RUNTIME_REGISTER(RLYAccountNotificationDelegate) {}

}  // namespace accounts
