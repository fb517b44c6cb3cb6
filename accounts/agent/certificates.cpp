#include "accounts/agent/certificates.h"

#include <cmath>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_operations.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/key_pair.h"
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
Value date(double t) { return Value(Value::Date{t}); }
std::string shown(const std::optional<std::string> &name) { return __OvrinIDRedactedAccountName(name); }

const std::string *stringIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}
std::optional<double> dateIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isDate()) return std::nullopt;
    return it->second.asDate()->secondsSinceReference;
}
std::optional<Bytes> dataIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isData()) return std::nullopt;
    return *it->second.asData();
}
// A number entry: none when absent, 0 when not readable as a number.
std::optional<double> numberIn(const Value::Dictionary &d, const char *key) {
    auto it = d.find(key);
    if (it == d.end()) return std::nullopt;
    return it->second.isNumber() ? it->second.realValue(0) : 0;
}

bool setAccount(const std::string &name, const char *key, std::optional<Value> value, bool dirty) {
    return __OvrinIDDBSetAccountValue(name, std::string(key), std::move(value), dirty);
}

Error osStatusError() { return Error(kOSStatusErrorDomain, -1); }

double randomDayOrTwo() { return __OvrinIDRandomInRange(86400, 172800); }

// The result dictionary as a log line shows it: its token masked.
std::string maskedResult(const Value::Dictionary &result) {
    Value::Dictionary copy = result;
    if (const std::string *token = stringIn(result, kOvrinIDAccountCertificateTokenKey))
        copy[kOvrinIDAccountCertificateTokenKey] = Value(maskedCertificateToken(*token));
    return describeCFValue(Value(std::move(copy)));
}

void failWith(std::optional<Error> *error, const std::optional<Error> &met) {
    if (error) *error = met ? *met : Error(kCSIdentityErrorDomain, kCSIdentityOvrinIDUnknownError);
}

}  // namespace

std::string maskedCertificateToken(const std::optional<std::string> &token) {
    if (!token) return "(null)";
    if (token->size() <= 6) return std::string(token->size(), '*');
    return token->substr(0, 3) + "..." + token->substr(token->size() - 3);
}

