#include "accounts/agent/agent_services.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "accounts/agent/agent_log.h"
#include "platform/authkit/authkit.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/prefs.h"

namespace accounts {

namespace {

std::mutex gSemaphoreMutex;
std::shared_ptr<SchedulerSemaphore> gSemaphore;

struct Throttle {
    int64_t interval = 0;
    Value::Date next;
};
std::mutex gBackoffLock;
std::map<std::string, Throttle> gThrottles;

std::mutex gMyInfoLock;
std::map<std::string, Value> gMyInfo;

constexpr int64_t kMaxBackoffSeconds = 86400;

Value::Date nowDate() { return Value::Date{platform::dispatch::currentDateSinceReferenceDate()}; }

bool agentBoolPreference(const char *key) {
    Value v = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, key);
    return v.asBool().value_or(true);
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

void bumpTokenThrottle(const std::optional<std::string> &name) {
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

void resetTokenThrottle(const std::optional<std::string> &name) {
    __OvrinIDLogHandle().notice("Reset throttle for '%s'\n", __OvrinIDRedactedAccountName(name));
    std::lock_guard lock(gBackoffLock);
    if (name) {
        gThrottles.erase(*name);
    } else {
        gThrottles.clear();
    }
}

int64_t tokenThrottleCounter(const std::string &name) {
    std::lock_guard lock(gBackoffLock);
    auto it = gThrottles.find(name);
    return it == gThrottles.end() ? 0 : it->second.interval;
}

std::optional<Value::Date> copyTokenThrottleTime(const std::optional<std::string> &name) {
    const Value::Date now = nowDate();
    if (!name) {
        __OvrinIDLogHandle().error("### Copy throttle time with NULL OvrinID?\n");
        return now;
    }
    double t = 0;
    {
        std::lock_guard lock(gBackoffLock);
        if (auto it = gThrottles.find(*name); it != gThrottles.end()) t = it->second.next.secondsSinceReference;
    }
    if (t == 0) t = now.secondsSinceReference;
    __OvrinIDLogHandle().info("Next time for '%s': %s in %f seconds\n", __OvrinIDRedactedAccountName(*name),
                              describeCFValue(Value(Value::Date{t})), t - now.secondsSinceReference);
    return Value::Date{t};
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

int removeHXTokenCacheEntry(const std::optional<std::string> & /*name*/) {
    // The agent keeps no tokens of its own: each session asks the kit anew.
    return 0;
}

bool cacheMyInfoEnabled() {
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
                                describeCFValue(info));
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

}  // namespace accounts
