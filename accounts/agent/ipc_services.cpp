#include "accounts/agent/ipc_services.h"

#include <unistd.h>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_operations.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/agent_services.h"
#include "accounts/agent/certificates.h"
#include "accounts/agent/check_loop.h"
#include "accounts/agent/nbx_message.h"
#include "accounts/agent/scheduler.h"
#include "accounts/agent/server_session.h"
#include "platform/ipc/connection.h"

namespace accounts {

namespace {

using platform::Bytes;
using platform::Error;
using platform::Value;

const char *kRefusedDomain = "NSPOSIXErrorDomain";
constexpr int64_t kRefusedCode = 1;  // EPERM

// Entries that hold a password or a token; the preferences' dump leaves them out.
bool isCredentialKey(std::string_view key) {
    return key == kOvrinIDAccountHashedPasswordKey || key == kOvrinIDAccountCertificateTokenKey ||
           key == "Password" || key == "hxToken";
}

Value withoutCredentials(const Value &value) {
    if (const auto *dict = value.asDictionary()) {
        Value::Dictionary out;
        for (const auto &[key, entry] : *dict)
            if (!isCredentialKey(key)) out[key] = withoutCredentials(entry);
        return Value(std::move(out));
    }
    if (const auto *array = value.asArray()) {
        Value::Array out;
        for (const Value &entry : *array) out.push_back(withoutCredentials(entry));
        return Value(std::move(out));
    }
    return value;
}

struct Request {
    NBXMessage message;
    int64_t command = 0;
    std::optional<std::string> name;
    std::optional<Value::Dictionary> options;
    const Value::Dictionary *opts() const { return options ? &*options : nullptr; }
    std::optional<std::string> string(const char *key) const {
        auto v = message.copyValue(key, Value::Type::String);
        return v ? std::optional<std::string>(*v->asString()) : std::nullopt;
    }
    std::optional<Bytes> data(const char *key) const {
        auto v = message.copyValue(key, Value::Type::Data);
        return v ? std::optional<Bytes>(*v->asData()) : std::nullopt;
    }
    explicit Request(const Value &m) : message(std::make_shared<Value>(m), true) {
        auto c = message.copyValue("command");
        command = c ? c->intValue(0) : 0;
        name = message.copyLowercaseString("OvrinID");
        if (auto o = message.copyValue("options", Value::Type::Dictionary)) options = *o->asDictionary();
    }
};

void finish(NBXMessage &reply, bool success, const std::optional<Error> &error) {
    reply.setValue("success", Value(success));
    if (!success) reply.setError(error);
}

void count(const std::optional<std::string> &account, const Request &request, const char *key) {
    __OvrinIDDBIncrementCounter(account, request.opts(), std::string(key), 1);
}

bool setPrefsItem(const Request &request, bool preset) {
    const bool dirty = getBooleanValue(request.opts(), "Dirty", true);
    const auto domain = request.string("domain");
    const auto item = request.string("item");
    const auto key = request.string("key");
    const auto value = request.message.copyValue("value");
    if (!domain || !key) return preset;
    // Provisioning: a record named for the first time is made.
    if (*domain == "Accounts") {
        if (!item || item->empty()) return false;
        Value::Dictionary record;
        if (!__OvrinIDDBCopyAccount(item, &record, nullptr) && !__OvrinIDDBAddAccount(item, std::nullopt)) return false;
        return __OvrinIDDBSetAccountValue(item, key, value, dirty);
    }
    if (*domain == "Certificates") {
        if (!item || item->empty()) return false;
        Value::Dictionary record;
        if (!__OvrinIDDBCopyCertificate(item, &record) && !__OvrinIDDBStoreCertificateRecord(item, {})) return false;
        return __OvrinIDDBSetCertificateValue(item, key, value, dirty);
    }
    if (*domain == "MetaInfo")
        return __OvrinIDDBSetMetaInfoValue(item && !item->empty() ? item : std::nullopt, key, value);
    return preset;
}

Value::Dictionary statusDictionary(const Value::Dictionary *options) {
    Value::Dictionary status;
    if (auto statuses = copyAccountStatusesDictionary(options)) status["AccountStatuses"] = Value(std::move(*statuses));
    if (auto dirty = __OvrinIDDBCopyDirtyOvrinIDs(false, false)) {
        Value::Array names;
        for (const std::string &n : *dirty) names.emplace_back(n);
        status["DirtyAccounts"] = Value(names);
        status["DirtyAccountsAndCertificates"] = Value(std::move(names));
    }
    for (const char *key : {"LastSuccessfulConnect", "LastConnectAttempt"}) {
        if (auto value = __OvrinIDDBCopyPreference(std::nullopt, options, key)) status[key] = *value;
    }
    status["LaunchTime"] = Value(Value::Date{launchTime()});
    if (auto next = nextRelaunchTime()) status["NextLaunchTime"] = Value(*next);
    status["pid"] = Value(static_cast<int64_t>(::getpid()));
    status["Supported"] = Value(false);
    return status;
}

bool refuse(NBXMessage &reply, const AgentClient &client, const char *entitlement, int64_t command) {
    if (!client.mayLogRefusal || client.mayLogRefusal())
        __OvrinIDLogHandle().error("Refusing command 0x%llX from PID %ld: it lacks the entitlement %s\n",
                                   static_cast<unsigned long long>(command), static_cast<long>(client.pid), entitlement);
    finish(reply, false, Error(kRefusedDomain, kRefusedCode, {{Error::kDescriptionKey, Value(std::string("missing entitlement ") + entitlement)}}));
    return true;
}

bool entitled(const AgentClient &client, const char *entitlement) {
    return client.hasEntitlement && client.hasEntitlement(entitlement);
}

}  // namespace

const char *agentCommandName(int64_t command) {
    switch (command) {
    case kInitializeConnection: return "InitializeConnection";
    case kSetPrefsItem: return "SetPrefsItem";
    case kDoNullRequest: return "DoNullRequest";
    case kDoCreateSession: return "DoCreateSession";
    case kDoLogon: return "DoLogon";
    case kDoAddOvrinID: return "DoAddOvrinID";
    case kDoGetMyInfo: return "DoGetMyInfo";
    case kDoFind: return "DoFind";
    case kDoFindCached: return "DoFindCached";
    case kDoCopyOvrinIDs: return "DoCopyOvrinIDs";
    case kDoForgetOvrinID: return "DoForgetOvrinID";
    case kGetCertificate: return "GetCertificate";
    case kAuthenticatePassword: return "AuthenticatePassword";
    case kUpdateLinkedIdentityProvisioning: return "UpdateLinkedIdentityProvisioning";
    case kSetBreadcrumb: return "SetBreadcrumb";
    case kGetBreadcrumb: return "GetBreadcrumb";
    case kGetPreferences: return "GetPreferences";
    case kCheckAccount: return "CheckAccount";
    case kGetStatus: return "GetStatus";
    case kTerminateServer: return "TerminateServer";
    default: return "?";
    }
}

Value::Array copyCachedFindResults(const std::optional<Value> &) { return {}; }

Value::Dictionary copyStoredPreferencesWithoutCredentials() {
    Value::Dictionary contents;
    __OvrinIDDBCopyContents(&contents);
    return *withoutCredentials(Value(std::move(contents))).asDictionary();
}

std::optional<Value::Dictionary> copyAccountStatusesDictionary(const Value::Dictionary *options) {
    __OvrinIDLogHandle().info("CopyAccountStatuses\n");
    NameList names;
    if (!__OvrinIDDBCopyOvrinIDs(&names, nullptr) || names.empty()) return std::nullopt;
    const auto override = __OvrinIDDBCopyPreference(std::nullopt, nullptr, "AccountRequiresUserAction",
                                                    Value::Type::String);
    Value::Dictionary out;
    for (const std::string &name : names) {
        Value::Dictionary entry;
        if (auto validated = __OvrinIDDBCopyAccountValue(name, std::string(kOvrinIDAccountLastValidationDateKey)))
            entry[kOvrinIDAccountLastValidationDateKey] = *validated;
        std::optional<Value::Date> next;
        if (copyNextActionTimeForAccount(name, &next) && next) entry["NextActionTime"] = Value(*next);
        const int state = OvrinIDCheckAccount(name, options, nullptr);
        if (const char *stateName = accountStateName(state)) entry["AccountState"] = Value(stateName);
        if (state == CertificatePending) {
            auto fetch = __OvrinIDDBCopyAccountValue(name, std::string(kOvrinIDAccountCertificateNextCertificateFetchDateKey));
            if (fetch && fetch->isDate()) entry["NextFetchAttempt"] = *fetch;
        }
        if (override) {
            const bool value = override->stringValue() != "0";
            OVRINID_LOG(4, ("AccountRequiresUserAction override: " + override->stringValue()).c_str());
            entry["AccountRequiresUserAction"] = Value(value);
        } else if (state == PasswordInvalid) {
            entry["AccountRequiresUserAction"] = Value(true);
        } else if (state == PasswordInaccessibleInKeychain) {
            if (deviceUnlockedSinceBoot()) entry["AccountRequiresUserAction"] = Value(true);
        } else {
            entry["AccountRequiresUserAction"] = Value(false);
        }
        out[name] = Value(std::move(entry));
    }
    return out;
}

std::optional<Value> handleAuthenticationNBXMessage(const Value &message, const AgentClient &client, AfterReply *after) {
    if (after) *after = AfterReply::kNothing;
    NBXTransaction scope("handleAuthenticationNBXMessage");
    if (!message.isDictionary()) return std::nullopt;
    Value replyValue = platform::ipc::createReply(message);
    if (replyValue.isNull()) return std::nullopt;
    Request request(message);
    NBXMessage reply(std::make_shared<Value>(std::move(replyValue)), true);
    __OvrinIDLogHandle().debug("Auth Command 0x%llX (%s) from PID %ld\n", static_cast<unsigned long long>(request.command),
                               agentCommandName(request.command), static_cast<long>(client.pid));
    auto done = [&]() -> std::optional<Value> { return *reply.message(); };
    if (!entitled(client, kAuthenticationClientEntitlement)) {
        refuse(reply, client, kAuthenticationClientEntitlement, request.command);
        return done();
    }
    switch (request.command) {
    case kSetPrefsItem:
    case kDoNullRequest:
    case kGetPreferences:
    case kTerminateServer:
        if (!entitled(client, kAgentAdministrationEntitlement)) {
            refuse(reply, client, kAgentAdministrationEntitlement, request.command);
            return done();
        }
        break;
    case kGetStatus:
        // Its terminate option ends the agent as TerminateServer does.
        if (getBooleanValue(request.opts(), kOvrinIDAuthenticationStatusTerminateServer, false) &&
            !entitled(client, kAgentAdministrationEntitlement)) {
            refuse(reply, client, kAgentAdministrationEntitlement, request.command);
            return done();
        }
        break;
    default:
        break;
    }
    reportCommand(request.command, request.opts(), client.pid);

    const auto &name = request.name;
    std::optional<Error> error;
    bool success = false;
    switch (request.command) {
    case kInitializeConnection:
        success = true;
        break;
    case kSetPrefsItem:
        success = setPrefsItem(request, false);
        break;
    case kDoNullRequest:
        success = setPrefsItem(request, true);
        break;
    case kDoAddOvrinID:
        count(std::nullopt, request, "OvrinIDAddOvrinIDCount");
        error = Error(kCSIdentityErrorDomain, kCSIdentityUnsupportedFeatureOnThisDeviceErr);
        break;
    case kDoGetMyInfo: {
        Value::Dictionary info;
        success = OvrinIDDoGetMyInfo(name, request.opts(), &info, &error);
        if (success) reply.setValue("info", Value(std::move(info)));
        count(name, request, "OvrinIDGetMyInfoCount");
        break;
    }
    case kDoFind:
        count(name, request, "OvrinIDFindCount");
        error = Error(kCSIdentityErrorDomain, kCSIdentityUnsupportedFeatureOnThisDeviceErr);
        break;
    case kDoFindCached: {
        Value::Array results = copyCachedFindResults(request.message.copyValue("criteria", Value::Type::Dictionary));
        success = !results.empty();
        if (success) reply.setValue("result", Value(std::move(results)));
        count(name, request, "OvrinIDFindCachedCount");
        break;
    }
    case kDoCopyOvrinIDs: {
        NameList names;
        success = copyAccountNameList(request.opts(), &names, &error);
        if (success) {
            Value::Array list;
            for (const std::string &n : names) list.emplace_back(n);
            reply.setValue("result", Value(std::move(list)));
        }
        break;
    }
    case kDoForgetOvrinID: {
        Value::Dictionary record;
        if (__OvrinIDDBCopyAccount(name, &record, &error)) {
            auto it = record.find("OvrinID");
            const std::optional<std::string> recordName =
                it != record.end() && it->second.isString() ? std::optional<std::string>(it->second.stringValue())
                                                            : std::nullopt;
            auto qvid = record.find(kOvrinIDAccountQVIDKey);
            success = __OvrinIDForgetOvrinID(recordName, request.opts(), &error);
            if (success) {
                if (recordName) reply.setValue("OvrinID", Value(*recordName));
                if (qvid != record.end() && qvid->second.isString()) reply.setValue("encQVID", qvid->second);
                reply.setValue("accountInfo", Value(withoutCredentials(Value(record))));
            }
        }
        count(std::nullopt, request, "OvrinIDForgetOvrinIDCount");
        break;
    }
    case kGetCertificate: {
        const auto type = request.string("CertificateType");
        if (type && *type == kOvrinIDValidatedItemsRecordDataCertificateType) {
            Value::Dictionary record;
            if (__OvrinIDDBCopyAccount(name, &record, nullptr)) {
                Value::Dictionary result;
                for (const char *key : {"OvrinIDAccountValidationRecordData", "OvrinIDAccountValidationRecordValidAsOfKey"}) {
                    if (auto it = record.find(key); it != record.end()) result[key] = it->second;
                }
                reply.setValue("result", Value(std::move(result)));
                success = true;
            }
        } else {
            Value::Dictionary result;
            success = copyCertificateInfoForAccount(name, request.string("encQvId"), request.opts(), &result, &error);
            if (success) reply.setValue("result", Value(std::move(result)));
        }
        break;
    }
    case kAuthenticatePassword:
        if (name && request.string("hashedpassword"))
            error = Error(kCSIdentityErrorDomain, kCSIdentityUnsupportedFeatureOnThisDeviceErr);
        break;
    case kSetBreadcrumb:
        success = OvrinIDSetBreadcrumb(name, request.string("password"), request.string("identifier"),
                                       request.data("breadcrumb"), request.opts(), &error);
        break;
    case kGetBreadcrumb: {
        auto breadcrumb = OvrinIDCopyBreadcrumb(name, request.string("password"), request.string("identifier"),
                                                request.opts(), &error);
        success = breadcrumb.has_value();
        if (success) reply.setValue("breadcrumb", Value(std::move(*breadcrumb)));
        break;
    }
    case kGetPreferences:
        reply.setValue("result", Value(copyStoredPreferencesWithoutCredentials()));
        success = true;
        break;
    case kCheckAccount: {
        reply.setValue("status", Value(static_cast<int64_t>(OvrinIDCheckAccount(name, request.opts(), nullptr))));
        std::optional<std::string> alternate, token;
        const int hxStatus = copyHXToken(name, std::nullopt, &alternate, &token);
        if (hxStatus != 0) {
            __OvrinIDLogHandle().notice("### Get HX token failed: %d\n", hxStatus);
        } else {
            // Values are private: never in the log in clear.
            __OvrinIDLogHandle().notice("AltQVID = <private>\n");
            __OvrinIDLogHandle().notice("HX token = <private>\n");
        }
        if (alternate) reply.setValue("altQVID", Value(*alternate));
        if (token) reply.setValue("hxToken", Value(*token));
        reply.setValue("hxStatus", Value(static_cast<int64_t>(hxStatus)));
        __OvrinIDLogHandle().notice("X-Mxe-Device-Id = %s\n", copyUniqueDeviceID() ? "<private>" : "(null)");
        __OvrinIDLogHandle().notice("X-MXe-Client-Info = %s\n", copyClientInfo() ? "<private>" : "(null)");
        success = true;
        break;
    }
    case kGetStatus: {
        Value::Dictionary status;
        if (getBooleanValue(request.opts(), kOvrinIDAuthenticationStatusTerminateServer, false)) {
            scheduleNextLaunchFromAccounts();
            if (after) *after = AfterReply::kExitSoon;
        } else {
            status = statusDictionary(request.opts());
        }
        status["DeviceUnlockedSinceBoot"] = Value(deviceUnlockedSinceBoot());
        reply.setValue("status", Value(std::move(status)));
        success = true;
        break;
    }
    case kTerminateServer:
        scheduleNextLaunchFromAccounts();
        if (after) *after = AfterReply::kExitNow;
        return std::nullopt;
    default:
        break;
    }
    finish(reply, success, error);
    return done();
}

std::optional<Value> handlePasswordCheckNBXMessage(const Value &message, const AgentClient &client) {
    NBXTransaction scope("handlePasswordCheckNBXMessage");
    if (!message.isDictionary()) return std::nullopt;
    Value replyValue = platform::ipc::createReply(message);
    if (replyValue.isNull()) return std::nullopt;
    Request request(message);
    NBXMessage reply(std::make_shared<Value>(std::move(replyValue)), true);
    __OvrinIDLogHandle().debug("Pass Command 0x%llX (%s) from PID %ld\n", static_cast<unsigned long long>(request.command),
                               agentCommandName(request.command), static_cast<long>(client.pid));
    if (!entitled(client, kPasswordCheckClientEntitlement)) {
        refuse(reply, client, kPasswordCheckClientEntitlement, request.command);
        return *reply.message();
    }
    std::optional<Error> error;
    bool success = false;
    switch (request.command) {
    case kInitializeConnection:
        success = true;
        break;
    case kAuthenticatePassword: {
        const auto password = request.string("hashedpassword");
        if (request.name && password) {
            Value::Dictionary noToken{{kOvrinIDOptionDoNotUseHXToken, Value(true)}};
            auto merged = copyMergedDictionary(request.opts(), &noToken, true);
            success = OvrinIDDoAuthenticatePassword(request.name, password, merged ? &*merged : nullptr, &error);
        }
        break;
    }
    default:
        // The linked-identity provisioning update has no service to reach on
        // this platform; it answers false like an unserved command.
        break;
    }
    finish(reply, success, error);
    return *reply.message();
}

}  // namespace accounts
