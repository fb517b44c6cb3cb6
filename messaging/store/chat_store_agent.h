#pragma once
// chatstoreagent: the process that serves the messages database to the
// messaging stack's entitled peers, in the persistence library's
// database-server mode. Started before the first unlock since boot, it
// waits for the key bag's first-unlock notification and then exits, to be
// started again with the protected store open; after the unlock, the first
// event of an admitted peer removes the temporary unprotected database and
// tells the stack to rebuild its chats.
//
// Everything runs on the main queue (the queue given in tests).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/value.h"

namespace messaging {

inline constexpr const char *kChatStoreAgentServiceName = "com.ovrin.chatstoreagent";
inline constexpr const char *kChatStoreSwitchCompletedNotification =
    "com.ovrin.chatstoreagent.notification.switchcompleted";
inline constexpr const char *kChatAppPreferencesDomain = "com.ovrin.ChatApp";

// The entitlements that admit a peer, in the order they are checked.
const std::vector<std::string> &IMDPersistenceAgentEntitlements();

class ChatStoreAgent : public std::enable_shared_from_this<ChatStoreAgent> {
  public:
    struct Options {
        std::shared_ptr<platform::dispatch::Queue> queue;  // the main queue by default
        std::function<void(int status)> exit;              // std::exit by default
    };

    static std::shared_ptr<ChatStoreAgent> create(Options options);
    ~ChatStoreAgent();

    // The start's steps before serving: server mode, the first-lock check
    // and its registration, the messaging app's "LogAllIOErrors".
    void start();
    // Serves the listener's peers (on the agent's queue).
    void serve(const std::shared_ptr<platform::ipc::Listener> &listener);

    // The first-unlock registration, -1 when there is none (on the queue).
    int firstUnlockToken() const { return token_; }

    void handleFirstUnlockNotification(const std::string &name);
    void handleNewPeer(const std::shared_ptr<platform::ipc::Connection> &peer);
    void handlePeerEvent(const std::shared_ptr<platform::ipc::Connection> &peer, const platform::Value &event);

    static bool isUnderFirstDataProtectionLock();

  private:
    explicit ChatStoreAgent(Options options) : options_(std::move(options)) {}

    Options options_;
    int token_ = -1;
};

}  // namespace messaging
