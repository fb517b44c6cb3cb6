#include "platform/accounts/login_plugin.h"

#include <thread>

#include "platform/accounts/login_delegates.h"
#include "platform/authkit/authentication.h"
#include "platform/authkit/identity_request.h"

namespace platform::accounts {

namespace {

std::optional<std::string> text(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isString() || it->second.stringValue().empty()) return std::nullopt;
    return it->second.stringValue();
}

}  // namespace

std::optional<ProvisioningResponse> ProvisioningResponse::fromDictionary(const Value::Dictionary &response) {
    auto qvid = text(response, "qvid");
    if (!qvid) return std::nullopt;
    ProvisioningResponse r;
    r.qvid = *qvid;
    r.accountName = text(response, "account-name");
    if (auto it = response.find("tokens"); it != response.end() && it->second.isDictionary()) {
        r.authToken = text(*it->second.asDictionary(), kTokenKeyAuthentication);
        r.lostModeExitToken = text(*it->second.asDictionary(), kTokenKeyLostModeExit);
    }
    if (auto it = response.find("provisioned-dataclasses"); it != response.end() && it->second.isArray())
        for (const Value &d : *it->second.asArray())
            if (d.isString()) r.provisionedDataclasses.insert(d.stringValue());
    return r;
}

void ProvisioningResponse::updateAccount(Account &account) const {
    account.personID = qvid;
    if (accountName) account.username = *accountName;
    if (!provisionedDataclasses.empty()) account.provisionedDataclasses = provisionedDataclasses;
    if (authToken) {
        AccountCredential credential = account.credential.value_or(AccountCredential{});
        credential.token = authToken;
        account.credential = credential;
    }
}

void signInWithLoginPlugin(const std::shared_ptr<AccountLoginPlugin> &plugin, const std::string &username,
                           const std::string &password, AccountLoginPlugin::LoginCompletion completion) {
    const auto address = authkit::identityServerURL("SigninURL");
    if (!address) {
        std::thread([completion] {
            completion(false, Error::make(authkit::kAuthenticationErrorDomain, authkit::kAuthenticationErrorNoServer,
                                          "No identity server is configured"));
        }).detach();
        return;
    }
    Value::Dictionary body{{"service", Value(plugin->serviceIdentifier())},
                           {"username", Value(username)},
                           {"password", Value(password)},
                           {"login", Value(plugin->parametersForLoginRequest())},
                           {"identity", Value(plugin->parametersForIdentityEstablishmentRequest())}};
    authkit::postIdentityRequest(
        *address, Value(std::move(body)), {}, std::chrono::seconds(60),
        [plugin, completion](std::optional<Value> answer, std::optional<urlload::URLResponse>, const Error &error) {
            if (!error.domain().empty() && !(answer && answer->isDictionary())) return completion(false, error);
            std::optional<Value::Dictionary> response;
            if (answer && answer->isDictionary()) response = *answer->asDictionary();
            plugin->handleLoginResponseCompletion(response, completion);
        });
}

}  // namespace platform::accounts
