#include "system/consent/consentd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/activity/activity.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/launch/event_stream.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/sandbox/sandbox.h"
#include "system/consent/changes.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/dispatch.h"
#include "system/consent/sync_controller.h"

namespace sys {

using platform::Value;

namespace {

std::mutex g_peersMutex;
std::set<std::shared_ptr<platform::ipc::Connection>> g_peers;

void close_database() {
    cns_access_log().notice("shutting down consentd...");
    db_close();
    cns_access_log().notice("...exiting when clean.");
}

void serve_peer(const std::shared_ptr<platform::ipc::Connection> &peer) {
    peer->setTargetQueue(platform::dispatch::Queue::createSerial("com.ovrin.consentd.peer"));
    std::weak_ptr<platform::ipc::Connection> weak = peer;
    peer->setEventHandler([weak](const platform::Value &event) {
        auto connection = weak.lock();
        if (!connection) return;
        if (platform::ipc::isErrorEvent(event)) {
            const std::string what = platform::ipc::errorDescription(event);
            if (what == platform::ipc::kErrorConnectionInvalid.name) {
                std::lock_guard<std::mutex> lock(g_peersMutex);
                g_peers.erase(connection);
            } else {
                cns_access_log().error("client handler: %s", what);
            }
            return;
        }
        platform::ipc::Transaction open;
        consentd_dispatch_request(connection, event);
    });
    {
        std::lock_guard<std::mutex> lock(g_peersMutex);
        g_peers.insert(peer);
    }
    peer->activate();
}

// The per-user temporary directory and the daemon's own sandbox profile.
void init_sandbox() {
    char buffer[1024];
    if (!platform::sandbox::setUserDirSuffix(kConsentServiceName) ||
        platform::sandbox::userTempDirectory(buffer, sizeof buffer) == 0) {
        cns_access_log().fault("failed to initialize temp directory (%d)", errno);
        std::abort();
    }
    std::string directory(buffer);
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const std::string parent = directory.substr(0, directory.rfind('/'));
    if (!platform::paths::makeDirectories(parent, 0755) ||
        (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)) {
        cns_access_log().fault("failed to initialize temp directory (%d)", errno);
        std::abort();
    }
    std::string text;
    if (platform::sandbox::sandboxInit(kConsentServiceName, &text) != 0) {
        cns_access_log().fault("sandbox_init: %s", text);
        std::abort();
    }
}

// The periodic pruning; the launcher starts consentd for it when it is away.
void check_in_gc_activity() {
    namespace activity = platform::activity;
    activity::RegisterOptions options;
    options.initialCriteria = Value(Value::Dictionary{
        {activity::kCriteriaInterval, Value(activity::kInterval1Day)},
        {activity::kCriteriaRepeating, Value(true)},
        {activity::kCriteriaPriority, Value(activity::kPriorityMaintenance)},
        {activity::kCriteriaGracePeriod, Value(activity::kInterval1Hour)},
    });
    options.launchEvent = kGCActivityIdentifier;
    activity::registerActivity(
        kGCActivityIdentifier, Value(),
        [](const std::shared_ptr<activity::Activity> &a) {
            if (a->state() == activity::State::kRun) prune_database();
        },
        options);
}

void listen_for_launch_events() {
    namespace launch = platform::launch;
    auto main = platform::dispatch::Queue::main();
    launch::setEventStreamHandler(launch::kDistributedNotificationEventStream, main, [](const Value &event) {
        const Value *name = event.get("name");
        if (!name || name->stringValue() != kApplicationUninstalledEvent) return;
        cns_access_log().notice("Handling Application Uninstalled event; pruning database.");
        prune_database();
    });
    launch::setEventStreamHandler(launch::kLightweightNotificationEventStream, main, [](const Value &event) {
        const Value *name = event.get("name");
        if (name && name->stringValue() == kBandkitApplicationsUpdatedEvent)
            cns_access_log().notice("Notification event: Bandkit applications updated.");
    });
}

}  // namespace

void shut_down_when_clean() {
    cns_access_log().info("shutting down consentd...");
    if (auto controller = CNSDSyncController::sharedSyncController()) controller->willShutdown();
    close_database();
    cns_access_log().info("...exiting when clean.");
    platform::launch::exitWhenClean();
}

bool consentd_start(platform::launch::DaemonFrame &frame, platform::Error *error) {
    // consentd keeps the records of the device's user: its home is the
    // mobile user's, under the data root.
    const std::string home = platform::paths::resolve("/var/mobile");
    ::setenv("HOME", home.c_str(), 1);
    db_queue();
    // Set before anything reads the store. A damaged store is removed and
    // shut for this process, which would otherwise serve no records until it
    // is next stopped: it ends once clean, and the next request starts one
    // that begins a new store.
    db_set_store_removed_hook([] {
        platform::dispatch::Queue::global()->async([] {
            cns_access_log().notice("The damaged database was removed; ending so the next start begins a new one");
            shut_down_when_clean();
        });
    });

    init_sandbox();
    cns_access_log().info("starting as: %s; UID: %d", kConsentServiceName, static_cast<int>(::geteuid()));
    CNSDSyncController::setSharedSyncController(
        CNSDSyncController::initWithAsyncSyncEngineInitialization(CNSDSyncController::defaultEnvironment()));
    // A fatal database error saves the sync work before the process stops.
    // Bounded: the error may come while the controller's queue waits on
    // the database queue.
    db_set_shutdown_hook([] {
        auto controller = CNSDSyncController::sharedSyncController();
        if (!controller) return;
        auto done = std::make_shared<platform::dispatch::Semaphore>(0);
        controller->queue()->async([controller, done] {
            controller->willShutdown();
            done->signal();
        });
        done->wait(std::chrono::seconds(2));
    });

    auto listener = frame.listen(kConsentServiceName, "com.ovrin.consentd.listener", error);
    if (!listener) return false;
    listener->setEventHandler([](const platform::ipc::ListenerEvent &event) {
        if (event.peer) {
            serve_peer(event.peer);
            return;
        }
        cns_access_log().error("service handler: %s", platform::ipc::errorDescription(event.error));
    });
    // Registered before the service answers anyone, so a change posted by
    // a client it has served is never missed.
    int token = 0;
    platform::notify::registerDispatch(kLanguageChangedNotification, &token, platform::dispatch::Queue::global(),
                                       [](int) {
                                           cns_access_log().notice("Handling language change...");
                                           shut_down_when_clean();
                                       });
    listener->activate();
    check_in_gc_activity();
    listen_for_launch_events();
    frame.atStop([] {
        cns_access_log().notice("Handling SIGTERM...");
        if (auto controller = CNSDSyncController::sharedSyncController()) controller->willShutdown();
        close_database();
        std::lock_guard<std::mutex> lock(g_peersMutex);
        for (const auto &peer : g_peers) peer->cancel();
        g_peers.clear();
    });
    return true;
}

}  // namespace sys
