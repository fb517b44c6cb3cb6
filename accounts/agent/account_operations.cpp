#include "accounts/agent/account_operations.h"

#include <set>

#include "accounts/agent/account_db.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/certificates.h"
#include "accounts/agent/keychain_items.h"
#include "accounts/agent/server_methods.h"
#include "accounts/agent/server_session.h"
#include "accounts/agent/value_utilities.h"
#include "platform/dispatch/clock.h"
#include "platform/notify/named.h"

namespace accounts {

namespace {

using platform::Bytes;
using platform::Error;
using platform::Value;

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

const std::string *stringIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}

std::optional<double> dateIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isDate()) return std::nullopt;
    return it->second.asDate()->secondsSinceReference;
}

const Bytes *dataIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asData();
}

std::optional<std::string> optionalString(const Value::Dictionary &d, const char *key) {
    if (const std::string *s = stringIn(d, key)) return *s;
    return std::nullopt;
}

std::optional<Bytes> optionalData(const Value::Dictionary &d, const char *key) {
    if (const Bytes *b = dataIn(d, key)) return *b;
    return std::nullopt;
}

void post(const char *notification) { platform::notify::post(notification); }

std::string shown(const std::optional<std::string> &name) { return __OvrinIDRedactedAccountName(name); }

// A failing operation's error: the one it met, else a new -100.
void failWith(OptionalError *error, const OptionalError &met) {
    if (!error) return;
    *error = met ? *met : Error(kCSIdentityErrorDomain, kCSIdentityOvrinIDUnknownError);
}

Value::Dictionary withOption(const Value::Dictionary *options, const char *key, Value value) {
    return copyDictionaryWithValue(options, std::string(key), value);
}

double numberSetting(const std::optional<std::string> &name, const Value::Dictionary *options, const char *key,
                     double absent) {
    auto value = __OvrinIDDBCopyPreference(name, options, key);
    if (!value || !value->isNumber()) return absent;
    return value->realValue(0);
}

// The fields whose difference makes an answer a change of the account.
constexpr const char *kInformationFields[] = {"FirstName", "LastName", "EmailAddresess", "ValidatedEmail",
                                              "ValidatedPhones"};

}  // namespace

double validationIntervalFor(const Value::Dictionary &record, double presumed) {
    auto it = record.find("ValidForInterval");
    if (it == record.end() || !it->second.isNumber()) return presumed;
    const double v = it->second.realValue(0);
    return v < 60 ? 60 : std::min(v, presumed);
}

