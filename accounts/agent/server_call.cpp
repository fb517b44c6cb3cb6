#include "accounts/agent/server_call.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "platform/authkit/authkit.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/xmlrpc/client.h"

namespace accounts {

using platform::Error;
using platform::Value;
using platform::urlload::URL;

namespace {

Value::Date nowDate() { return Value::Date{platform::dispatch::currentDateSinceReferenceDate()}; }

struct SystemVersion {
    std::optional<std::string> productName;
    std::optional<std::string> buildVersion;
};

const SystemVersion &systemVersion() {
    static const SystemVersion version = [] {
        SystemVersion v;
        if (auto dict = platform::devicefacts::systemVersionDictionary()) {
            if (auto it = dict->find("ProductName"); it != dict->end() && it->second.isString()) {
                v.productName = *it->second.asString();
            }
            if (auto it = dict->find("ProductBuildVersion"); it != dict->end() && it->second.isString()) {
                v.buildVersion = *it->second.asString();
            }
        }
        return v;
    }();
    return version;
}

// One client for the process: its session keeps connections to the server
// between calls. Never destroyed, as calls may still run while it exits.
platform::xmlrpc::Client &client() {
    static auto *c = new platform::xmlrpc::Client([](platform::urlload::URLRequest &request) {
        static const platform::authkit::AccountSessionContext context(kOvrinIDAccountSessionIdentifier);
        context.signRequest(request);
    });
    return *c;
}

bool settingIsTrue(const std::optional<std::string> &accountName, const Value::Dictionary *options, const char *key) {
    auto value = __OvrinIDDBCopyPreference(accountName, options, key, Value::Type::Bool);
    return value && value->boolValue();
}

std::string trustedServerDomain() {
    Value setting = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, kOvrinIDTrustedServerDomainKey);
    if (const std::string *text = setting.asString(); text && !text->empty()) return *text;
    return kOvrinIDDefaultTrustedServerDomain;
}

// A server text fit for the system log: no control characters, at most
// the limit's bytes, never a UTF-8 sequence cut in two.
std::string sanitizedServerText(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) continue;
        out += static_cast<char>(c);
    }
    if (out.size() > kOvrinIDServerLogStringLimit) {
        size_t cut = kOvrinIDServerLogStringLimit;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

// "NULL" from the server removes the key.
Value serverItemValue(const Value &value) {
    if (const std::string *text = value.asString(); text && *text == "NULL") return Value();
    return value;
}

// A server address written through an answer's sections must be one calls
// may go to.
bool acceptableServerItem(const std::string &key, const Value &value) {
    if (key != kOvrinIDDBServerURLKey || value.isNull()) return true;
    if (__OvrinIDCopyTrustedServerURL(value)) return true;
    __OvrinIDLogHandle().error("### Ignoring a server address outside the trusted domain from the server\n");
    return false;
}

void applyServerMetaInformationItem(const std::string &key, const Value &value) {
    Value stored = serverItemValue(value);
    if (!acceptableServerItem(key, stored)) return;
    // A dictionary is a section of settings, read for the account it is
    // named after: its server address is held to the same rule.
    if (const Value *inner = stored.isDictionary() ? stored.get(kOvrinIDDBServerURLKey) : nullptr;
        inner && !acceptableServerItem(kOvrinIDDBServerURLKey, *inner)) {
        return;
    }
    __OvrinIDDBSetMetaInfoValue(std::nullopt, key, stored);
}

void applyServerAccountInformationItem(const std::string &accountName, const std::string &key, const Value &value) {
    Value stored = serverItemValue(value);
    if (!acceptableServerItem(key, stored)) return;
    __OvrinIDDBSetAccountValue(accountName, key, stored, false);
}

void applyAnswer(AccountProofBundleSessionInfo &session, const Value::Dictionary &answer) {
    if (auto it = answer.find("NewURL"); it != answer.end()) {
        if (auto url = __OvrinIDCopyTrustedServerURL(it->second)) {
            session.setServerURL(*url);
        } else {
            __OvrinIDLogHandle().error("### Ignoring NewURL outside the trusted server domain\n");
        }
    }
    if (auto it = answer.find("dsSessionValidityDuration"); it != answer.end()) {
        if (it->second.isNumber()) {
            session.setValidity(it->second.realValue());
        } else if (const std::string *text = it->second.asString()) {
            double seconds = std::strtod(text->c_str(), nullptr);
            session.setValidity(std::isfinite(seconds) ? seconds : 0);
        }
    }
    if (auto it = answer.find("MetaInformation"); it != answer.end() && it->second.isDictionary()) {
        for (const auto &[key, value] : *it->second.asDictionary()) applyServerMetaInformationItem(key, value);
    }
    if (auto it = answer.find("AccountInformation"); it != answer.end() && it->second.isDictionary()) {
        for (const auto &[key, value] : *it->second.asDictionary()) {
            applyServerAccountInformationItem(session.accountName(), key, value);
        }
    }
    int32_t interval = getIntValue(&answer, "NextLaunchTimeInterval", 0);
    if (interval >= 1) {
        Value::Date date{nowDate().secondsSinceReference + interval};
        std::string line = "Received 'NextLaunchTimeInterval' == " + std::to_string(interval) +
                           " from server, so setting NextLaunchDate to " + Value(date).description();
        OVRINID_LOG(5, line.c_str());
        scheduleNextLaunch(date, true);
    }
    if (getBooleanValue(&answer, "FlushAndExit", false)) {
        OVRINID_LOG(5, "Received 'FlushAndExit' from server, so flushing database to disk and immediately exiting.");
        __OvrinIDDBFlush();
        std::fflush(nullptr);
        // Other threads may still run: end without running exit handlers.
        _exit(0);
    }
}

}  // namespace

