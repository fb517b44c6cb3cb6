#include "accounts/agent/scheduler.h"

#include <atomic>
#include <string_view>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_operations.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/certificates.h"
#include "accounts/agent/keychain_items.h"
#include "accounts/agent/server_methods.h"
#include "accounts/agent/server_session.h"
#include "accounts/agent/token_lookup.h"
#include "platform/dispatch/clock.h"
#include "platform/trust/trust.h"

namespace accounts {

namespace {

using platform::Bytes;
using platform::Error;
using platform::Value;

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }
std::string shown(const std::optional<std::string> &name) { return __OvrinIDRedactedAccountName(name); }

// Keys come with their length, so a look-up does not measure the key again
// at every comparison.
std::optional<double> dateIn(const Value::Dictionary &d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isDate()) return std::nullopt;
    return it->second.asDate()->secondsSinceReference;
}
const std::string *stringIn(const Value::Dictionary &d, std::string_view key) {
    auto it = d.find(key);
    return it == d.end() ? nullptr : it->second.asString();
}
std::optional<Bytes> dataIn(const Value::Dictionary &d, std::string_view key) {
    auto it = d.find(key);
    if (it == d.end() || !it->second.isData()) return std::nullopt;
    return *it->second.asData();
}
bool trueIn(const Value::Dictionary &d, std::string_view key) {
    auto it = d.find(key);
    return it != d.end() && it->second.isBool() && it->second.boolValue();
}
// A number: absent → none; present but no number → the default; else its value.
double numberOr(const std::optional<Value> &value, double absent) {
    if (!value || !value->isNumber()) return absent;
    return value->realValue(0);
}
double setting(const std::optional<std::string> &name, const Value::Dictionary *options, const std::string &key,
               double absent) {
    return numberOr(__OvrinIDDBCopyPreference(name, options, key), absent);
}
double entryNumber(const Value::Dictionary &d, std::string_view key, double absent) {
    auto it = d.find(key);
    if (it == d.end()) return absent;
    return it->second.isNumber() ? it->second.realValue(0) : 0;
}

// What the check weighs of the account and certificate records, read in
// place on the database queue rather than copying whole records.
struct AccountFacts {
    std::optional<double> earliestConnection, nextValidation, lastValidation, recordNextCheck, recordValidAsOf;
    std::optional<std::string> qvid, accountName, recordIdentifier;
    bool forceValidation = false, hasToken = false, hasRecordData = false;
    double recordSuggestedInterval = 2592000;
};

void readAccountFacts(const Value::Dictionary &account, AccountFacts &f) {
    f.earliestConnection = dateIn(account, "EarliestAllowedConnectionDate");
    f.nextValidation = dateIn(account, "NextValidationDate");
    f.lastValidation = dateIn(account, kOvrinIDAccountLastValidationDateKey);
    f.recordNextCheck = dateIn(account, "OvrinIDAccountValidationRecordNextCheckDateKey");
    f.recordValidAsOf = dateIn(account, "OvrinIDAccountValidationRecordValidAsOfKey");
    if (const std::string *qvid = stringIn(account, kOvrinIDAccountQVIDKey)) f.qvid = *qvid;
    if (const std::string *accountName = stringIn(account, "OvrinID")) f.accountName = *accountName;
    if (const std::string *identifier = stringIn(account, "OvrinIDAccountValidationRecordIdentifierKey"))
        f.recordIdentifier = *identifier;
    f.forceValidation = trueIn(account, "ForceValidation");
    f.hasToken = stringIn(account, kOvrinIDAccountCertificateTokenKey) != nullptr;
    auto data = account.find(std::string_view("OvrinIDAccountValidationRecordData"));
    f.hasRecordData = data != account.end() && data->second.isData() && !data->second.asData()->empty();
    f.recordSuggestedInterval = entryNumber(account, "OvrinIDAccountValidationRecordSuggestedValidIntervalKey", 2592000);
}

struct CertificateFacts {
    std::optional<double> expires, lastSuccess, lastAttempt, nextRenewal;
    std::optional<std::string> serial;
    std::optional<Bytes> certificateRef, keyRef, intermediateRef;
    bool revoked = false, dirty = false;
};