bool __OvrinIDDoAddOvrinID(const std::optional<std::string> &name, const std::optional<std::string> &password,
                           const Value::Dictionary *options, std::optional<std::string> *identifier,
                           Value::Dictionary *record, OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDDoAddOvrinID: '%s', %s\n", shown(name), password ? "PW" : "No PW");
    bool noCSRNow = getBooleanValue(options, "DoNotCreateCSR", false) ||
                    getBooleanValue(options, "CreateCSRAsynchronously", true);
    const bool forceCreation = getBooleanValue(options, "ForceCertificateCreation", false);
    OVRINID_LOG(5, ("doAddOvrinID: ovrinID=" + shown(name) + " optionsRef=" +
                    (options ? describeCFValue(Value(*options)) : std::string("[ NULL ] ")))
                       .c_str());
    if (!name || !__OvrinIDDBAddAccount(name, std::nullopt) ||
        (password && !__OvrinIDDBSetAccountValue(name, std::string(kOvrinIDAccountHashedPasswordKey), Value(*password),
                                                 true))) {
        OVRINID_LOG(3, ("Failed to create account for " + shown(name) +
                        " ( possibly because the keychain was locked or the password NULL )")
                           .c_str());
        failWith(error, std::nullopt);
        return false;
    }
    std::optional<std::string> qvid;
    OvrinIDSessionRef session;
    auto fetchIdentifier = [&]() {
        Value::Dictionary account;
        if (__OvrinIDDBCopyAccount(name, &account, nullptr)) {
            qvid = optionalString(account, kOvrinIDAccountQVIDKey);
            return true;
        }
        return false;
    };
    do {
        if (!forceCreation && (__OvrinIDDBAccountHasCertificateToken(name) || __OvrinIDDBAccountHasValidCertificate(name))) {
            const bool read = fetchIdentifier();
            OVRINID_LOG(5, ("OvrinIDAuth: Already existing account " + shown(name) + " re-added; " +
                            (read ? "succeeded." : "failed, no account record"))
                               .c_str());
            break;
        }
        if (!getBooleanValue(options, "DoNotCheckPassword", false)) {
            OptionalError sessionError;
            session = OvrinIDSessionDoCreateSession(name, password, options, &qvid, nullptr, &sessionError);
            if (!session) {
                OVRINID_LOG(5, ("OvrinIDAuth: Adding account " + shown(name) + " failed, " +
                                (sessionError ? describeCFValue(*sessionError) : std::string("no error")))
                                   .c_str());
                break;
            }
            if (qvid) {
                __OvrinIDDBSetAccountValue(name, std::string(kOvrinIDAccountQVIDKey), Value(*qvid), false);
                Value::Dictionary certificate;
                if (!forceCreation && __OvrinIDDBCopyCertificate(qvid, &certificate)) {
                    const std::string *status = stringIn(certificate, kOvrinIDCertificateStatusKey);
                    if (status && *status == kCertStatusIssued) noCSRNow = true;
                }
            }
        }
        if (session && !getBooleanValue(options, "OvrinIDOptionsDoNotFetchOvrinIDAuthenticationRecord", false)) {
            Value::Dictionary fetch = withOption(options, "ForceValidationRecordFetch", Value(true));
            OvrinIDDoGetMyInfo(name, &fetch, nullptr, nullptr);
        }
        if (!noCSRNow && qvid) {
            OptionalError requestError;
            if (!__OvrinIDDoCreateCertificateRequestForOvrinID(name, options, nullptr, &requestError)) {
                OVRINID_LOG(5, ("OvrinIDAuth: Adding account " + shown(name) + " failed, " +
                                (requestError ? describeCFValue(*requestError) : std::string("no error")))
                                   .c_str());
                break;
            }
        }
        const bool read = fetchIdentifier();
        OVRINID_LOG(5, ("OvrinIDAuth: Adding account " + shown(name) + " " +
                        (read ? "succeeded." : "failed, no account record"))
                           .c_str());
    } while (false);
    if (session) OvrinIDSessionRelease(std::move(session));
    post(kAccountConfigurationAddedOrRemovedNotification);
    if (identifier) *identifier = qvid;
    if (record) {
        Value::Dictionary account;
        if (__OvrinIDDBCopyAccount(name, &account, nullptr)) *record = std::move(account);
    }
    return true;
}