bool __OvrinIDDoCreateCertificateRequestForOvrinID(const std::optional<std::string> &name,
                                                   const Value::Dictionary *options,
                                                   std::optional<std::string> *identifierOut,
                                                   std::optional<Error> *error) {
    __OvrinIDLogHandle().notice("OvrinIDDoCreateCertificateRequestForOvrinID: '%s'\n", shown(name));
    Value::Dictionary record;
    std::optional<Error> met;
    if (!name || !__OvrinIDDBCopyAccount(name, &record, &met)) {
        handleServerError(name, met);
        failWith(error, met);
        return false;
    }
    OVRINID_LOG(5, ("OvrinIDAuth: Creating CSR for " + shown(name) + ".").c_str());
    setAccount(*name, "CSRGenerationDate", date(now()), false);
    const auto interval = record.find("CSRGenerationInterval");
    setAccount(*name, "CSRGenerationInterval",
               interval != record.end() ? interval->second : Value(int64_t(3600)), true);
    // A new request leaves no stale token behind.
    Value::Dictionary clear{{kOvrinIDAccountCertificateTokenKey, Value()},
                            {"CertificateTokenExpiration", Value()},
                            {kOvrinIDAccountCertificateNextCertificateFetchDateKey, Value()}};
    __OvrinIDDBUpdateAccount(name, &clear, false);

    std::optional<std::string> identifier;
    OvrinIDSessionRef session = OvrinIDSessionDoCreateSession(name, std::nullopt, options, &identifier, nullptr, &met);
    std::shared_ptr<const platform::crypto::Key> publicKey, privateKey;
    bool ok = false;
    do {
        if (!session || !identifier) break;
        const std::string *stored = stringIn(record, kOvrinIDAccountQVIDKey);
        if ((!stored || *stored != *identifier) && !setAccount(*name, kOvrinIDAccountQVIDKey, Value(*identifier), true)) {
            met = osStatusError();
            break;
        }
        std::optional<std::string> pem;
        const int status = __OvrinIDCreateKeyPairAndCSR(name, &pem, &publicKey, &privateKey);
        if (status != 0 || !pem || !privateKey) {
            OVRINID_LOG(3, ("Failed to generate a CSR or privateKey for the qvID, err=" +
                            std::to_string(static_cast<int16_t>(status & 0xffff)) + " " + (pem ? "<request>" : "NULL") +
                            " " + (privateKey ? "<key>" : "NULL"))
                               .c_str());
            met = osStatusError();
            break;
        }
        const double sent = now();
        std::optional<std::string> token;
        std::optional<Value::Dictionary> result;
        std::optional<Value> delay;
        if (!OvrinIDSessionDoSendCSR(session.get(), identifier, pem, options, &token, &result, &delay, &met)) break;
        setAccount(*name, "CSRCreationDate", date(sent), false);

        Bytes reference;
        if (!copyKeyPersistentRef(privateKey, &reference) &&
            !addKeyToKeychain(name, std::string("private key"), privateKey, &reference)) {
            OVRINID_LOG(3, "Failed adding public or private key to keychain");
            break;
        }
        setAccount(*name, kOvrinIDCertificatePrivateKeyPersistentReferenceKey, Value(reference), false);

        if (result) {
            ok = updateAccountWithCertificateResult(*name, *identifier, *result, delay, &met);
            break;
        }
        if (!token) break;
        std::optional<double> seconds;
        if (delay) seconds = delay->isNumber() ? delay->realValue(0) : 0;
        OVRINID_LOG(5, ("OvrinIDAuth: CSR sent to Ovrin ID server for account " + shown(name) +
                        ", certToken=" + maskedCertificateToken(token) + ", delay=" +
                        (delay ? describeCFValue(*delay) : std::string("(null)")) + ".")
                           .c_str());
        if (!setAccount(*name, kOvrinIDAccountCertificateTokenKey, Value(*token), true)) break;
        setAccount(*name, "CertificateTokenExpiration", date(now() + kCertificateTokenLifetime), true);
        if (seconds && (*seconds < 0 || *seconds > 86400)) seconds = 15;
        if (delay) setAccount(*name, kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey, Value(seconds.value_or(0)), true);
        const double fetchAt = now() + seconds.value_or(0);
        ok = setAccount(*name, kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(fetchAt), false);
        scheduleNextLaunch(Value::Date{fetchAt}, true);
    } while (false);
    if (session) OvrinIDSessionRelease(std::move(session));
    if (!ok && privateKey) {
        Bytes reference;
        if (copyKeyPersistentRef(privateKey, &reference)) removeKeyFromKeychainGivenPersistentRef(reference);
        if (publicKey && copyKeyPersistentRef(publicKey, &reference)) removeKeyFromKeychainGivenPersistentRef(reference);
    }
    if (identifierOut && identifier) *identifierOut = identifier;
    if (!ok) {
        handleServerError(name, met);
        failWith(error, met);
    }
    return ok;
}

