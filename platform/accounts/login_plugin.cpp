#include "platform/accounts/login_plugin.h"

#include "platform/accounts/login_delegates.h"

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

}  // namespace platform::accounts