bool OvrinIDDoGetMyInfo(const std::optional<std::string> &givenName, const Value::Dictionary *options,
                        Value::Dictionary *info, OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDDoGetMyInfo: '%s'\n", shown(givenName));
    std::optional<std::string> name = givenName;
    Value::Dictionary record;
    bool exists = false;
    if (!name) {
        if (auto first = __OvrinIDDBCopyFirstAccount(false)) {
            record = std::move(*first);
            exists = true;
            name = optionalString(record, "OvrinID");
        }
    } else {
        exists = __OvrinIDDBCopyAccount(name, &record, nullptr);
    }
    if (exists) {
        if (auto own = optionalString(record, "OvrinID")) name = own;
    }
    const double current = now();
    const double presumed = numberSetting(name, options, "AccountPresumedValidInterval", kAccountPresumedValidIntervalDefault);
    const double interval = validationIntervalFor(record, presumed);
    const auto validated = dateIn(record, kOvrinIDAccountLastValidationDateKey);
    bool recent = exists && validated && *validated <= current && current <= *validated + interval;
    const bool complete = stringIn(record, "OvrinID") && stringIn(record, kOvrinIDAccountQVIDKey) &&
                          record.count("ValidatedEmail");
    const bool skip = getBooleanValue(options, "SkipValidation", false);
    const bool defer = !skip && getBooleanValue(options, "DeferValidation", false);
    if (defer) recent = false;
    const bool forceFetch = getBooleanValue(options, "ForceValidationRecordFetch", false);
    const bool callServer = !skip && !defer &&
                            (forceFetch || getBooleanValue(options, "ValidateCertificateSerialNumber", false) ||
                             getBooleanValue(options, "ForceValidation", false) || !(recent && complete));
    bool answered = false, called = false, noSession = false;
    OptionalError met;
    if (callServer) {
        std::optional<std::string> identifier;
        OvrinIDSessionRef session = OvrinIDSessionDoCreateSession(name, std::nullopt, options, &identifier, nullptr, &met);
        if (!session) {
            noSession = true;
        } else {
            called = true;
            Value::Dictionary hints;
            Value::Dictionary certificate;
            const auto qvid = identifier ? identifier : optionalString(record, kOvrinIDAccountQVIDKey);
            if (qvid && __OvrinIDDBCopyCertificate(qvid, &certificate)) {
                if (const std::string *serial = stringIn(certificate, kOvrinIDCertificateSerialNumberKey))
                    hints[kOvrinIDCertificateSerialNumberKey] = Value(*serial);
            }
            const std::string *recordIdentifier = stringIn(record, "OvrinIDAccountValidationRecordIdentifierKey");
            const Bytes *recordData = dataIn(record, "OvrinIDAccountValidationRecordData");
            hints["OvrinIDAccountValidationRecordIdentifierKey"] =
                Value(forceFetch || !recordIdentifier || !recordData || recordData->empty() ? std::string()
                                                                                            : *recordIdentifier);
            Value::Dictionary answer;
            if (OvrinIDSessionDoGetMyInfo(session.get(), qvid, &hints, options, &answer, &met)) {
                answered = true;
                updateAccountWithGetMyInfoResult(name, &answer);
            }
            OvrinIDSessionRelease(std::move(session));
            Value::Dictionary again;
            if (__OvrinIDDBCopyAccount(name, &again, nullptr)) {
                record = std::move(again);
                exists = true;
            }
        }
    }
    if ((!callServer || noSession) && !recent && exists) {
        // The scheduler confirms the account soon.
        __OvrinIDDBSetAccountValue(name, std::string("ForceValidation"), Value(true), true);
        if (!record.count("NextValidationDate"))
            __OvrinIDDBSetAccountValue(name, std::string("NextValidationDate"), Value(Value::Date{current}), false);
    }
    const bool ok = answered || ((called || noSession) && exists) || (!callServer && !defer && recent && complete) ||
                    (defer && complete);
    if (!ok) {
        handleServerError(name, met);
        failWith(error, met);
        return false;
    }
    if (info) {
        Value::Dictionary out;
        for (const char *key : {"OvrinID", kOvrinIDAccountQVIDKey, "FirstName", "LastName", "ValidatedEmail",
                                "ValidatedPhones", kOvrinIDAccountLastValidationDateKey}) {
            if (auto it = record.find(key); it != record.end()) out[key] = it->second;
        }
        if (auto it = record.find("EmailAddresess"); it != record.end()) out["AllEmails"] = it->second;
        Value::Dictionary certificate;
        if (auto qvid = optionalString(record, kOvrinIDAccountQVIDKey); qvid && __OvrinIDDBCopyCertificate(qvid, &certificate)) {
            for (const auto &[to, from] : {std::pair{"CertificatePEM", "Certificate"},
                                           std::pair{"CertificateExpiration", kOvrinIDCertificateExpirationDateKey},
                                           std::pair{"SerialNumber", kOvrinIDCertificateSerialNumberKey},
                                           std::pair{"CertificateDate", "Date"}}) {
                if (auto it = certificate.find(from); it != certificate.end()) out[to] = it->second;
            }
        }
        *info = std::move(out);
    }
    return true;
}

