#pragma once
// ACPNBXConnection: one IPC connection behind a small object. It sends
// dictionaries with or without a reply, hands every incoming dictionary to
// the message closure, and tells the disconnect closure when the peer goes
// away. accylinkd keeps one to accycarrierd and accycarrierd one to
// accylinkd.
//
// The closures and the reply queue live on the object's own serial queue
// (the guard queue); the connection's events run on the connection's queue,
// and the closures are called there. Once the connection is invalid every
// send is dropped without a word, and a synchronous send never calls its
// closure.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"

namespace accessory {

// The device class on which a lost connection is never acted on.
inline constexpr const char *kACPNBXNonUIDeviceClass = "NonUI";

// How long a synchronous send waits for its reply before the closure gets
// the time-out error.
inline constexpr std::chrono::seconds kACPNBXSynchronousReplyTimeout{10};

class ACPNBXConnection : public std::enable_shared_from_this<ACPNBXConnection> {
  public:
    using DisconnectBlock = std::function<void()>;
    using MessageBlock = std::function<void(const platform::Value &message,
                                            const std::shared_ptr<platform::ipc::Connection> &connection)>;
    using ReplyBlock = std::function<void(const platform::Value &reply)>;

    // A client of the named service; null when either name is empty.
    static std::shared_ptr<ACPNBXConnection> createWithServiceNameQueueName(std::string_view serviceName,
                                                                            std::string_view queueName);
    // Wraps a connection that already exists; null without one or without a
    // queue name.
    static std::shared_ptr<ACPNBXConnection> createWithNBXConnectionQueueName(
        std::shared_ptr<platform::ipc::Connection> connection, std::string_view queueName);
    ~ACPNBXConnection();
    ACPNBXConnection(const ACPNBXConnection &) = delete;
    ACPNBXConnection &operator=(const ACPNBXConnection &) = delete;

    void sendMessage(const platform::Value &message);
    // The reply (a dictionary or an error event) arrives on the reply queue,
    // or on the connection's queue when none is set.
    void sendMessageWithReply(const platform::Value &message, ReplyBlock reply);
    // Waits for the reply and calls the closure with it on this thread.
    void sendSynchronousMessageWithReply(const platform::Value &message, const ReplyBlock &reply,
                                         std::chrono::nanoseconds timeout = kACPNBXSynchronousReplyTimeout);

    void setDisconnectBlock(DisconnectBlock block);
    DisconnectBlock disconnectBlock() const;
    void setMessageBlock(MessageBlock block);
    MessageBlock messageBlock() const;
    void setReplyQueue(std::shared_ptr<platform::dispatch::Queue> queue);
    std::shared_ptr<platform::dispatch::Queue> copyReplyQueue() const;
    // Later connection events (and so the closures) run on this queue.
    void setTargetQueue(std::shared_ptr<platform::dispatch::Queue> queue);

    bool isValid() const { return isValid_.load(); }
    bool retryInvalidConnections() const { return retryInvalidConnections_.load(); }
    const std::shared_ptr<platform::ipc::Connection> &connection() const { return connection_; }
    const std::shared_ptr<platform::dispatch::Queue> &dispatchQueue() const { return dispatchQueue_; }

    std::string description() const;

    struct Private {};
    ACPNBXConnection(Private, std::shared_ptr<platform::ipc::Connection> connection, std::string queueName);

  private:
    void _reloadEventHandler();
    void handleEvent(const platform::Value &event, const DisconnectBlock &disconnect, const MessageBlock &message);

    std::shared_ptr<platform::ipc::Connection> connection_;
    std::shared_ptr<platform::dispatch::Queue> dispatchQueue_;
    // Guarded by dispatchQueue_.
    DisconnectBlock disconnectBlock_;
    std::shared_ptr<platform::dispatch::Queue> replyQueue_;
    MessageBlock messageBlock_;

    std::atomic<bool> isValid_{true};
    std::atomic<bool> retryInvalidConnections_{true};
};

}  // namespace accessory
