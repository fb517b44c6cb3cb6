#pragma once
// Object-level file transfers over a connection's buffer session. A feature
// makes an Acp2FileTransferSend to push bytes to the accessory, or an
// Acp2FileTransferRecv to take a transfer the accessory announced under its
// own buffer ID; each embeds the link-level transfer, runs its 5-second
// time-out and reports the outcome to its delegate on the delegate's queue.
//
// Link-level work runs on the connection's main queue; a transfer is
// registered with the connection's Acp2FileTransferManager from creation
// until cancel. Delegates are not retained.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "accessory/link/file_transfer.h"
#include "accessory/session/connection.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/value/value.h"

namespace accessory {

class Acp2FileTransferManager;
class Acp2FileTransferSend;
class Acp2FileTransferRecv;

// The time-out the transfers arm after a Setup and after the last packet.
constexpr uint32_t kAcp2FileTransferTimeoutMs = 5000;

class Acp2FileTransferSendDelegate {
  public:
    virtual ~Acp2FileTransferSendDelegate() = default;
    // The transfer ended (finished, cancelled or failed: see its state).
    virtual void fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) = 0;
    // True keeps waiting another time-out. Without its own answer the
    // transfer is cleaned up.
    virtual bool fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer);
};

class Acp2FileTransferRecvDelegate {
  public:
    virtual ~Acp2FileTransferRecvDelegate() = default;
    // The bytes received, before didFinish: the whole transfer, or in stream
    // mode each packet's.
    virtual void fileTransferRecvDidGetBuffSoFarOutOf(const std::shared_ptr<Acp2FileTransferRecv> &transfer,
                                                      const platform::Bytes &buff, uint64_t soFar,
                                                      uint64_t outOf) = 0;
    virtual void fileTransferRecvDidFinish(const std::shared_ptr<Acp2FileTransferRecv> &transfer, bool success) = 0;
    // As the send delegate's.
    virtual bool fileTransferRecvDidTimeout(const std::shared_ptr<Acp2FileTransferRecv> &transfer);
};

class Acp2FileTransferBase : public std::enable_shared_from_this<Acp2FileTransferBase> {
  public:
    virtual ~Acp2FileTransferBase();
    Acp2FileTransferBase(const Acp2FileTransferBase &) = delete;
    Acp2FileTransferBase &operator=(const Acp2FileTransferBase &) = delete;

    // Ends the transfer (cancelling it on the link when it still runs) and
    // lets go of the connection and the manager.
    void cleanup();
    // Stops the timer, leaves the manager and, while enabled, cancels and
    // deletes the link-level transfer (which releases the buffer ID).
    void cancel();
    // The same, for a caller already running on the connection's main queue
    // (or on a queue it waits for synchronously).
    void cancelOnMainQueue();
    void cleanupAsyncOnMainQueue();

    int state() const;
    // The link-level transfer; touch it only on the connection's main queue.
    Acp2FileTransfer_st *fileXfer() { return &_fileXfer; }
    void setType(uint16_t type);
    uint8_t buffID() const { return _buffID; }
    uint16_t type() const { return _type; }
    std::shared_ptr<Acp2Connection> connection() const { return _connection.lock(); }
    std::shared_ptr<Acp2FileTransferManager> ftManager() const;
    bool enabled() const { return _enabled.load(); }
    uint32_t curTimeoutDur() const { return _curTimeoutDur.load(); }
    // Asks the link-level transfer on the main queue (not from it).
    bool checkTimeout();
    // A buffer-session datagram for this transfer's buffer ID; true when queued.
    bool processBufferSessionDataLen(const uint8_t *data, uint32_t len);
    void handleTimerStatusUserInfo(int status, void *userInfo);
    void _setTimer(uint32_t ms);
    // The timer's expiry: verified, then the delegate decides.
    static void _timerExpired(const std::weak_ptr<Acp2FileTransferBase> &transfer, uint8_t buffID,
                              uint32_t connectionID);
    static const char *timerStatusName(int status);
    // The time-out armed after a Setup and after the last packet
    // (kAcp2FileTransferTimeoutMs unless a test shortens it).
    static void setTimeoutDuration(uint32_t ms);
    static uint32_t timeoutDuration();

    virtual bool isSend() const = 0;
    std::string description() const;

  protected:
    Acp2FileTransferBase(const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, uint16_t type);
    // initWithConnection:buffID:type:typeData:stream:delegate:onQueue: after
    // construction; false when the link-level transfer cannot be made.
    bool setUp(const Acp2FileTransferTypeData_st *typeData, bool stream,
               std::shared_ptr<platform::dispatch::Queue> delegateQueue);
    // Runs on the connection's main queue: inline when already there.
    bool onMainQueue(const std::function<void()> &work);
    void cancelHere(bool onMain);
    // The link-level transfer may be touched: the connection's link is the
    // one it was made on.
    bool linkAlive();
    // Delegate-side timeout answer; true keeps waiting.
    virtual bool askDelegateTimeout() = 0;
    virtual bool waitingStateForTimeout(int state) const = 0;

