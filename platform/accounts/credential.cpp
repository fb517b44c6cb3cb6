#include "platform/accounts/credential.h"

#include "platform/accounts/account_store.h"
#include "platform/keychain/keychain.h"
#include "platform/value/plist.h"

namespace platform::accounts {

namespace kc = keychain;

namespace {

// A client's credential is an item of a service of its own.
Value::Dictionary itemQuery(const Account &account, const std::string &clientID = {}) {
    return {{kc::kClass, Value(kc::kClassGenericPassword)},
            {kc::kAccessGroup, Value(kCredentialKeychainAccessGroup)},
            {kc::kService, Value(clientID.empty() ? std::string(kCredentialKeychainService)
                                                  : std::string(kCredentialKeychainService) + "." + clientID)},
            {kc::kAccount, Value(account.identifier)}};
}

Error keychainError(kc::Status status, const char *what) {
    return Error::make(kKeychainErrorDomain, status, std::string("The credential keychain could not ") + what);
}

}  // namespace

std::optional<std::string> AccountCredential::credentialItemForKey(const std::string &key) const {
    auto it = items.find(key);
    if (it == items.end()) return std::nullopt;
    return it->second;
}

void AccountCredential::setCredentialItemForKey(const std::optional<std::string> &value, const std::string &key) {
    if (value && !value->empty())
        items[key] = *value;
    else
        items.erase(key);
}

Value AccountCredential::toValue() const {
    Value::Dictionary d;
    if (password) d["password"] = Value(*password);
    if (token) d["token"] = Value(*token);
    Value::Dictionary named;
    for (const auto &[key, value] : items) named[key] = Value(value);
    if (!named.empty()) d["items"] = Value(std::move(named));
    return Value(std::move(d));
}

std::optional<AccountCredential> AccountCredential::fromValue(const Value &value) {
    if (!value.isDictionary()) return std::nullopt;
    AccountCredential c;
    if (const Value *p = value.get("password"); p && p->isString()) c.password = p->stringValue();
    if (const Value *t = value.get("token"); t && t->isString()) c.token = t->stringValue();
    if (const Value *named = value.get("items"); named && named->isDictionary())
        for (const auto &[key, item] : *named->asDictionary())
            if (item.isString()) c.items[key] = item.stringValue();
    return c;
}

std::string AccountCredential::description() const {
    std::string d = "<credential password:";
    d += password ? "present" : "none";
    d += " token:";
    d += hasToken() ? "present" : "none";
    for (const auto &entry : items) d += " " + entry.first + ":present";
    return d + ">";
}

namespace {

std::optional<AccountCredential> readCredential(Value::Dictionary query, Error *error) {
    query[kc::kReturnData] = Value(true);
    Value data;
    const kc::Status status = kc::copyMatching(query, &data);
    if (status == kc::kStatusItemNotFound) return std::nullopt;
    if (status != kc::kStatusSuccess) {
        setError(error, keychainError(status, "read the credential"));
        return std::nullopt;
    }
    const Bytes *bytes = data.asData();
    auto value = bytes ? plist::parse(*bytes) : std::nullopt;
    auto credential = value ? AccountCredential::fromValue(*value) : std::nullopt;
    if (!credential) setError(error, keychainError(kc::kStatusDecode, "read the stored credential"));
    return credential;
}

bool writeCredential(const Value::Dictionary &query, const AccountCredential &credential, Error *error) {
    auto bytes = plist::serialize(credential.toValue(), plist::Format::Binary);
    if (!bytes) {
        setError(error, keychainError(kc::kStatusParam, "encode the credential"));
        return false;
    }
    kc::Status status = kc::update(query, {{kc::kValueData, Value(*bytes)}});
    if (status == kc::kStatusItemNotFound) {
        auto attributes = query;
        attributes[kc::kValueData] = Value(*bytes);
        attributes[kc::kAccessible] = Value(kc::kAccessibleAfterFirstUnlock);
        status = kc::add(attributes);
        // Another writer added it meanwhile: ours replaces it.
        if (status == kc::kStatusDuplicateItem) status = kc::update(query, {{kc::kValueData, Value(*bytes)}});
    }
    if (status != kc::kStatusSuccess) {
        setError(error, keychainError(status, "store the credential"));
        return false;
    }
    return true;
}

bool removeCredential(const Value::Dictionary &query, Error *error) {
    const kc::Status status = kc::remove(query);
    if (status != kc::kStatusSuccess && status != kc::kStatusItemNotFound) {
        setError(error, keychainError(status, "remove the credential"));
        return false;
    }
    return true;
}

}  // namespace

std::optional<AccountCredential> credentialForAccount(const Account &account, Error *error) {
    return readCredential(itemQuery(account), error);
}

bool saveCredentialForAccount(const Account &account, const AccountCredential &credential, Error *error) {
    return writeCredential(itemQuery(account), credential, error);
}

bool removeCredentialForAccount(const Account &account, Error *error) {
    return removeCredential(itemQuery(account), error);
}

std::optional<AccountCredential> KeychainManager::credentialForAccountClientIDError(const Account &account,
                                                                                   const std::string &clientID,
                                                                                   Error *error) {
    if (clientID.empty()) return std::nullopt;
    return readCredential(itemQuery(account, clientID), error);
}

bool KeychainManager::setCredentialForAccountClientIDError(const AccountCredential &credential, const Account &account,
                                                          const std::string &clientID, Error *error) {
    if (clientID.empty()) {
        setError(error, keychainError(kc::kStatusParam, "store a credential for no client"));
        return false;
    }
    return writeCredential(itemQuery(account, clientID), credential, error);
}

bool KeychainManager::removeCredentialForAccountClientIDError(const Account &account, const std::string &clientID,
                                                             Error *error) {
    if (clientID.empty()) {
        setError(error, keychainError(kc::kStatusParam, "remove a credential for no client"));
        return false;
    }
    return removeCredential(itemQuery(account, clientID), error);
}

}  // namespace platform::accounts