bool __OvrinIDDoFetchCertificateForOvrinID(const std::optional<std::string> &name, bool force,
                                           const Value::Dictionary *options, std::optional<Error> *error) {
    __OvrinIDLogHandle().notice("OvrinIDDoFetchCertificateForOvrinID: '%s', %s\n", shown(name),
                                force ? "FORCE" : "No Force");
    Value::Dictionary record;
    std::optional<Error> met;
    if (!name || !__OvrinIDDBCopyAccount(name, &record, &met)) {
        handleServerError(name, met);
        failWith(error, met);
        return false;
    }
    auto tokenEntry = record.find(kOvrinIDAccountCertificateTokenKey);
    if (tokenEntry == record.end() || !tokenEntry->second.isString()) return true;
    const std::string token = tokenEntry->second.stringValue();
    const double current = now();
    if (!force) {
        if (auto next = dateIn(record, kOvrinIDAccountCertificateNextCertificateFetchDateKey);
            next && *next > current && *next - current <= 604800) {
            if (error)
                *error = Error(kCSIdentityErrorDomain, kOvrinIDNotYetTime,
                               {{kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(*next)}});
            return false;
        }
    }
    std::optional<std::string> identifier;
    OvrinIDSessionRef session = OvrinIDSessionDoCreateSession(name, std::nullopt, options, &identifier, nullptr, &met);
    if (!session) {
        // Unreachable: try again later, a little later each time.
        const double delta = numberIn(record, kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey).value_or(10);
        setAccount(*name, kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(now() + delta), false);
        setAccount(*name, kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey,
                   Value(std::min(1.5 * delta, randomDayOrTwo())), false);
        return true;
    }
    std::optional<Value::Dictionary> result;
    std::optional<Value> delay;
    bool ok = false;
    if (!OvrinIDSessionDoFetchCSRResult(session.get(), identifier, token, options, &result, &delay, &met)) {
        OVRINID_LOG(5, ("Failed while fetching result for certificate token " + maskedCertificateToken(token) +
                        ", error=" + (met ? describeCFValue(*met) : std::string("(null)")) + " so discarding it.")
                           .c_str());
        OvrinIDSessionDoCompleteCertificate(session.get(), identifier, token, options, nullptr);
        // Discarded indeed: a later fetch must not send it again.
        Value::Dictionary discard{{kOvrinIDAccountCertificateTokenKey, Value()},
                                  {"CertificateTokenExpiration", Value()},
                                  {kOvrinIDAccountCertificateNextCertificateFetchDateKey, Value()},
                                  {kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey, Value()}};
        __OvrinIDDBUpdateAccount(name, &discard, true);
    } else if (updateAccountWithCertificateResult(*name, identifier.value_or(""), result.value_or(Value::Dictionary{}),
                                                  delay, &met)) {
        const std::string *status = result ? stringIn(*result, kOvrinIDCertificateStatusKey) : nullptr;
        if (status && *status == kCertStatusPending) {
            met = Error(kCSIdentityErrorDomain, kOvrinIDNotYetTime);
        } else {
            OvrinIDSessionDoCompleteCertificate(session.get(), identifier, token, options, nullptr);
            ok = true;
        }
    }
    OvrinIDSessionRelease(std::move(session));
    if (!ok) {
        handleServerError(name, met);
        failWith(error, met);
    }
    return ok;
}

