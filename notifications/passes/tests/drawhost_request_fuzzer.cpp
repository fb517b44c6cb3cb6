// What reaches TicketDrawHost from a client: a call through the incoming-call
// path of the rendering service, its arguments decoded by the service's
// interface; the work it queues runs before the next input. The first byte
// picks the method (and, with 0x80, a reply); the rest is a wire value: an
// array is the arguments (each a keyed archive or null), a dictionary the
// whole message (the method filled in when it names none).
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "notifications/passes/drawhost/ticket_draw_host.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/wire.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace {


// Never destroyed: its observers must not be removed from centres already
// gone at exit.
std::shared_ptr<notifications::TTKTicketDrawHostImplementation> &host() {
    static auto *h = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot root("drawhost-fuzz");
        return new std::shared_ptr(notifications::TTKTicketDrawHostImplementation::create(
            {.library = std::make_shared<platform::passes::TTKLibrary>(), .retryTimeout = std::chrono::milliseconds(1),
             .exitProcess = [](int) {}}));
    }();
    return *h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const kSelectors[] = {"renderPassAtURL:width:height:compact:reply:",
                                             "renderPassWithData:width:height:compact:reply:",
                                             "renderPassWithID:width:height:compact:reply:"};
    auto &h = host();
    if (size < 1) return 0;
    auto decoded = platform::ipc::wire::decodeValue({data + 1, size - 1}, {});
    if (!decoded) return 0;
    platform::Value message = decoded->isDictionary() ? *decoded : platform::Value::dictionary();
    if (!message.get("com.ovrin.proxy.selector"))
        message.set("com.ovrin.proxy.selector", platform::Value(kSelectors[(data[0] & 0x7F) % 3]));
    if (decoded->isArray()) message.set("com.ovrin.proxy.arguments", *decoded);
    if (data[0] & 0x80) {
        platform::Value::Bytes context(16, 0);
        context[8] = 1;
        message.set(platform::ipc::kReplyContextKey, platform::Value(context));
    }
    // Held by the reply too: one that comes late must not reach a gone frame.
    auto answers = std::make_shared<int>(0);
    platform::proxy::Connection::performIncomingCall(notifications::TTKPassRenderingServiceInterface(), h, message,
                                                     [answers](const platform::Value &) { ++*answers; }, "the fuzzer");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((h->workQueue()->pendingCount() || h->retryRenderBlockCount()) && std::chrono::steady_clock::now() < end)
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(1));
    // Every call that wants a reply gets exactly one.
    if (*answers > 1) std::abort();
    return 0;
}
