#include "accounts/agent/agent_services.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "accounts/agent/agent_log.h"
#include "platform/analytics/analytics.h"
#include "platform/authkit/authkit.h"
#include "platform/crypto/base64.h"
#include "platform/crypto/digest.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/lifecycle.h"
#include "platform/prefs/prefs.h"

namespace accounts {

namespace {

std::mutex gSemaphoreMutex;
std::shared_ptr<SchedulerSemaphore> gSemaphore;

std::mutex gLaunchMutex;
ScheduledLaunch gLaunch;

struct Throttle {
    int64_t interval = 0;
    Value::Date next;
};
std::mutex gBackoffLock;
std::map<std::string, Throttle> gThrottles;

std::mutex gMyInfoLock;
std::map<std::string, Value> gMyInfo;

constexpr int64_t kMaxBackoffSeconds = 86400;

Value::Date nowDate() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return Value::Date::fromUnixTime(std::chrono::duration<double>(now).count());
}

bool agentBoolPreference(const char *key) {
    Value v = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, key);
    return v.asBool().value_or(true);
}

// Entries whose values are credentials.
bool isCredentialKey(std::string_view key) {
    return key == "HashedPassword" || key == "Password" || key == "PrivateKey" || key == "CertificateToken";
}

Value withoutCredentials(const Value &value) {
    if (const auto *dict = value.asDictionary()) {
        Value::Dictionary out;
        for (const auto &[key, entry] : *dict) {
            out[key] = isCredentialKey(key) ? Value("<present>") : withoutCredentials(entry);
        }
        return Value(std::move(out));
    }
    if (const auto *array = value.asArray()) {
        Value::Array out;
        for (const auto &entry : *array) out.push_back(withoutCredentials(entry));
        return Value(std::move(out));
    }
    return value;
}

int methodNumber(const std::string &method) {
    static const std::pair<const char *, int> kEndings[] = {
        {".authenticate", 1}, {".getMyInfo", 2},         {".findPerson", 3},
        {".fetchBreadcrumbEk", 4}, {".saveBreadcrumbEk", 5}, {".createCert", 6},
        {".downloadCertComplete", 7}, {".fetchCert", 8},  {".revokeCert", 9},
        {".disconnect", 10},
    };
    for (const auto &[ending, number] : kEndings) {
        if (method.ends_with(ending)) return number;
    }
    return 100;
}

}  // namespace

void setSchedulerSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore) {
    std::lock_guard lock(gSemaphoreMutex);
    gSemaphore = std::move(semaphore);
}

void signalSchedulerSemaphore() {
    std::shared_ptr<SchedulerSemaphore> semaphore;
    {
        std::lock_guard lock(gSemaphoreMutex);
        semaphore = gSemaphore;
    }
    if (semaphore) semaphore->release();
}

int scheduleNextLaunch(std::optional<Value::Date> date, bool flag) {
    platform::ipc::beginTransaction();
    double absolute = date ? date->secondsSinceReference : 0;
    platform::dispatch::Queue::main()->async([absolute, flag] {
        {
            std::lock_guard lock(gLaunchMutex);
            gLaunch = ScheduledLaunch{absolute, flag, true};
        }
        platform::ipc::endTransaction();
    });
    return 0;
}

ScheduledLaunch lastScheduledLaunch() {
    std::lock_guard lock(gLaunchMutex);
    return gLaunch;
}

void noteServerRequest(const std::optional<std::string> &name) {
    if (!name) {
        __OvrinIDLogHandle().error("### Updated throttle with NULL OvrinID?\n");
        return;
    }
    std::lock_guard lock(gBackoffLock);
    Throttle &throttle = gThrottles[*name];
    int64_t old = throttle.interval;
    throttle.interval = old == 0 ? 1 : std::min(old * 2, kMaxBackoffSeconds);
    throttle.next = Value::Date{nowDate().secondsSinceReference + static_cast<double>(throttle.interval)};
    __OvrinIDLogHandle().notice("Updated throttle for '%s': %ld -> %ld seconds\n",
                                __OvrinIDRedactedAccountName(*name), old, throttle.interval);
}

void resetServerThrottle(const std::optional<std::string> &name) {
    __OvrinIDLogHandle().notice("Reset throttle for '%s'\n", __OvrinIDRedactedAccountName(name));
    std::lock_guard lock(gBackoffLock);
    if (name) {
        gThrottles.erase(*name);
    } else {
        gThrottles.clear();
    }
}

int64_t serverThrottleInterval(const std::string &name) {
    std::lock_guard lock(gBackoffLock);
    auto it = gThrottles.find(name);
    return it == gThrottles.end() ? 0 : it->second.interval;
}

