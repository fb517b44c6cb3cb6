#include "accounts/agent/account_records.h"

#include <chrono>

#include "accounts/agent/account_db.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/keychain_items.h"

namespace accounts {

using platform::Error;
using platform::Value;

namespace {

Value::Date now() {
    auto t = std::chrono::system_clock::now().time_since_epoch();
    return Value::Date::fromUnixTime(std::chrono::duration<double>(t).count());
}

template <class F>
auto onDB(F &&work) {
    using R = decltype(work());
    R result{};
    __OvrinIDDBQueue()->sync([&] { result = work(); });
    return result;
}

Value::Dictionary *accountRecord(const std::string &name) {
    auto &accounts = __OvrinIDDBAccounts();
    auto it = accounts.find(name);
    return it == accounts.end() ? nullptr : it->second.asDictionary();
}

Value::Dictionary *certificateRecord(const std::string &identifier) {
    auto &certs = __OvrinIDDBCertificates();
    auto it = certs.find(identifier);
    return it == certs.end() ? nullptr : it->second.asDictionary();
}

void setError(std::optional<Error> *out, int64_t code) {
    if (out) *out = Error(kCSIdentityErrorDomain, code);
}

bool certificateIsValid(const std::string &identifier) {
    const Value::Dictionary *record = certificateRecord(identifier);
    if (!record) return false;
    auto status = record->find(kOvrinIDCertificateStatusKey);
    if (status == record->end() || status->second.stringValue() != "CERT_ISSUED" || !status->second.isString()) {
        return false;
    }
    auto expires = record->find(kOvrinIDCertificateExpirationDateKey);
    if (expires == record->end() || !expires->second.isDate()) return true;
    return expires->second.asDate()->secondsSinceReference > now().secondsSinceReference - 86400;
}

bool updateAccountOnQueue(const std::string &name, const Value::Dictionary &changes, bool markDirty) {
    Value::Dictionary *record = accountRecord(name);
    if (!record) return false;
    bool changed = false;
    bool substantive = false;
    const Value::Dictionary copy = changes;
    for (const auto &[key, value] : copy) {
        if (key != kOvrinIDAccountModificationDateKey && key != kOvrinIDDirtyKey) substantive = true;
        auto it = record->find(key);
        if (it != record->end() && it->second == value) continue;
        if (it == record->end() && value.isNull()) continue;
        changed = true;
        if (value.isNull()) {
            record->erase(key);
        } else {
            (*record)[key] = value;
        }
    }
    if (!changed) return true;
    if (markDirty && !getBooleanValue(&copy, kOvrinIDDirtyKey, true)) (*record)[kOvrinIDDirtyKey] = Value(true);
    (*record)[kOvrinIDAccountModificationDateKey] = Value(now());
    __OvrinIDDBSave(true, false, false, markDirty && substantive);
    return true;
}

}  // namespace

bool __OvrinIDDBCopyOvrinIDs(NameList *names, std::optional<Error> *error) {
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        const auto &accounts = __OvrinIDDBAccounts();
        if (accounts.empty()) {
            setError(error, kCSIdentityOvrinIDNoAccounts);
            return false;
        }
        if (!names) {
            setError(error, -1);
            return false;
        }
        names->clear();
        for (const auto &[name, record] : accounts) names->push_back(name);
        return true;
    });
}

std::optional<Value::Dictionary> __OvrinIDDBCopyFirstAccount(bool requireIdentifier) {
    __OvrinIDDBLoadOnce();
    return onDB([&]() -> std::optional<Value::Dictionary> {
        for (const auto &[name, record] : __OvrinIDDBAccounts()) {
            const Value *qvid = record.get(kOvrinIDAccountQVIDKey);
            if (!requireIdentifier || (qvid && qvid->isString())) return *record.asDictionary();
        }
        return std::nullopt;
    });
}

