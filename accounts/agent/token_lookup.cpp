#include "accounts/agent/token_lookup.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>

#include "accounts/agent/account_records.h"
#include "accounts/agent/agent_log.h"
#include "accounts/agent/cf_utilities.h"
#include "platform/accounts/credential.h"
#include "platform/authkit/authentication.h"
#include "platform/authkit/authkit.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/prefs/prefs.h"

namespace accounts {

namespace {

using platform::Value;
namespace pa = platform::accounts;
namespace ak = platform::authkit;

// The kit's internal tokens; a request with a password wants all but CK.
constexpr const char *kInternalTokenPET = "QKAuthenticationInternalTokenPET";

struct HXTokenEntry {
    std::string alternateDSID;
    std::string token;
};
std::mutex gTokenCacheMutex;
std::map<std::string, HXTokenEntry> gTokenCache;

struct Throttle {
    int64_t counter = 0;
    double startTime = 0;
};
std::mutex gThrottleMutex;
std::map<std::string, Throttle> gThrottles;
std::atomic<double> gLastUserCancel{0};

std::mutex gMyInfoMutex;
std::map<std::string, Value> gMyInfo;

double now() { return platform::dispatch::currentDateSinceReferenceDate(); }

const platform::log::Handle &log() { return __OvrinIDLogHandle(); }

std::string masked(const std::optional<std::string> &name) { return __OvrinIDRedactedAccountName(name); }

bool agentBoolPreference(const char *key) {
    return platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, key).asBool().value_or(true);
}

bool preventInteractiveAuth() {
    Value v = platform::prefs::copyValue(kSharingPrefsDomain, "PreventInteractiveAuth");
    if (v.isBool()) return v.boolValue();
    return v.isString() && v.stringValue() == "1";
}

const pa::AccountType &authenticationType() {
    static const pa::AccountType type{pa::kAccountTypeIdentifierIDAuthentication};
    return type;
}

// Cached answers come asynchronously, on a queue of their own: a waiter
// that holds the main thread (a synchronous caller there) is never stuck.
void deliverCached(HXTokenCompletion completion, std::optional<std::string> alternate, std::optional<std::string> token,
                   int status) {
    static const auto queue = platform::dispatch::Queue::createSerial("com.ovrin.signinbroker.hxtoken-answers");
    queue->async(
        [completion, alternate, token, status] { completion(alternate, token, status); });
}

void tokenRequestCompleted(const std::string &name, const std::string &key,
                           const std::optional<std::string> &givenAlternate, const HXTokenCompletion &completion,
                           const std::optional<Value::Dictionary> &results, const platform::Error &error) {
    if (!error.domain().empty()) {
        if (error.code() == ak::kAuthenticationErrorUserCancelled) {
            setTokenThrottleToMax(key);
            gLastUserCancel = now();
        }
        log().error("### Request HX token for %s failed: %s\n", masked(key), error.description());
        completion(std::nullopt, std::nullopt, static_cast<int>(error.code()));
        return;
    }
    resetTokenThrottle(name);
    __OvrinIDDBResetCertificateFetch(name);
    std::optional<std::string> alternate = givenAlternate, token;
    if (results) {
        if (auto it = results->find(ak::kAuthenticationAlternateDSIDKey); it != results->end() && it->second.isString())
            alternate = it->second.stringValue();
        if (auto it = results->find(ak::kAuthenticationServiceTokensKey); it != results->end()) {
            if (const Value *t = it->second.get(kHXTokenServiceIdentifier); t && t->isString()) token = t->stringValue();
        }
    }
    if (alternate && token) {
        {
            std::lock_guard lock(gTokenCacheMutex);
            gTokenCache[key] = HXTokenEntry{*alternate, *token};
        }
        log().notice("Received HX token for %s: AltQVID = <private>\n", masked(key));
        completion(alternate, token, 0);
    } else {
        log().error("### authenticateWithContext completion called with AltQVID = %s, token = %d\n",
                    alternate ? "<private>" : "(null)", token ? 1 : 0);
        completion(alternate, token, -1);
    }
}

}  // namespace

