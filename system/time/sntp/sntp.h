#pragma once
// The SNTP client ("libsntp" in its messages): the client side of the NTP
// version 4 on-wire exchange. A query resolves a server name and asks each
// address in turn, calling back once per address with the corrected time
// of day, the tick count it held at, the round-trip delay and the server's
// dispersion. Replies are read only from the address asked (a connected
// socket). The time of day and the tick count come from the platform's
// clock, never the host's.

#include <sys/socket.h>
#include <sys/time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// Result codes.
enum : int32_t {
    kSntpSuccess = 0,
    kSntpNoTime = 1,           // no time of day, no attempt allowed, or no socket
    kSntpResolveFailed = 2,
    kSntpNoReply = 3,          // send failed, time-out, bad version or mode, unsynchronised server
    kSntpAuthFailed = 4,       // never produced
    kSntpBadReply = 5,         // wrong length or origin timestamp
    kSntpKissRate = 6,
    kSntpKissDeny = 7,         // "DENY" or "RSTR"
    kSntpServicePortUnusable = 8,
};

inline constexpr size_t kSntpPacketSize = 48;
inline constexpr size_t kSntpReceiveLimit = 256;

using SntpExtendedCallback =
    std::function<bool(int32_t result, uint64_t machTime, struct timeval time, double delay, double dispersion,
                        bool more, const std::string &address, const std::string &port, int32_t attempts)>;
using SntpCallback =
    std::function<bool(int32_t result, struct timeval time, double delay, double dispersion, bool more)>;

// One resolved address of a server.
struct SntpAddress {
    struct sockaddr_storage address {};
    socklen_t length = 0;
    int family = 0;
};

// What the client takes from its surroundings. Tests replace it: the
// service port to bind (123 on the device, which needs privileges) and the
// resolver's answer.
struct SntpEnvironment {
    uint16_t servicePort = 123;
    // The addresses of host and port, or empty when the name does not
    // resolve (the system resolver when unset).
    std::function<std::optional<std::vector<SntpAddress>>(const std::string &host, const std::string &port)> resolve;
    // The device's time of day and tick count (the platform clock's when unset).
    std::function<int(struct timeval *tv)> getTimeOfDay;
    std::function<uint64_t()> machTime;
};
void sntp_set_environment(SntpEnvironment environment);
// The tick count now, through the environment.
uint64_t sntp_mach_time();
SntpEnvironment sntp_environment();

// Returns at once; the work runs on the global work queue, the callback on
// its worker, once per address while it answers true.
void sntp_query_extended(const std::string &host, const std::string &port, bool useServicePort, int32_t attempts,
                         long timeoutSeconds, long timeoutMicroseconds, SntpExtendedCallback callback);
void sntp_query(const std::string &host, bool useServicePort, SntpCallback callback);

// The resolver's answer through the environment.
std::optional<std::vector<SntpAddress>> resolve_hosts(const std::string &host, const std::string &port);
// A datagram socket connected to the address (bound to the service port
// when asked); -1, or -2 when the service port cannot be bound.
int create_socket(const SntpAddress &address, bool useServicePort);
// One exchange with one address.
int32_t on_wire(const SntpAddress &address, bool useServicePort, int32_t attempts, long timeoutSeconds,
                long timeoutMicroseconds, uint64_t *machTime, struct timeval *time, double *delay,
                double *dispersion, int32_t *failedAttempts);
// The request as sent: 0xE3, stratum 0, poll 8, the transmit timestamp T1.
void make_request(const struct timeval &t1, uint8_t request[kSntpPacketSize]);
bool sendpkt(int socket, const uint8_t *packet, size_t length);
// Waits at most the time-out for a datagram of up to kSntpReceiveLimit bytes.
ssize_t recvdata(int socket, long timeoutSeconds, long timeoutMicroseconds, uint8_t *buffer, size_t capacity);
// The reply's length, or -1 (none, bad version or mode, unsynchronised),
// -2 (length or origin), -4 ("DENY", "RSTR"), -5 ("RATE").
ssize_t recvpkt(int socket, long timeoutSeconds, long timeoutMicroseconds, uint8_t *reply,
                const uint8_t request[kSntpPacketSize]);
// The checks of recvpkt over a datagram already read.
ssize_t check_reply(const uint8_t *reply, size_t length, const uint8_t request[kSntpPacketSize]);
void adjust_tv_by_offset(struct timeval *tv, double offset);

// NTP timestamps (seconds since 1900, 32 fraction bits).
uint64_t sntp_timestamp_from_timeval(const struct timeval &tv);
uint64_t sntp_read_timestamp(const uint8_t *bytes);
void sntp_write_timestamp(uint64_t timestamp, uint8_t *bytes);

}  // namespace sys