    std::weak_ptr<Acp2Connection> _connection;
    // The connection's main queue as it was made: the record is still read
    // there once the connection has gone.
    std::shared_ptr<platform::dispatch::Queue> recordQueue_;
    std::shared_ptr<Acp2FileTransferManager> _ftManager;
    Acp2FileTransfer_st _fileXfer{};
    std::atomic<bool> _enabled{false};
    std::atomic<bool> _inServiceBuffers{false};
    std::shared_ptr<const platform::Bytes> _data;
    uint8_t _buffID;
    std::atomic<uint16_t> _type;
    std::shared_ptr<platform::dispatch::Queue> _delegateQueue;
    std::atomic<uint32_t> _curTimeoutDur{0};
    std::shared_ptr<platform::dispatch::TimerSource> _timer;
    uint32_t connectionID_ = 0;
    uint8_t sessionID_ = 0;
    uint8_t sessionVersion_ = 0;
    Acp2Link_st *link_ = nullptr;
    mutable std::mutex mutex_;  // _data, _ftManager, _delegateQueue
};

class Acp2FileTransferSend : public Acp2FileTransferBase {
  public:
    // A send on the connection's buffer session under a buffer ID of its own
    // (waited for as the manager waits; timeout in ms). Null when none.
    static std::shared_ptr<Acp2FileTransferSend> allocWithConnectionTypeTypeDataDelegateOnQueueTimeoutShouldEnd(
        const std::shared_ptr<Acp2Connection> &connection, uint16_t type, const Acp2FileTransferTypeData_st *typeData,
        std::weak_ptr<Acp2FileTransferSendDelegate> delegate, std::shared_ptr<platform::dispatch::Queue> queue,
        uint32_t timeoutMs, std::function<bool()> shouldEnd);
    // With a buffer ID already had (bit 7 set).
    static std::shared_ptr<Acp2FileTransferSend> initWithConnectionBuffIDTypeTypeDataDelegateOnQueue(
        const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, uint16_t type,
        const Acp2FileTransferTypeData_st *typeData, std::weak_ptr<Acp2FileTransferSendDelegate> delegate,
        std::shared_ptr<platform::dispatch::Queue> queue);
    static bool validBuffID(uint8_t buffID) { return (buffID & 0x80) != 0; }

    bool setupFile(std::shared_ptr<const platform::Bytes> data);
    bool sendFile();
    bool sendFile(std::shared_ptr<const platform::Bytes> data);
    bool sendFileAsStream(std::shared_ptr<const platform::Bytes> data);
    bool sendFileAsStreamContinueFinal(std::shared_ptr<const platform::Bytes> data, bool final);
    std::shared_ptr<Acp2FileTransferSendDelegate> delegate() const { return delegate_.lock(); }

    bool isSend() const override { return true; }

    struct Private {};
    Acp2FileTransferSend(Private, const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, uint16_t type,
                         std::weak_ptr<Acp2FileTransferSendDelegate> delegate);
    ~Acp2FileTransferSend() override;

  private:
    bool _sendFileAsStream(std::shared_ptr<const platform::Bytes> data, bool stream);
    static void __handleFileContentSent(Acp2FileTransfer_st *xfer, void *userInfo);
    void _handleDataSent();
    bool askDelegateTimeout() override;
    bool waitingStateForTimeout(int state) const override;

    std::weak_ptr<Acp2FileTransferSendDelegate> delegate_;
    std::shared_ptr<const platform::Bytes> _loadedData;
    std::deque<std::shared_ptr<const platform::Bytes>> streamData_;  // stream buffers, kept until the end
    std::atomic<bool> reported_{false};
};

class Acp2FileTransferRecv : public Acp2FileTransferBase {
  public:
    // Takes the accessory's transfer under its buffer ID (bit 7 clear).
    static std::shared_ptr<Acp2FileTransferRecv> allocWithConnectionBuffIDRecvAsStreamTypeTypeDataDelegateOnQueue(
        const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, bool recvAsStream, uint16_t type,
        const Acp2FileTransferTypeData_st *typeData, std::weak_ptr<Acp2FileTransferRecvDelegate> delegate,
        std::shared_ptr<platform::dispatch::Queue> queue);
    static bool validBuffID(uint8_t buffID) { return (buffID & 0x80) == 0; }
    std::shared_ptr<Acp2FileTransferRecvDelegate> delegate() const { return delegate_.lock(); }

    bool isSend() const override { return false; }

    struct Private {};
    Acp2FileTransferRecv(Private, const std::shared_ptr<Acp2Connection> &connection, uint8_t buffID, uint16_t type,
                         std::weak_ptr<Acp2FileTransferRecvDelegate> delegate);
    ~Acp2FileTransferRecv() override;

  private:
    friend class Acp2FileTransferBase;
    static bool _gotDataCB(Acp2FileTransfer_st *xfer, void *userInfo);
    void _handleReceivedData();
    bool askDelegateTimeout() override;
    bool waitingStateForTimeout(int state) const override;

    std::weak_ptr<Acp2FileTransferRecvDelegate> delegate_;
    std::atomic<bool> reported_{false};
};

}  // namespace accessory
