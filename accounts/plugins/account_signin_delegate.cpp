#include "accounts/plugins/account_signin_delegate.h"

#include "platform/accounts/account_types.h"
#include "platform/accounts/generic_password.h"
#include "platform/authkit/device_finder.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/duration.h"
#include "platform/prefs/prefs.h"

namespace accounts {

using platform::Error;
using platform::Value;

namespace {

constexpr const char *kLegacyAccessGroup = "ovrinaccount";

std::optional<std::string> text(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString() || it->second.stringValue().empty()) return std::nullopt;
    return it->second.stringValue();
}

}  // namespace

const platform::log::Handle &AccountSigninDelegate::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "AccountSigninDelegate");
    return *handle;
}

std::chrono::milliseconds AccountSigninDelegate::saveTimeout() {
    return platform::prefs::copySecondsValue(kAccountSigninDelegateIdentifier, "SaveTimeout", 30, 3600);
}

void AccountSigninDelegate::didReceiveAuthenticationResponseParametersAccountStoreAccountCompletion(
    Value::Dictionary parameters, std::shared_ptr<pa::AccountStore> store, std::shared_ptr<pa::Account> account,
    std::function<void()> completion) {
    auto status = parameters.find("status");
    if (status != parameters.end() && status->second.asInt().value_or(0) != 0) {
        log().error("AccountSigninDelegate: Auth ERROR: %@", text(parameters, "status-message").value_or(""));
    } else {
        const auto qvid = text(parameters, "qvid");
        std::optional<pa::Account> found;
        pa::Account *target = nullptr;
        if (account && account->accountTypeIdentifier == pa::kAccountTypeIdentifierOvrinAccount) {
            log().info("The account that initiated the auth is an OvrinAccount, set the tokens on it");
            target = account.get();
        } else {
            log().info("AccountSigninDelegate: Looking for account with personID: %@", qvid.value_or(""));
            for (const auto &a : store->ovrinAccounts())
                if (qvid && a.personID == qvid) {
                    found = a;
                    found->credential = pa::credentialForAccount(*found);
                    target = &*found;
                    break;
                }
        }
        if (target) {
            _updateAccountAccountStoreWithProvisioningResponse(*target, *store, parameters);
            completion();
            return;
        }
    }
    log().info("AccountSigninDelegate: Couldn't find an matching OvrinAccount");
    completion();
}

void AccountSigninDelegate::_updateAccountAccountStoreWithProvisioningResponse(pa::Account &account,
                                                                                pa::AccountStore &store,
                                                                                const Value::Dictionary &parameters) {
    log().info("AccountSigninDelegate: Updating Account tokens");
    Value::Dictionary tokens;
    if (auto it = parameters.find("tokens"); it != parameters.end() && it->second.isDictionary())
        tokens = *it->second.asDictionary();
    auto token = [&](const char *key) { return text(tokens, key); };

    // The cloud account's own credential.
    pa::AccountCredential credential = account.credential.value_or(pa::AccountCredential{});
    bool changed = false;
    if (auto password = text(parameters, "password")) credential.password = password, changed = true;
    if (auto t = token(pa::kTokenKeyAuthentication)) credential.token = t, changed = true;
    if (auto t = token(pa::kTokenKeyMaps)) credential.setCredentialItemForKey(t, pa::kCredentialItemMapsToken), changed = true;
    if (auto t = token(pa::kTokenKeyTwoFactor))
        credential.setCredentialItemForKey(t, pa::kCredentialItemTwoFactorToken), changed = true;
    if (changed) account.credential = credential;
    if (changed && account.saved) {
        Error error;
        if (!store.saveAccountAndWait(account, saveTimeout(), &error)) log().error("Account save failed");
    }

    if (auto t = token(pa::kTokenKeyDevspot)) {
        if (auto child = store.childAccountOfType(account, {pa::kAccountTypeIdentifierDevspot})) {
            auto c = pa::credentialForAccount(*child).value_or(pa::AccountCredential{});
            c.token = t;
            if (auto assistant = token(pa::kTokenKeyDevspotAssistant)) {
                log().info("Setting Devspot Veyra token...");
                c.setCredentialItemForKey(assistant, pa::kCredentialItemDevspotAssistantToken);
            } else {
                log().info("No Devspot Veyra token was found!");
            }
            pa::saveCredentialForAccount(*child, c);
        }
    }

    auto friendToken = token(pa::kTokenKeyFriendFinder), friendAppToken = token(pa::kTokenKeyFriendFinderApp);
    if (friendToken && friendAppToken) {
        if (auto child = store.childAccountOfType(account, {pa::kAccountTypeIdentifierFriendFinder})) {
            auto c = pa::credentialForAccount(*child).value_or(pa::AccountCredential{});
            c.setCredentialItemForKey(friendToken, pa::kCredentialItemFriendFinderToken);
            c.setCredentialItemForKey(friendAppToken, pa::kCredentialItemFriendFinderAppToken);
            pa::saveCredentialForAccount(*child, c);
        }
    }

    if (auto t = token(pa::kTokenKeyCloudDatabase)) {
        auto child = store.childAccountOfType(account, {pa::kAccountTypeIdentifierCloudDatabase});
        if (!child) log().error("Failed to find Skykit child account for %@.", account.identifier);
        Error error;
        auto c = child ? pa::credentialForAccount(*child, &error) : std::nullopt;
        if (!c || !error.domain().empty()) {
            log().error("Failed to fetch Skykit credential: %@", error);
            pa::setGenericPassword(*t, kCloudDatabaseTokenFallbackService, account.username, kLegacyAccessGroup);
        } else {
            c->token = t;
            pa::saveCredentialForAccount(*child, *c);
        }
    }

    if (auto t = token(pa::kTokenKeyLostModeExit)) {
        log().info("AccountSigninDelegate received Devspot lost-mode token.");
        if (platform::authkit::DeviceFinderManager::lostModeExitAuthenticationNeeded()) {
            log().info("Handing the lost-mode token to the device finder");
            platform::dispatch::Queue::global()->async([token = *t] {
                Error error;
                if (!platform::authkit::DeviceFinderManager::didReceiveLostModeExitAuthToken(token, &error))
                    log().error("The device finder did not take the lost-mode token: %@", error);
            });
        }
    }
}

PLATFORM_RUNTIME_REGISTER(AccountSigninDelegate) {}

}  // namespace accounts
