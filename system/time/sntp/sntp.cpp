/*
 * Asks NTP servers for the time over UDP and turns a usable reply into a corrected time of day. A
 * query runs as one task on the global queue: it resolves the name, then hands each address to
 * on_wire, which repeats socket, request, send and receive until a reply passes check_reply or the
 * attempts run out. The four timestamps of that exchange give the offset that is added to the
 * local time. The shared state here is the environment, kept under a mutex and handed out by copy,
 * so no lock is held while its functions run or the network is awaited.
 */
#include "system/time/sntp/sntp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/clock/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"

namespace sys {

namespace {

// Seconds from 1900, where NTP counts from, to 1970, where timeval does: 70 years with 17 leap
// days are 25567 days of 86400 s.
constexpr uint64_t kNtpUnixEpochDelta = 2208988800ull;

// Built on first use and never destroyed, like the two objects below, so a queue worker still
// running while the process exits finds them intact.
std::mutex &environmentMutex() {
    static auto *m = new std::mutex;
    return *m;
}

SntpEnvironment &environmentStore() {
    static auto *e = new SntpEnvironment;
    return *e;
}

const platform::log::Handle &traceLog() {
    static auto *h = new platform::log::Handle("com.ovrin.clocksyncd", "libsntp");
    return *h;
}

// Returns 0 on success, as gettimeofday does; on_wire treats anything else as no time.
int readTimeOfDay(const SntpEnvironment &env, struct timeval *tv) {
    return env.getTimeOfDay ? env.getTimeOfDay(tv) : platform::clock::getTimeOfDay(tv);
}

uint64_t readMachTime(const SntpEnvironment &env) {
    return env.machTime ? env.machTime() : platform::clock::machAbsoluteTime();
}

// A signed difference of two NTP timestamps in seconds.
double difference(uint64_t a, uint64_t b) {
    // The subtraction wraps in 64 bits and is then read as signed, so an earlier a gives a
    // negative result: 1<<32 minus 3<<32 is -2.0. It also stays right when the 32-bit seconds roll
    // over in 2036, as long as the two times lie within about 68 years of each other.
    return static_cast<double>(static_cast<int64_t>(a - b)) / 4294967296.0;
}

// Network byte order. Each byte is widened before its shift, since a plain p[0] would be promoted
// to int and a high bit would land in the sign.
uint32_t readWord(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

}  // namespace

// Replaces the whole environment, so a field left unset goes back to its default. A running
// on_wire keeps the copy it took at its start, while create_socket reads the service port afresh
// on each attempt.
void sntp_set_environment(SntpEnvironment environment) {
    std::lock_guard lock(environmentMutex());
    environmentStore() = std::move(environment);
}

SntpEnvironment sntp_environment() {
    std::lock_guard lock(environmentMutex());
    return environmentStore();
}

uint64_t sntp_mach_time() { return readMachTime(sntp_environment()); }

uint64_t sntp_timestamp_from_timeval(const struct timeval &tv) {
    const uint64_t seconds = static_cast<uint64_t>(tv.tv_sec) + kNtpUnixEpochDelta;
    // Shifting before dividing keeps the precision: 500000 microseconds become 0x80000000, half a
    // second. With tv_usec below 1000000 the shifted value needs 52 bits at most, so it cannot
    // overflow.
    const uint64_t fraction = (static_cast<uint64_t>(tv.tv_usec) << 32) / 1000000u;
    // The shift drops the seconds above 32 bits, which is how NTP time wraps; difference() copes
    // with that.
    return seconds << 32 | (fraction & 0xffffffffu);
}

uint64_t sntp_read_timestamp(const uint8_t *bytes) {
    return static_cast<uint64_t>(readWord(bytes)) << 32 | readWord(bytes + 4);
}

void sntp_write_timestamp(uint64_t timestamp, uint8_t *bytes) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(timestamp >> (56 - 8 * i));
}

void make_request(const struct timeval &t1, uint8_t request[kSntpPacketSize]) {
    std::memset(request, 0, kSntpPacketSize);
    request[0] = 0xE3;  // leap 3, version 4, mode 3 (client)
    request[1] = 0;     // stratum
    request[2] = 8;     // poll
    // Bytes 40 to 47 hold the transmit timestamp. A server copies them into bytes 24 to 31 of its
    // reply, where check_reply looks for them, so they tie a reply to this request.
    sntp_write_timestamp(sntp_timestamp_from_timeval(t1), request + 40);
}

// Expects tv_usec within 0 to 999999 and a finite offset whose whole seconds fit 64 bits; leaves
// tv_usec in that range again.
void adjust_tv_by_offset(struct timeval *tv, double offset) {
    const double whole = std::trunc(offset);
    int64_t seconds = static_cast<int64_t>(tv->tv_sec) + static_cast<int64_t>(whole);
    // Whole seconds are split off first, so only the fraction is scaled and rounded. Rounding can
    // yield a full 1000000, which the division below carries into the seconds.
    int64_t micros = static_cast<int64_t>(tv->tv_usec) + std::llround((offset - whole) * 1e6);
    seconds += micros / 1000000;
    micros %= 1000000;
    // Division and remainder truncate toward zero, so a negative remainder has to borrow a second.
    // For 10 s 100000 us and -0.25 the sum is -150000, which becomes 850000 with the seconds at 9.
    if (micros < 0) {
        micros += 1000000;
        seconds -= 1;
    }
    tv->tv_sec = static_cast<time_t>(seconds);
    tv->tv_usec = static_cast<suseconds_t>(micros);
}

std::optional<std::vector<SntpAddress>> resolve_hosts(const std::string &host, const std::string &port) {
    const SntpEnvironment env = sntp_environment();
    if (env.resolve) return env.resolve(host, port);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type getaddrinfo lists an address once per type, and the same server would
    // be asked several times.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0 || !list) return std::nullopt;
    std::vector<SntpAddress> out;
    for (auto *ai = list; ai; ai = ai->ai_next) {
        // An address longer than the storage is passed over, as the copy below would run past it.
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SntpAddress a;
        std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        a.family = ai->ai_family;
        out.push_back(a);
    }
    ::freeaddrinfo(list);
    // An empty list counts as unresolved, so the query reports kSntpResolveFailed instead of
    // ending without a callback.
    if (out.empty()) return std::nullopt;
    return out;
}

// On success the caller owns the descriptor and must close it; on failure it is already closed
// here.
int create_socket(const SntpAddress &address, bool useServicePort) {
    const int s = ::socket(address.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        traceLog().debug("socket failed errno:%d", errno);
        return -1;
    }
    if (useServicePort) {
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        const uint16_t port = sntp_environment().servicePort;
        struct sockaddr_storage local {};
        socklen_t length = 0;
        if (address.family == AF_INET6) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&local);
            in6->sin6_family = AF_INET6;
            in6->sin6_addr = in6addr_any;
            in6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        } else {
            auto *in = reinterpret_cast<sockaddr_in *>(&local);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_ANY);
            in->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        }
        if (::bind(s, reinterpret_cast<sockaddr *>(&local), length) != 0) {
            traceLog().debug("bind failed errno:%d", errno);
            ::close(s);
            // Kept apart from -1 because on_wire retries after -1 but gives up at once on -2.
            return -2;
        }
    }
    // Only the server asked may answer: the socket takes datagrams from its
    // peer alone.
    if (::connect(s, reinterpret_cast<const sockaddr *>(&address.address), address.length) != 0) {
        traceLog().debug("socket failed errno:%d", errno);
        ::close(s);
        return -1;
    }
    return s;
}

