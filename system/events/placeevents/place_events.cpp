#include "system/events/placeevents/place_events.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/launch/service_identity.h"
#include "platform/location/geofix_registration.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace sys {

namespace {

namespace launch = platform::launch;
namespace location = platform::location;
namespace ipc = platform::ipc;
using platform::Value;

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.geofixd.Core", "Core");
    return *h;
}

}  // namespace

struct PlaceEvents : std::enable_shared_from_this<PlaceEvents> {
    launch::nbx_event_provider_t provider = nullptr;
    std::shared_ptr<platform::dispatch::Queue> queue;  // the provider's: everything below but the watchdog
    bool started = false;
    int startedToken = -1;
    std::map<std::string, uint64_t> clients;
    std::vector<std::string> knownMessages;
    std::shared_ptr<platform::dispatch::RunLoopTimer> watchdog;
    // The watchdog's tick reads it from its run loop.
    std::mutex connectionMutex;
    std::shared_ptr<ipc::Connection> connection;

    std::shared_ptr<ipc::Connection> current() {
        std::lock_guard lock(connectionMutex);
        return connection;
    }
};

namespace {

void dropConnection(PlaceEvents &e) {
    std::shared_ptr<ipc::Connection> dropped;
    {
        std::lock_guard lock(e.connectionMutex);
        dropped.swap(e.connection);
    }
    if (dropped) dropped->cancel();
}

// The daemon is the program of the registration service's launch
// description (or the process serving it itself) holding the service's
// entitlement; a peer that cannot be named is nobody.
bool peerIsLocationDaemon(const ipc::Connection &connection) {
    const ipc::PeerIdentity peer = connection.peer();
    if (peer.pid() <= 0 || peer.executable.empty()) return false;
    return launch::serviceProgramHasEntitlement(peer, location::kGeofixRegistrationService,
                                                location::kGeofixServiceEntitlement);
}

void handleMessage(PlaceEvents &e, const Value &message, const std::function<bool()> &fromDaemon) {
    if (!message.isDictionary()) return;
    const Value *name = message.get(location::kCLConnectionMessageNameKey);
    if (!name || !name->isString()) {
        logger().notice("Received a NBX_TYPE_DICTIONARY with out a '%s' key", location::kCLConnectionMessageNameKey);
        return;
    }
    const std::string &n = name->stringValue();
    logger().notice("nbx_object_t event was NBX_TYPE_DICTIONARY with %s: %s", location::kCLConnectionMessageNameKey, n);
    if (n == location::kCLConnectionMessageWakeClient) {
        if (!fromDaemon()) {
            logger().fault("ignored a wake from a process that is not the location daemon");
            return;
        }
        std::optional<Value> info;
        const Value *data = message.get(location::kCLConnectionMessageInfoKey);
        if (const auto *bytes = data ? data->asData() : nullptr) info = location::wakeClientInfo(*bytes);
        if (!info) logger().fault("the received data object is invalid.");
        const Value *client = info ? info->get(location::kCLConnectionMessageClientNameKey) : nullptr;
        if (!client) {
            logger().fault("PlaceEventsPlugin failed to get %s from payload", location::kCLConnectionMessageClientNameKey);
            return;
        }
        if (!client->isString()) return;
        auto it = e.clients.find(client->stringValue());
        if (it == e.clients.end()) return;
        if (!e.provider) {
            logger().fault("PlaceEventsPlugin plugin unable to wake client");
            return;
        }
        launch::nbx_event_provider_token_fire(e.provider, it->second, Value());
        return;
    }
    for (const auto &known : e.knownMessages)
        if (known == n) return;
    logger().fault("Received a unexpected %s message", n);
}

bool connect(PlaceEvents &e);

void handleConnectionEvent(PlaceEvents &e, const std::shared_ptr<ipc::Connection> &from, const Value &event) {
    if (from != e.current()) return;  // one dropped earlier
    if (event == ipc::kErrorConnectionInvalid) {
        logger().error("event was NBX_ERROR_CONNECTION_INVALID");
        dropConnection(e);
        return;
    }
    if (event == ipc::kErrorConnectionInterrupted) {
        dropConnection(e);
        if (!connect(e)) logger().fault("failed to establish connection");
        return;
    }
    if (ipc::isErrorEvent(event)) return;
    bool checked = false, verified = false;
    handleMessage(e, event, [&] {
        if (!checked) verified = peerIsLocationDaemon(*from);
        checked = true;
        return verified;
    });
}

// Opens the connection and registers on it; false when no connection can be
// made (nothing is kept then).
bool connect(PlaceEvents &e) {
    auto c = ipc::Connection::createForService(location::kGeofixRegistrationService, e.queue);
    if (!c) return false;
    std::weak_ptr<PlaceEvents> weak = e.weak_from_this();
    std::weak_ptr<ipc::Connection> weakConnection = c;
    c->setEventHandler([weak, weakConnection](const Value &event) {
        auto s = weak.lock();
        auto from = weakConnection.lock();
        if (s && from) handleConnectionEvent(*s, from, event);
    });
    c->activate();
    {
        std::lock_guard lock(e.connectionMutex);
        e.connection = c;
    }
    if (c->send(location::connectionMessage(location::kCLConnectionMessageRegisterJobwardenManagedClients))) return true;
    if (e.current() == c) dropConnection(e);
    return false;
}

void daemonStarted(PlaceEvents &e) {
    logger().notice("geofixd started");
    if (e.current()) return;
    logger().notice("establish connection");
    if (!connect(e)) logger().fault("failed to establish connection");
}

void startOnce(PlaceEvents &e) {
    if (e.started) return;
    e.started = true;
    std::weak_ptr<PlaceEvents> weak = e.weak_from_this();
    platform::notify::registerDispatch(location::kGeofixStartedNotification, &e.startedToken, e.queue, [weak](int) {
        if (auto s = weak.lock()) daemonStarted(*s);
    });
    if (!connect(e)) logger().fault("failed to establish connection");
    e.clients.clear();
    e.knownMessages = {location::kCLConnectionMessageAutopauseStatus};
}

}  // namespace