void updateAccountWithGetMyInfoResult(const std::optional<std::string> &name, const Value::Dictionary *answer) {
    if (!name || !answer) return;
    const double current = now();
    Value::Dictionary changes = *answer;
    changes[kOvrinIDAccountLastValidationDateKey] = Value(Value::Date{current});
    Value::Dictionary stored;
    const bool hadAccount = __OvrinIDDBCopyAccount(name, &stored, nullptr);

    if (auto it = answer->find("CertificateIsValid"); it != answer->end() && it->second.isBool()) {
        const auto qvid = optionalString(*answer, kOvrinIDAccountQVIDKey);
        if (it->second.boolValue()) {
            __OvrinIDDBSetCertificateValue(qvid, std::string(kOvrinIDCertificateLastSuccessfulValidationDateKey),
                                           Value(Value::Date{current}), false);
        } else {
            OVRINID_LOG(5, ("Marking certificate for Ovrin ID " + shown(name) + " qvID=" + qvid.value_or("(null)") +
                            "as invalid because the server said CertificateIsValid = false. (" +
                            describeCFValue(it->second))
                               .c_str());
            __OvrinIDDBSetCertificateValue(qvid, std::string(kOvrinIDCertificateStatusKey), Value(kCertStatusInvalid), true);
            __OvrinIDDBSetCertificateValue(qvid, std::string(kOvrinIDCertificateExpirationDateKey),
                                           Value(Value::Date{current}), true);
        }
        changes.erase("CertificateIsValid");
    }

    bool changed = !hadAccount;
    bool recordCounted = false;
    if (answer->count("OvrinIDAccountValidationRecordData")) {
        const auto identifier = optionalString(*answer, "OvrinIDAccountValidationRecordIdentifierKey");
        const auto data = optionalData(*answer, "OvrinIDAccountValidationRecordData");
        auto nextCheck = dateIn(*answer, "OvrinIDAccountValidationRecordNextCheckDateKey");
        // Applied as removals unless a verified record puts them back.
        changes["OvrinIDAccountValidationRecordIdentifierKey"] = Value();
        changes["OvrinIDAccountValidationRecordData"] = Value();
        changes["OvrinIDAccountValidationRecordNextCheckDateKey"] = Value();
        bool verified = false;
        if (identifier && data) {
            if (auto content = __OvrinIDCopyDictionaryFromData(__OvrinIDCopySignedContent(*data))) {
                verified = true;
                std::optional<double> validAsOf;
                if (auto it = content->find("ValidAsOf"); it != content->end()) {
                    if (auto date = __OvrinIDCopyDateFromValue(it->second)) {
                        validAsOf = date->secondsSinceReference;
                        changes["OvrinIDAccountValidationRecordValidAsOfKey"] = Value(*date);
                    }
                }
                double suggested = 0;
                if (auto it = content->find("SuggestValidDuration"); it != content->end() && it->second.isNumber()) {
                    changes["OvrinIDAccountValidationRecordSuggestedValidIntervalKey"] = it->second;
                    suggested = it->second.realValue(0);
                }
                if (!nextCheck && validAsOf) nextCheck = *validAsOf + 0.75 * suggested;
            }
        }
        if (verified && nextCheck) {
            changes["OvrinIDAccountValidationRecordIdentifierKey"] = Value(*identifier);
            changes["OvrinIDAccountValidationRecordData"] = Value(*data);
            changes["OvrinIDAccountValidationRecordNextCheckDateKey"] = Value(Value::Date{*nextCheck});
        }
        const auto storedIdentifier = optionalString(stored, "OvrinIDAccountValidationRecordIdentifierKey");
        if (identifier != storedIdentifier) {
            changed = true;
            recordCounted = true;
        }
    }
    if (!recordCounted && hadAccount) {
        for (const char *field : kInformationFields) {
            auto a = stored.find(field);
            auto b = answer->find(field);
            if (a != stored.end() && b != answer->end() && !(a->second == b->second)) changed = true;
        }
    }
    changes["ForceValidation"] = Value();
    changes["NextValidationDate"] = Value();
    __OvrinIDDBUpdateAccount(name, &changes, true);
    if (changed) post(kAccountConfigurationChangeNotification);
}

bool OvrinIDFetchAccountQVID(const std::optional<std::string> &name, const Value::Dictionary *options,
                             OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDFetchAccountQVID: '%s'\n", shown(name));
    Value::Dictionary record;
    if (!name || !__OvrinIDDBCopyAccount(name, &record, nullptr)) {
        failWith(error, std::nullopt);
        return false;
    }
    const double current = now();
    if (auto last = dateIn(record, "LastConnectAttempt"); last && *last <= current && current - *last <= 300) {
        if (error) *error = Error(kCSIdentityErrorDomain, kOvrinIDNotYetTime);
        return false;
    }
    OptionalError met;
    std::optional<std::string> identifier;
    if (auto session = OvrinIDSessionDoCreateSession(name, std::nullopt, options, &identifier, nullptr, &met)) {
        if (identifier) __OvrinIDDBSetAccountValue(name, std::string(kOvrinIDAccountQVIDKey), Value(*identifier), false);
        OvrinIDSessionRelease(std::move(session));
    }
    failWith(error, met);
    return false;
}

