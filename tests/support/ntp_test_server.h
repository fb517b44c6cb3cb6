#pragma once
// A loopback NTP server for tests and for the simulator corvel-ntpsim: it
// answers NTP version 4 requests on 127.0.0.1 (and ::1 when asked) from a
// time of day it is given, and can be told how to answer: an offset, a
// delay, the root dispersion, leap indicator, version, mode and stratum
// with its reference code ("RATE", "DENY", "RSTR", others), a reply of
// another length, an origin timestamp off by some fraction units, or
// silence. Every request is recorded.

#include <sys/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvel::testing {

struct NtpReplySettings {
    double offset = 0;            // seconds the server's time is ahead
    double delay = 0;             // round-trip delay the reply's stamps show
    double rootDispersion = 0.01; // seconds
    int leap = 0;
    int version = 4;
    int mode = 4;
    int stratum = 2;
    std::string referenceId = "LOCL";  // four characters
    size_t length = 48;                // bytes of the reply (48 to 256)
    int64_t originError = 0;           // fraction units added to the origin
    bool silent = false;
};

struct NtpRequestRecord {
    std::vector<uint8_t> bytes;
    uint16_t sourcePort = 0;
};

class NtpTestServer {
  public:
    // The server's clock (the host's time of day when unset).
    using Clock = std::function<struct timeval()>;

    // port 0: a free port. ipv6 also listens on ::1 at the same port.
    static std::unique_ptr<NtpTestServer> start(uint16_t port = 0, bool ipv6 = false, Clock clock = nullptr);
    ~NtpTestServer();
    NtpTestServer(const NtpTestServer &) = delete;
    NtpTestServer &operator=(const NtpTestServer &) = delete;

    uint16_t port() const { return port_; }
    bool hasIpv6() const { return fd6_ >= 0; }
    void setSettings(const NtpReplySettings &settings);
    NtpReplySettings settings() const;
    std::vector<NtpRequestRecord> requests() const;
    size_t requestCount() const;
    // Until count requests came, or the time-out passed.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;

    // The reply to a request under the settings, at the server's time now
    // (empty when silent); what the server sends.
    static std::vector<uint8_t> makeReply(const uint8_t *request, size_t length, const NtpReplySettings &settings,
                                          const struct timeval &now);

  private:
    NtpTestServer() = default;
    void serve();

    int fd4_ = -1, fd6_ = -1, wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    Clock clock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    NtpReplySettings settings_;
    std::vector<NtpRequestRecord> requests_;
    std::thread thread_;
};

}  // namespace corvel::testing
