#include "software/update/refresh_core_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "platform/codesign/code_signature.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/job_control.h"
#include "platform/paths/paths.h"
#include "software/update/osrefreshd_service.h"
#include "software/update/refresh_core_locator.h"
#include "software/update/restore_log.h"
#include "software/update/trust_cache.h"

namespace software::update {

namespace ipc = platform::ipc;
namespace codesign = platform::codesign;
using namespace std::chrono_literals;

namespace {

// How long the core may take to answer, and peers to be told of a restart.
constexpr auto kCoreReplyTimeout = 30s;
constexpr auto kRestartBarrierTimeout = 30s;

const std::shared_ptr<platform::dispatch::Queue> &daemonQueue() {
    static const auto *q = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial(std::string(kOsRefreshServiceName) + ".queue"));
    return *q;
}

const std::shared_ptr<platform::dispatch::Queue> &peerQueue() {
    static const auto *q = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.mobile.osrefreshd.peer_connections"));
    return *q;
}

// On the daemon queue.
std::shared_ptr<Connection> coreConnection;
// Also read off it, by "BrainIsLoadable".
std::atomic<bool> coreLoaded{false};
// On the peer queue; never destroyed, as that queue may still run while the
// process exits.
std::vector<std::weak_ptr<Connection>> &trackedPeers = *new std::vector<std::weak_ptr<Connection>>;

std::optional<std::string> realPath(const std::string &path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return std::string(buf);
}

Value command(const char *name) { return Value(Value::Dictionary{{"Command", Value(name)}}); }

std::shared_ptr<Connection> connectToCore(const Value *attributes) {
    if (coreConnection) return coreConnection;
    std::optional<Error> lookup;
    auto locator = ZUVRefreshCoreLocator::brainLocatorWithUpdateAttributes(
        attributes && attributes->isDictionary() ? attributes : nullptr);
    const auto directory = locator->copyRefreshCorePath(&lookup);
    if (!directory) {
        if (lookup)
            log_update_message(true, "Error locating installed refresh core: %@\n", lookup->description());
        else
            log_update_message(true, "No refresh core is installed\n");
        return nullptr;
    }
    // The bundle is checked against the signed hashes before the kernel
    // trusts any of them.
    std::optional<std::string> executable;
    const bool trusted = load_trust_cache(*directory, [&](const std::vector<platform::Bytes> &hashes) {
        executable = verify_refresh_core_bundle(*directory, hashes);
        return executable.has_value();
    });
    if (!trusted) {
        log_update_message(true, "Failed to load refresh core trust cache\n");
        return nullptr;
    }
    log_update_message(true, "Loading refresh core bundle at %s\n",
                       platform::format("%s/%s.nbx", *directory, kRefreshCoreServiceName));
    // Its own job: the launcher holds the service and starts the program at
    // our first connection. A job left by an earlier run of osrefreshd
    // stands for the same check.
    const Value job(Value::Dictionary{
        {"Label", Value(kRefreshCoreServiceName)},
        {"ProgramArguments", Value(Value::Array{Value(*executable)})},
        {"MachServices", Value(Value::Dictionary{{kRefreshCoreServiceName, Value(true)}})},
    });
    Error error;
    const int status = platform::launch::submitJob(job, &error);
    if (status != 0 && status != EEXIST) {
        log_update_message(true, "Could not register the refresh core service: %@\n",
                           status < 0 ? error.description() : platform::format("%d", status));
        return nullptr;
    }
    coreLoaded = true;
    auto connection = Connection::createForService(kRefreshCoreServiceName, daemonQueue(), &error);
    if (!connection) return nullptr;
    std::weak_ptr<Connection> weak = connection;
    connection->setEventHandler([weak](const Value &event) {
        log_update_message(true, "%s: %s\n", "Refresh core connection handler",
                           ipc::isErrorEvent(event) ? ipc::errorDescription(event) : event.description());
        if (!ipc::isErrorEvent(event)) return;
        // Made again, and the trust cache handed over again, at the next use.
        if (auto c = weak.lock(); c && coreConnection == c) {
            coreConnection.reset();
            c->cancel();
        }
    });
    connection->activate();
    const Value pong = connection->sendWithReplySync(command("PingService"), kCoreReplyTimeout);
    if (ipc::isErrorEvent(pong)) {
        log_update_message(true, "Refresh core did not answer: %s\n", ipc::errorDescription(pong));
        connection->cancel();
        return nullptr;
    }
    coreConnection = connection;
    return connection;
}

}  // namespace