std::optional<Value::Date> serverNextAllowedRequest(const std::string &name) {
    std::lock_guard lock(gBackoffLock);
    auto it = gThrottles.find(name);
    if (it == gThrottles.end()) return std::nullopt;
    return it->second.next;
}

void reportServerCallResult(const std::optional<std::string> &method, bool success) {
    if (!method) return;
    Value::Dictionary event{{"_op", Value("ServerResult")},
                            {"success", Value(success)},
                            {"command", Value(methodNumber(*method))}};
    platform::analytics::sendEvent("OIAAgent", Value(std::move(event)));
}

bool useHXTokens() {
    static const bool value = agentBoolPreference("useHXTokens");
    return value;
}

int copyHXToken(const std::optional<std::string> &name, const std::optional<std::string> & /*password*/,
                std::optional<std::string> *alternateDSID, std::optional<std::string> *token) {
    if (alternateDSID) alternateDSID->reset();
    if (token) token->reset();
    if (!name || name->empty()) return -100;
    platform::authkit::AccountToken answer;
    int status = platform::authkit::copyAccountToken(*name, &answer);
    if (status != platform::authkit::kAKStatusSuccess) return status;
    if (alternateDSID) *alternateDSID = answer.alternateDSID;
    if (token) *token = answer.token;
    return 0;
}

void removeTokenCacheEntries(const std::optional<std::string> & /*name*/) {
    // The agent keeps no tokens of its own: each session asks the kit anew.
}

bool myInfoCacheEnabled() {
    static const bool value = agentBoolPreference("cacheMyInfo");
    return value;
}

std::optional<Value> copyMyInfoCacheEntry(const std::string &name, int *status) {
    std::lock_guard lock(gMyInfoLock);
    auto it = gMyInfo.find(name);
    if (status) *status = it == gMyInfo.end() ? -108 : 0;
    if (it == gMyInfo.end()) return std::nullopt;
    return it->second;
}

void addMyInfoCacheEntry(const std::string &name, const Value &info) {
    __OvrinIDLogHandle().notice("Adding MyInfo cache entry for '%s' : %s\n", __OvrinIDRedactedAccountName(name),
                                describeValue(info));
    std::lock_guard lock(gMyInfoLock);
    gMyInfo[name] = info;
}

void removeMyInfoCacheEntry(const std::optional<std::string> &name) {
    if (name) {
        __OvrinIDLogHandle().notice("Removing MyInfo cache entry for '%s'\n", __OvrinIDRedactedAccountName(name));
    } else {
        __OvrinIDLogHandle().notice("Removing all MyInfo cache entries'\n");
    }
    std::lock_guard lock(gMyInfoLock);
    if (name) {
        gMyInfo.erase(*name);
    } else {
        gMyInfo.clear();
    }
}

std::optional<std::string> copyServerURLOverride() { return std::nullopt; }

std::optional<std::string> copyUniqueDeviceID() {
    auto udid = platform::devicefacts::stringAnswer("UniqueDeviceID");
    if (!udid || udid->empty()) {
        __OvrinIDLogHandle().error("### Get UDID failed\n");
        return std::nullopt;
    }
    return udid;
}

std::optional<std::string> copyClientInfo() {
    std::string info = platform::authkit::serverFacingClientInfo();
    if (info.empty()) return std::nullopt;
    const std::string placeholder = "$(CFBundleIdentifier)";
    for (size_t at = info.find(placeholder); at != std::string::npos; at = info.find(placeholder, at)) {
        info.replace(at, placeholder.size(), kAgentBundleIdentifier);
        at += std::string(kAgentBundleIdentifier).size();
    }
    return info;
}

Error createErrorWithDetails(int64_t code, const std::optional<std::string> &failureReason,
                             const std::optional<std::string> &description,
                             const std::optional<std::string> &recoverySuggestion, const Value::Dictionary *base,
                             const char *function, const char *file, int line) {
    Value::Dictionary details = base ? *base : Value::Dictionary{};
    if (failureReason) details[kErrorFailureReasonKey] = Value(*failureReason);
    if (description) details[Error::kDescriptionKey] = Value(*description);
    if (recoverySuggestion) details[kErrorRecoverySuggestionKey] = Value(*recoverySuggestion);
    details["function"] = Value(function ? function : "-");
    details["file"] = Value(file ? file : "-");
    details["line"] = Value(line);
    return Error(kCSIdentityErrorDomain, code, std::move(details));
}

