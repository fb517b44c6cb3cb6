#include "accounts/plugins/oa_cloud_signin_plugin.h"

#include "accounts/plugins/account_proof_bundle_plugin.h"
#include "platform/accounts/account_types.h"
#include "platform/authkit/device_finder.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/duration.h"
#include "platform/prefs/prefs.h"

namespace accounts {

using platform::Error;
using platform::Value;

namespace {

std::optional<std::string> text(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString()) return std::nullopt;
    return it->second.stringValue();
}

}  // namespace

const platform::log::Handle &OACloudSigninPlugin::log() {
    static const auto *handle = new platform::log::Handle("com.ovrin.accounts", "CloudSigninPlugin");
    return *handle;
}

std::chrono::milliseconds OACloudSigninPlugin::saveTimeout() {
    return platform::prefs::copySecondsValue(kCloudSigninPluginIdentifier, "SaveTimeout", 30, 3600);
}

std::shared_ptr<pa::AccountStore> OACloudSigninPlugin::_accountStore() { return std::make_shared<pa::AccountStore>(); }

Value::Dictionary OACloudSigninPlugin::parametersForLoginRequest() {
    Value::Dictionary d;
    if (platform::authkit::DeviceFinderManager::lostModeExitAuthenticationNeeded())
        d["include-lost-mode-exit-auth-token"] = Value(true);
    return d;
}

Value::Dictionary OACloudSigninPlugin::parametersForIdentityEstablishmentRequest() {
    auto primary = _accountStore()->primaryCloudAccount();
    if (!primary) return {{"account-exists", Value(false)}};
    Value::Dictionary d{{"account-exists", Value(true)}};
    if (!primary->username.empty()) d["ovrinId"] = Value(primary->username);
    if (primary->personID) d["qvid"] = Value(*primary->personID);
    auto credential = pa::credentialForAccount(*primary);
    if (credential && credential->password) d["password"] = Value(*credential->password);
    return d;
}

void OACloudSigninPlugin::handleLoginResponseCompletion(const std::optional<Value::Dictionary> &response,
                                                        LoginCompletion completion) {
    if (!response || response->empty()) {
        log().error("ERROR: The server response parameters being passed in is empty - will not run Nimbra account setup");
        return completion(false, Error());
    }
    const auto password = text(*response, "password");
    const auto typed = text(*response, "ovrinIDEnteredByUser");
    auto status = response->find("status");
    const int64_t code = status == response->end() ? 0 : status->second.asInt().value_or(0);
    if (code != 0)
        return completion(false, Error::make(kOvrinAccountErrorDomain, 0, text(*response, "status-message").value_or("")));
    auto provisioning = pa::ProvisioningResponse::fromDictionary(*response);
    if (!provisioning)
        return completion(false,
                          Error::make(kOvrinAccountErrorDomain, 0, "Communications error with setup server."));
    auto store = _accountStore();
    std::optional<pa::Account> existing;
    for (const auto &a : store->ovrinAccounts())
        if (a.personID == provisioning->qvid) {
            existing = a;
            break;
        }
    if (existing) {
        if (!store->primaryCloudAccount()) existing->isPrimaryAccount = true;
        existing->credential = pa::credentialForAccount(*existing).value_or(pa::AccountCredential{});
        existing->credential->password = password;
        _updateAccountWithProvisioningResponseEmailAddress(*existing, *provisioning, typed);
    } else {
        _addAccountWithServerResponsePasswordEmailAddress(*provisioning, password, typed);
    }
    completion(true, Error());
}

void OACloudSigninPlugin::save(const pa::Account &account) {
    Error error;
    if (!_accountStore()->saveAccountAndWait(account, saveTimeout(), &error))
        log().error("Error saving account: %@", error);
}

void OACloudSigninPlugin::_addAccountWithServerResponsePasswordEmailAddress(
    const pa::ProvisioningResponse &response, const std::optional<std::string> &password,
    const std::optional<std::string> &) {
    log().info("Adding account with server response");
    if (!response.accountName) return;
    auto store = _accountStore();
    pa::Account account = pa::AccountStore::newAccountOfType({pa::kAccountTypeIdentifierOvrinAccount});
    account.username = *response.accountName;
    account.accountDescription = _descriptionFromEmailAddress(*response.accountName);
    pa::AccountCredential credential;
    credential.password = password;
    credential.token = response.authToken;
    account.credential = credential;
    if (!store->primaryCloudAccount()) account.isPrimaryAccount = true;
    response.updateAccount(account);
    log().info("Saving account: %@", account.identifier);
    save(account);
}

void OACloudSigninPlugin::_updateAccountWithProvisioningResponseEmailAddress(
    pa::Account &account, const pa::ProvisioningResponse &response, const std::optional<std::string> &) {
    log().info("Updating account with server response");
    if (response.lostModeExitToken && platform::authkit::DeviceFinderManager::lostModeExitAuthenticationNeeded()) {
        log().info("Sending lost mode token to Devspot");
        platform::dispatch::Queue::global()->async([token = *response.lostModeExitToken] {
            platform::authkit::DeviceFinderManager::didReceiveLostModeExitAuthToken(token);
        });
    }
    response.updateAccount(account);
    log().info("Updating existing account: %@", account.identifier);
    save(account);
}

std::string OACloudSigninPlugin::_descriptionFromEmailAddress(const std::string &accountName) {
    // The store is held here: a loop over a temporary's accounts would
    // outlive it.
    const auto store = _accountStore();
    for (const auto &a : store->accounts())
        if (a.accountDescription == "Nimbra") return accountName;
    return "Nimbra";
}

PLATFORM_RUNTIME_REGISTER(OACloudSigninPlugin) {}

}  // namespace accounts
