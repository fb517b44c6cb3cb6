#pragma once
// The notification broker: the one process that carries named
// notifications between processes (the deliverable corvel-notifyd runs it).
// Distributed notifications have a relay of their own (distributed.h). The service launcher starts it at the first
// connection to its socket; without a launcher, clients start it on demand.
// It exits once it has had no clients for its idle time.
//
// Protocol. The broker listens on the IPC service kBrokerServiceName
// ("com.ovrin.corvel-notifyd"). Every request is a dictionary with
// "request" (a string below) and "name" (the notification name, a string of
// 1 to kMaxNameLength - 1 bytes), sent with a reply. Every reply holds
// "status" (UInt, a Status of named.h: 0 for success) and, where said,
// one more entry.
//
//   "register"         the connection receives "posted" events for the name;
//                      reply "state" and "generation" as of the registration
//   "cancel"           it no longer does
//   "post"             increments the name's post count and sends "posted" to
//                      every registered connection (before the reply)
//   "generation"       reply "generation" (UInt): the name's post count
//   "getState"         reply "state" (UInt): the name's 64-bit state (0 at first)
//   "setState"         with "state" (UInt): sets it
//
// Events are messages from the broker without a reply: "event" ("posted")
// and "name". A connection that closes loses its registrations; names
// keep their state and post count for the broker's lifetime.
//
// Malformed requests get kStatusInvalidRequest or kStatusInvalidName; they
// never end the broker.
//
// Restricted posts: kRestrictedPostsPath (under the data root, read when the
// broker starts) maps names to an entitlement; a "post" of such a name from
// a client without that entitlement (the boolean true) is answered
// kStatusNotEntitled and reaches nobody (nor the launcher's launch events).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/notify/broker_core.h"
#include "platform/value/error.h"

namespace platform::notify {

inline constexpr const char *kBrokerServiceName = "com.ovrin.corvel-notifyd";
inline constexpr const char *kRestrictedPostsPath = "/etc/corvel/notify-restricted-posts.plist";

inline constexpr const char *kKeyRequest = "request";
inline constexpr const char *kKeyName = "name";
inline constexpr const char *kKeyStatus = "status";
inline constexpr const char *kKeyState = "state";
inline constexpr const char *kKeyGeneration = "generation";
inline constexpr const char *kKeyEvent = "event";

inline constexpr const char *kRequestRegister = "register";
inline constexpr const char *kRequestCancel = "cancel";
inline constexpr const char *kRequestPost = "post";
inline constexpr const char *kRequestGeneration = "generation";
inline constexpr const char *kRequestGetState = "getState";
inline constexpr const char *kRequestSetState = "setState";

inline constexpr const char *kEventPosted = "posted";

// The broker itself: listens on the service and keeps everything on one
// serial queue. onIdle runs (on that queue) once the broker has had no
// client for idleExit, or has none and its socket's file is gone (checked
// every socketCheck, kSocketCheckInterval unless given, while idle), after it
// has stopped listening.
inline constexpr std::chrono::seconds kSocketCheckInterval{1};

class Broker : public std::enable_shared_from_this<Broker> {
  public:
    static std::shared_ptr<Broker> create(std::chrono::nanoseconds idleExit, std::function<void()> onIdle,
                                          Error *error = nullptr,
                                          std::string serviceName = kBrokerServiceName);
    // Serves a listener made by the caller (the service launcher's socket,
    // adopted); its queue becomes the broker's queue.
    static std::shared_ptr<Broker> createWithListener(std::shared_ptr<ipc::Listener> listener,
                                                      std::chrono::nanoseconds idleExit, std::function<void()> onIdle,
                                                      std::chrono::nanoseconds socketCheck = kSocketCheckInterval);
    ~Broker();
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;

    // Stops listening and drops every client.
    void cancel();

  private:
    struct Private {};

  public:
    Broker(Private, std::shared_ptr<dispatch::Queue> queue, std::chrono::nanoseconds idleExit,
           std::function<void()> onIdle, std::chrono::nanoseconds socketCheck);

  private:
    void serve(std::shared_ptr<ipc::Listener> listener);
    void accept(const std::shared_ptr<ipc::Connection> &peer);
    void handleMessage(BrokerCore::ClientId id, const Value &message);
    void clientGone(BrokerCore::ClientId id);
    void armIdleTimer();
    void watchSocket(uint64_t generation);
    bool stillIdle(uint64_t generation) const;
    void exitIdle(const char *why);
    // The entitlement a restricted post needs, or null.
    const std::string *refusedEntitlement(const Value &message) const;

    std::shared_ptr<dispatch::Queue> queue_;
    std::chrono::nanoseconds idleExit_;
    std::chrono::nanoseconds socketCheck_;
    std::function<void()> onIdle_;
    std::shared_ptr<ipc::Listener> listener_;
    BrokerCore core_;
    BrokerCore::ClientId nextClient_ = 1;
    std::map<BrokerCore::ClientId, std::shared_ptr<ipc::Connection>> clients_;
    uint64_t idleGeneration_ = 0;
    bool cancelled_ = false;
    std::map<std::string, std::string, std::less<>> restrictedPosts_;  // name → entitlement
};

}  // namespace platform::notify
