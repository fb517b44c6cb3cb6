#pragma once
// A loopback UDP dashboard server for tests of callmetricsd's datagram
// backend: it records every datagram it gets and, as told, echoes each
// one's header back (so its event number at offset 60 acknowledges it),
// echoes late, or stays silent. A test can also send the last peer bytes of
// its own (an echo of any length).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::testing {

class DashboardTestServer {
  public:
    enum class Mode { Echo, Silent, EchoLate };

    // Null when no loopback socket can be had.
    static std::unique_ptr<DashboardTestServer> start(Mode mode = Mode::Echo);
    ~DashboardTestServer();
    DashboardTestServer(const DashboardTestServer &) = delete;
    DashboardTestServer &operator=(const DashboardTestServer &) = delete;

    uint16_t port() const { return port_; }
    void setMode(Mode mode, std::chrono::milliseconds lateBy = std::chrono::milliseconds(0));
    std::vector<std::vector<uint8_t>> datagrams() const;
    size_t count() const;
    // Datagrams whose event number (offset 60) is this one.
    size_t countOfEvent(uint16_t eventNumber) const;
    // Until count datagrams came, or the time-out passed.
    bool waitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Sends bytes to whoever sent the last datagram; false before any came.
    bool sendToLastPeer(const std::vector<uint8_t> &bytes);

  private:
    DashboardTestServer() = default;
    void loop();

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    Mode mode_ = Mode::Echo;
    std::chrono::milliseconds lateBy_{0};
    bool stopping_ = false;
    std::vector<std::vector<uint8_t>> datagrams_;
    std::vector<uint8_t> lastPeer_;  // sockaddr_in bytes
};

}  // namespace corvel::testing
