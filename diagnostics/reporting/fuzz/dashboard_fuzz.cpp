// The dashboard backend as clients and servers could drive it: the first
// byte picks the road. 0: the rest is a property list, a message whose text
// and local log line are built; otherwise the rest is a datagram the server
// sends back (an acknowledgement of any length) while datagrams wait for
// theirs. Everything stays on the loopback; nothing is written to disk.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "diagnostics/reporting/dashboard_backend.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"

namespace {

using namespace diagnostics;

struct Rig {
    int server = -1;
    std::shared_ptr<DashboardBackend> backend;
};

Rig &rig() {
    static Rig *made = [] {
        auto *r = new Rig();
        r->server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (r->server < 0 || ::bind(r->server, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
            ::getsockname(r->server, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            abort();
        Value profile = Value::dictionary();
        profile.set("ip", Value("127.0.0.1"));
        profile.set("port", Value(int64_t{ntohs(address.sin_port)}));
        profile.set("reliable", Value(int64_t{3600 * 1000}));
        r->backend = DashboardBackend::initWithNameProfileProductFamily("dashboard", profile, "Wristlet");
        if (!r->backend) abort();
        r->backend->setUdid("0123456789abcdef0123456789abcdef01234567");
        return r;
    }();
    return *made;
}

// Empties the server's socket; the last sender's address.
bool drainServer(sockaddr_in *from) {
    bool any = false;
    uint8_t buffer[2048];
    for (;;) {
        socklen_t length = sizeof *from;
        if (::recvfrom(rig().server, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(from), &length) < 0)
            return any;
        any = true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    platform::log::setStderrEnabled(false);
    setenv("CORVEL_ROOT", "/proc/self/corvel-fuzz-no-root", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    auto &backend = *rig().backend;
    if (data[0] == 0) {
        auto payload = platform::plist::parse(std::span<const uint8_t>(data + 1, size - 1));
        if (!payload) return 0;
        const Bytes datagram = backend.datagramForMessage(*payload, timeval{1700000000, 999999}, 1, 2, 3);
        if (datagram.size() < kReportingPacketHeaderSize ||
            datagram.size() > kReportingPacketHeaderSize + kReportingPacketTextSize)
            abort();
        backend.writeLocalLog(datagram.data(), datagram.size());
        return 0;
    }
    // A datagram waiting for its acknowledgement, then the server's answer.
    backend.sendMessageTimestampMethodRespCodeFlag(Value::dictionary(), timeval{1700000000, 0}, 1, 1, 0);
    backend.networkProcQueue()->sync([] {});
    sockaddr_in from{};
    if (!drainServer(&from)) return 0;
    ::sendto(rig().server, data + 1, std::min<size_t>(size - 1, 2048), 0, reinterpret_cast<const sockaddr *>(&from),
             sizeof from);
    backend.networkProcQueue()->sync([&] { backend.processSocketRead(); });
    if (backend.queuedDatagrams().size() > kDashboardMaxQueuedDatagrams) abort();
    return 0;
}
