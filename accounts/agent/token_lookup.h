#pragma once
// Account tokens for the identity server: from the agent's memory cache,
// from the token the platform's account store keeps for the agent's service,
// or asked of the platform's authentication service, under a per-account
// back-off. Also the account-information cache and the device values sent
// with server requests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/accounts/account_store.h"
#include "platform/value/value.h"

namespace accounts {

inline constexpr const char *kHXTokenServiceIdentifier = "com.ovrin.hx.authagent.auth";
inline constexpr const char *kOvrinIDAuthPrefsDomain = "com.ovrin.OvrinIDAuth";
inline constexpr const char *kSharingPrefsDomain = "com.ovrin.Sharing";
inline constexpr const char *kAgentBundleIdentifier = "com.ovrin.coreservices.ovrinidauthenticationagent";
// How long copyHXToken waits for the authentication service (seconds, in
// kOvrinIDAuthPrefsDomain; default kHXTokenWaitDefaultSeconds).
inline constexpr const char *kHXTokenWaitKey = "HXTokenWaitSeconds";
inline constexpr double kHXTokenWaitDefaultSeconds = 120;
// The back-off's ceiling, and how soon after a user's cancel requests are refused.
inline constexpr int64_t kTokenThrottleMaxSeconds = 86400;
inline constexpr double kUserCancelRefusalSeconds = 5;

// The platform account of the agent's account type for the name, by user
// name or else by alias; status 0 when found, -107 otherwise.
std::optional<platform::accounts::Account> _OvrinIDAuthAccountForOvrinID(const std::optional<std::string> &name,
                                                                         int *status = nullptr);

// Called once with (alternate identifier, token, status): cached answers
// asynchronously on the look-up's own queue, refusals before requestHXToken
// returns, server answers on the authentication service's thread.
using HXTokenCompletion = std::function<void(const std::optional<std::string> &alternateDSID,
                                             const std::optional<std::string> &token, int status)>;
void requestHXToken(const std::optional<std::string> &name, const std::optional<std::string> &password,
                    HXTokenCompletion completion);
// The same, waited for. A service that does not answer in time gives -100.
int copyHXToken(const std::optional<std::string> &name, const std::optional<std::string> &password,
                std::optional<std::string> *alternateDSID, std::optional<std::string> *token);
// None empties the memory cache; a name also clears the account store's
// token of the platform account.
int removeHXTokenCacheEntry(const std::optional<std::string> &name);

// The back-off: 1 s doubling to a day per account.
void bumpTokenThrottle(const std::optional<std::string> &name);
void setTokenThrottleToMax(const std::string &key);
void resetTokenThrottle(const std::optional<std::string> &name);
// The back-off in seconds (0 when none).
int64_t tokenThrottleCounter(const std::string &name);
// The earliest time a token request for the account is allowed; now when
// it has none.
std::optional<platform::Value::Date> copyTokenThrottleTime(const std::optional<std::string> &name);
// When the user last cancelled a request (0: never).
double lastUserCancelTime();
void setLastUserCancelTimeForTesting(double absoluteTime);

// Switches of kOvrinIDAuthPrefsDomain, read once, true when unset.
bool useHXTokens();
bool cacheMyInfoEnabled();
std::optional<platform::Value> copyMyInfoCacheEntry(const std::string &name, int *status = nullptr);
int addMyInfoCacheEntry(const std::string &name, const platform::Value &info);
int removeMyInfoCacheEntry(const std::optional<std::string> &name);

// Device values for the server's headers.
std::optional<std::string> copyUniqueDeviceID();
std::optional<std::string> copyClientInfo();

}  // namespace accounts