std::optional<URL> __OvrinIDCopyTrustedServerURL(const Value &value) {
    const std::string *text = value.asString();
    if (!text) return std::nullopt;
    auto url = URL::fromString(*text);
    if (!url || url->scheme() != "https" || url->host().empty()) return std::nullopt;
    const std::string domain = trustedServerDomain();
    const std::string &host = url->host();
    bool onDomain = host == domain ||
                    (host.size() > domain.size() && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
                     host[host.size() - domain.size() - 1] == '.');
    if (!onDomain) return std::nullopt;
    return url;
}

Value::Dictionary copyBaseRequestParameters(const std::optional<std::string> &accountName,
                                            const std::optional<std::string> &serverSession,
                                            const Value::Dictionary *options,
                                            const AccountProofBundleSessionInfo *session) {
    Value::Dictionary params;
    bool tokenSent = false;
    if (session && session->alternateIdentifier() && session->accountToken()) {
        std::string joined = *session->alternateIdentifier() + ":" + *session->accountToken();
        if (auto encoded = copyBase64StringWithAffixes(Bytes(joined.begin(), joined.end()), "", "", 0)) {
            params["hxAuthAgentToken"] = Value(*encoded);
            tokenSent = true;
        }
    }
    if (!tokenSent && serverSession) params["dsSession"] = Value(*serverSession);
    params["OvrinIDAuthProtocolVersion"] = Value(kOvrinIDAuthProtocolVersion);
    static const std::string agentVersion = platform::format("%g", kOvrinIDAgentVersion);
    params["KeelbaseVersion"] = Value(agentVersion);
    params["ClientTime"] = Value(nowDate());
    const SystemVersion &version = systemVersion();
    if (version.productName) params["ProductName"] = Value(*version.productName);
    if (version.buildVersion) params["SystemVersion"] = Value(*version.buildVersion);
    if (settingIsTrue(accountName, options, "OvrinIDMetaSendServerMetaInformationItems")) {
        if (auto meta = __OvrinIDDBCopyPreferences(accountName, options)) params["MetaInformation"] = Value(*meta);
    }
    if (settingIsTrue(accountName, options, "OvrinIDMetaSendServerAccountInformationItems")) {
        Value::Dictionary record;
        if (__OvrinIDDBCopyAccount(accountName, &record, nullptr)) params["AccountInformation"] = Value(record);
    }
    return params;
}

std::optional<HeaderFields> copyDeviceHeaders(const AccountProofBundleSessionInfo &session) {
    if (!session.accountToken()) return std::nullopt;
    HeaderFields headers;
    if (auto udid = copyUniqueDeviceID()) headers["X-Mxe-Device-Id"] = *udid;
    if (auto info = copyClientInfo()) headers["X-MXe-Client-Info"] = *info;
    return headers;
}

