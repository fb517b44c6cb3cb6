// What reaches TicketDrawHost from a client: a call message (property-list
// bytes) through the incoming-call path of the rendering service, its
// arguments decoded by the service's interface; the work it queues runs
// before the next input.
#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "notifications/passes/drawhost/ticket_draw_host.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"
#include "platform/proxy/connection.h"
#include "platform/value/plist.h"

namespace {

std::string &rootFolder() {
    static std::string root;
    return root;
}

void removeRoot() {
    std::error_code ec;
    if (!rootFolder().empty()) std::filesystem::remove_all(rootFolder(), ec);
}

std::shared_ptr<notifications::TTKTicketDrawHostImplementation> &host() {
    static auto h = [] {
        platform::log::setStderrEnabled(false);
        std::string root = std::filesystem::temp_directory_path().string() + "/drawhost-fuzz-XXXXXX";
        if (!mkdtemp(root.data())) abort();
        rootFolder() = root;
        setenv("CORVEL_ROOT", root.c_str(), 1);
        std::atexit(removeRoot);
        auto made = notifications::TTKTicketDrawHostImplementation::create(
            {.library = std::make_shared<platform::passes::TTKLibrary>(), .retryTimeout = std::chrono::milliseconds(1),
             .exitProcess = [](int) {}});
        return made;
    }();
    return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    auto &h = host();
    auto message = platform::plist::parse({data, size});
    if (!message) return 0;
    platform::proxy::Connection::performIncomingCall(notifications::TTKPassRenderingServiceInterface(), h, *message,
                                                     [](const platform::Value &) {}, "the fuzzer");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((h->workQueue()->pendingCount() || h->retryRenderBlockCount()) && std::chrono::steady_clock::now() < end)
        platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(1));
    return 0;
}