std::optional<Value> createDictionaryFromError(const std::optional<Error> &error) {
    if (!error) return std::nullopt;
    Value::Dictionary info = error->userInfo();
    if (auto underlying = error->underlying()) {
        info[Error::kUnderlyingKey] = *createDictionaryFromError(underlying);
    }
    return Value(Value::Dictionary{{"Domain", Value(error->domain())},
                                   {"Code", Value(error->code())},
                                   {"UserInfo", Value(std::move(info))}});
}

std::string describeValue(const Value &value) { return withoutCredentials(value).description(); }

std::optional<Bytes> createSHA256OfString(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    return platform::crypto::sha256(
        platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(text->data()), text->size()));
}

std::optional<std::string> createBase64String(const Bytes &data, const std::string &header, const std::string &footer,
                                              size_t lineLength) {
    if (data.size() >= 1073741823u) return std::nullopt;
    std::string encoded = platform::crypto::base64Encode(data);
    std::string out = header;
    if (lineLength == 0) {
        out += encoded;
    } else {
        for (size_t i = 0; i < encoded.size(); i += lineLength) {
            out += encoded.substr(i, lineLength);
            out += '\n';
        }
    }
    out += footer;
    return out;
}

std::optional<std::string> createBase64StringWithLines(const Bytes &data) { return createBase64String(data, "", "", 64); }

std::optional<Bytes> createDataFromBase64String(const std::optional<std::string> &text) {
    if (!text || text->empty()) return std::nullopt;
    return platform::crypto::base64Decode(*text);
}

std::optional<Bytes> createDataFromUUID(const std::optional<Value::Uuid> &uuid) {
    if (!uuid) return std::nullopt;
    return Bytes(uuid->bytes.begin(), uuid->bytes.end());
}

std::optional<Value::Dictionary> createDictionaryWithTwoPairs(const OptionalPair &a, const OptionalPair &b) {
    return createDictionaryWithThreePairs(a, b, {});
}

std::optional<Value::Dictionary> createDictionaryWithThreePairs(const OptionalPair &a, const OptionalPair &b,
                                                                const OptionalPair &c) {
    Value::Dictionary out;
    for (const OptionalPair *pair : {&a, &b, &c}) {
        if (pair->first && pair->second) out[*pair->first] = *pair->second;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

namespace {
const Value *entry(const Value::Dictionary *dict, const char *key) {
    if (!dict || !key) return nullptr;
    auto it = dict->find(key);
    return it == dict->end() ? nullptr : &it->second;
}
}  // namespace

bool dictionaryGetBoolean(const Value::Dictionary *dict, const char *key, bool def) {
    const Value *v = entry(dict, key);
    return v && v->isBool() ? v->boolValue() : def;
}

int32_t dictionaryGetInt(const Value::Dictionary *dict, const char *key, int32_t def) {
    const Value *v = entry(dict, key);
    if (!v || !v->isNumber()) return def;
    if (auto i = v->asInt(); i && *i >= INT32_MIN && *i <= INT32_MAX) return static_cast<int32_t>(*i);
    if (v->isReal()) {
        double d = v->realValue();
        if (d >= INT32_MIN && d <= INT32_MAX) return static_cast<int32_t>(d);
    }
    return def;
}

int64_t dictionaryGetLong(const Value::Dictionary *dict, const char *key, int64_t def) {
    const Value *v = entry(dict, key);
    if (!v || !v->isNumber()) return def;
    if (auto i = v->asInt()) return *i;
    if (v->isReal()) {
        double d = v->realValue();
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<int64_t>(d);
    }
    return def;
}

double dictionaryGetDouble(const Value::Dictionary *dict, const char *key, double def) {
    const Value *v = entry(dict, key);
    return v && v->isNumber() ? v->realValue(def) : def;
}

bool dictionaryForEach(const Value::Dictionary *dict, const std::function<bool(const std::string &, const Value &)> &fn) {
    if (!dict || dict->empty()) return false;
    const Value::Dictionary copy = *dict;
    for (const auto &[key, value] : copy) {
        if (!fn(key, value)) return false;
    }
    return true;
}

bool arrayAllMatch(const Value::Array *array, const std::function<bool(const Value &)> &fn) {
    if (!array || array->empty()) return false;
    for (const Value &v : *array) {
        if (!fn(v)) return false;
    }
    return true;
}

bool setForEach(const Value::Array &members, const std::function<bool(const Value &)> &fn) {
    const Value::Array held = members;
    for (const Value &v : held) {
        if (!fn(v)) return false;
    }
    return true;
}

}  // namespace accounts
