#pragma once
// One IPC connection of the relay, with its own serial queue on which every
// received dictionary is handled in order. A message asking for an
// acknowledgement ("com.ovrin.QFNBX.msg_needs_ack") is answered before it
// is handled. Sends hold a keep-alive transaction, so the process is not
// idled out while one is under way.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/value.h"
#include "system/services/globalnoticed/qfdnnbx_object.h"

namespace sys {

class _QFDNNBXConnection : public _QFDNNBXObject, public std::enable_shared_from_this<_QFDNNBXConnection> {
  public:
    enum Flavor : int { kFlavorPeer = 3, kFlavorService = 4, kFlavorReceived = 5 };
    using MessageHandler = std::function<void(const platform::Value &message, int64_t sequenceNumber)>;

    // Null without a connection.
    static std::shared_ptr<_QFDNNBXConnection> createWithNBXConnectionType(
        std::shared_ptr<platform::ipc::Connection> connection, int type);
    static std::shared_ptr<_QFDNNBXConnection> createWithPeerConnection(
        std::shared_ptr<platform::ipc::Connection> connection);
    // A connection to the named service; null for an empty name.
    static std::shared_ptr<_QFDNNBXConnection> createWithServiceNamePrivileged(const std::string &serviceName,
                                                                               bool privileged);
    static std::shared_ptr<_QFDNNBXConnection> createWithReceivedConnection(
        std::shared_ptr<platform::ipc::Connection> connection);
    ~_QFDNNBXConnection() override;

    const std::string &serviceName() const { return serviceName_; }
    std::shared_ptr<platform::ipc::Connection> NBXConnection() const;
    MessageHandler handleMessage() const;
    // Before start(); later it is a programming error.
    void setHandleMessage(MessageHandler handler);
    const std::shared_ptr<platform::dispatch::Queue> &dispatchQueue() const { return dq_; }
    int flavor() const { return flavor_; }
    int64_t messageCount() const { return mseqno_.load(); }

    void start() override;
    void invalidate() override;
    void addInvalidationHandler(std::function<void()> handler) override;
    void addTerminationImminentHandler(std::function<void()> handler);

    // message must be a dictionary.
    void sendMessage(const platform::Value &message);
    // Asks for an acknowledgement; waits for it when wait is true. The key
    // is taken out of message again before this returns.
    void sendMessageWaitForAck(platform::Value &message, bool wait);

    struct Private {};
    _QFDNNBXConnection(Private, std::shared_ptr<platform::ipc::Connection> connection, int type);

  private:
    void install();
    void handleEvent(const platform::Value &event);

    std::shared_ptr<platform::dispatch::Queue> dq_;
    platform::dispatch::Group dgroup_;
    const int flavor_;
    std::string serviceName_;
    std::atomic<int64_t> mseqno_{0};

    mutable std::mutex lock_;
    std::shared_ptr<platform::ipc::Connection> conn_;
    MessageHandler handleMessage_;
    std::vector<std::function<void()>> invalidHandlers_;
    std::vector<std::function<void()>> termImminentHandlers_;
    int started_ = 0;
    int invalid_ = 0;
    // Kept until the invalidation has run.
    std::shared_ptr<_QFDNNBXConnection> self_;
};

}  // namespace sys
