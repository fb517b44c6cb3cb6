#include "system/consent/consentd.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/dispatch/queue.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/launch/check_in.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "system/consent/consent_log.h"
#include "system/consent/database.h"
#include "system/consent/dispatch.h"

namespace sys {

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

}  // namespace

void shut_down_when_clean() {
    close_database();
    platform::launch::exitWhenClean();
}

bool consentd_start(platform::launch::DaemonFrame &frame, platform::Error *error) {
    // consentd keeps the records of the device's user: its home is the
    // mobile user's, under the data root.
    const std::string home = platform::paths::resolve("/var/mobile");
    ::setenv("HOME", home.c_str(), 1);
    db_queue();
    cns_access_log().info("starting as: %s; UID: %d", kConsentServiceName, static_cast<int>(::geteuid()));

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
    frame.atStop([] {
        cns_access_log().notice("Handling SIGTERM...");
        close_database();
        std::lock_guard<std::mutex> lock(g_peersMutex);
        for (const auto &peer : g_peers) peer->cancel();
        g_peers.clear();
    });
    return true;
}

}  // namespace sys
