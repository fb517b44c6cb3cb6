#include "accounts/agent/server_methods.h"

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/server_call.h"
#include "accounts/agent/validated_items.h"
#include "accounts/agent/value_utilities.h"
#include "platform/log/log.h"

namespace accounts {

using platform::Error;
using platform::Value;

namespace {

std::string methodNamed(const char *method) { return std::string(kOvrinIDPersonServicePrefix) + method; }

const std::string *stringEntry(const Value::Dictionary &dict, const char *key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : it->second.asString();
}

struct CallOutcome {
    bool ok = false;
    std::optional<Value::Dictionary> answer;
    std::optional<Error> error;  // the call's own, before mapping
};

// The common frame: base parameters and the extras, device headers, the
// call. Runs on the session's queue.
CallOutcome callMethod(AccountProofBundleSessionInfo &session, const char *method, const Value::Dictionary *options,
                       const Value::Dictionary &extras) {
    Value::Dictionary params =
        copyBaseRequestParameters(session.accountName(), session.serverSession(), options, &session);
    for (const auto &[key, value] : extras) params[key] = value;
    auto headers = copyDeviceHeaders(session);
    CallOutcome out;
    out.ok = xmlInvoke(session, methodNamed(method), std::move(params), headers ? &*headers : nullptr, &out.answer,
                       &out.error);
    return out;
}

// A failed call, or one with no answer dictionary: map the error and
// invalidate the session.
Error failed(AccountProofBundleSessionInfo &session, const CallOutcome &outcome) {
    Error mapped = copyAndHandleXMLErrorResponse(session.accountName(), outcome.answer, outcome.error);
    OvrinIDSessionInvalidate(session);
    return mapped;
}

void countSuccess(const Value::Dictionary *options, const char *counter) {
    __OvrinIDDBIncrementCounter(std::nullopt, options, std::string(counter), 1);
}

std::optional<std::string> accountUUIDText(const std::string &accountName) {
    auto value = __OvrinIDDBCopyAccountValue(accountName, std::string(kOvrinIDAccountUUIDKey));
    if (!value) return std::nullopt;
    if (const std::string *text = value->asString()) return *text;
    if (auto uuid = value->asUuid()) return uuid->string();
    return std::nullopt;
}

template <class F>
auto onSessionQueue(AccountProofBundleSessionInfo &session, F &&work) {
    using R = decltype(work());
    R result{};
    session.fDispatchQueue()->sync([&] { result = work(); });
    return result;
}

}  // namespace

std::optional<Value::Dictionary> copyCertificateInfoFromServerCert(const Value &serverCert) {
    const Value::Dictionary *cert = serverCert.asDictionary();
    if (!cert) return std::nullopt;
    Value::Dictionary info;
    for (const auto &[to, from] : {std::pair{"Certificate", "Certificate"}, std::pair{"CertType", "CertType"},
                                   std::pair{"SerialNumber", "SerialNumber"}, std::pair{"CertStatus", "CertStatus"},
                                   std::pair{"IntermediateCertificate", "IntermediateCert"}}) {
        if (const std::string *text = stringEntry(*cert, from)) info[to] = Value(*text);
    }
    if (auto it = cert->find("Expires"); it != cert->end()) {
        if (auto date = __OvrinIDCopyDateFromValue(it->second)) info[kOvrinIDCertificateExpirationDateKey] = Value(*date);
    }
    if (info.empty()) return std::nullopt;
    return info;
}

std::optional<Value::Dictionary> __OvrinIDCopyAccountInfoFromAnswer(const Value::Dictionary &answer,
                                                                    const std::optional<std::string> &alternate) {
    Value::Dictionary info;
    const std::string *recordIdentifier = stringEntry(answer, "OIDVRecordIdentifier");
    const std::string *recordText = stringEntry(answer, "OIDVRecord");
    if (recordIdentifier && recordText) {
        // The decoder is lenient: a text with no Base64 in it gives no bytes.
        if (auto data = copyBase64DecodedData(*recordText); data && !data->empty()) {
            info["OvrinIDAccountValidationRecordIdentifierKey"] = Value(*recordIdentifier);
            info["OvrinIDAccountValidationRecordData"] = Value(std::move(*data));
            if (auto it = answer.find("OIDVRecordNextCheckDate"); it != answer.end()) {
                if (auto date = __OvrinIDCopyDateFromValue(it->second)) {
                    info["OvrinIDAccountValidationRecordNextCheckDateKey"] = Value(*date);
                }
            }
        }
    }
    if (alternate) {
        info[kOvrinIDAccountQVIDKey] = Value(*alternate);
    } else if (const std::string *id = stringEntry(answer, kOvrinIDAccountQVIDKey)) {
        info[kOvrinIDAccountQVIDKey] = Value(*id);
    }
    struct Field {
        const char *to, *from;
        Value::Type type;
    };
    static const Field kFields[] = {
        {"LastName", "lastNm", Value::Type::String},
        {"FirstName", "firstNm", Value::Type::String},
        {"ValidatedEmail", "ValidatedEmail", Value::Type::Array},
        {"ValidatedPhones", "ValidatedPhones", Value::Type::Array},
        {"PrimaryEmail", "PrimaryEmail", Value::Type::String},
        {"OvrinID", "OvrinID", Value::Type::String},
        {"CertificateIsValid", "CertificateIsValid", Value::Type::Bool},
        {"AllEmails", "AllEmails", Value::Type::Array},
    };
    for (const Field &field : kFields) {
        if (auto it = answer.find(field.from); it != answer.end() && it->second.type() == field.type) {
            info[field.to] = it->second;
        }
    }
    if (auto it = answer.find("ValidForInterval"); it != answer.end() && it->second.isNumber()) {
        info["ValidForInterval"] = it->second;
    }
    if (info.empty()) return std::nullopt;
    return info;
}

bool OvrinIDSessionDoFindPerson(AccountProofBundleSessionInfo *session, const std::optional<Value> &criteria,
                                const Value::Dictionary *options, Value::Array *matches, std::optional<Error> *error) {
    if (!session) return false;
    return onSessionQueue(*session, [&] {
        Value::Dictionary extras;
        if (criteria) extras["searchCriteria"] = *criteria;
        CallOutcome outcome = callMethod(*session, "findPerson", options, extras);
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return false;
        }
        countSuccess(options, "OvrinIDXMLFindPersonCount");
        if (auto it = outcome.answer->find("matches"); it != outcome.answer->end() && it->second.isArray()) {
            __OvrinIDDBStoreValidatedItems(it->second.asArray());
            if (matches) *matches = *it->second.asArray();
        }
        return true;
    });
}