std::optional<pa::Account> _OvrinIDAuthAccountForOvrinID(const std::optional<std::string> &name, int *status) {
    if (status) *status = static_cast<int>(kCSIdentityOvrinIDNoAccounts);
    if (!name || name->empty()) return std::nullopt;
    pa::AccountStore store;
    if (auto found = store.accountWithUsername(authenticationType(), *name)) {
        log().info("_OvrinIDAuthAccountForOvrinID found account %s\n", masked(name));
        if (status) *status = 0;
        return found;
    }
    log().info("_OvrinIDAuthAccountForOvrinID falling back to account aliases\n");
    for (const pa::Account &account : store.accountsWithAccountType(authenticationType())) {
        const auto aliases = account.aliases();
        const bool named = std::any_of(aliases.begin(), aliases.end(), [&](const std::string &alias) {
            return ::strcasecmp(alias.c_str(), name->c_str()) == 0;
        });
        if (!named) continue;
        if (!account.altDirectoryIdentifier) {
            log().error("### _OvrinIDAuthAccountForOvrinID altQVIDForAccount:%s returned nil\n",
                        masked(account.username));
            continue;
        }
        if (auto found = store.accountWithAltDirectoryIdentifier(authenticationType(), *account.altDirectoryIdentifier)) {
            log().info("_OvrinIDAuthAccountForOvrinID found account %s\n", masked(name));
            if (status) *status = 0;
            return found;
        }
    }
    return std::nullopt;
}

void requestHXToken(const std::optional<std::string> &name, const std::optional<std::string> &password,
                    HXTokenCompletion completion) {
    int status = static_cast<int>(kCSIdentityOvrinIDUnknownError);
    auto fail = [&](int code) {
        log().error("### Request HX token for '%s' start failed: %d\n", masked(name), code);
        completion(std::nullopt, std::nullopt, code);
    };
    const std::optional<pa::Account> account = _OvrinIDAuthAccountForOvrinID(name);
    std::optional<std::string> key;
    if (account && !account->username.empty()) key = account->username;
    else if (name && !name->empty()) key = name;
    if (!key) return fail(static_cast<int>(kCSIdentityOvrinIDInvalidAccountOrPasswordErr));

    {
        std::lock_guard lock(gTokenCacheMutex);
        if (auto it = gTokenCache.find(*key); it != gTokenCache.end()) {
            log().info("Reusing cached HX token info for %s\n", masked(key));
            return deliverCached(std::move(completion), it->second.alternateDSID, it->second.token, 0);
        }
    }

    std::optional<std::string> alternate;
    if (account) {
        alternate = account->altDirectoryIdentifier;
        if (account->accountTypeIdentifier != authenticationType().identifier) {
            log().error("### Account for %s is of another type\n", masked(key));
        } else {
            platform::Error error;
            auto credential = pa::KeychainManager::credentialForAccountClientIDError(*account, kHXTokenServiceIdentifier,
                                                                                     &error);
            const bool hasToken = credential && credential->hasToken();
            if (hasToken && alternate) {
                log().info("Reusing Account-cached HX token: AltQVID = <private>\n");
                return deliverCached(std::move(completion), alternate, credential->token, 0);
            }
            log().error("### Account token for %s missing: token %d, AltQVID %d\n", masked(key), hasToken ? 1 : 0,
                        alternate ? 1 : 0);
        }
    }

    const double sinceCancel = now() - gLastUserCancel.load();
    if (gLastUserCancel.load() != 0 && std::fabs(sinceCancel) <= kUserCancelRefusalSeconds) {
        log().notice("Throttling request that's too soon after user cancel (%f)\n", sinceCancel);
        return fail(status);
    }
    const bool prevent = preventInteractiveAuth();
    if (prevent) log().notice("Preventing interactive auth\n");

    log().notice("Asking server for HX token for %s\n", masked(key));
    ak::AuthenticationContext context;
    context.serviceType = 1;
    context.serviceIdentifiers = {kHXTokenServiceIdentifier};
    context.username = *key;
    context.password = password;
    context.altDSID = alternate;
    context.isUsernameEditable = false;
    context.shouldPreventInteractiveAuth = password.has_value() || prevent;
    context.shouldUpdatePersistentServiceTokens = true;
    if (password) context.desiredInternalTokens = std::vector<std::string>{kInternalTokenPET};

    const std::string throttled = name ? *name : *key;
    bumpTokenThrottle(throttled);
    ak::AuthenticationController().authenticateWithContextCompletion(
        context, [throttled, key = *key, alternate, completion](std::optional<Value::Dictionary> results,
                                                               const platform::Error &error) {
            tokenRequestCompleted(throttled, key, alternate, completion, results, error);
        });
}

