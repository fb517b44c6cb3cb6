/*
 * Sorts a socket address by family and refuses the listed ranges, taking other IPv4 and IPv6
 * addresses as public. IPv4 is tested as a number in host byte order; IPv6 is tested on its bytes,
 * and a mapped IPv4 address goes on to the IPv4 test.
 */
#include "platform/urlload/public_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace platform::urlload {

namespace {

bool isPublicIPv4(uint32_t a) {
    return !((a >> 24) == 127 || (a >> 24) == 10 || (a >> 24) == 0 || (a >> 16) == 0xA9FE ||  // 169.254/16
             (a >> 20) == 0xAC1 ||                                                              // 172.16/12
             (a >> 16) == 0xC0A8 ||                                                             // 192.168/16
             (a >> 22) == (100u << 2 | 1) ||                                                    // 100.64/10
             a == 0xFFFFFFFF);
}

}  // namespace

bool isPublicAddress(const sockaddr *address) {
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        sockaddr_in v4;
        // Copied out to avoid alignment and aliasing trouble; the caller must supply the family's
        // full structure.
        std::memcpy(&v4, address, sizeof v4);
        return isPublicIPv4(ntohl(v4.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 v6;
        std::memcpy(&v6, address, sizeof v6);
        const uint8_t *b = v6.sin6_addr.s6_addr;
        static const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const uint8_t any[16] = {};
        if (std::equal(b, b + 16, loopback) || std::equal(b, b + 16, any)) return false;
        if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
        if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local
        const bool mapped = std::all_of(b, b + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff && b[11] == 0xff;
        if (mapped) {
            uint32_t a;
            std::memcpy(&a, b + 12, 4);
            return isPublicIPv4(ntohl(a));
        }
        return true;
    }
    return false;
}

}  // namespace platform::urlload
