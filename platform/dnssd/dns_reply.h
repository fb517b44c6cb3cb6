#pragma once
// The addresses a DNS reply to an A or AAAA query carries, as the address
// queries deliver them.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::dnssd {

struct ResolvedAddress {
    sockaddr_storage address;
    uint32_t ttl = 0;
};

// Family 4 reads A records, 6 AAAA records. kDNSServiceErr_NoError with at
// least one address, else the error the reply stands for.
int32_t addressesFromReply(const unsigned char *reply, size_t length, int family,
                           std::vector<ResolvedAddress> *addresses);

}  // namespace platform::dnssd