int copyHXToken(const std::optional<std::string> &name, const std::optional<std::string> &password,
                std::optional<std::string> *alternateDSID, std::optional<std::string> *token) {
    if (alternateDSID) alternateDSID->reset();
    if (token) token->reset();
    // Shared with the completion, which may come after the wait gave up.
    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::optional<std::string> alternate, token;
        int status = static_cast<int>(kCSIdentityOvrinIDUnknownError);
    };
    auto answer = std::make_shared<Answer>();
    requestHXToken(name, password,
                   [answer](const std::optional<std::string> &alternate, const std::optional<std::string> &t, int status) {
                       std::lock_guard lock(answer->mutex);
                       answer->alternate = alternate;
                       answer->token = t;
                       answer->status = status;
                       answer->done = true;
                       answer->cv.notify_all();
                   });
    double setting = platform::prefs::copyValue(kOvrinIDAuthPrefsDomain, kHXTokenWaitKey)
                         .realValue(kHXTokenWaitDefaultSeconds);
    // A stored NaN passes any clamp and is no length of time.
    if (std::isnan(setting)) setting = kHXTokenWaitDefaultSeconds;
    const double seconds = std::clamp(setting, 0.1, 86400.0);
    std::unique_lock lock(answer->mutex);
    if (!answer->cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return answer->done; })) {
        log().error("### Get HX token for %s gave no answer in %.0f seconds\n", masked(name), seconds);
        return static_cast<int>(kCSIdentityOvrinIDUnknownError);
    }
    if (alternateDSID) *alternateDSID = answer->alternate;
    if (token) *token = answer->token;
    return answer->status;
}

int removeHXTokenCacheEntry(const std::optional<std::string> &name) {
    if (!name) {
        log().notice("Removing all HX token cache entries\n");
        std::lock_guard lock(gTokenCacheMutex);
        gTokenCache.clear();
        return 0;
    }
    log().notice("Removing HX token cache entry for %s\n", masked(name));
    int status = 0;
    auto account = _OvrinIDAuthAccountForOvrinID(name, &status);
    if (account && account->username.empty()) status = static_cast<int>(kCSIdentityOvrinIDInvalidAccountOrPasswordErr);
    if (!account || status != 0) {
        log().error("### Remove HX token cache entry failed: %d\n", status);
        return status;
    }
    {
        std::lock_guard lock(gTokenCacheMutex);
        gTokenCache.erase(account->username);
    }
    log().notice("Removing Account token cache entry for %s\n", masked(name));
    platform::Error error;
    if (!pa::KeychainManager::removeCredentialForAccountClientIDError(*account, kHXTokenServiceIdentifier, &error))
        log().error("### Remove Account token cache entry for %s failed: %s\n", masked(name), error.description());
    const std::string shown = masked(name);
    pa::AccountStore store;
    store.saveAccountWithCompletionHandler(*account, [shown](bool success, const platform::Error &saveError) {
        if (success) {
            log().notice("Saved Account '%s for token remove\n", shown);
        } else {
            log().error("### Save Account %s for token remove failed: %s\n", shown, saveError.description());
        }
    });
    return 0;
}

void bumpTokenThrottle(const std::optional<std::string> &name) {
    if (!name) {
        log().error("### Updated throttle with NULL OvrinID?\n");
        return;
    }
    std::lock_guard lock(gThrottleMutex);
    Throttle &throttle = gThrottles[*name];
    const int64_t old = throttle.counter;
    throttle.counter = old <= 0 ? 1 : std::min(old * 2, kTokenThrottleMaxSeconds);
    throttle.startTime = now() + static_cast<double>(throttle.counter);
    // Every call to the server passes here: the name is masked only for a
    // line that is written.
    if (log().writes(platform::log::Level::Default)) {
        log().notice("Updated throttle for '%s': %ld -> %ld seconds\n", masked(name), old, throttle.counter);
    }
}