void geofixd_events_callback(int action, uint64_t token, const Value *descriptor, void *context) {
    auto *e = static_cast<PlaceEvents *>(context);
    if (!e) return;
    startOnce(*e);
    if (action != launch::kEventProviderActionAdd || !descriptor || !descriptor->isDictionary()) return;
    const Value *client = descriptor->get(kPlaceEventsClientNameKey);
    if (!client || !client->isString()) {
        logger().fault("received an unknown event from daemon");
        return;
    }
    logger().notice("received an event from daemon to register w/ geofixd");
    e->clients[client->stringValue()] = token;
}

void geofixdEventsHandleMessage(PlaceEvents &events, const Value &message, bool fromDaemon) {
    handleMessage(events, message, [fromDaemon] { return fromDaemon; });
}

bool geofixdEventsConnected(PlaceEvents &events) { return events.current() != nullptr; }

std::shared_ptr<PlaceEvents> createPlaceEvents(platform::dispatch::RunLoop &watchdogLoop) {
    auto e = std::make_shared<PlaceEvents>();
    e->provider = launch::nbx_event_provider_create(kPlaceEventsStream, geofixd_events_callback, e.get());
    if (!e->provider) logger().error("init_geofixd_events failed to create event provider: %s", kPlaceEventsStream);
    e->queue = e->provider ? launch::nbx_event_provider_get_queue(e->provider) : nullptr;
    if (!e->queue) e->queue = platform::dispatch::Queue::createSerial("com.ovrin.PlaceEventsPlugin");
    std::weak_ptr<PlaceEvents> weak = e;
    e->watchdog = watchdogLoop.addTimer(location::kCLCommonWatchdogInterval, location::kCLCommonWatchdogInterval, [weak] {
        auto s = weak.lock();
        if (!s) return;
        if (auto c = s->current()) c->send(location::connectionMessage(location::kCLConnectionMessageWatchdog));
    });
    return e;
}

void destroyPlaceEvents(const std::shared_ptr<PlaceEvents> &events) {
    if (!events) return;
    if (events->watchdog) events->watchdog->invalidate();
    events->queue->sync([&] {
        if (events->startedToken >= 0) platform::notify::cancel(events->startedToken);
        events->startedToken = -1;
        dropConnection(*events);
    });
}

void init_geofixd_events() {
    static auto *events = new std::shared_ptr<PlaceEvents>(createPlaceEvents(platform::dispatch::RunLoop::main()));
    (void)events;
}

}  // namespace sys