bool __OvrinIDDBReadAccount(const std::optional<std::string> &name,
                            const std::function<void(const Value::Dictionary &)> &reader,
                            std::optional<Error> *error) {
    if (!name) {
        setError(error, kCSIdentityInvalidParametersErr);
        return false;
    }
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        const Value::Dictionary *found = accountRecord(*name);
        if (!found) {
            setError(error, kCSIdentityUnknownAccountErr);
            return false;
        }
        reader(*found);
        return true;
    });
}

bool __OvrinIDDBCopyAccount(const std::optional<std::string> &name, Value::Dictionary *record,
                            std::optional<Error> *error) {
    return __OvrinIDDBReadAccount(
        name,
        [record](const Value::Dictionary &found) {
            if (record) *record = found;
        },
        error);
}

bool __OvrinIDDBCopyOvrinIDForQVID(const std::optional<std::string> &identifier, std::string *name,
                                   std::optional<Error> *error) {
    __OvrinIDDBLoadOnce();
    bool found = identifier && onDB([&] {
        for (const auto &[account, record] : __OvrinIDDBAccounts()) {
            const Value *qvid = record.get(kOvrinIDAccountQVIDKey);
            if (qvid && qvid->isString() && *qvid->asString() == *identifier) {
                if (name) *name = account;
                return true;
            }
        }
        return false;
    });
    if (!found && error) {
        *error = makeIdentityError(-1, "Unknown error", "?", "?", nullptr, "__OvrinIDDBCopyOvrinIDForQVID",
                                        __FILE__, __LINE__);
    }
    return found;
}

bool __OvrinIDDBAddAccount(const std::optional<std::string> &name, const std::optional<std::string> &identifier) {
    if (!name) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        auto &accounts = __OvrinIDDBAccounts();
        Value::Dictionary record;
        if (auto it = accounts.find(*name); it != accounts.end() && it->second.isDictionary()) {
            record = *it->second.asDictionary();
        } else {
            record[kOvrinIDAccountCreationDateKey] = Value(now());
        }
        record["OvrinID"] = Value(*name);
        if (identifier) record[kOvrinIDAccountQVIDKey] = Value(*identifier);
        if (!record.contains(kOvrinIDAccountUUIDKey) || !record.contains(kOvrinIDAccountStableUUIDKey)) {
            __OvrinIDDBEnsureAccountUUIDs(*name, record);
        }
        record[kOvrinIDDirtyKey] = Value(true);
        record[kOvrinIDAccountModificationDateKey] = Value(now());
        accounts[*name] = Value(std::move(record));
        __OvrinIDDBSave(true, false, false, true);
        return true;
    });
}

bool __OvrinIDDBRemoveAccountPassword(const std::optional<std::string> &name) {
    if (!name) return false;
    return onDB([&] {
        Value::Dictionary *record = accountRecord(*name);
        if (!record) return false;
        if (!record->contains(kOvrinIDAccountHashedPasswordKey) &&
            !record->contains(kOvrinIDAccountHashedPasswordKeychainReferenceKey)) {
            return true;
        }
        record->erase(kOvrinIDAccountHashedPasswordKey);
        auto ref = record->find(kOvrinIDAccountHashedPasswordKeychainReferenceKey);
        if (ref != record->end() && ref->second.isData()) {
            removePasswordFromKeychainGivenPersistentRef(*ref->second.asData());
        }
        record->erase(kOvrinIDAccountHashedPasswordKeychainReferenceKey);
        (*record)[kOvrinIDDirtyKey] = Value(true);
        (*record)[kOvrinIDAccountModificationDateKey] = Value(now());
        __OvrinIDDBSave(true, false, false, true);
        return true;
    });
}

bool __OvrinIDDBUpdateAccount(const std::optional<std::string> &name, const Value::Dictionary *changes, bool markDirty) {
    if (!name || !changes || changes->empty()) return false;
    return onDB([&] { return updateAccountOnQueue(*name, *changes, markDirty); });
}

bool __OvrinIDDBSetAccountValue(const std::optional<std::string> &name, const std::optional<std::string> &key,
                                const std::optional<Value> &value, bool markDirty) {
    if (!name || !key) return false;
    Value::Dictionary changes{{*key, value.value_or(Value())}};
    return __OvrinIDDBUpdateAccount(name, &changes, markDirty);
}