bool updateAccountWithCertificateResult(const std::string &name, const std::string &identifier,
                                        const Value::Dictionary &result, const std::optional<Value> &delayValue,
                                        std::optional<Error> *error) {
    const std::string *statusText = stringIn(result, kOvrinIDCertificateStatusKey);
    const std::string status = statusText ? *statusText : std::string();
    Value::Dictionary account;
    __OvrinIDDBCopyAccount(name, &account, nullptr);
    const double current = now();
    bool outcome = false;
    if (status == kCertStatusIssued) {
        const std::string *serial = stringIn(result, kOvrinIDCertificateSerialNumberKey);
        OVRINID_LOG(5, ("OvrinIDAuth: Adding certificate for " + shown(name) + ", " + identifier +
                        " to keychain, serial#=" + (serial ? *serial : std::string("(null)")))
                           .c_str());
        Value::Dictionary certificate = result;
        certificate[kOvrinIDCertificateLastSuccessfulValidationDateKey] = date(current - 1);
        Value::Dictionary clear{{kOvrinIDAccountCertificateTokenKey, Value()}, {"CertificateTokenExpiration", Value()}};
        __OvrinIDDBUpdateAccount(name, &clear, true);
        outcome = __OvrinIDDBStoreCertificateRecord(identifier, certificate);
        if (outcome) {
            if (const std::string *pem = stringIn(result, "Certificate")) {
                auto der = copyDERFromPEM(*pem);
                auto parsed = der ? platform::trust::Certificate::fromDER(*der) : nullptr;
                if (parsed) {
                    Bytes reference;
                    if (!addCertificateToKeychain(parsed, __OvrinIDCopyCertificateLabel(name), &reference)) {
                        outcome = false;
                    } else if (!reference.empty()) {
                        outcome = __OvrinIDDBSetCertificateValue(
                            identifier, std::string(kOvrinIDCertificateCertificatePersistentReferenceKey),
                            Value(reference), true);
                        platform::notify::post(kAccountConfigurationChangeNotification);
                    }
                }
            }
        }
        if (outcome) {
            if (const std::string *pem = stringIn(result, "IntermediateCertificate")) {
                auto der = copyDERFromPEM(*pem);
                if (auto parsed = der ? platform::trust::Certificate::fromDER(*der) : nullptr) {
                    Bytes reference;
                    if (copyCertificatePersistentRef(parsed, &reference) ||
                        addCertificateToKeychain(parsed, std::string("Ovrin ID authorization intermediate certificate"),
                                                 &reference)) {
                        __OvrinIDDBSetCertificateValue(identifier, std::string("IntermediateCertificateReference"),
                                                       Value(reference), true);
                    }
                }
            }
            outcome = __OvrinIDDBSetCertificateValue(
                identifier, std::string(kOvrinIDCertificatePrivateKeyPersistentReferenceKey),
                account.count(kOvrinIDCertificatePrivateKeyPersistentReferenceKey)
                    ? std::optional<Value>(account.at(kOvrinIDCertificatePrivateKeyPersistentReferenceKey))
                    : std::nullopt,
                true);
            setAccount(name, kOvrinIDCertificatePrivateKeyPersistentReferenceKey, std::nullopt, false);
            if (auto expires = dateIn(result, kOvrinIDCertificateExpirationDateKey); expires && *expires > current)
                __OvrinIDDBSetCertificateValue(identifier, std::string(kOvrinIDCertificateNextRenewalAttemptDateKey),
                                               date(current + 0.75 * (*expires - current)), false);
        }
        setAccount(name, "CSRCreationDate", std::nullopt, false);
    } else if (status == kCertStatusPending) {
        double delay = 60;
        if (delayValue && delayValue->isNumber()) {
            delay = delayValue->realValue(0);
        } else if (auto stored = numberIn(account, kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey)) {
            delay = *stored;
        }
        const double wait = delay > 0 ? delay : 1;
        const double fetchAt = current + wait;
        outcome = setAccount(name, kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(fetchAt), true);
        if (outcome)
            setAccount(name, kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey,
                       Value(delay < 86400 ? 1.5 * delay : randomDayOrTwo()), false);
        Value::Dictionary clear{{"CSRGenerationDate", Value()}, {"CSRGenerationInterval", Value()}};
        __OvrinIDDBUpdateAccount(name, &clear, false);
        scheduleNextLaunch(Value::Date{fetchAt}, true);
    } else if (status == kCertStatusFailed) {
        const auto token = stringIn(account, kOvrinIDAccountCertificateTokenKey);
        OVRINID_LOG(5, ("OvrinIDAuth: Failed generating certificate for " + shown(name) + ", " + identifier +
                        ", certToken=" + maskedCertificateToken(token ? std::optional<std::string>(*token) : std::nullopt) +
                        ".")
                           .c_str());
        OVRINID_LOG(4, ("Certificate issuance request for " + shown(name) + " qvID=" + identifier +
                        " certToken=" + maskedResult(result) + " failed to be issued by the server.")
                           .c_str());
        setAccount(name, kOvrinIDAccountCertificateTokenKey, std::nullopt, true);
        Value::Dictionary clear{{"CertificateTokenExpiration", Value()},
                                {kOvrinIDAccountCertificateNextCertificateFetchDateKey, Value()},
                                {kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey, Value()},
                                {"CSRGenerationInterval", Value()}};
        __OvrinIDDBUpdateAccount(name, &clear, false);
        setAccount(name, "CSRGenerationDate", date(current + 3600), true);
    } else {
        OVRINID_LOG(5, ("OvrinIDAuth: Unknown state after trying to fetch certifitate for " + shown(name) + ", " +
                        identifier + " ")
                           .c_str());
        OVRINID_LOG(4, ("UNKNOWN Certificate issuance request for " + shown(name) + " qvID=" + identifier +
                        " certToken=" + maskedResult(result) + ", status=" + (statusText ? status : "(null)") + ".")
                           .c_str());
        // A token without an expiry counts as expired: nothing says how long to keep it.
        const auto expiration = dateIn(account, "CertificateTokenExpiration");
        if (!expiration || *expiration < current) {
            setAccount(name, kOvrinIDAccountCertificateTokenKey, std::nullopt, true);
            setAccount(name, "CSRGenerationDate", date(current + 3600), true);
            Value::Dictionary clear{{"CSRGenerationInterval", Value()},
                                    {kOvrinIDAccountCertificateNextCertificateFetchDateKey, Value()},
                                    {kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey, Value()},
                                    {kOvrinIDCertificatePrivateKeyPersistentReferenceKey, Value()}};
            removeKeyFromKeychainGivenPersistentRef(dataIn(account, kOvrinIDCertificatePrivateKeyPersistentReferenceKey));
            __OvrinIDDBUpdateAccount(name, &clear, false);
        } else {
            const double delta = numberIn(account, kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey).value_or(86400);
            Value::Dictionary next{
                {kOvrinIDAccountCertificateNextCertificateFetchDateKey, date(current + (delta > 0 ? delta : 86400))},
                {kOvrinIDAccountCertificateNextCertificateFetchNextDeltaKey,
                 Value(delta > 0 && delta < 86400 ? 1.5 * delta : randomDayOrTwo())}};
            __OvrinIDDBUpdateAccount(name, &next, true);
        }
    }
    if (!outcome && error) *error = Error(kCSIdentityErrorDomain, kCSIdentityOvrinIDUnknownError);
    return outcome;
}