void readCertificateFacts(const Value::Dictionary &certificate, CertificateFacts &f) {
    f.expires = dateIn(certificate, kOvrinIDCertificateExpirationDateKey);
    f.lastSuccess = dateIn(certificate, kOvrinIDCertificateLastSuccessfulValidationDateKey);
    f.lastAttempt = dateIn(certificate, "LastValidationAttempt");
    f.nextRenewal = dateIn(certificate, kOvrinIDCertificateNextRenewalAttemptDateKey);
    if (const std::string *serial = stringIn(certificate, kOvrinIDCertificateSerialNumberKey)) f.serial = *serial;
    f.certificateRef = dataIn(certificate, kOvrinIDCertificateCertificatePersistentReferenceKey);
    f.keyRef = dataIn(certificate, kOvrinIDCertificatePrivateKeyPersistentReferenceKey);
    f.intermediateRef = dataIn(certificate, "IntermediateCertificateReference");
    const std::string *status = stringIn(certificate, kOvrinIDCertificateStatusKey);
    f.revoked = status && *status == kCertStatusInvalid;
    f.dirty = trueIn(certificate, kOvrinIDDirtyKey);
}

std::atomic<bool> gVersionOverridden{false};
std::atomic<int64_t> gVersionOverride{0};

int64_t serverVersion() { return gVersionOverridden ? gVersionOverride.load() : OvrinIDSessionGetServerVersion(); }

std::string dateText(const std::optional<double> &t) {
    return t ? describeCFValue(Value(Value::Date{*t})) : std::string("[ NULL ] ");
}

}  // namespace

const char *accountStateName(int state) {
    switch (state) {
    case NoEncodedQVID: return "NoEncodedQVID";
    case PasswordInaccessibleInKeychain: return "PasswordInaccessibleInKeychain";
    case PasswordInvalid: return "PasswordInvalid";
    case NoCertificate: return "NoCertificate";
    case CertificateRevoked: return "CertificateRevoked";
    case CertificateExpired: return "CertificateExpired";
    case Unknown: return "Unknown";
    case CertificateOK: return "CertificateOK";
    case CertificateAssumedOK: return "CertificateAssumedOK";
    case CertificateShouldBeRenewed: return "CertificateShouldBeRenewed";
    case CertificateMustBeRenewed: return "CertificateMustBeRenewed";
    case OvrinIDValidationRecordNeedsToBeUpdated: return "OvrinIDValidationRecordNeedsToBeUpdated";
    case CertificatePending: return "CertificatePending";
    default: return nullptr;
    }
}

platform::trust::PolicyRef accountAuthorityPolicy() {
    static const auto policy = platform::trust::Policy::pinnedChain(
        "OvrinIDAccountAuthority", kAccountAuthorityIntermediateMarkerOID, kAccountAuthorityLeafMarkerOID);
    return policy;
}

int accountStateForTrustResult(int trustResult) {
    switch (trustResult) {
    case 1:
    case 4: return CertificateOK;
    case 5: return CertificateAssumedOK;
    case 3:
    case 6: return CertificateRevoked;
    default: return Unknown;
    }
}

void setServerProtocolVersionForTesting(std::optional<int64_t> version) {
    gVersionOverride = version.value_or(0);
    gVersionOverridden = version.has_value();
}

namespace {
int determineNextAction(const std::optional<std::string> &name, const Value::Dictionary *givenOptions,
                        std::optional<Error> *error);
}  // namespace

int OvrinIDCheckAccount(const std::optional<std::string> &name, const Value::Dictionary *options,
                        std::optional<Error> *error) {
    const auto &log = __OvrinIDLogHandle();
    if (log.writes(platform::log::Level::Default)) {
        // The masked name is made once for both lines.
        const std::string masked = shown(name);
        log.notice("OvrinIDCheckAccount: '%s'\n", masked);
        log.notice("checkAccountAndDetermineNextAction: '%s'\n", masked);
    }
    return determineNextAction(name, options, error);
}

int checkAccountAndDetermineNextAction(const std::optional<std::string> &name, const Value::Dictionary *givenOptions,
                                       std::optional<Error> *error) {
    const auto &log = __OvrinIDLogHandle();
    if (log.writes(platform::log::Level::Default))
        log.notice("checkAccountAndDetermineNextAction: '%s'\n", shown(name));
    return determineNextAction(name, givenOptions, error);
}