std::optional<std::string> verify_refresh_core_bundle(const std::string &directory,
                                                      const std::vector<platform::Bytes> &trusted) {
    const std::string deviceBundle = platform::format("%s/%s.nbx", directory, kRefreshCoreServiceName);
    if (deviceBundle.size() >= 1024) return std::nullopt;
    const std::string bundle = platform::paths::resolve(deviceBundle);
    const auto realDirectory = realPath(platform::paths::resolve(directory));
    const auto realBundle = realPath(bundle);
    struct stat st {};
    if (!realDirectory || !realBundle || ::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        *realBundle != *realDirectory + "/" + kRefreshCoreServiceName + ".nbx") {
        log_update_message(true, "Refresh core bundle %s is not inside the refresh core\n", deviceBundle);
        return std::nullopt;
    }
    Value::Dictionary info;
    const codesign::VordlError checked = codesign::VordlValidateSignatureAndCopyInfo(
        bundle, {{codesign::kVordlOptionAllowAdHocSigning, Value(true)}}, &info);
    if (checked != codesign::kVordlSuccess) {
        log_update_message(true, "Refresh core bundle %s does not match its signature: 0x%x\n", deviceBundle,
                           unsigned(checked));
        return std::nullopt;
    }
    const Value *hash = info.count(codesign::kVordlInfoExecutableHash) ? &info[codesign::kVordlInfoExecutableHash]
                                                                       : nullptr;
    if (!hash || !hash->asData() || std::find(trusted.begin(), trusted.end(), *hash->asData()) == trusted.end()) {
        log_update_message(true, "Refresh core trust cache does not list the service %s\n", deviceBundle);
        return std::nullopt;
    }
    const Value &path = info[codesign::kVordlInfoExecutablePath];
    const auto executable = path.isString() ? realPath(*path.asString()) : std::nullopt;
    if (!executable || executable->compare(0, realBundle->size() + 1, *realBundle + "/") != 0) {
        log_update_message(true, "Refresh core bundle %s names an executable outside it\n", deviceBundle);
        return std::nullopt;
    }
    return deviceBundle + executable->substr(realBundle->size());
}

Value copy_refresh_core_endpoint(const Value *attributes) {
    Value endpoint;
    daemonQueue()->sync([&] {
        auto connection = connectToCore(attributes);
        if (!connection) return;
        const Value reply = connection->sendWithReplySync(command(kRefreshCoreEndpointCommand), kCoreReplyTimeout);
        const Value *made = ipc::isErrorEvent(reply) ? nullptr : reply.get(kRefreshCoreEndpointKey);
        if (made && made->asFd()) endpoint = *made;
    });
    return endpoint;
}

bool refresh_core_is_loaded() { return coreLoaded.load(); }

void track_refresh_core_peer(const std::shared_ptr<Connection> &peer) {
    std::weak_ptr<Connection> weak = peer;
    peerQueue()->async([weak] { trackedPeers.push_back(weak); });
}

void forget_refresh_core_peer(const Connection *peer) {
    peerQueue()->async([peer] {
        std::erase_if(trackedPeers, [peer](const std::weak_ptr<Connection> &w) {
            auto p = w.lock();
            return !p || p.get() == peer;
        });
    });
}

void run_refresh_core_restart_check() {
    daemonQueue()->sync([] {
        if (!coreLoaded) return;
        // Each peer's "ResendMessage" is behind a barrier on its queue; a
        // peer that never gets there does not hold the restart for ever.
        auto barriers = std::make_shared<platform::dispatch::Group>();
        peerQueue()->sync([&] {
            for (const auto &weak : trackedPeers) {
                auto peer = weak.lock();
                if (!peer) continue;
                peer->send(command("ResendMessage"));
                barriers->enter();
                peer->queue()->async([barriers] { barriers->leave(); });
            }
        });
        if (!barriers->wait(kRestartBarrierTimeout))
            log_update_message(true, "Peers did not all reach their barrier before the restart\n");
        closeRestoreLogFile();
        std::_Exit(0);
    });
}

}  // namespace software::update
