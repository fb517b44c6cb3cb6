#pragma once
// The app-protocol session whose data travels inside the accessory link, in
// the connection's link session of service type 2. Each link payload is the
// session ID (big-endian, 2 bytes) and then app data.
//
// One thread per session waits on the app's socket: it accepts the app
// (only the session client's process), reads app data into link payloads
// once StartEASession has gone out, with at most 8 payloads in the link's
// hands, and writes accessory data the app's socket could not take at once
// (up to a bound; past it the session is closed).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "accessory/identity/ea_session.h"
#include "platform/value/value.h"

namespace accessory {

class Acp2EASessionBasic : public Acp2EASession {
  public:
    static constexpr int kMaxPacketsInFlight = 8;
    static constexpr size_t kAppSocketBufferSize = 0x20000;
    // Accessory bytes waiting for the app's socket, at most.
    static constexpr size_t kMaxPendingToApp = 1 << 20;
    // A session whose StartEASession has not gone out by then is closed.
    static std::chrono::milliseconds startTimeout();
    static void _setStartTimeout(std::chrono::milliseconds timeout);

    static std::shared_ptr<Acp2EASessionBasic> create(std::shared_ptr<ACPEAClient> client,
                                                      std::shared_ptr<Acp2Connection> connection, uint8_t protocolID);
    ~Acp2EASessionBasic() override;

    void shuttingDownSession() override;
    bool closeDataPipes() override;
    void sendEABufferDataToApp(const uint8_t *data, uint32_t length) override;

    bool startSessionTransmitted() const { return startTransmitted_.load(); }
    int packetsInFlight() const { return inFlight_->count.load(); }
    size_t pendingToApp();

    struct Private {};
    Acp2EASessionBasic(Private, std::shared_ptr<ACPEAClient> client, std::shared_ptr<Acp2Connection> connection,
                       uint8_t protocolID);

  protected:
    void _openPipeFromApp() override;

  private:
    // Outlives the session: the link hands packets back after it is gone.
    struct InFlight {
        std::atomic<int> count{0};
        int wakeFd = -1;
        ~InFlight();
        void wake() const;
    };
    void run();
    bool acceptApp();
    void readFromApp();
    void writePending();
    void closeFromOwnThread(bool notifyApp);

    std::shared_ptr<InFlight> inFlight_ = std::make_shared<InFlight>();
    std::atomic<bool> startTransmitted_{false};
    std::atomic<bool> continueRunning_{true};
    std::atomic<bool> readingFromApp_{false};
    std::atomic<bool> appEOF_{false};
    std::atomic<bool> stop_{false};
    std::atomic<bool> closeRequested_{false};
    bool appGone_ = false;  // the app hung up; on the session's thread
    std::mutex pendingMutex_;
    std::deque<uint8_t> pending_;
    std::thread thread_;
    std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
};

}  // namespace accessory