namespace {
int determineNextAction(const std::optional<std::string> &name, const Value::Dictionary *givenOptions,
                        std::optional<Error> *error) {
    static const Value::Dictionary kNoOptions;
    const Value::Dictionary &options = givenOptions ? *givenOptions : kNoOptions;
    bool network = getBooleanValue(&options, "CheckNetwork", false);
    const double current = now();
    OvrinIDSessionRef session;
    int result = Unknown;
    auto finish = [&](int state) {
        if (session) OvrinIDSessionRelease(std::move(session));
        if (state == Unknown && error) *error = Error(kCSIdentityErrorDomain, kCSIdentityOvrinIDUnknownError);
        return state;
    };
    if (!name) return finish(Unknown);

    AccountFacts account;
    if (!__OvrinIDDBReadAccount(name, [&account](const Value::Dictionary &record) { readAccountFacts(record, account); },
                                nullptr))
        return finish(NoCertificate);
    if (account.earliestConnection && current < *account.earliestConnection) network = false;
    if (!account.qvid) return finish(NoEncodedQVID);
    const std::string &qvid = *account.qvid;

    bool force = false;
    if (account.forceValidation) {
        __OvrinIDDBSetAccountValue(name, std::string("ForceValidation"), std::nullopt, false);
        force = true;
    } else if (const auto &next = account.nextValidation; next && *next <= current) {
        __OvrinIDDBSetAccountValue(name, std::string("NextValidationDate"), Value(Value::Date{current + 3600}), true);
        force = true;
    }
    if (account.hasToken) return finish(CertificatePending);

    const std::optional<std::string> &accountName = account.accountName;
    if (network) {
        const auto &validated = account.lastValidation;
        const double interval = setting(std::nullopt, nullptr, "AccountValidationInterval", kAccountValidationIntervalDefault);
        const bool fresh = validated && *validated <= current && current <= *validated + interval && !force;
        if (!fresh) {
            if (!accountName) return finish(PasswordInaccessibleInKeychain);
            std::optional<Error> met;
            session = OvrinIDSessionDoCreateSession(*accountName, std::nullopt, &options, nullptr, nullptr, &met);
            if (!session) {
                if (met && met->domain() == kCSIdentityErrorDomain &&
                    (met->code() == kCSIdentityOvrinIDInvalidAccountOrPasswordErr ||
                     met->code() == kCSIdentityOvrinIDAccountLogonDisabledErr))
                    return finish(PasswordInvalid);
            } else if (force) {
                Value::Dictionary forced{{"ForceValidation", Value(true)}};
                OvrinIDDoGetMyInfo(*accountName, &forced, nullptr, nullptr);
            }
        }
    }

    CertificateFacts certificate;
    if (!__OvrinIDDBReadCertificate(
            qvid, [&certificate](const Value::Dictionary &record) { readCertificateFacts(record, certificate); }))
        return finish(NoCertificate);
    bool held = true;
    const auto &expires = certificate.expires;
    const std::optional<std::string> &serial = certificate.serial;
    if (certificate.revoked) return finish(CertificateRevoked);
    if (expires && *expires < current) return finish(CertificateExpired);
    // Made once: the key is looked up at every check.
    static const std::string kCertificateIntervalKey = "CertificateValidationInterval";
    const double certificateInterval =
        setting(std::nullopt, nullptr, kCertificateIntervalKey, kCertificateValidationIntervalDefault);
    if (!certificate.dirty && !getBooleanValue(&options, "ForceValidation", false)) {
        const auto &last = certificate.lastSuccess;
        const double clock = current;
        if (last && *last <= clock) {
            if (clock < *last + certificateInterval) {
                result = CertificateAssumedOK;
            } else if (const auto &attempt = certificate.lastAttempt; attempt && clock <= *attempt + 43200) {
                // A failed validation is not repeated within 12 hours.
                result = CertificateAssumedOK;
                held = false;
            }
        }
    }

    if (serial && result == Unknown && network && held && accountName) {
        if (!session) session = OvrinIDSessionDoCreateSession(*accountName, std::nullopt, &options, nullptr, nullptr, nullptr);
        if (session) {
            Value::Dictionary request{{kOvrinIDCertificateSerialNumberKey, Value(*serial)}};
            if (account.recordIdentifier)
                request["OvrinIDAccountValidationRecordIdentifierKey"] = Value(*account.recordIdentifier);
            Value::Dictionary answer;
            if (OvrinIDSessionDoGetMyInfo(session.get(), qvid, &request, &options, &answer, nullptr))
                updateAccountWithGetMyInfoResult(*accountName, &answer);
        }
    }

    if (held) {
        const auto &certificateRef = certificate.certificateRef;
        const auto &keyRef = certificate.keyRef;
        platform::trust::CertificateRef leaf;
        auto missing = [&](const std::string &line) {
            OVRINID_LOG(5, line.c_str());
            return finish(NoCertificate);
        };
        if (!certificateRef)
            return missing("Failed trying to get certificate from keychain for ovrinID " + shown(name) +
                           " because certRef=NULL");
        if (!copyCertificateFromKeychainGivenPersistentRef(certificateRef, &leaf) || !leaf)
            return missing("Failed trying to get certificate from keychain from persistent reference for ovrinID " +
                           shown(name) + " certRef=" + describeCFValue(Value(*certificateRef)));
        if (!keyRef)
            return missing("Failed trying to get private key from keychain from persistent reference for ovrinID " +
                           shown(name) + " privateKeyRef=NULL");
        if (!copyKeyFromKeychainGivenPersistentRef(keyRef, nullptr))
            return missing("Failed trying to get private key from keychain from persistent reference for ovrinID " +
                           shown(name) + " privateKeyRef=" + describeCFValue(Value(*keyRef)));

        if (!network && result == Unknown) {
            result = CertificateAssumedOK;
        } else if (result == Unknown) {
            std::vector<platform::trust::CertificateRef> chain{leaf};
            platform::trust::CertificateRef intermediate;
            if (copyCertificateFromKeychainGivenPersistentRef(certificate.intermediateRef, &intermediate) &&
                intermediate)
                chain.push_back(intermediate);
            if (auto trust = platform::trust::Trust::create(chain, {accountAuthorityPolicy()})) {
                trust->evaluate();
                const int trustResult = static_cast<int>(trust->result());
                result = accountStateForTrustResult(trustResult);
                if (trustResult == 3)
                    OVRINID_LOG(5, ("Removing certificate, serial#=" + (serial ? *serial : std::string("(null)")) +
                                    " for ovrinID " + shown(name) + " qvID=" + qvid +
                                    " because it is not present in the certificates the server has for us.")
                                       .c_str());
                const Value attempt(Value::Date{now()});
                __OvrinIDDBSetCertificateValue(qvid, std::string("LastValidationAttempt"), attempt, false);
                if (result == CertificateOK || result == CertificateAssumedOK)
                    __OvrinIDDBSetCertificateValue(qvid, std::string(kOvrinIDCertificateLastSuccessfulValidationDateKey),
                                                   attempt, false);
            }
        }

        if ((result == CertificateOK || result == CertificateAssumedOK)) {
            if (const auto &renewal = certificate.nextRenewal) {
                const double clock = current;
                if (*renewal < clock) {
                    result = CertificateShouldBeRenewed;
                } else if (expires) {
                    const double leadSetting = numberOr(
                        __OvrinIDDBCopyPreference(name, &options, kOvrinIDPreExpirationIntervalKey), 30);
                    const double lead = leadSetting < 0 ? leadSetting : 0;
                    if (!(clock - lead < *expires)) result = CertificateShouldBeRenewed;
                }
            }
        }
    }

    if ((result == CertificateOK || result == CertificateAssumedOK) && serverVersion() >= kValidationRecordProtocolVersion) {
        // The next-check date lives on the account record, where the
        // account-information answer stores it.
        const double clock = current;
        if (const auto &nextCheck = account.recordNextCheck) {
            if (clock >= *nextCheck) result = OvrinIDValidationRecordNeedsToBeUpdated;
        } else {
            const auto &validAsOf = account.recordValidAsOf;
            const double suggested = account.recordSuggestedInterval;
            if (!account.hasRecordData || !validAsOf || clock < *validAsOf - 86400 ||
                clock > *validAsOf + 0.75 * suggested)
                result = OvrinIDValidationRecordNeedsToBeUpdated;
        }
    }
    return finish(result);
}
}  // namespace

