// DNS replies as a name server (or anyone on the path) sends them: never a
// crash, and every address read is of the family asked for.
#include <sys/socket.h>

#include <cstdlib>
#include <vector>

#include "platform/dnssd/addr_info.h"
#include "platform/dnssd/dns_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform::dnssd;
    for (int family : {4, 6}) {
        std::vector<ResolvedAddress> addresses;
        const int32_t error = addressesFromReply(data, size, family, &addresses);
        if ((error == kDNSServiceErr_NoError) != !addresses.empty()) std::abort();
        for (const ResolvedAddress &a : addresses)
            if (a.address.ss_family != (family == 4 ? AF_INET : AF_INET6)) std::abort();
    }
    return 0;
}
