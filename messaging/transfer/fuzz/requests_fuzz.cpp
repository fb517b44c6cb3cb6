// filerelayagent's requests of any shape (a property list dictionary), sent
// by an entitled client to the agent in this process: each is answered
// once, and nothing is read or written outside the attachments folder. No
// attachment server is set and every download address is a closed
// loopback port, so nothing leaves the machine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "messaging/transfer/file_relay_agent.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

struct Harness {
    std::shared_ptr<platform::dispatch::Queue> queue = platform::dispatch::Queue::createSerial("fuzz main");
    std::shared_ptr<messaging::FileRelayAgent> agent;
    std::shared_ptr<platform::ipc::Listener> listener;
    std::shared_ptr<platform::ipc::Connection> client;

    Harness() {
        auto &root = corvel::testing::processTempRoot();
        std::error_code ec;
        const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        corvel::testing::writeEntitlementPolicy(
            root, {{self, {{messaging::kFileRelayClientEntitlement, platform::Value(true)}}}});
        std::filesystem::create_directories(root.resolve("/var/mobile/Library/SMS/Attachments/in"), ec);
        platform::paths::writeFileWhole(root.resolve("/var/mobile/Library/SMS/Attachments/in/a.txt"), "attachment");
        agent = messaging::FileRelayAgent::create(
            {.mainQueue = queue, .idleDelay = std::chrono::hours(1), .exit = [](int) {}});
        listener = platform::ipc::Listener::create(messaging::kFileRelayServiceName, queue);
        if (!listener) std::abort();
        agent->serve(listener);
        client = platform::ipc::Connection::createForService(messaging::kFileRelayServiceName, nullptr);
        client->setEventHandler([](const platform::Value &) {});
        client->activate();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static auto *harness = new Harness();
    auto request = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!request || !request->isDictionary()) return 0;
    if (request->contains("urlString")) request->set("urlString", platform::Value("http://127.0.0.1:1/x"));
    const platform::Value reply = harness->client->sendWithReplySync(*request, std::chrono::seconds(30));
    if (!reply.isDictionary() || !reply.contains("success")) std::abort();
    return 0;
}