bool __OvrinIDForgetOvrinID(const std::optional<std::string> &name, const Value::Dictionary *options,
                            OptionalError *error) {
    if (!name) {
        failWith(error, std::nullopt);
        return false;
    }
    OVRINID_LOG(5, ("OvrinIDAuth: Forgetting account " + shown(name) + ".").c_str());
    Value::Dictionary record;
    OptionalError met;
    if (!__OvrinIDDBCopyAccount(name, &record, &met)) {
        post(kAccountConfigurationChangeNotification);
        failWith(error, met);
        return false;
    }
    __OvrinIDCleanupAccountsAndCertificates();
    __OvrinIDDBRemoveAccount(name, nullptr);
    if (auto qvid = optionalString(record, kOvrinIDAccountQVIDKey)) {
        bool shared = false;
        NameList names;
        if (__OvrinIDDBCopyOvrinIDs(&names, nullptr)) {
            for (const std::string &other : names) {
                if (other == *name) continue;
                auto otherQVID = __OvrinIDDBCopyAccountValue(other, std::string(kOvrinIDAccountQVIDKey));
                if (otherQVID && otherQVID->isString() && otherQVID->stringValue() == *qvid) shared = true;
            }
        }
        if (!shared) {
            Value::Dictionary certificate;
            if (__OvrinIDDBCopyCertificate(qvid, &certificate)) {
                if (getBooleanValue(options, "RemoveCertificateFromKeychain", true))
                    removeCertificateFromKeychainGivenPersistentRef(
                        optionalData(certificate, kOvrinIDCertificateCertificatePersistentReferenceKey));
                if (getBooleanValue(options, "RemovePrivateKeyFromKeychain", true))
                    removeKeyFromKeychainGivenPersistentRef(
                        optionalData(certificate, kOvrinIDCertificatePrivateKeyPersistentReferenceKey));
            }
            __OvrinIDDBRemoveCertificate(qvid);
        }
    }
    if (auto reference = optionalData(record, kOvrinIDAccountHashedPasswordKeychainReferenceKey))
        removePasswordFromKeychainGivenPersistentRef(reference);
    post(kAccountConfigurationAddedOrRemovedNotification);
    post(kAccountConfigurationChangeNotification);
    return true;
}

bool __OvrinIDCleanupAccountsAndCertificates(const void *, const void *) {
    const double current = now();
    std::map<std::string, std::string> users;  // directory identifier → account
    NameList names;
    if (__OvrinIDDBCopyOvrinIDs(&names, nullptr)) {
        for (const std::string &name : names) {
            Value::Dictionary record;
            if (!__OvrinIDDBCopyAccount(name, &record, nullptr)) continue;
            if (const std::string *qvid = stringIn(record, kOvrinIDAccountQVIDKey)) users.emplace(*qvid, name);
            if (auto earliest = dateIn(record, "EarliestAllowedConnectionDate"); earliest && *earliest < current)
                __OvrinIDDBSetAccountValue(name, std::string("EarliestAllowedConnectionDate"), std::nullopt, false);
        }
    }
    NameList identifiers;
    if (!__OvrinIDDBCopyCertificateQVIDs(&identifiers, nullptr)) return true;
    for (const std::string &qvid : identifiers) {
        Value::Dictionary certificate;
        if (!__OvrinIDDBCopyCertificate(qvid, &certificate)) continue;
        const std::string *status = stringIn(certificate, kOvrinIDCertificateStatusKey);
        const bool orphan = !users.count(qvid) ||
                            !certificate.count(kOvrinIDCertificateCertificatePersistentReferenceKey) ||
                            !certificate.count(kOvrinIDCertificatePrivateKeyPersistentReferenceKey) ||
                            (status && *status == kCertStatusInvalid);
        if (!orphan) continue;
        auto user = users.find(qvid);
        OVRINID_LOG(5, ("Removing certificate and private key  from keychain, and certificate from db, for account " +
                        (user == users.end() ? std::string("(null)") : shown(user->second)) + " / qvID=" + qvid)
                           .c_str());
        removeCertificateFromKeychainGivenPersistentRef(
            optionalData(certificate, kOvrinIDCertificateCertificatePersistentReferenceKey));
        removeKeyFromKeychainGivenPersistentRef(
            optionalData(certificate, kOvrinIDCertificatePrivateKeyPersistentReferenceKey));
        __OvrinIDDBRemoveCertificate(qvid);
    }
    return true;
}