bool OvrinIDSessionDoGetMyInfo(AccountProofBundleSessionInfo *session,
                               const std::optional<std::string> &directoryIdentifier, const Value::Dictionary *hints,
                               const Value::Dictionary *options, Value::Dictionary *accountInformation,
                               std::optional<Error> *error) {
    if (!session) return false;
    if (accountInformation && !session->accountName().empty()) {
        if (auto cached = copyMyInfoCacheEntry(session->accountName()); cached && cached->isDictionary()) {
            __OvrinIDLogHandle().info("Reusing cached MyInfo for %s\n", __OvrinIDRedactedAccountName(session->accountName()));
            *accountInformation = *cached->asDictionary();
            return true;
        }
    }
    return onSessionQueue(*session, [&] {
        Value::Dictionary extras;
        std::optional<std::string> identifier = directoryIdentifier ? directoryIdentifier : session->directoryIdentifier();
        if (!session->alternateIdentifier() && identifier) extras[kOvrinIDAccountQVIDKey] = Value(*identifier);
        Value::Dictionary certificate;
        if (directoryIdentifier && __OvrinIDDBCopyCertificate(*directoryIdentifier, &certificate) &&
            stringEntry(certificate, kOvrinIDCertificateSerialNumberKey)) {
            extras["CertificateSerialNumber"] = certificate.at(kOvrinIDCertificateSerialNumberKey);
        } else if (hints && stringEntry(*hints, kOvrinIDCertificateSerialNumberKey)) {
            extras["CertificateSerialNumber"] = hints->at(kOvrinIDCertificateSerialNumberKey);
        }
        if (hints) {
            if (const std::string *id = stringEntry(*hints, "OvrinIDAccountValidationRecordIdentifierKey")) {
                extras["ClientOIDVRecordIdentifier"] = Value(*id);
            }
        }
        CallOutcome outcome = callMethod(*session, "getMyInfo", options, extras);
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return false;
        }
        countSuccess(options, "OvrinIDXMLGetMyInfoCount");
        if (!session->directoryIdentifier()) {
            if (const std::string *id = stringEntry(*outcome.answer, kOvrinIDAccountQVIDKey)) {
                session->setDirectoryIdentifier(*id);
            }
        }
        auto info = __OvrinIDCopyAccountInfoFromAnswer(*outcome.answer, session->alternateIdentifier());
        if (!info) {
            if (error) {
                *error = makeIdentityError(-1, std::nullopt, std::nullopt, std::nullopt, nullptr,
                                                "OvrinIDSessionDoGetMyInfo", __FILE__, __LINE__);
            }
            return false;
        }
        if (accountInformation) *accountInformation = *info;
        if (cacheMyInfoEnabled()) addMyInfoCacheEntry(session->accountName(), Value(*info));
        return true;
    });
}