bool keepEarlierDate(std::optional<double> &best, const std::optional<double> &candidate, double offset) {
    if (!candidate) return false;
    const double t = *candidate + offset;
    if (!best) {
        best = t;
        return offset <= 0;
    }
    if (t < *best) {
        best = t;
        return true;
    }
    return false;
}

bool copyNextActionTimeForAccount(const std::optional<std::string> &name, std::optional<Value::Date> *out) {
    std::optional<double> best;
    const char *reason = "no account";
    bool found = false;
    const double current = now();
    Value::Dictionary account;
    if (name && __OvrinIDDBCopyAccount(name, &account, nullptr)) {
        found = true;
        reason = "no candidate";
        if (trueIn(account, kOvrinIDDirtyKey)) {
            best = current;
            reason = "because the account is dirty";
        }
        const std::string *qvid = stringIn(account, kOvrinIDAccountQVIDKey);
        if (!account.count(kOvrinIDAccountQVIDKey)) {
            if (auto last = dateIn(account, "LastConnectAttempt")) {
                if (keepEarlierDate(best, last, 300)) reason = "because the account has no directory identifier yet";
            } else {
                best = current;
                reason = "because the account has no directory identifier";
            }
        }
        bool networkAllowed = true;
        bool checkNetwork = true;
        if (auto earliest = dateIn(account, "EarliestAllowedConnectionDate")) {
            if (current < *earliest) {
                best = *earliest;
                networkAllowed = false;
                checkNetwork = false;
                reason = "because no connection is allowed before then";
            }
        } else if (trueIn(account, "ClientTooOld")) {
            best = current + 3153600000.0;
            networkAllowed = false;
            checkNetwork = false;
            reason = "because the client is too old";
        }
        if (checkNetwork) {
            if (trueIn(account, "ForceValidation")) {
                best = current;
                reason = "because the account must be validated";
            } else {
                if (auto next = dateIn(account, "NextValidationDate")) {
                    if (keepEarlierDate(best, next, 0)) reason = "because that is the next validation date";
                } else if (keepEarlierDate(best, dateIn(account, kOvrinIDAccountLastValidationDateKey),
                                           setting(std::nullopt, nullptr, "AccountValidationInterval",
                                                   kAccountValidationIntervalDefault))) {
                    reason = "because the periodic account validation needs to occur";
                }
                if (serverVersion() >= kValidationRecordProtocolVersion) {
                    if (auto check = dateIn(account, "OvrinIDAccountValidationRecordNextCheckDateKey")) {
                        if (keepEarlierDate(best, check, 0)) reason = "because the validation record must be fetched";
                    } else if (!account.count("OvrinIDAccountValidationRecordIdentifierKey")) {
                        if (keepEarlierDate(best, current, 0)) reason = "because there is no validation record";
                    }
                }
            }
        }
        Value::Dictionary certificate;
        if (!qvid || !__OvrinIDDBCopyCertificate(*qvid, &certificate)) {
            if (!networkAllowed) {
                reason = "not allow check network";
            } else if (auto fetch = dateIn(account, kOvrinIDAccountCertificateNextCertificateFetchDateKey)) {
                reason = keepEarlierDate(best, fetch, 0) ? "because that is the next certificate fetch attempt time"
                                                         : "not certificate fetch";
            } else if (auto generated = dateIn(account, "CSRGenerationDate")) {
                if (current < *generated) {
                    best = current;
                    reason = "because the account does not have a certificate nor an uploaded csr, and the "
                             "lastCSRGeneration date is in the future";
                } else {
                    reason = keepEarlierDate(best, generated, entryNumber(account, "CSRGenerationInterval", 3600))
                                 ? "because the account does not have a certificate nor an uploaded csr, but has a "
                                   "lastCSRGeneration date"
                                 : "not missing certificate";
                }
            } else {
                best = current;
                reason = "because the account does not have a certificate nor an uploaded csr";
            }
        } else {
            if (keepEarlierDate(best, dateIn(certificate, kOvrinIDCertificateExpirationDateKey), 0))
                reason = "because the certificate expires";
            if (networkAllowed) {
                if (keepEarlierDate(best, dateIn(certificate, kOvrinIDCertificateNextRenewalAttemptDateKey), 0))
                    reason = "because the certificate should be renewed";
                reason = keepEarlierDate(best, dateIn(certificate, kOvrinIDCertificateLastSuccessfulValidationDateKey),
                                         setting(name, nullptr, "CertificateValidationInterval",
                                                 kCertificateValidationIntervalDefault))
                             ? "because the periodic certificate validation needs to occur"
                             : "not certificate periodic";
            } else {
                reason = "not certificate periodic";
            }
        }
    }
    const double t = best.value_or(current);
    const double throttle = copyTokenThrottleTime(name.value_or(""))->secondsSinceReference;
    std::optional<double> result = best;
    if (t < throttle) {
        __OvrinIDLogHandle().notice("Throttle next action time for '%s': %s -> %s (by %f seconds)\n", shown(name),
                                    dateText(best), dateText(throttle), throttle - t);
        result = throttle;
    } else {
        __OvrinIDLogHandle().debug("Not throttling for '%s': %s >= %s\n", shown(name), dateText(best), dateText(throttle));
    }
    __OvrinIDLogHandle().notice("Next action time for '%s': %s (%s)\n", shown(name), dateText(result), reason);
    if (out) *out = result ? std::optional<Value::Date>(Value::Date{*result}) : std::nullopt;
    return found;
}

}  // namespace accounts