void setTokenThrottleToMax(const std::string &key) {
    std::lock_guard lock(gThrottleMutex);
    gThrottles[key] = Throttle{kTokenThrottleMaxSeconds, now() + static_cast<double>(kTokenThrottleMaxSeconds)};
    log().notice("Updated throttle to max for '%s': %ld seconds\n", masked(key), kTokenThrottleMaxSeconds);
}

void resetTokenThrottle(const std::optional<std::string> &name) {
    if (log().writes(platform::log::Level::Default)) log().notice("Reset throttle for '%s'\n", masked(name));
    std::lock_guard lock(gThrottleMutex);
    if (name) {
        gThrottles.erase(*name);
    } else {
        gThrottles.clear();
    }
}

int64_t tokenThrottleCounter(const std::string &name) {
    std::lock_guard lock(gThrottleMutex);
    auto it = gThrottles.find(name);
    return it == gThrottles.end() ? 0 : it->second.counter;
}

std::optional<Value::Date> copyTokenThrottleTime(const std::optional<std::string> &name) {
    const double current = now();
    if (!name) {
        log().error("### Copy throttle time with NULL OvrinID?\n");
        return Value::Date{current};
    }
    double t = 0;
    {
        std::lock_guard lock(gThrottleMutex);
        if (auto it = gThrottles.find(*name); it != gThrottles.end()) t = it->second.startTime;
    }
    if (t == 0) t = current;
    log().info("Next time for '%s': %s in %f seconds\n", masked(name), describeCFValue(Value(Value::Date{t})),
               t - current);
    return Value::Date{t};
}

double lastUserCancelTime() { return gLastUserCancel.load(); }

void setLastUserCancelTimeForTesting(double absoluteTime) { gLastUserCancel = absoluteTime; }

bool useHXTokens() {
    static const bool value = agentBoolPreference("useHXTokens");
    return value;
}

bool cacheMyInfoEnabled() {
    static const bool value = agentBoolPreference("cacheMyInfo");
    return value;
}

std::optional<Value> copyMyInfoCacheEntry(const std::string &name, int *status) {
    std::lock_guard lock(gMyInfoMutex);
    auto it = gMyInfo.find(name);
    if (status) *status = it == gMyInfo.end() ? static_cast<int>(kCSIdentityUnknownAccountErr) : 0;
    if (it == gMyInfo.end()) return std::nullopt;
    return it->second;
}

int addMyInfoCacheEntry(const std::string &name, const Value &info) {
    // Names, addresses and numbers of the account are private: never in the log.
    log().notice("Adding MyInfo cache entry for '%s' : <private>\n", masked(name));
    std::lock_guard lock(gMyInfoMutex);
    gMyInfo[name] = info;
    return 0;
}

int removeMyInfoCacheEntry(const std::optional<std::string> &name) {
    if (name) {
        log().notice("Removing MyInfo cache entry for '%s'\n", masked(name));
    } else {
        log().notice("Removing all MyInfo cache entries'\n");
    }
    std::lock_guard lock(gMyInfoMutex);
    if (name) {
        gMyInfo.erase(*name);
    } else {
        gMyInfo.clear();
    }
    return 0;
}

std::optional<std::string> copyUniqueDeviceID() {
    auto udid = platform::devicefacts::stringAnswer("UniqueDeviceID");
    if (!udid || udid->empty()) {
        log().error("### Get UDID failed\n");
        return std::nullopt;
    }
    return udid;
}

std::optional<std::string> copyClientInfo() {
    std::string info = ak::serverFacingClientInfo();
    if (info.empty()) return std::nullopt;
    const std::string placeholder = "$(CFBundleIdentifier)";
    const std::string identifier = kAgentBundleIdentifier;
    for (size_t at = info.find(placeholder); at != std::string::npos; at = info.find(placeholder, at)) {
        info.replace(at, placeholder.size(), identifier);
        at += identifier.size();
    }
    return info;
}

}  // namespace accounts
