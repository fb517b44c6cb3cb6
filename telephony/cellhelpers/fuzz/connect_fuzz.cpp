// The connect routine on a real server over any bytes, descriptor kinds and
// trailers. Input: a flags byte (bit 0: a send right travels, bit 1: a
// memory region travels, bit 2: entitled, bit 3: the right is dead), a
// trailer length and trailer, then the message bytes.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "platform/log/log.h"
#include "platform/mig/message.h"
#include "platform/mig/port.h"
#include "telephony/cellhelpers/entitlement_cache.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "tests/support/fuzz_folder.h"

namespace {

bool gEntitled = false;

telephony::CellHelperServer *makeServer() {
    auto *server = telephony::CellHelperServerCreate("com.ovrin.telvane.fuzz-helper", platform::mig::Subsystem{});
    if (!server) abort();
    return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static telephony::CellHelperServer *server = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("cellhelper-connect-fuzz");
        setenv("CORVEL_RUNTIME_DIR", folder, 1);
        telephony::EntitlementCacheSetQueryForTesting(
            [](const telephony::AuditToken &, std::string_view) { return platform::Value(gEntitled); });
        return makeServer();
    }();
    if (size < 2) return 0;
    const uint8_t flags = data[0];
    const size_t trailerLength = data[1];
    if (size < 2 + trailerLength) return 0;
    platform::mig::Message m;
    m.trailer.assign(data + 2, data + 2 + trailerLength);
    m.bytes.assign(data + 2 + trailerLength, data + size);
    int sv[2] = {-1, -1};
    if (flags & 1) {
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
        m.ports.push_back(platform::mig::SendRight::adopt(platform::FileDescriptor(sv[1])));
        if (flags & 8) ::close(sv[0]), sv[0] = -1;
    }
    if (flags & 2) m.ool.push_back(platform::Bytes(flags, 0x5a));
    gEntitled = flags & 4;
    telephony::EntitlementCacheResetForTesting();
    if (!platform::mig::normalizeReceived(m, telephony::CellHelperServerServicePort(server))) {
        if (sv[0] >= 0) ::close(sv[0]);
        return 0;
    }
    platform::mig::Message reply = telephony::CellHelperConnect(m);
    if (reply.size() < platform::mig::kErrorReplySize) abort();
    if (reply.isComplex()) {
        // A session was made: start afresh so sessions do not pile up.
        if (reply.ports.size() != 1) abort();
        telephony::CellHelperServerDestroy(server);
        server = makeServer();
    }
    if (sv[0] >= 0) ::close(sv[0]);
    return 0;
}
