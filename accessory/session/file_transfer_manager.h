#pragma once
// The file transfers of one connection: it hands out buffer IDs of the
// connection's buffer session, keeps the live transfers by buffer ID and
// wakes senders that wait for a free ID. The connection makes it with
// itself, forwards link events 0 (an ID was released) and 1 (a transfer's
// state changed) to it, routes buffer-session datagrams by their first byte
// through findTransferForBuffID, and shuts it down before it goes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "accessory/session/connection.h"
#include "platform/dispatch/queue.h"

namespace accessory {

class Acp2FileTransferBase;

// A wait for a buffer ID ends after this long whatever it was asked, and at
// once when the connection goes.
constexpr uint32_t kAcp2FileTransferMaxBufferIDWaitMs = 30000;
constexpr uint32_t kAcp2FileTransferWaitForever = 0xFFFFFFFF;

class Acp2FileTransferManager : public std::enable_shared_from_this<Acp2FileTransferManager> {
  public:
    static std::shared_ptr<Acp2FileTransferManager> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2FileTransferManager();

    // Makes the manager inert: waiters return, every live transfer is
    // cancelled on the link and dropped, the connection is let go. Runs on
    // the connection's main queue (or a queue that queue waits for), as the
    // connection's teardown does.
    void shutDown();
    bool isShuttingDown() const { return _shuttingDown.load(); }
    std::shared_ptr<Acp2Connection> connection() const {
        std::lock_guard lock(connectionMutex_);
        return _connection.lock();
    }
    std::string description() const;

    // A buffer ID of the connection's buffer session with bit 7 set; 0 when
    // none. Runs on the connection's main queue.
    uint8_t generateBufferIdForSession(uint8_t sessionID);
    void releaseBufferIdForSession(uint8_t bufferID, uint8_t sessionID);
    // Waits for a buffer ID (timeout in ms; kAcp2FileTransferWaitForever for
    // no limit of its own) while shouldEnd (optional) answers false; the wait
    // never outlasts kAcp2FileTransferMaxBufferIDWaitMs or the connection.
    uint8_t waitForAvailableBufferIdForSessionTimeoutShouldEnd(uint8_t sessionID, uint32_t timeoutMs,
                                                               const std::function<bool()> &shouldEnd);

    // False once the manager shuts down; the caller then cancels the transfer.
    bool addTransfer(const std::shared_ptr<Acp2FileTransferBase> &transfer);
    void removeTransferForBuffID(uint8_t buffID);
    std::shared_ptr<Acp2FileTransferBase> findTransferForBuffID(uint8_t buffID);
    uint32_t transferCount();
    using TransferBlock = std::function<void(const std::shared_ptr<Acp2FileTransferBase> &transfer)>;
    void iterateAllTransferOfTypesTypeCountSync(const uint16_t *types, int typeCount, const TransferBlock &block);
    void iterateAllTransferOfTypesTypeCountAsync(const uint16_t *types, int typeCount, TransferBlock block);
    uint32_t countOfTransferOfTypesTypeCount(const uint16_t *types, int typeCount);

    // Event 0 wakes the senders waiting for a buffer ID: 1 when there were
    // any, else 0. Event 1 is logged.
    int handleLinkEventParam(uint8_t event, void *param);
    static const char *stateName(int state);

    struct Private {};
    Acp2FileTransferManager(Private, const std::shared_ptr<Acp2Connection> &connection);

  private:
    bool onMainQueue(const std::function<void()> &work);

    // Let go by shutDown on the main queue while other queues ask for it.
    mutable std::mutex connectionMutex_;
    std::weak_ptr<Acp2Connection> _connection;  // connectionMutex_
    const uint32_t connectionID_;
    std::atomic<bool> _shuttingDown{false};
    std::shared_ptr<platform::dispatch::Queue> _serviceBuffersQ;
    std::map<uint8_t, std::shared_ptr<Acp2FileTransferBase>> _serviceBuffers;  // on _serviceBuffersQ
    // The wait for a free buffer ID: each release moves the generation on.
    std::mutex waitMutex_;
    std::condition_variable waitCv_;
    uint64_t releases_ = 0;
    int waiters_ = 0;
};

}  // namespace accessory
