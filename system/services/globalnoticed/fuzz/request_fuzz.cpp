// Requests of two client connections to the relay in process: each input is
// chunks of [method byte][flags byte][length byte][wire value]; the value's
// dictionary entries join the request, the flags pick the client and may
// drop the version. Each request is acknowledged before the next, so every
// input is handled whole.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/notify/distributed_protocol.h"
#include "system/services/globalnoticed/globalnoticed.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;
namespace ipc = platform::ipc;
namespace notify = platform::notify;

constexpr const char *kService = "com.ovrin.globalnoticed.fuzz";
const char *const kMethods[] = {"register", "unregister", "post", "suspend", "unsuspend", "ping", "post_token",
                                "post_all", "register", "post"};

struct Rig {
    std::shared_ptr<sys::_QFDNNBXServer> server;
    std::shared_ptr<ipc::Connection> clients[2];
};

Rig *rig() {
    static Rig *r = [] {
        auto *made = new Rig;  // lives through exit
        made->server = sys::startGlobalNoticeServer(kService);
        for (auto &c : made->clients) {
            c = ipc::Connection::createForService(kService, platform::dispatch::Queue::createSerial("fuzz.client"));
            c->setEventHandler([](const Value &) {});
            c->activate();
        }
        return made;
    }();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    static const corvel::testing::FuzzRoot root("globalnoticed-fuzz");
    unsetenv("CORVEL_RUNTIME_DIR");
    setenv("CORVEL_NOTIFYD", "/nonexistent/corvel-notifyd", 1);
    setenv("CORVEL_GLOBALNOTICED", "/nonexistent/globalnoticed", 1);
    platform::log::setStderrEnabled(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Rig *r = rig();
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t method = data[at], flags = data[at + 1], length = data[at + 2];
        at += 3;
        const size_t n = std::min<size_t>(length, size - at);
        auto decoded = ipc::wire::decodeValue({data + at, n}, {});
        at += n;
        Value request = decoded && decoded->isDictionary() ? *decoded : Value::dictionary();
        request.remove(notify::kNeedsAcknowledgementKey);
        if (!(flags & 2)) request.set("method", kMethods[method % std::size(kMethods)]);
        if (!(flags & 4)) request.set("version", uint64_t(1));
        request.set(notify::kNeedsAcknowledgementKey, true);
        (void)r->clients[flags & 1]->sendWithReplySync(request, std::chrono::seconds(10));
    }
    return 0;
}
