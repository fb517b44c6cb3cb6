#pragma once
// What the app-protocol sessions that run on a thread of their own share:
// 8 buffers each way, allocated once, moving bytes between the app's socket
// and the accessory's side; a direction with no free buffer stops taking
// data until one returns. The thread waits on the app's socket and on
// blocks handed to it (accessory-side events, opened directions, the
// close); the queues and buffers are touched only there once the session
// is made.
//
// A kind says how a filled buffer goes to the accessory and what happens
// when buffers toward the app come back.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "accessory/identity/ea_session.h"

namespace accessory {

// A linear buffer with read and write positions, the status of its last
// receive or send, and a budget of send attempts.
class EAProtocolTransportBuffer {
  public:
    static constexpr uint32_t kWriteAttempts = 10;
    explicit EAProtocolTransportBuffer(uint32_t bufferSize);
    virtual ~EAProtocolTransportBuffer() = default;
    void reset();
    uint32_t writeSpaceRemaining() const;
    uint32_t dataLength() const;
    void moveWritePtr(uint32_t n);
    void moveReadPtr(uint32_t n);
    void attemptWrite();
    int32_t error() const { return error_; }
    void setError(int32_t error) { error_ = error; }
    uint8_t *readPtr() const { return read_; }
    uint8_t *writePtr() const { return write_; }
    uint32_t writeAttempts() const { return attempts_; }

  private:
    std::vector<uint8_t> buf_;
    int32_t error_ = 0;
    uint8_t *read_ = nullptr;  // null while empty since the last reset
    uint8_t *write_ = nullptr;
    uint32_t attempts_ = kWriteAttempts;
};

class Acp2EASessionBuffered : public Acp2EASession {
  public:
    static constexpr int kBufferCount = 8;
    static constexpr int kAppSocketBufferSize = 0x20000;
    ~Acp2EASessionBuffered() override;

  protected:
    using Buffer = std::shared_ptr<EAProtocolTransportBuffer>;
    // kind names the session in logs.
    Acp2EASessionBuffered(std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection,
                          uint8_t protocolID, const char *kind,
                          const std::function<Buffer()> &makeBuffer);

    // Both kinds are made alike: logged, refused without a connection, then
    // started once the caller's pointer to them exists.
    template <class Session>
    static std::shared_ptr<Session> createStarted(const char *kind, std::shared_ptr<ACPEAClient> client,
                                                  std::shared_ptr<Acp2Connection> connection, uint8_t protocolID,
                                                  uint64_t deviceID, std::string protocolName) {
        if (!announceCreation(kind, deviceID, protocolName, connection != nullptr)) return nullptr;
        auto session = std::make_shared<Session>(typename Session::Private{}, std::move(client), std::move(connection),
                                                 protocolID, deviceID, std::move(protocolName));
        if (!static_cast<Acp2EASessionBuffered &>(*session).start()) {
            // Counted by the base already: uncounted again, nothing is told.
            session->shuttingDownSession();
            return nullptr;
        }
        return session;
    }
    // Starts the session's thread and what it runs; once, at creation.
    // False when the thread cannot run.
    virtual bool start() = 0;
    // Logs a creation; false (logged) without a connection.
    static bool announceCreation(const char *kind, uint64_t deviceID, const std::string &protocolName,
                                 bool hasConnection);

    // Blocks for the session thread; outlives the session, since
    // accessory-side events may still arrive while it goes.
    struct Inbox {
        std::mutex mutex;
        std::deque<std::function<void()>> blocks;
        bool closed = false;
        int wakeFd = -1;
        ~Inbox();
        bool perform(std::function<void()> block);
    };

    // Starts the thread, runs first on it (when given), then makes the
    // listening socket and waits for both. False, with no thread, when the
    // thread or its wake-up cannot be made.
    bool startThread(std::function<void()> first = nullptr);
    // Ends the thread: closeOnThread and the base's socket close run on it.
    void stopThread();
    void perform(std::function<void()> block) { inbox_->perform(std::move(block)); }
    void performAndWait(std::function<void()> block);
    const std::shared_ptr<Inbox> &inbox() const { return inbox_; }

    // --- The kind's part, on the session thread ---
    // A buffer filled from the app; it comes back with enqueueWriteBuffer.
    virtual void writeToAccessory(const Buffer &buffer) = 0;
    // The app took data; freed says whether buffers came back.
    virtual void dataWrittenToApp(bool freed) { (void)freed; }
    // The session closes: let go of the accessory's side.
    virtual void closeOnThread() {}

    // --- Shared steps, on the session thread ---
    void writeSessionDataToApp();
    void readSessionDataFromApp();
    // The pass toward the app runs again when the socket drains.
    void enableWriteEvent() { sockWriteEnabled_ = true; }
    void enableReadEvent() { sockReadEnabled_ = true; }
    void enqueueWriteBuffer(const Buffer &buffer);
    Buffer dequeueWriteBuffer();
    void enqueueReadBuffer(const Buffer &buffer);
    Buffer dequeueReadBuffer();

    std::deque<Buffer> dataForAppArray_;

  private:
    void run();
    void cancelThread();
    void registerListenSocket();
    void acceptSocket();

    const char *kind_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::thread runLoopThread_;
    std::deque<Buffer> writeBufferArray_, readBufferArray_;
    std::vector<Buffer> allReadBuffers_, allWriteBuffers_;
    bool listening_ = false;
    bool sockReadEnabled_ = false, sockWriteEnabled_ = false;
    bool sockReadDisabled_ = false;
    bool appGone_ = false;
};

}  // namespace accessory
