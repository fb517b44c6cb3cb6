#pragma once
// Sessions with the account server: the session object, the cache that lets
// a later request reuse a session while the server says it is valid, the
// serial queue of each account that orders all its server work, and session
// creation with its connection gates.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "accounts/agent/cf_utilities.h"
#include "platform/dispatch/queue.h"
#include "platform/urlload/url.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace accounts {


inline constexpr const char *kOvrinIDSessionQueueLabel = "queue.session.";
inline constexpr const char *kOvrinIDSessionCacheQueueLabel = "sAccountProofBundleSessionGlobalQueue";
inline constexpr const char *kOvrinIDPersonServicePrefix = "com.ovrin.qrt.acm.web.collaboration.PersonService.";
inline constexpr const char *kOvrinIDClientTooOldReason =
    "The client on this machine is out of date and can not talk with the Ovrin ID server.";

// Option keys of a request.
inline constexpr const char *kOvrinIDOptionDoNotUseCachedSession = "DoNotUseCachedSession";
inline constexpr const char *kOvrinIDOptionDoNotUseHXToken = "DoNotUseHXToken";
inline constexpr const char *kOvrinIDOptionDoNotSaveSessionInfo = "DoNotSaveSessionInfo";

// One account's conversation with one server address. Made by session
// creation; destroyed only on its own queue.
class AccountProofBundleSessionInfo {
  public:
    AccountProofBundleSessionInfo(std::string accountName, platform::urlload::URL serverURL,
                                  std::shared_ptr<platform::dispatch::Queue> queue);
    ~AccountProofBundleSessionInfo();
    AccountProofBundleSessionInfo(const AccountProofBundleSessionInfo &) = delete;
    AccountProofBundleSessionInfo &operator=(const AccountProofBundleSessionInfo &) = delete;

    const std::string &accountName() const { return accountName_; }
    const platform::urlload::URL &serverURL() const { return serverURL_; }
    void setServerURL(platform::urlload::URL url) { serverURL_ = std::move(url); }
    const std::optional<std::string> &serverSession() const { return serverSession_; }
    void setServerSession(std::optional<std::string> value) { serverSession_ = std::move(value); }
    // Seconds since the reference date.
    double created() const { return created_; }
    void setCreated(double created) { created_ = created; }
    double validity() const { return validity_; }
    void setValidity(double seconds) { validity_ = seconds > 0 ? seconds : 0; }
    const std::optional<std::string> &directoryIdentifier() const { return directoryIdentifier_; }
    void setDirectoryIdentifier(std::optional<std::string> value) { directoryIdentifier_ = std::move(value); }
    const std::optional<std::string> &alternateIdentifier() const { return alternateIdentifier_; }
    void setAlternateIdentifier(std::optional<std::string> value) { alternateIdentifier_ = std::move(value); }
    const std::optional<std::string> &accountToken() const { return accountToken_; }
    void setAccountToken(std::optional<std::string> value) { accountToken_ = std::move(value); }
    const std::shared_ptr<platform::dispatch::Queue> &fDispatchQueue() const { return fDispatchQueue_; }

    std::string description() const;

  private:
    std::string accountName_;
    platform::urlload::URL serverURL_;
    std::optional<std::string> serverSession_;
    double created_ = 0;
    double validity_ = 0;
    std::optional<std::string> directoryIdentifier_;
    std::optional<std::string> alternateIdentifier_;
    std::optional<std::string> accountToken_;
    std::shared_ptr<platform::dispatch::Queue> fDispatchQueue_;
};

// Destroys a session on its own queue, after whatever runs there now.
struct OvrinIDSessionDeleter {
    void operator()(AccountProofBundleSessionInfo *session) const;
};
// The caller's session; hand it back with OvrinIDSessionRelease.
using OvrinIDSessionRef = std::unique_ptr<AccountProofBundleSessionInfo, OvrinIDSessionDeleter>;
OvrinIDSessionRef OvrinIDSessionMake(std::string accountName, platform::urlload::URL serverURL);

OvrinIDSessionRef OvrinIDSessionDoCreateSession(const std::optional<std::string> &accountName,
                                                const std::optional<std::string> &passwordHash,
                                                const platform::Value::Dictionary *options,
                                                std::optional<std::string> *directoryIdentifier,
                                                platform::Value::Dictionary *answer,
                                                std::optional<platform::Error> *error);
bool OvrinIDSessionRelease(OvrinIDSessionRef session);
int64_t OvrinIDSessionGetServerVersion();

std::shared_ptr<platform::dispatch::Queue> copyAccountSessionQueue(const std::string &accountName);
void OvrinIDSessionForgetCachedSession(const std::optional<std::string> &accountName);
void OvrinIDSessionInvalidate(AccountProofBundleSessionInfo &session);
OvrinIDSessionRef OvrinIDSessionCopyCachedSession(const std::string &accountName,
                                                  const platform::urlload::URL &serverURL);
// The hand-back: cached while valid, else destroyed on its own queue.
void OvrinIDSessionRecycle(OvrinIDSessionRef session);

// Empties the cache (its sessions destroyed on their queues) and resets the
// server version, for tests that run many agents' lives in one process.
void OvrinIDSessionResetForTesting();

}  // namespace accounts