std::optional<Value> __OvrinIDDBCopyAccountValue(const std::optional<std::string> &name,
                                                 const std::optional<std::string> &key) {
    if (!name || !key) return std::nullopt;
    return onDB([&]() -> std::optional<Value> {
        const Value::Dictionary *record = accountRecord(*name);
        if (!record) return std::nullopt;
        auto it = record->find(*key);
        if (it == record->end()) return std::nullopt;
        return it->second;
    });
}

bool __OvrinIDDBRemoveAccount(const std::optional<std::string> &name, std::optional<Error> *error) {
    if (!name) {
        if (error) *error = Error("OSStatus", -1);
        return false;
    }
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        if (!accountRecord(*name)) {
            setError(error, kCSIdentityUnknownAccountErr);
            return false;
        }
        __OvrinIDDBAccounts().erase(*name);
        __OvrinIDDBSave(true, false, false, true);
        return true;
    });
}

void __OvrinIDDBResetCertificateFetch(const std::optional<std::string> &name) {
    __OvrinIDDBSetAccountValue(name, std::string("NextCertificateFetchDate"), Value(Value::Date{0}), false);
    __OvrinIDDBSetAccountValue(name, std::string("CSRGenerationDate"), Value(Value::Date{0}), false);
    signalSchedulerSemaphore();
}

std::optional<NameList> __OvrinIDDBCopyDirtyOvrinIDs(bool clear, bool includeCertificates) {
    __OvrinIDDBLoadOnce();
    return onDB([&]() -> std::optional<NameList> {
        NameList names;
        for (auto &[name, record] : __OvrinIDDBAccounts()) {
            const Value *dirty = record.get(kOvrinIDDirtyKey);
            if (dirty && dirty->isBool() && dirty->boolValue()) names.push_back(name);
            if (clear) record.remove(kOvrinIDDirtyKey);
        }
        if (clear && includeCertificates) {
            for (auto &[identifier, record] : __OvrinIDDBCertificates()) {
                if (record.isDictionary()) record.remove(kOvrinIDDirtyKey);
            }
        }
        if (names.empty()) return std::nullopt;
        return names;
    });
}

bool __OvrinIDDBAccountHasValidCertificate(const std::optional<std::string> &name) {
    auto qvid = __OvrinIDDBCopyAccountValue(name, std::string(kOvrinIDAccountQVIDKey));
    if (!qvid || !qvid->isString()) return false;
    return __OvrinIDDBCertificateIsValid(*qvid->asString());
}

bool __OvrinIDDBAccountHasCertificateToken(const std::optional<std::string> &name) {
    auto token = __OvrinIDDBCopyAccountValue(name, std::string(kOvrinIDAccountCertificateTokenKey));
    return token && token->isString();
}

bool __OvrinIDDBCopyCertificateQVIDs(NameList *identifiers, std::optional<Error> *error) {
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        if (identifiers) {
            identifiers->clear();
            for (const auto &[identifier, record] : __OvrinIDDBCertificates()) identifiers->push_back(identifier);
        }
        (void)error;  // the section always exists in memory
        return true;
    });
}

