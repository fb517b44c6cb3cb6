#pragma once
// The app-protocol session whose data travels on an accessory's own
// transport: an app-protocol interface of the device registry, named by its
// registry entry ID. Bytes move between the app's socket and the interface
// in 8 buffers of 1024 bytes each way, allocated once; a direction with no
// free buffer stops taking data until one returns.
//
// All socket and interface work runs on one thread of the session's own:
// it waits on the app's socket and on blocks handed to it (interface
// notifications, opened directions, the close).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accessory/identity/ea_session.h"
#include "platform/devreg/devreg.h"

namespace accessory {

// A linear buffer with read and write positions, the status of its last
// receive or send, and a budget of send attempts.
class EAProtocolTransportBuffer {
  public:
    static constexpr uint32_t kWriteAttempts = 10;
    explicit EAProtocolTransportBuffer(uint32_t bufferSize);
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

class Acp2SessionEATransport : public Acp2EASession {
  public:
    static constexpr int kBufferCount = 8;
    static constexpr uint32_t kBufferSize = 1024;
    static constexpr int kAppSocketBufferSize = 0x20000;

    static std::shared_ptr<Acp2SessionEATransport> create(std::shared_ptr<ACPEAClient> client,
                                                          std::shared_ptr<Acp2Connection> connection,
                                                          uint8_t protocolID, uint64_t deviceID,
                                                          std::string protocolName);
    ~Acp2SessionEATransport() override;

    // Ends the thread and everything it holds; always true.
    bool closeDataPipes() override;
    void shuttingDownSession() override;
    platform::devreg::io_connect_t _getEAConnect() const { return eaProtocolConnect_; }
    uint64_t deviceRegistryID() const { return deviceRegistryID_; }

    struct Private {};
    Acp2SessionEATransport(Private, std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection,
                           uint8_t protocolID, uint64_t deviceID, std::string protocolName);

  protected:
    void _openPipeToApp() override;
    void _openPipeFromApp() override;

  private:
    using Buffer = std::shared_ptr<EAProtocolTransportBuffer>;
    // Blocks for the session thread; outlives the session, since interface
    // notifications may still arrive while it goes.
    struct Inbox {
        std::mutex mutex;
        std::deque<std::function<void()>> blocks;
        bool closed = false;
        int wakeFd = -1;
        ~Inbox();
        bool perform(std::function<void()> block);
    };

    void start();
    void run();
    void performAndWait(std::function<void()> block);
    void registerListenSocket();
    void acceptSocket();
    void readSessionDataFromApp();
    void writeEASessionData(const Buffer &buffer);
    void writeComplete(const Buffer &buffer, uint32_t length);
    void registerEAReadCB();
    void receiveCallback(platform::devreg::IOReturn status);
    void readComplete(const Buffer &buffer, uint32_t length);
    void writeSessionDataToApp();
    void cancelThread();
    void enqueueWriteBuffer(const Buffer &buffer);
    Buffer dequeueWriteBuffer();
    void enqueueReadBuffer(const Buffer &buffer);
    Buffer dequeueReadBuffer();

    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    std::thread runLoopThread_;
    // The session thread's alone after creation.
    std::deque<Buffer> writeBufferArray_, readBufferArray_, dataForAppArray_;
    std::vector<Buffer> allReadBuffers_, allWriteBuffers_;
    bool listening_ = false;
    bool sockReadEnabled_ = false, sockWriteEnabled_ = false;
    bool sockReadDisabled_ = false;
    bool appGone_ = false;
    bool receiveRegistered_ = false;
    bool receiveStarved_ = false;
    uint64_t deviceRegistryID_ = 0;
    std::string protocolName_;
    platform::devreg::io_service_t eaProtocolService_ = 0;
    platform::devreg::io_connect_t eaProtocolConnect_ = 0;
    platform::devreg::IONotificationPortRef eaProtocolNotificationPort_;
};

}  // namespace accessory