void handleServerError(const std::optional<std::string> &name, const std::optional<Error> &error) {
    if (!error || error->domain() != kCSIdentityErrorDomain) return;
    switch (error->code()) {
    case kCSIdentityOvrinIDInvalidAccountOrPasswordErr:
    case kCSIdentityOvrinIDAccountLogonDisabledErr:
        OVRINID_LOG(5, ("OvrinIDAuth: The password for account " + shown(name) +
                        " is incorrect or the account has been disabled, so removing this password from the system "
                        "and disabling the account.")
                           .c_str());
        __OvrinIDDBRemoveAccountPassword(name);
        accountEventHook(name);
        break;
    case kCSIdentityOvrinIDServerNoLongerSupportedErr:
        OVRINID_LOG(4, ("OvrinIDAuth: The server has reported that it no longer supports this client, so removing the "
                        "password from the system and disabling the account " +
                        shown(name))
                           .c_str());
        __OvrinIDDBRemoveAccountPassword(name);
        break;
    default:
        break;
    }
}

bool copyCertificateInfoForAccount(const std::optional<std::string> &name, const std::optional<std::string> &identifier,
                                   const Value::Dictionary *, Value::Dictionary *info, std::optional<Error> *error) {
    std::optional<std::string> qvid = identifier;
    Value::Dictionary out;
    std::optional<Error> met;
    auto fail = [&](std::optional<Error> e) {
        handleServerError(name, e);
        failWith(error, e);
        return false;
    };
    if (name) {
        Value::Dictionary record;
        if (!__OvrinIDDBCopyAccount(name, &record, nullptr)) return fail(osStatusError());
        const std::string *own = stringIn(record, kOvrinIDAccountQVIDKey);
        if (identifier && (!own || *own != *identifier)) return fail(osStatusError());
        qvid = own ? std::optional<std::string>(*own) : std::nullopt;
        if (own) out[kOvrinIDAccountQVIDKey] = Value(*own);
    }
    Value::Dictionary certificate;
    if (!qvid || !__OvrinIDDBCopyCertificate(qvid, &certificate)) return fail(std::nullopt);
    struct Field {
        const char *key;
        Value::Type type;
    };
    for (const Field &f : {Field{kOvrinIDAccountQVIDKey, Value::Type::String}, Field{"CertStatus", Value::Type::String},
                           Field{"CertType", Value::Type::String}, Field{"SerialNumber", Value::Type::String},
                           Field{"Expires", Value::Type::Date}, Field{"CreationDate", Value::Type::Date},
                           Field{"ModificationDate", Value::Type::Date}}) {
        if (auto it = certificate.find(f.key); it != certificate.end() && it->second.type() == f.type) out[f.key] = it->second;
    }
    if (__OvrinIDDBPersistent()) {
        for (const char *key :
             {kOvrinIDCertificateCertificatePersistentReferenceKey, kOvrinIDCertificatePrivateKeyPersistentReferenceKey}) {
            if (auto it = certificate.find(key); it != certificate.end() && it->second.isData()) out[key] = it->second;
        }
    } else {
        platform::trust::CertificateRef stored;
        if (copyCertificateFromKeychainGivenPersistentRef(
                dataIn(certificate, kOvrinIDCertificateCertificatePersistentReferenceKey), &stored) &&
            stored) {
            out["CertificateData"] = Value(stored->der());
        }
    }
    if (info) *info = std::move(out);
    return true;
}

}  // namespace accounts
