// App-protocol client requests to accylinkd's IPC service, as a local app
// may send them: registration (bundle ID, client ID, capabilities, the
// protocol list as a value or as property-list bytes) and the session
// requests (create, open both ways, close, connected accessories, the
// process check), with the IDs the input gives. Each input is a sequence of
// requests: [type] [field bytes...]; what runs out reads as zero.

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "accessory/identity/ea_manager.h"
#include "accessory/session/ipc_requests.h"
#include "platform/ipc/entitlements.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

using namespace accessory;
using platform::Value;

namespace {

constexpr const char *kRequests[] = {
    "ACPAppRegisterClient",           "ACPAppCreateSessionForAccessory", "ACPAppOpenSessionFromAppToAccessory",
    "ACPAppOpenSessionFromAccessoryToApp", "ACPAppCloseSessionToAccessory", "ACPAppConnectedAccessories",
    "ACPAppProcessIDIsUsingAccessory",
};

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint64_t number(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | (at < size ? data[at++] : 0);
        return v;
    }
    std::string text() {
        const size_t n = std::min<size_t>(number(1) % 48, size - std::min(at, size));
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
    platform::Bytes bytes() {
        const size_t n = std::min<size_t>(number(1), size - std::min(at, size));
        platform::Bytes b(data + at, data + at + n);
        at += n;
        return b;
    }
};

// A peer connection of the test's own listener: the server side of an app.
struct Fixture {
    Fixture() {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot made("corvel-ea-request-fuzz");
        const std::string &root = made.path();
        ::setenv("CORVEL_RUNTIME_DIR", (root + "/run").c_str(), 1);
        std::filesystem::create_directories(root + "/run");
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string policy = platform::paths::resolve(platform::ipc::kEntitlementPolicyPath);
        std::filesystem::create_directories(std::filesystem::path(policy).parent_path());
        Value entitlements = Value::dictionary();
        entitlements.set("com.ovrin.accylinkd.client", true);
        Value file = Value::dictionary();
        file.set(self, entitlements);
        if (!platform::plist::writeFileAtomically(policy, file, platform::plist::Format::Xml)) std::abort();

        listener = platform::ipc::Listener::create("com.corvel.fuzz.nbx", platform::dispatch::Queue::createSerial("fuzz"));
        if (!listener) std::abort();
        listener->setEventHandler([this](const platform::ipc::ListenerEvent &e) {
            if (!e.peer) return;
            e.peer->setEventHandler([](const Value &) {});
            e.peer->activate();
            std::lock_guard lock(mutex);
            peer = e.peer;
            changed.notify_all();
        });
        listener->activate();
        app = platform::ipc::Connection::createForService("com.corvel.fuzz.nbx", nullptr);
        app->setEventHandler([](const Value &) {});
        app->activate();
        app->send(Value(Value::Dictionary{{"hello", true}}));
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(30), [this] { return peer != nullptr; })) std::abort();
    }
    std::shared_ptr<platform::ipc::Listener> listener;
    std::shared_ptr<platform::ipc::Connection> app, peer;
    std::mutex mutex;
    std::condition_variable changed;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Fixture *fixture = new Fixture;
    Reader in{data, size};
    for (int requests = 0; requests < 16 && in.at < size; ++requests) {
        Value m = Value::dictionary();
        m.set("requestType", kRequests[in.number(1) % std::size(kRequests)]);
        const uint64_t fields = in.number(1);
        if (fields & 0x01) m.set("eaClientID", in.number(4));
        if (fields & 0x02) m.set("connectionID", in.number(4));
        if (fields & 0x04) m.set("eaProtocolID", in.number(1));
        if (fields & 0x08) m.set("eaSessionID", in.number(2));
        if (fields & 0x10) m.set("eaClientBundleID", in.text());
        if (fields & 0x20) m.set("eaClientCapabilities", in.number(4));
        if (fields & 0x40) {
            // The protocol list: property-list bytes, or an array of names.
            if (in.number(1) & 1) {
                m.set("eaClientSupportedProtocols", in.bytes());
            } else {
                Value::Array names;
                for (uint64_t n = in.number(1) % 4; n > 0; --n) names.emplace_back(in.text());
                m.set("eaClientSupportedProtocols", Value(std::move(names)));
            }
        }
        if (fields & 0x80) m.set("displayIdentifier", in.text());
        m.set("eaClientHasCheckedForConnectedAccessories", (fields & 0x03) == 0x03);
        _nbx_accylinkd_handle_incoming_request(fixture->peer, m);
    }
    // Registrations add up: the table starts afresh now and then.
    if (Acp2EAManager::sharedManager().clientCount() > 256) Acp2EAManager::sharedManager().removeAllClients();
    return 0;
}