bool __OvrinIDDBSetCertificate(const std::optional<std::string> &identifier, const Value::Dictionary *info) {
    if (!identifier) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        auto &certs = __OvrinIDDBCertificates();
        Value::Dictionary record;
        if (auto it = certs.find(*identifier); it != certs.end() && it->second.isDictionary()) {
            record = *it->second.asDictionary();
        } else {
            record[kOvrinIDAccountCreationDateKey] = Value(now());
        }
        record[kOvrinIDAccountQVIDKey] = Value(*identifier);
        if (info) {
            if (auto it = info->find(kOvrinIDCertificateCertificatePersistentReferenceKey);
                it != info->end() && it->second.isData()) {
                record[kOvrinIDCertificateCertificatePersistentReferenceKey] = it->second;
            }
            for (const char *key : {kOvrinIDCertificateExpirationDateKey, kOvrinIDCertificateStatusKey}) {
                if (auto it = info->find(key); it != info->end()) {
                    record[key] = it->second;
                } else {
                    record.erase(key);
                }
            }
            if (auto it = info->find(kOvrinIDCertificateSerialNumberKey); it != info->end() && it->second.isString()) {
                record[kOvrinIDCertificateSerialNumberKey] = it->second;
            } else {
                record.erase(kOvrinIDCertificateSerialNumberKey);
            }
        } else {
            record.clear();
        }
        record[kOvrinIDDirtyKey] = Value(true);
        record[kOvrinIDAccountModificationDateKey] = Value(now());
        certs[*identifier] = Value(std::move(record));
        __OvrinIDDBSave(false, true, false, true);
        return true;
    });
}

bool __OvrinIDDBStoreCertificateRecord(const std::optional<std::string> &identifier, const Value::Dictionary &record) {
    if (!identifier) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        auto &certs = __OvrinIDDBCertificates();
        Value::Dictionary stored = record;
        if (auto it = certs.find(*identifier); it != certs.end() && it->second.isDictionary()) {
            if (const Value *created = it->second.get(kOvrinIDAccountCreationDateKey))
                stored[kOvrinIDAccountCreationDateKey] = *created;
        }
        if (!stored.count(kOvrinIDAccountCreationDateKey)) stored[kOvrinIDAccountCreationDateKey] = Value(now());
        stored[kOvrinIDAccountQVIDKey] = Value(*identifier);
        stored[kOvrinIDDirtyKey] = Value(true);
        stored[kOvrinIDAccountModificationDateKey] = Value(now());
        certs[*identifier] = Value(std::move(stored));
        __OvrinIDDBSave(false, true, false, true);
        return true;
    });
}

bool __OvrinIDDBSetCertificateValue(const std::optional<std::string> &identifier, const std::optional<std::string> &key,
                                    const std::optional<Value> &value, bool markDirty) {
    if (!identifier || !key) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        Value::Dictionary *record = certificateRecord(*identifier);
        if (!record) return false;
        bool removal = !value || value->isNull();
        auto it = record->find(*key);
        bool changed = removal ? it != record->end() : (it == record->end() || !(it->second == *value));
        if (removal) {
            record->erase(*key);
        } else {
            (*record)[*key] = *value;
        }
        if (changed) {
            (*record)[kOvrinIDAccountModificationDateKey] = Value(now());
            if (markDirty && *key != kOvrinIDDirtyKey) (*record)[kOvrinIDDirtyKey] = Value(true);
            __OvrinIDDBSave(false, true, false,
                            markDirty && *key != kOvrinIDAccountModificationDateKey && *key != kOvrinIDDirtyKey);
        }
        return true;
    });
}

bool __OvrinIDDBCopyCertificate(const std::optional<std::string> &identifier, Value::Dictionary *record) {
    if (!identifier) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        const Value::Dictionary *found = certificateRecord(*identifier);
        if (!found) return false;
        if (record) *record = *found;
        return true;
    });
}

bool __OvrinIDDBReadCertificate(const std::optional<std::string> &identifier,
                                const std::function<void(const Value::Dictionary &)> &reader) {
    if (!identifier) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        const Value::Dictionary *found = certificateRecord(*identifier);
        if (!found) return false;
        reader(*found);
        return true;
    });
}

bool __OvrinIDDBRemoveCertificate(const std::optional<std::string> &identifier) {
    if (!identifier) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] {
        if (__OvrinIDDBCertificates().erase(*identifier) == 0) return false;
        __OvrinIDDBSave(false, true, false, true);
        return true;
    });
}

bool __OvrinIDDBCertificateIsValid(const std::optional<std::string> &identifier) {
    if (!identifier) return false;
    __OvrinIDDBLoadOnce();
    return onDB([&] { return certificateIsValid(*identifier); });
}

}  // namespace accounts