bool OvrinIDSessionDoSendCSR(AccountProofBundleSessionInfo *session,
                             const std::optional<std::string> &directoryIdentifier,
                             const std::optional<std::string> &signingRequest, const Value::Dictionary *options,
                             std::optional<std::string> *certificateToken,
                             std::optional<Value::Dictionary> *certificateInfo, std::optional<Value> *delay,
                             std::optional<Error> *error) {
    if (certificateToken) certificateToken->reset();
    if (certificateInfo) certificateInfo->reset();
    if (!session) return false;
    return onSessionQueue(*session, [&] {
        Value::Dictionary extras;
        for (const char *key : {"__CERT_FETCH_DELAY_MIN", "__CERT_FETCH_DELAY_MAX"}) {
            if (options) {
                if (const std::string *text = stringEntry(*options, key)) extras[key] = Value(*text);
            }
        }
        if (signingRequest) extras["CSR"] = Value(*signingRequest);
        if (!session->alternateIdentifier() && directoryIdentifier) {
            extras[kOvrinIDAccountQVIDKey] = Value(*directoryIdentifier);
        }
        double lifetime = kOvrinIDDefaultCertificateLifetime;
        if (auto setting = __OvrinIDDBCopyPreference(session->accountName(), options,
                                                     "OvrinIDMetaDefaultCertificateRequestedLifetime")) {
            if (setting->isNumber()) lifetime = setting->realValue();
            else if (const std::string *text = setting->asString()) lifetime = std::strtod(text->c_str(), nullptr);
            else lifetime = 0;
        }
        extras["RequestedCertificateLifetimeInSeconds"] = Value(lifetime);
        CallOutcome outcome = callMethod(*session, "createCert", options, extras);
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return false;
        }
        countSuccess(options, "OvrinIDXMLSendCSRCount");
        const Value::Dictionary &answer = *outcome.answer;
        if (const std::string *token = stringEntry(answer, "CertificateToken"); token && certificateToken) {
            *certificateToken = *token;
        }
        if (auto it = answer.find("dsCert"); it != answer.end() && certificateInfo) {
            *certificateInfo = copyCertificateInfoFromServerCert(it->second);
        }
        if (auto it = answer.find("Delay"); it != answer.end() && it->second.isNumber() && delay) *delay = it->second;
        return true;
    });
}

