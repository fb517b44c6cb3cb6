// Any datagram against a request: the first 8 bytes are the request's
// transmit timestamp, the rest the datagram, read back from a socket as
// the client reads a reply. Nothing may read past the datagram, and a
// reply taken must have passed every check.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>

#include "system/time/sntp/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 8) return 0;
    uint8_t request[sys::kSntpPacketSize];
    timeval t1{};
    sys::make_request(t1, request);
    std::memcpy(request + 40, data, 8);
    const uint8_t *datagram = data + 8;
    const size_t length = std::min<size_t>(size - 8, 512);

    static int pair[2] = {-1, -1};
    if (pair[0] < 0 && ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
    if (::send(pair[1], datagram, length, 0) != static_cast<ssize_t>(length)) return 0;
    uint8_t reply[sys::kSntpReceiveLimit];
    const ssize_t n = sys::recvpkt(pair[0], 0, 0, reply, request);
    if (n >= 0) {
        if (n < 48 || n > 52 || static_cast<size_t>(n) != length) std::abort();
        if (std::memcmp(reply + 24, request + 40, 8) != 0) std::abort();
        if ((reply[0] >> 6) == 3) std::abort();
    }
    // The checks alone, over a buffer exactly as long as the datagram.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[length ? length : 1]);
    std::memcpy(exact.get(), datagram, length);
    sys::check_reply(exact.get(), length, request);
    timeval tv{static_cast<time_t>(data[0]), static_cast<suseconds_t>(data[1]) * 3900};
    double offset;
    std::memcpy(&offset, data, sizeof offset);
    if (std::isfinite(offset) && std::fabs(offset) < 1e9) {
        sys::adjust_tv_by_offset(&tv, offset);
        if (tv.tv_usec < 0 || tv.tv_usec >= 1000000) std::abort();
    }
    return 0;
}
