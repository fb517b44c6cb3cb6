// What the phone sends through the daemon's receive paths, on a scratch
// container: the incoming payload types 3 and 9 to 16, and resources with
// any metadata ("t", "u") and any file name; and the private peer's
// injection arguments. Nothing may escape the container's AppChannel folder.
//
// Input: one selector byte, a length-prefixed string, then the payload.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "companion/appchannel/acd_daemon.h"
#include "companion/appchannel/acd_payload.h"
#include "companion/appchannel/tests/fixtures.h"
#include "platform/appconnect/ac_constants.h"
#include "platform/appregistry/app_registry.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::Value;

namespace {

constexpr const char *kCompanion = "com.example.companion";

// The services behind each input. They are built once and shared by all runs, so state the daemon
// keeps from one input can affect the next.
struct World {
    std::string root, container;
    std::shared_ptr<platform::appregistry::AppRegistryServer> registry;
    std::shared_ptr<companion::ACDSystemMonitor> monitor;
    std::shared_ptr<companion::AppChannelDaemon> daemon;
    std::shared_ptr<companion::ACDPrivateClient> peer;
};

// Builds the world on the first call and hands back the same one afterwards. It is never deleted,
// so no destructor of the daemon or registry runs at exit.
World &world() {
    static World *w = [] {
        static const corvel::testing::FuzzRoot root("appchannel-receive-fuzz");
        const std::string &folder = root.path();
        // Set before the first listener or client is created, so that the services started below
        // use the scratch folder for their runtime files.
        setenv("CORVEL_RUNTIME_DIR", (folder + "/run").c_str(), 1);
        fs::create_directories(folder + "/run");
        platform::log::setStderrEnabled(false);
        auto *w = new World;
        w->root = folder;
        const std::string self = corvel::testing::selfPath();
        if (self.empty()) std::abort();
        const std::string policy = folder + "/etc/corvel/entitlements.plist";
        fs::create_directories(fs::path(policy).parent_path());
        // Grants this executable, named by its own path, the entitlement to install applications.
        // It has to be on disk before the two installApplication calls below.
        platform::plist::writeFileAtomically(
            policy,
            Value(Value::Dictionary{{self,
                                     Value(Value::Dictionary{{platform::appregistry::kInstallEntitlement, Value(true)}})}}),
            platform::plist::Format::Xml);
        w->registry = platform::appregistry::AppRegistryServer::createWithListener(platform::ipc::Listener::create(
            platform::appregistry::kServiceName, platform::dispatch::Queue::createSerial("fuzz.appregistry")));
        w->container = folder + "/container";
        fs::create_directories(w->container);
        platform::appregistry::ApplicationRecord app;
        app.bundleID = "com.example.watch";
        app.companionAppIdentifier = kCompanion;
        platform::appregistry::installApplication(app);
        // The extension ties the pieces together: it names the companion that inputs are addressed
        // to and the watch app that contains it, and its data container is the folder checked
        // after each run.
        platform::appregistry::ApplicationRecord ext;
        ext.bundleID = "com.example.watch.extension";
        ext.kind = platform::appregistry::kKindExtension;
        ext.companionAppIdentifier = kCompanion;
        ext.containingAppIdentifier = "com.example.watch";
        ext.dataContainer = w->container;
        platform::appregistry::installApplication(ext);
        auto pairing = std::make_shared<appchanneltest::FakePairing>();
        // Paired before the monitor exists, so the monitor's initial set-up already finds this
        // pairing.
        pairing->pair("11111111-2222-3333-4444-555555555555");
        companion::ACDSystemMonitor::Options o;
        o.pairing = pairing;
        // No platform feeds: the monitor's state then depends on the set-up here and not on events
        // of the host.
        o.followPlatform = false;
        o.sleeper = [](std::chrono::seconds) {};
        w->monitor = companion::ACDSystemMonitor::createWithOptions(o);
        // Set-up finishes asynchronously, so the main loop is pumped until the monitor has its
        // pairing and app list; only then is the daemon built on it.
        appchanneltest::pumpUntil([&] { return w->monitor->initialSetUpComplete(); });
        companion::AppChannelDaemon::Options d;
        // An hour puts both waits far beyond the time one input takes, so their timers do not mix
        // with its handling.
        d.firstUnlockRequestDelay = std::chrono::hours(1);
        d.privateClientConnectWait = std::chrono::hours(1);
        d.localUnlockedSinceBoot = [] { return false; };
        // Takes each outgoing record and reports success, so replies the daemon makes to an input
        // go nowhere.
        d.sendHook = [](const companion::ACDSentRecord &) { return true; };
        w->daemon = companion::AppChannelDaemon::createWithMonitorOptions(w->monitor, d);
        w->peer = companion::ACDPrivateClient::create();
        // The peer hands its injected payloads to its delegate, which makes the daemon the
        // receiver in the default case below.
        w->peer->setDelegate(w->daemon);
        return w;
    }();
    return *w;
}

// A cursor over the input. byte gives 0 once the input is used up, so even an empty input yields a
// selector.
struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    std::string text() {
        const size_t n = std::min<size_t>(byte(), size - at);
        std::string s(reinterpret_cast<const char *>(data + at), n);
        at += n;
        return s;
    }
    platform::Bytes rest() { return platform::Bytes(data + at, data + size); }
};

