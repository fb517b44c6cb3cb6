#pragma once
// signinbroker's shared routines: the scheduler's wake-up and launch date,
// request throttling, usage reporting, the account-information cache, device
// facts, agent errors and small value helpers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {

using platform::Bytes;
using platform::Error;
using platform::Value;

inline constexpr const char *kCSIdentityErrorDomain = "CSIdentityErrorDomain";
inline constexpr const char *kOvrinIDAuthPrefsDomain = "com.ovrin.OvrinIDAuth";
inline constexpr const char *kAgentBundleIdentifier = "com.ovrin.coreservices.accountproofbundleagent";
// Details keys of agent errors beside the platform's description key.
inline constexpr const char *kErrorFailureReasonKey = "failureReason";
inline constexpr const char *kErrorRecoverySuggestionKey = "recoverySuggestion";

// Scheduling, throttling and usage reporting.
using SchedulerSemaphore = std::counting_semaphore<>;
// Made by the scheduler when it starts; null until then.
void setSchedulerSemaphore(std::shared_ptr<SchedulerSemaphore> semaphore);
void signalSchedulerSemaphore();
int scheduleNextLaunch(std::optional<Value::Date> date, bool flag);
struct ScheduledLaunch {
    double absoluteTime = 0;
    bool flag = false;
    bool recorded = false;
};
// What the main queue last recorded.
ScheduledLaunch lastScheduledLaunch();

void noteServerRequest(const std::optional<std::string> &name);
void resetServerThrottle(const std::optional<std::string> &name);
// The back-off in seconds (0 when none) and the next allowed request time.
int64_t serverThrottleInterval(const std::string &name);
std::optional<Value::Date> serverNextAllowedRequest(const std::string &name);

void reportServerCallResult(const std::optional<std::string> &method, bool success);

// Account tokens and account information.
bool useHXTokens();
int copyHXToken(const std::optional<std::string> &name, const std::optional<std::string> &password,
                std::optional<std::string> *alternateDSID, std::optional<std::string> *token);
void removeTokenCacheEntries(const std::optional<std::string> &name);
bool myInfoCacheEnabled();
std::optional<Value> copyMyInfoCacheEntry(const std::string &name, int *status = nullptr);
void addMyInfoCacheEntry(const std::string &name, const Value &info);
void removeMyInfoCacheEntry(const std::optional<std::string> &name);

// Device and server facts.
std::optional<std::string> copyServerURLOverride();
std::optional<std::string> copyUniqueDeviceID();
std::optional<std::string> copyClientInfo();

// Errors and values.
Error createErrorWithDetails(int64_t code, const std::optional<std::string> &failureReason,
                             const std::optional<std::string> &description,
                             const std::optional<std::string> &recoverySuggestion, const Value::Dictionary *base,
                             const char *function, const char *file, int line);
std::optional<Value> createDictionaryFromError(const std::optional<Error> &error);
// Text of a value for log lines; credential entries show only that they are
// present.
std::string describeValue(const Value &value);
std::optional<Bytes> createSHA256OfString(const std::optional<std::string> &text);
std::optional<std::string> createBase64String(const Bytes &data, const std::string &header, const std::string &footer,
                                              size_t lineLength);
std::optional<std::string> createBase64StringWithLines(const Bytes &data);
std::optional<Bytes> createDataFromBase64String(const std::optional<std::string> &text);
std::optional<Bytes> createDataFromUUID(const std::optional<Value::Uuid> &uuid);

// Collections. A pair counts when both key and value are present.
using OptionalPair = std::pair<std::optional<std::string>, std::optional<Value>>;
std::optional<Value::Dictionary> createDictionaryWithTwoPairs(const OptionalPair &a, const OptionalPair &b);
std::optional<Value::Dictionary> createDictionaryWithThreePairs(const OptionalPair &a, const OptionalPair &b,
                                                                const OptionalPair &c);
bool dictionaryGetBoolean(const Value::Dictionary *dict, const char *key, bool def);
int32_t dictionaryGetInt(const Value::Dictionary *dict, const char *key, int32_t def);
int64_t dictionaryGetLong(const Value::Dictionary *dict, const char *key, int64_t def);
double dictionaryGetDouble(const Value::Dictionary *dict, const char *key, double def);
bool dictionaryForEach(const Value::Dictionary *dict, const std::function<bool(const std::string &, const Value &)> &fn);
bool arrayAllMatch(const Value::Array *array, const std::function<bool(const Value &)> &fn);
// A set's members, each once.
bool setForEach(const Value::Array &members, const std::function<bool(const Value &)> &fn);

}  // namespace accounts