bool OvrinIDSessionDoFetchCSRResult(AccountProofBundleSessionInfo *session,
                                    const std::optional<std::string> &directoryIdentifier,
                                    const std::optional<std::string> &certificateToken,
                                    const Value::Dictionary *options, std::optional<Value::Dictionary> *certificateInfo,
                                    std::optional<Value> *delay, std::optional<Error> *error) {
    if (!session || !certificateToken) return false;
    return onSessionQueue(*session, [&] {
        Value::Dictionary extras{{"CertificateToken", Value(*certificateToken)}};
        if (!session->alternateIdentifier() && directoryIdentifier) {
            extras[kOvrinIDAccountQVIDKey] = Value(*directoryIdentifier);
        }
        CallOutcome outcome = callMethod(*session, "fetchCert", options, extras);
        if (!outcome.ok && outcome.error && outcome.error->domain() == kCSXMLErrorDomain &&
            outcome.error->code() == kOvrinIDCertificatePendingFault) {
            // Not issued yet: a success that says when to ask again.
            if (certificateInfo) {
                *certificateInfo = Value::Dictionary{{"CertificateToken", Value(*certificateToken)},
                                                     {kOvrinIDCertificateStatusKey, Value("SIGNIN_PENDING")}};
            }
            if (delay) {
                const Value *given = outcome.answer ? (outcome.answer->count("Delay") ? &outcome.answer->at("Delay") : nullptr)
                                                    : nullptr;
                *delay = given && given->isNumber() ? *given : Value(kOvrinIDDefaultCertificateFetchDelay);
            }
            countSuccess(options, "OvrinIDXMLFetchCertCount");
            return true;
        }
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return false;
        }
        countSuccess(options, "OvrinIDXMLFetchCertCount");
        const Value::Dictionary &answer = *outcome.answer;
        if (auto it = answer.find("dsCert"); it != answer.end() && certificateInfo) {
            const Value *cert = &it->second;
            if (const Value::Array *list = cert->asArray()) cert = list->empty() ? nullptr : &list->front();
            if (cert) *certificateInfo = copyCertificateInfoFromServerCert(*cert);
        }
        if (auto it = answer.find("Delay"); it != answer.end() && it->second.isNumber() && delay) *delay = it->second;
        return true;
    });
}

bool OvrinIDSessionDoCompleteCertificate(AccountProofBundleSessionInfo *session,
                                         const std::optional<std::string> &directoryIdentifier,
                                         const std::optional<std::string> &certificateToken,
                                         const Value::Dictionary *options, std::optional<Error> *error) {
    if (!session) return false;
    return onSessionQueue(*session, [&] {
        Value::Dictionary extras;
        if (certificateToken) extras["CertificateToken"] = Value(*certificateToken);
        if (!session->alternateIdentifier() && directoryIdentifier) {
            extras[kOvrinIDAccountQVIDKey] = Value(*directoryIdentifier);
        }
        CallOutcome outcome = callMethod(*session, "downloadCertComplete", options, extras);
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return false;
        }
        countSuccess(options, "OvrinIDXMLCompleteCertCount");
        removeMyInfoCacheEntry(session->accountName());
        return true;
    });
}

std::optional<platform::Bytes> OvrinIDSessionDoCopyBreadcrumb(AccountProofBundleSessionInfo *session,
                                                              const std::optional<std::string> &breadcrumbKey,
                                                              const Value::Dictionary *options,
                                                              std::optional<Error> *error) {
    if (!session || !breadcrumbKey) return std::nullopt;
    return onSessionQueue(*session, [&]() -> std::optional<platform::Bytes> {
        Value::Dictionary extras{{"breadcrumbKey", Value(*breadcrumbKey)}};
        if (auto uuid = accountUUIDText(session->accountName())) extras["machineUUID"] = Value(*uuid);
        CallOutcome outcome = callMethod(*session, "fetchBreadcrumbEk", options, extras);
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return std::nullopt;
        }
        const std::string *ek = stringEntry(*outcome.answer, "ek");
        if (!ek) return std::nullopt;
        return copyBase64DecodedData(*ek);
    });
}

bool OvrinIDSessionDoSetBreadcrumb(AccountProofBundleSessionInfo *session,
                                   const std::optional<std::string> &breadcrumbKey,
                                   const std::optional<platform::Bytes> &keyData, const Value::Dictionary *options,
                                   std::optional<Error> *error) {
    if (!session || !breadcrumbKey || !keyData) return false;
    return onSessionQueue(*session, [&] {
        Value::Dictionary extras{{"breadcrumbKey", Value(*breadcrumbKey)}};
        if (auto uuid = accountUUIDText(session->accountName())) extras["machineUUID"] = Value(*uuid);
        if (auto ek = copyBase64String(*keyData)) extras["ek"] = Value(*ek);
        CallOutcome outcome = callMethod(*session, "saveBreadcrumbEk", options, extras);
        if (!outcome.ok || !outcome.answer) {
            Error mapped = failed(*session, outcome);
            if (error) *error = mapped;
            return false;
        }
        return true;
    });
}

}  // namespace accounts