// Everything the daemon wrote stays under the container.
void checkNothingEscaped(const World &w) {
    for (const auto &e : fs::directory_iterator(w.container))
        if (e.path().filename() != "Library") std::abort();
    if (fs::exists(w.root + "/escaped")) std::abort();
}

}  // namespace

// The selector's two low bits choose the path: 0 a protobuf payload, 1 a resource, 2 and 3 the
// peer's injection. Higher bits are reused by each path, and bit 7 chooses the response
// identifier.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    World &w = world();
    Reader in{data, size};
    const uint8_t selector = in.byte();
    const std::string text = in.text();
    const platform::Bytes payload = in.rest();
    // The response identifier: a fresh UUID, or the input's text.
    const std::string responseID = selector & 0x80 ? text : platform::appconnect::ACNewIdentifier();
    switch (selector & 3) {
        case 0: {
            static const uint16_t types[] = {3, 9, 10, 11, 12, 13, 14, 15, 16};
            // The index uses all bits above the lowest two, bit 7 included. Selector 0x14 gives 5
            // and type 13; 0x94 gives 37, which wraps to 1 and type 9.
            const uint16_t type = types[(selector >> 2) % 9];
            w.daemon->injectIncomingProtobufSubServiceResponseIdentifier(type, payload, kCompanion, responseID);
            break;
        }
        case 1: {
            // A resource: the metadata a property list of the payload, the
            // file named by the text.
            auto metadata = platform::plist::parse(payload);
            const std::string dir = w.root + "/incoming/";
            fs::create_directories(dir);
            // An empty name would denote the folder itself, and a zero byte would cut the path
            // short when the file is opened; both become "f".
            const std::string name = text.empty() || text.find('\0') != std::string::npos ? "f" : text;
            const std::string path = dir + name;
            std::error_code ec;
            {
                // The inner block closes the stream, so the whole payload is on disk before the
                // daemon is told about the file.
                std::ofstream out(path, std::ios::binary);
                out.write(reinterpret_cast<const char *>(payload.data()), static_cast<std::streamsize>(payload.size()));
            }
            // The same payload serves as metadata and as file content. When it does not parse as a
            // property list, the daemon gets a null value as metadata.
            w.daemon->injectIncomingResourceMetadataSubServiceResponseIdentifier(path, metadata.value_or(Value()),
                                                                               kCompanion, responseID);
            // The overload with an error code does not throw when the folder cannot be removed.
            fs::remove_all(dir, ec);
            break;
        }
        default: {
            std::optional<platform::Bytes> clientData;
            // Bits 2, 3 and 4 choose the arguments separately: client data present, the real
            // companion instead of the input's text, and a resource path present. Selector 0x0E
            // thus sends client data to the real companion without a resource.
            if (selector & 4) clientData = payload;
            w.peer->fakeIncomingPayloadOnSubServiceOfTypeClientDataResourceResourceSandboxTokenCompletionHandler(
                selector & 8 ? std::string(kCompanion) : text, text, clientData,
                selector & 16 ? std::optional<std::string>(text) : std::nullopt, text,
                [](const std::optional<platform::Error> &) {});
        }
    }
    checkNothingEscaped(w);
    // Keep the scratch container small.
    static int runs = 0;
    // Happens on run 256, 512 and so on. Removing only Library leaves the container itself in
    // place, which the directory walk in checkNothingEscaped needs.
    if (++runs % 256 == 0) {
        // The daemon's cached indexes would still list what was removed.
        w.daemon->indexManager()->clearCacheForBundleID("com.example.watch.extension");
        fs::remove_all(w.container + "/Library");
    }
    return 0;
}