bool sendpkt(int socket, const uint8_t *packet, size_t length) {
    const ssize_t sent = ::send(socket, packet, length, MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(length)) {
        std::printf("\n sntp sendpkt: sendto error: %s. Couldn't send packet!\n", std::strerror(errno));
        std::fflush(stdout);
        std::fprintf(stderr, "libsntp: sendpkt failed\n");
        return false;
    }
    return true;
}

ssize_t recvdata(int socket, long timeoutSeconds, long timeoutMicroseconds, uint8_t *buffer, size_t capacity) {
    const double ms = static_cast<double>(timeoutSeconds) * 1000.0 + static_cast<double>(timeoutMicroseconds) / 1000.0;
    // Rounded up, so 1 microsecond waits 1 ms instead of not at all. Zero or less becomes 0,
    // because poll takes a negative time-out as waiting for ever, and the cap keeps the value
    // within an int.
    const int timeout = ms <= 0 ? 0 : ms > 2e9 ? 2000000000 : static_cast<int>(std::ceil(ms));
    struct pollfd p {socket, POLLIN, 0};
    int ready;
    // A signal that interrupts the wait is not a failure, so poll is called again.
    do {
        ready = ::poll(&p, 1, timeout);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    const ssize_t n = ::recv(socket, buffer, capacity, 0);
    return n < 0 ? -1 : n;
}

// The length is checked first, because the later checks read fixed offsets up to byte 47. Lengths
// 48 to 52 pass.
ssize_t check_reply(const uint8_t *reply, size_t length, const uint8_t request[kSntpPacketSize]) {
    if (length < kSntpPacketSize || length >= 53) return -2;
    // The first byte packs three fields: 0x24 is leap 0, version 4, mode 4 (server).
    const int leap = reply[0] >> 6, version = (reply[0] >> 3) & 7, mode = reply[0] & 7;
    if (version < 1 || version > 4) return -1;
    if (mode != 4 && mode != 2) return -1;
    // Stratum 0 marks a kiss code in bytes 12 to 15. This must come before the leap test, since a
    // "RATE" reply may also carry leap 3 and would otherwise be reported as no reply. Other codes
    // go on through the ordinary checks.
    if (reply[1] == 0) {
        if (!std::memcmp(reply + 12, "DENY", 4) || !std::memcmp(reply + 12, "RSTR", 4)) return -4;
        if (!std::memcmp(reply + 12, "RATE", 4)) return -5;
    }
    if (leap == 3) return -1;
    // A server that is not synchronised may leave its transmit time zero
    // rather than say so: the time would read as the start of 1900.
    if (sntp_read_timestamp(reply + 40) == 0) return -1;
    if (std::memcmp(reply + 24, request + 40, 8) != 0) return -2;
    return static_cast<ssize_t>(length);
}

ssize_t recvpkt(int socket, long timeoutSeconds, long timeoutMicroseconds, uint8_t *reply,
                const uint8_t request[kSntpPacketSize]) {
    // recv cuts a longer datagram to 256 bytes, still above the 52 that check_reply allows, so an
    // oversized reply is refused and not mistaken for a short one.
    const ssize_t n = recvdata(socket, timeoutSeconds, timeoutMicroseconds, reply, kSntpReceiveLimit);
    if (n < 0) return -1;
    return check_reply(reply, static_cast<size_t>(n), request);
}

// The time outputs are written only on success; failedAttempts is set on every path.
int32_t on_wire(const SntpAddress &address, bool useServicePort, int32_t attempts, long timeoutSeconds,
                long timeoutMicroseconds, uint64_t *machTime, struct timeval *time, double *delay,
                double *dispersion, int32_t *failedAttempts) {
    const SntpEnvironment env = sntp_environment();
    // Carries the outcome of the latest attempt that set it; if no socket can ever be made, this
    // first value is the answer.
    int32_t result = kSntpNoTime;
    *failedAttempts = 0;
    // The loop below tests the limit only after an attempt, so a limit below one has to be caught
    // here.
    if (attempts < 1) return kSntpNoTime;
    for (;;) {
        const int s = create_socket(address, useServicePort);
        // Returned without counting a failed attempt.
        if (s == -2) return kSntpServicePortUnusable;
        if (s >= 0) {
            // Read anew for each attempt, so a retry carries its own transmit timestamp.
            struct timeval t1 {};
            if (readTimeOfDay(env, &t1) != 0) {
                std::fprintf(stderr, "libsntp: gettimeofday failed: %d: %s\n", errno, std::strerror(errno));
                result = kSntpNoTime;
                ::close(s);
            } else {
                uint8_t request[kSntpPacketSize];
                make_request(t1, request);
                if (!sendpkt(s, request, sizeof request)) {
                    result = kSntpNoReply;
                    ::close(s);
                } else {
                    uint8_t reply[kSntpReceiveLimit];
                    const ssize_t n = recvpkt(s, timeoutSeconds, timeoutMicroseconds, reply, request);
                    // The tick count and the time of day are read back to back, right after the
                    // wait and before any other work, as the caller takes the corrected time to
                    // hold at this tick.
                    const uint64_t mach = readMachTime(env);
                    struct timeval t4 {};
                    const bool haveT4 = readTimeOfDay(env, &t4) == 0;
                    if (!haveT4)
                        std::fprintf(stderr, "libsntp: gettimeofday failed: %d: %s\n", errno, std::strerror(errno));
                    ::close(s);
                    if (n >= 0) {
                        result = haveT4 ? kSntpSuccess : kSntpNoTime;
                    } else {
                        switch (n) {
                        case -2: result = kSntpBadReply; break;
                        case -3: result = kSntpAuthFailed; break;
                        case -4: result = kSntpKissDeny; break;
                        case -5: result = kSntpKissRate; break;
                        default: result = kSntpNoReply; break;
                        }
                    }
                    if (result == kSntpSuccess) {
                        const uint64_t origin = sntp_read_timestamp(reply + 24);
                        const uint64_t receive = sntp_read_timestamp(reply + 32);
                        const uint64_t transmit = sntp_read_timestamp(reply + 40);
                        const uint64_t t4Stamp = sntp_timestamp_from_timeval(t4);
                        // With T1 to T4 as request sent, received, reply sent, received, a is
                        // T2-T1 and b is T3-T4. For a server 3 s ahead and 0.1 s each way, the
                        // stamps 100, 103.1, 103.1 and 100.2 give a = 3.1 and b = 2.9: offset 3,
                        // delay 0.2.
                        const double a = difference(receive, origin), b = difference(transmit, t4Stamp);
                        const double offset = (a + b) / 2;
                        *delay = a - b;
                        *machTime = mach;
                        *time = t4;
                        adjust_tv_by_offset(time, offset);
                        // Fixed point with 16 fraction bits: 0x00008000 is 0.5 s. Zero is reported
                        // as -1, meaning no dispersion given.
                        const double rootDispersion = static_cast<double>(readWord(reply + 8)) / 65536.0;
                        *dispersion = rootDispersion > 0 ? rootDispersion : -1;
                        return kSntpSuccess;
                    }
                }
            }
        }
        // Counts failures only, so a success on the third try reports 2.
        ++*failedAttempts;
        if (*failedAttempts >= attempts) return result;
    }
}

void sntp_query_extended(const std::string &host, const std::string &port, bool useServicePort, int32_t attempts,
                         long timeoutSeconds, long timeoutMicroseconds, SntpExtendedCallback callback) {
    // Copied, because the task may run after the caller's strings are gone.
    std::string h = host, p = port.empty() ? std::string("123") : port;
    platform::dispatch::Queue::global()->async([h, p, useServicePort, attempts, timeoutSeconds, timeoutMicroseconds,
                                                callback] {
        auto addresses = resolve_hosts(h, p);
        if (!addresses) {
            ::syslog(LOG_DEBUG, "Error looking up %s", h.c_str());
            // The one callback for an unresolved name; more is false and the answer is not looked
            // at, as no address follows.
            if (callback) callback(kSntpResolveFailed, 0, timeval{}, 0, 0, false, "", "", 0);
            return;
        }
        for (size_t i = 0; i < addresses->size(); ++i) {
            const SntpAddress &a = (*addresses)[i];
            // These starting values are what the callback sees when on_wire fails.
            uint64_t mach = 0;
            struct timeval tv {};
            double delay = 0, dispersion = 0;
            int32_t failed = 0;
            const int32_t result = on_wire(a, useServicePort, attempts, timeoutSeconds, timeoutMicroseconds, &mach,
                                           &tv, &delay, &dispersion, &failed);
            char addressText[NI_MAXHOST] = "", portText[NI_MAXSERV] = "";
            if (const int e = ::getnameinfo(reinterpret_cast<const sockaddr *>(&a.address), a.length, addressText,
                                            sizeof addressText, portText, sizeof portText,
                                            NI_NUMERICHOST | NI_NUMERICSERV);
                e != 0) {
                std::fprintf(stderr, "libsntp: getnameinfo: %d: %s", e, ::gai_strerror(e));
                // The buffers are blanked on failure, so the callback gets empty strings and no
                // partial text.
                addressText[0] = portText[0] = '\0';
            }
            const bool more = i + 1 < addresses->size();
            const bool goOn = callback ? callback(result, mach, tv, delay, dispersion, more, addressText, portText,
                                                  failed)
                                       : true;
            // A false answer from the callback stops the query even when addresses remain; without
            // a callback each address is asked.
            if (!more || !goOn) break;
        }
    });
}

void sntp_query(const std::string &host, bool useServicePort, SntpCallback callback) {
    // Five attempts of 15 s each: a silent address can take 75 s before its callback comes.
    sntp_query_extended(host, "123", useServicePort, 5, 15, 0,
                        [callback](int32_t result, uint64_t, struct timeval time, double delay, double dispersion,
                                   bool more, const std::string &, const std::string &, int32_t) {
                            return callback ? callback(result, time, delay, dispersion, more) : true;
                        });
}

}  // namespace sys
