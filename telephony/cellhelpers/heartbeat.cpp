#include "telephony/cellhelpers/heartbeat.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/prefs/prefs.h"
#include "telephony/cellhelpers/helper_server_utils.h"

namespace telephony {

namespace {

struct HeartbeatState {
    std::shared_ptr<platform::dispatch::Queue> queue =
        platform::dispatch::Queue::createSerial(kHeartbeatQueueLabel);
    std::shared_ptr<platform::dispatch::TimerSource> timer;
    uint32_t token = 0;
    CellHelperServer *server = nullptr;
};

HeartbeatState &state() {
    static auto *s = new HeartbeatState;
    return *s;
}

std::string target() {
    platform::Value v = platform::prefs::copyValue(kHeartbeatSettingsDomain, kHeartbeatTargetKey);
    if (v.isString() && !v.stringValue().empty()) return v.stringValue();
    return kHeartbeatDefaultTarget;
}

bool targetAddress(in_addr *address) {
    const std::string host = target();
    if (::inet_pton(AF_INET, host.c_str(), address) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    *address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void stopLocked(HeartbeatState &s, CellHelperServer *server) {
    if (s.timer) {
        s.timer->cancel();
        s.timer.reset();
    }
    if (s.token && server) CellHelperServerReleaseKeepAlive(server, s.token);
    s.token = 0;
}

}  // namespace

uint16_t InternetChecksum(const uint8_t *bytes, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    if (i < length) sum += static_cast<uint32_t>(bytes[i] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void BuildHeartbeatProbe(uint8_t (&packet)[kHeartbeatProbeSize], uint16_t identifier, const timeval &sent) {
    std::memset(packet, 0, sizeof packet);
    packet[0] = 8;
    packet[4] = static_cast<uint8_t>(identifier >> 8);
    packet[5] = static_cast<uint8_t>(identifier);
    const uint32_t seconds = static_cast<uint32_t>(sent.tv_sec);
    const uint32_t micros = static_cast<uint32_t>(sent.tv_usec);
    std::memcpy(packet + 28, &seconds, 4);
    std::memcpy(packet + 32, &micros, 4);
    const uint16_t sum = InternetChecksum(packet, sizeof packet);
    // The checksum is a sum of big-endian words: it goes in that order.
    packet[2] = static_cast<uint8_t>(sum >> 8);
    packet[3] = static_cast<uint8_t>(sum);
}

bool IsHeartbeatAnswer(const uint8_t *datagram, size_t length, uint16_t identifier) {
    if (!datagram || length == 0) return false;
    size_t offset = 0;
    // ICMP types 64 to 79 are not in use: a first nibble of 4 is an IPv4 header.
    if ((datagram[0] >> 4) == 4) {
        offset = static_cast<size_t>(datagram[0] & 0x0f) * 4;
        if (offset < 20 || offset > length) return false;
    }
    if (length - offset < kHeartbeatProbeSize) return false;
    const uint8_t *icmp = datagram + offset;
    const uint16_t id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
    return icmp[0] == 0 && id == identifier;
}

bool SendHeartbeatProbe() {
    in_addr address{};
    if (!targetAddress(&address)) return false;
    protoent entry{};
    char buffer[1024];
    protoent *icmp = nullptr;
    if (::getprotobyname_r("icmp", &entry, buffer, sizeof buffer, &icmp) != 0 || !icmp) return false;
    // A raw socket where the process may open one; otherwise the datagram
    // ICMP socket, whose identifier the kernel sets to the socket's port.
    bool raw = true;
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, icmp->p_proto);
    if (fd < 0) {
        raw = false;
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, icmp->p_proto);
    }
    if (fd < 0) return false;
    int receiveBuffer = 51200;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (unsigned index = ::if_nametoindex("pdp_ip0"); index != 0) {
        char name[IF_NAMESIZE] = {};
        if (::if_indextoname(index, name)) ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, sizeof name);
    }
    timeval timeout{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
        ::close(fd);
        return false;
    }
    uint16_t identifier = static_cast<uint16_t>(::getpid() & 0xffff);
    uint8_t packet[kHeartbeatProbeSize];
    timeval now{};
    ::gettimeofday(&now, nullptr);
    BuildHeartbeatProbe(packet, identifier, now);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr = address;
    ssize_t sent = ::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    if (sent < static_cast<ssize_t>(sizeof packet)) {
        ::close(fd);
        return false;
    }
    if (!raw) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) identifier = ntohs(local.sin_port);
    }
    bool answered = false;
    bool started = false;
    std::chrono::steady_clock::time_point firstRead;
    uint8_t datagram[2048];
    for (;;) {
        if (!started) {
            firstRead = std::chrono::steady_clock::now();
            started = true;
        }
        ssize_t n = ::recv(fd, datagram, sizeof datagram, 0);
        if (n >= 0 && IsHeartbeatAnswer(datagram, static_cast<size_t>(n), identifier)) {
            answered = true;
            break;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        if (secondsSince(firstRead) >= 1.0) break;
    }
    ::close(fd);
    return answered;
}

void HeartbeatSetEnabled(CellHelperServer *server, bool enabled) {
    HeartbeatState &s = state();
    s.queue->async([server, enabled] {
        HeartbeatState &st = state();
        if (!enabled) {
            stopLocked(st, server);
            return;
        }
        st.server = server;
        if (st.timer) {
            st.timer->cancel();
            st.timer.reset();
        }
        st.timer = platform::dispatch::TimerSource::create(st.queue, [] { SendHeartbeatProbe(); });
        st.timer->schedule(std::chrono::seconds(2), std::chrono::seconds(2), std::chrono::microseconds(5));
        SendHeartbeatProbe();
        if (st.token && st.server) CellHelperServerReleaseKeepAlive(st.server, st.token);
        st.token = st.server ? CellHelperServerAcquireKeepAlive(st.server) : 0;
        st.timer->resume();
    });
}

HeartbeatStateCopy HeartbeatCopyState() {
    HeartbeatStateCopy copy;
    state().queue->sync([&copy] {
        copy.timerRunning = state().timer != nullptr;
        copy.token = state().token;
    });
    return copy;
}

}  // namespace telephony
