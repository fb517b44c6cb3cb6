// Requests by msgID through the request proxy, from a real peer connection,
// with no run started: a migrate request always asks for the check on a
// build that is already migrated, and the window test is left out.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>

#include "platform/dispatch/group.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/migration/migration_environment.h"
#include "platform/value/plist.h"
#include "software/migration/dm_migrator_proxy.h"
#include "tests/support/fuzz_folder.h"

namespace {

using platform::Value;

// Holds both ends of one connection and the proxy that serves the peer end. The members keep the
// listener and the connections alive for as long as inputs are run.
struct Rig {
    std::shared_ptr<platform::ipc::Listener> listener;
    std::shared_ptr<platform::ipc::Connection> client, peer;
    std::unique_ptr<software::DMMigratorProxy> proxy;
    Rig() {
        static const corvel::testing::FuzzRoot folder("migration-request-fuzz");
        const std::string root = folder.path();
        std::filesystem::create_directories(root + "/etc/corvel");
        setenv("CORVEL_RUNTIME_DIR", (root + "/run").c_str(), 1);
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        // readlink does not terminate the string, which is why one byte was kept free above. A
        // failed call returns -1 and gives an empty path.
        self[n > 0 ? n : 0] = 0;
        // The entitlements are filed under this executable's own path, since client and peer are
        // the same process here.
        Value::Dictionary entitlements{{"com.ovrin.upgradeshiftd.client", Value(true)},
                                       {"com.ovrin.upgradeshiftd.manager", Value(true)}};
        platform::plist::writeFileAtomically(root + "/etc/corvel/entitlements.plist",
                                             Value(Value::Dictionary{{self, Value(entitlements)}}),
                                             platform::plist::Format::Xml);
        auto &env = platform::migration::MigrationEnvironment::sharedInstance();
        env.setContinuousIntegrationMarker(true);  // a failure report shows nothing
        // Without a delay the ends are due at once, so the short run of the main queue after each
        // input can reach them.
        software::DMMigratorProxy::setEndDelay(0);
        platform::dispatch::Semaphore accepted(0);
        listener = platform::ipc::Listener::create("com.ovrin.test.upgradeshiftd", nullptr);
        listener->setEventHandler([this, &accepted](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            peer = event.peer;
            peer->setEventHandler([](const Value &) {});
            peer->activate();
            accepted.signal();
        });
        listener->activate();
        client = platform::ipc::Connection::createForService("com.ovrin.test.upgradeshiftd", nullptr);
        client->setEventHandler([](const Value &) {});
        client->activate();
        client->send(Value(Value::Dictionary{{"hello", Value(true)}}));
        // Blocks until the listener's handler has stored peer, which the proxy below is built on.
        // It also keeps the semaphore, a local captured by reference, alive until it has been
        // signalled.
        accepted.wait();
        proxy = std::make_unique<software::DMMigratorProxy>(peer);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built on the first input and shared by all later ones; it is never deleted.
    static Rig *rig = new Rig();
    auto parsed = platform::plist::parse(std::span<const uint8_t>(data, size));
    if (!parsed || !parsed->asDictionary()) return 0;
    Value message = *parsed;
    const Value *id = message.get("msgID");
    // A missing or non-integer msgID counts as -1 here, but the message still goes to the proxy as
    // it came.
    const int64_t msgID = id && id->asInt() ? *id->asInt() : -1;
    if (msgID == 2) return 0;
    auto &env = platform::migration::MigrationEnvironment::sharedInstance();
    // The environment is shared by the whole process, so the build is set again before each input.
    if (auto build = env.currentBuildVersion()) env.setLastBuildVersion(*build);
    // Overwrites what the input says: {msgID 0, checkNecessity false} is sent with true.
    if (msgID == 0) message.set("checkNecessity", Value(true));
    // An input may hold this key with any value; the proxy must not take that for a real reply
    // context.
    message.remove(platform::ipc::kReplyContextKey);
    rig->proxy->handleMessage(message);
    // The ends of the requests run on the main queue.
    platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(0));
    return 0;
}