bool xmlInvoke(const URL &serverURL, const std::string &methodName, Value::Dictionary parameters,
               const HeaderFields *headerFields, std::optional<Value::Dictionary> *answer,
               std::optional<Error> *error) {
    platform::xmlrpc::ClientCall call;
    call.url = serverURL;
    call.methodName = methodName;
    call.params.emplace_back(std::move(parameters));  // a braced list would copy its value
    call.userAgent = kOvrinIDXMLRPCUserAgent;
    call.timeoutSeconds = kOvrinIDXMLRPCTimeoutSeconds;
    if (headerFields) {
        for (const auto &[name, value] : *headerFields) call.headerFields.emplace_back(name, value);
    }
    auto result = client().sendSynchronous(std::move(call));
    if (!result.response) {
        Value::Dictionary base;
        if (result.error) base[Error::kUnderlyingKey] = result.error->toValue();
        if (error) {
            *error = makeIdentityError(-1, std::string("NULL response from server"), std::nullopt, std::nullopt,
                                            &base, "xmlInvoke", __FILE__, __LINE__);
        }
        return false;
    }
    if (const auto &fault = result.response->fault) {
        Value::Dictionary details;
        if (fault->string) details[Error::kDescriptionKey] = Value(*fault->string);
        if (error) *error = Error(kCSXMLErrorDomain, fault->code.value_or(-1), std::move(details));
        return false;
    }
    if (!result.response->value) return false;
    Value::Dictionary *dict = result.response->value->asDictionary();
    if (dict) {
        if (auto it = dict->find("LogString"); it != dict->end() && it->second.isString()) {
            int priority = std::clamp(getIntValue(dict, "LogStringLevel", 3), 0, 7);
            platform::log::syslogWrite(priority, "AccountProofBundle: Message from server \"" +
                                                     sanitizedServerText(*it->second.asString()) + "\"");
        }
        if (answer) *answer = std::move(*dict);
    }
    return true;
}

bool xmlInvoke(AccountProofBundleSessionInfo &session, const std::string &methodName,
               Value::Dictionary parameters, const HeaderFields *headerFields,
               std::optional<Value::Dictionary> *answer, std::optional<Error> *error) {
    // Parameters and header fields hold credentials: neither is logged.
    __OvrinIDLogHandle().debug("OvrinIDSession invoke %s", methodName);
    bumpTokenThrottle(session.accountName());
    std::optional<Value::Dictionary> received;
    std::optional<Error> failure;
    bool ok = xmlInvoke(session.serverURL(), methodName, std::move(parameters), headerFields, &received, &failure);
    reportServerResult(methodName, ok);
    if (!ok) {
        __OvrinIDLogHandle().notice("### OvrinIDSession %s failed %s\n", methodName,
                                    failure ? failure->description() : std::string("(no error)"));
        if (error) *error = failure;
        return false;
    }
    __OvrinIDLogHandle().debug("OvrinIDSession response %s", methodName);
    resetTokenThrottle(session.accountName());
    if (received) {
        applyAnswer(session, *received);
        if (answer) *answer = std::move(*received);
    }
    return true;
}

Error copyAndHandleXMLErrorResponse(const std::optional<std::string> &accountName,
                                    const std::optional<Value::Dictionary> &answer,
                                    const std::optional<Error> &error) {
    Value::Dictionary details;
    if (answer) details["XMLResponse"] = Value(*answer);
    if (!error) {
        return makeIdentityError(kCSIdentityOvrinIDUnknownError, std::nullopt, std::nullopt, std::nullopt,
                                      &details, "copyAndHandleXMLErrorResponse", __FILE__, __LINE__);
    }
    details[Error::kUnderlyingKey] = error->toValue();
    if (error->domain() != kCSXMLErrorDomain) {
        return makeIdentityError(kCSIdentityOvrinIDUnknownError, std::nullopt, std::nullopt, std::nullopt,
                                      &details, "copyAndHandleXMLErrorResponse", __FILE__, __LINE__);
    }
    const int64_t fault = error->code();
    details["XMLFaultCode"] = Value(fault);
    int64_t code = kCSIdentityOvrinIDUnknownError;
    std::optional<std::string> reason, description;
    if (fault == -20101 || fault == -20283) {
        __OvrinIDDBRemoveAccountPassword(accountName);
        code = kCSIdentityOvrinIDInvalidAccountOrPasswordErr;
        reason = "The Ovrin ID account or password are incorrect.";
    } else if (fault == -20209) {
        __OvrinIDDBRemoveAccountPassword(accountName);
        code = kCSIdentityOvrinIDAccountLogonDisabledErr;
        reason = "This Ovrin ID has been disabled for security reasons.";
        description = "This Ovrin ID has been disabled for security reasons. Visit https://account.ovrin.com to "
                      "re-enable your account.";
    } else if (fault >= -22411 && fault <= -22409) {
        OvrinIDSessionForgetCachedSession(accountName);
        removeHXTokenCacheEntry(accountName);
    }
    return makeIdentityError(code, reason, description, std::nullopt, &details, "copyAndHandleXMLErrorResponse",
                                  __FILE__, __LINE__);
}

}  // namespace accounts