bool copyAccountNameList(const Value::Dictionary *, NameList *names, OptionalError *error) {
    NameList found;
    OptionalError met;
    if (!__OvrinIDDBCopyOvrinIDs(&found, &met) || found.empty()) {
        failWith(error, met ? met : OptionalError(Error(kCSIdentityErrorDomain, kCSIdentityOvrinIDNoAccounts)));
        return false;
    }
    if (names) *names = std::move(found);
    return true;
}

bool OvrinIDSetBreadcrumb(const std::optional<std::string> &name, const std::optional<std::string> &password,
                          const std::optional<std::string> &key, const std::optional<Bytes> &value,
                          const Value::Dictionary *options, OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDSetBreadcrumb: '%s', %s, %s\n", shown(name), key ? "<private>" : "(null)",
                                password ? "PW" : "No PW");
    OptionalError met;
    auto session = OvrinIDSessionDoCreateSession(name, password, options, nullptr, nullptr, &met);
    bool ok = session && OvrinIDSessionDoSetBreadcrumb(session.get(), key, value, options, &met);
    if (session) OvrinIDSessionRelease(std::move(session));
    if (!ok) failWith(error, met);
    return ok;
}

std::optional<Bytes> OvrinIDCopyBreadcrumb(const std::optional<std::string> &name,
                                           const std::optional<std::string> &password,
                                           const std::optional<std::string> &key, const Value::Dictionary *options,
                                           OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDCopyBreadcrumb: '%s', %s, %s\n", shown(name), key ? "<private>" : "(null)",
                                password ? "PW" : "No PW");
    OptionalError met;
    std::optional<Bytes> value;
    if (auto session = OvrinIDSessionDoCreateSession(name, password, options, nullptr, nullptr, &met)) {
        value = OvrinIDSessionDoCopyBreadcrumb(session.get(), key, options, &met);
        OvrinIDSessionRelease(std::move(session));
    }
    if (!value) failWith(error, met);
    return value;
}

bool OvrinIDDoFind(const std::optional<std::string> &givenName, const std::optional<std::string> &password,
                   const std::optional<Value> &criteria, const Value::Dictionary *options, Value::Array *matches,
                   OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDDoFind: '%s', %s\n", shown(givenName), password ? "PW" : "No PW");
    std::optional<std::string> name = givenName;
    if (!name) {
        if (auto first = __OvrinIDDBCopyFirstAccount(true)) name = optionalString(*first, "OvrinID");
        if (!name) {
            if (error) *error = Error(kCSIdentityErrorDomain, -2);
            return false;
        }
    }
    OptionalError met;
    bool ok = false;
    if (auto session = OvrinIDSessionDoCreateSession(name, password, options, nullptr, nullptr, &met)) {
        ok = OvrinIDSessionDoFindPerson(session.get(), criteria, options, matches, &met);
        OvrinIDSessionRelease(std::move(session));
    }
    if (!ok) {
        handleServerError(name, met);
        failWith(error, met);
    }
    return ok;
}

bool OvrinIDDoAuthenticatePassword(const std::optional<std::string> &name, const std::optional<std::string> &password,
                                   const Value::Dictionary *options, OptionalError *error) {
    __OvrinIDLogHandle().notice("OvrinIDDoAuthenticatePassword: '%s', %s\n", shown(name), password ? "PW" : "No PW");
    if (!name) {
        if (error) *error = Error(kCSIdentityErrorDomain, kCSIdentityInvalidParametersErr);
        return false;
    }
    Value::Dictionary fresh = withOption(options, kOvrinIDOptionDoNotUseCachedSession, Value(true));
    OptionalError met;
    auto session = OvrinIDSessionDoCreateSession(name, password, &fresh, nullptr, nullptr, &met);
    if (!session) {
        if (error)
            *error = met ? *met : Error(kCSIdentityErrorDomain, kCSIdentityOvrinIDInvalidAccountOrPasswordErr);
        return false;
    }
    OvrinIDSessionRelease(std::move(session));
    return true;
}

}  // namespace accounts
