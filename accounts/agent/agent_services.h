#pragma once
// signinbroker's shared routines: the check loop's wake-up, token throttling,
// the account-information cache and device facts; with the value utilities,
// the relaunch time and usage reporting they build on.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "accounts/agent/cf_utilities.h"
#include "accounts/agent/relaunch.h"
#include "accounts/agent/usage_reporting.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kOvrinIDAuthPrefsDomain = "com.ovrin.OvrinIDAuth";
inline constexpr const char *kAgentBundleIdentifier = "com.ovrin.coreservices.ovrinidauthenticationagent";

// The check loop's semaphore.
using SchedulerSemaphore = std::counting_semaphore<>;
// Made by the scheduler when it starts; null until then.
void setSchedulerSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore);
void signalSchedulerSemaphore();

// Token requests' back-off per account: 1 s doubling to a day.
void bumpTokenThrottle(const std::optional<std::string> &name);
void resetTokenThrottle(const std::optional<std::string> &name);
// The back-off in seconds (0 when none).
int64_t tokenThrottleCounter(const std::string &name);
// The earliest time a token request for the account is allowed; now when
// there is none.
std::optional<Value::Date> copyTokenThrottleTime(const std::optional<std::string> &name);

// Account tokens and account information.
bool useHXTokens();
int copyHXToken(const std::optional<std::string> &name, const std::optional<std::string> &password,
                std::optional<std::string> *alternateDSID, std::optional<std::string> *token);
int removeHXTokenCacheEntry(const std::optional<std::string> &name);
bool cacheMyInfoEnabled();
std::optional<Value> copyMyInfoCacheEntry(const std::string &name, int *status = nullptr);
void addMyInfoCacheEntry(const std::string &name, const Value &info);
void removeMyInfoCacheEntry(const std::optional<std::string> &name);

// Device facts.
std::optional<std::string> copyUniqueDeviceID();
std::optional<std::string> copyClientInfo();

}  // namespace accounts
