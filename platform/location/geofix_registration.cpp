/*
 * Keeps track of the agents that launch managed clients and sends them wake and autopause
 * messages. A listener hands each new peer to the server's state, which holds the connection and
 * routes its messages: those with a request are control calls that get a reply, while those with a
 * message name register an agent or count a watchdog. One mutex guards the peers, agents, counter
 * and cancelled flag, and messages go out after it is released. Cancelling is final: it ends the
 * listener and the peers, and peers that arrive later are cancelled at once.
 */
#include "platform/location/geofix_registration.h"

#include <mutex>
#include <vector>

#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::location {

namespace {

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.geofixd.Core", "Registration");
    return *h;
}

const std::string *stringAt(const Value &d, const char *key) {
    const Value *v = d.get(key);
    return v ? v->asString() : nullptr;
}

}  // namespace

Value connectionMessage(const char *name) { return Value::Dictionary{{kCLConnectionMessageNameKey, Value(name)}}; }

// The client's name is archived into data of its own and put under the info key, beside the
// message name. If archiving fails there is no message, and error tells why.
std::optional<Value> wakeClientMessage(const std::string &clientName, Error *error) {
    auto info = archive::archiveValue(Value::Dictionary{{kCLConnectionMessageClientNameKey, Value(clientName)}}, error);
    if (!info) return std::nullopt;
    return Value(Value::Dictionary{{kCLConnectionMessageNameKey, Value(kCLConnectionMessageWakeClient)},
                                   {kCLConnectionMessageInfoKey, Value(std::move(*info))}});
}

// The reverse of the info part of wakeClientMessage: data that unarchives to something other than
// a dictionary is an error too, reported only if the caller passed a place for it.
std::optional<Value> wakeClientInfo(std::span<const uint8_t> data, Error *error) {
    auto value = archive::unarchiveValue(data, error);
    if (!value) return std::nullopt;
    if (!value->isDictionary()) {
        if (error) *error = Error::make(archive::kErrorDomain, archive::kErrorWrongType, "the archive holds no dictionary");
        return std::nullopt;
    }
    return value;
}

// Held apart from the server so that the event handlers can point to it weakly: a handler that
// runs after the server is gone finds nothing to lock and returns.
struct GeofixRegistrationServer::State {
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<dispatch::Queue> queue;
    mutable std::mutex mutex;
    // These references keep the accepted connections alive. The agents below are weak, so a peer
    // dropped from here also stops counting as an agent once its last user lets go.
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    std::vector<std::weak_ptr<ipc::Connection>> agents;  // those that registered
    uint64_t watchdogs = 0;
    bool cancelled = false;

    // Collects strong references under the lock and removes expired entries on the way. The caller
    // can then send without the lock, and the connections cannot vanish meanwhile.
    std::vector<std::shared_ptr<ipc::Connection>> liveAgents() {
        std::lock_guard lock(mutex);
        std::vector<std::shared_ptr<ipc::Connection>> live;
        for (auto it = agents.begin(); it != agents.end();) {
            if (auto c = it->lock()) {
                live.push_back(std::move(c));
                ++it;
            } else {
                it = agents.erase(it);
            }
        }
        return live;
    }

    void drop(const std::shared_ptr<ipc::Connection> &peer) {
        std::lock_guard lock(mutex);
        std::erase(peers, peer);
    }

    void control(const std::shared_ptr<ipc::Connection> &peer, const Value &message, const std::string &request) {
        Value reply = ipc::createReply(message);
        // Without a reply to fill, the request is not carried out at all.
        if (reply.isNull()) return;
        // Checked before the request is looked at, so it covers wake, autopause and status alike.
        // The refused caller still gets its reply, with an error; mayLogRefusal decides just
        // whether the log gets a line.
        if (!peer->hasEntitlement(kGeofixControlEntitlement)) {
            if (peer->mayLogRefusal()) logger().error("%@ lacks %s; %s refused", peer->peer(), kGeofixControlEntitlement, request);
            reply["error"] = Value("not entitled");
        } else if (request == "wake") {
            const std::string *client = stringAt(message, "client");
            // An empty name is no client's: no agent could launch it.
            if (!client || client->empty()) {
                reply["error"] = Value("no client named");
            } else if (auto reached = wake(*client)) {
                reply["agents"] = Value(static_cast<int64_t>(*reached));
            } else {
                reply["error"] = Value("the wake cannot be sent for that name");
            }
        } else if (request == "autopause") {
            reply["agents"] = Value(static_cast<int64_t>(autopause()));
        } else if (request == "status") {
            // The lock ends with this branch, before the reply is sent. Expired agents are left
            // out of the count but stay in the list until liveAgents next runs.
            std::lock_guard lock(mutex);
            size_t n = 0;
            for (const auto &a : agents) n += a.expired() ? 0 : 1;
            reply["agents"] = Value(static_cast<int64_t>(n));
            reply["watchdogs"] = Value(static_cast<int64_t>(watchdogs));
        } else {
            reply["error"] = Value("unknown request");
        }
        peer->send(reply);
    }

    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
        if (!message.isDictionary()) return;
        // A request key wins over a message name: a message that has both is treated as a control
        // call.
        if (const std::string *request = stringAt(message, "request")) return control(peer, message, *request);
        const std::string *name = stringAt(message, kCLConnectionMessageNameKey);
        if (!name) return;
        if (*name == kCLConnectionMessageRegisterJobwardenManagedClients) {
            std::lock_guard lock(mutex);
            // Registering twice has no effect, so an agent is not sent the same wake twice.
            for (const auto &a : agents)
                if (a.lock() == peer) return;
            agents.push_back(peer);
            logger().info("%@ launches the managed clients", peer->peer());
        } else if (*name == kCLConnectionMessageWatchdog) {
            std::lock_guard lock(mutex);
            ++watchdogs;
        } else if (peer->mayLogRefusal()) {
            logger().info("unexpected message %s from %@", *name, peer->peer());
        }
    }

    size_t sendToAgents(const Value &message) {
        size_t reached = 0;
        // Counts the sends that reported success; a failed send does not stop the rest.
        for (const auto &a : liveAgents()) reached += a->send(message) ? 1 : 0;
        return reached;
    }
    // How many agents the wake reached; empty when no wake message can be
    // made for the name (one that is not UTF-8).
    std::optional<size_t> wake(const std::string &client) {
        Error error;
        auto message = wakeClientMessage(client, &error);
        if (!message) {
            logger().error("cannot wake %s: %@", client, error);
            return std::nullopt;
        }
        const size_t reached = sendToAgents(*message);
        logger().info("woke %s through %zu agents", client, reached);
        return reached;
    }
    size_t autopause() {
        Value message = connectionMessage(kCLConnectionMessageAutopauseStatus);
        message["kCLConnectionMessageAutopauseStatusKey"] = Value(true);
        return sendToAgents(message);
    }
};

GeofixRegistrationServer::GeofixRegistrationServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

GeofixRegistrationServer::~GeofixRegistrationServer() { cancel(); }

std::shared_ptr<GeofixRegistrationServer> GeofixRegistrationServer::createWithListener(
    std::shared_ptr<ipc::Listener> listener, std::shared_ptr<dispatch::Queue> queue) {
    if (!listener) return nullptr;
    auto state = std::make_shared<State>();
    state->listener = listener;
    state->queue = queue ? queue : listener->queue();
    // The state owns the listener, so a strong reference in the listener's handler would close a
    // cycle and keep both alive.
    std::weak_ptr<State> weak = state;
    listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto s = weak.lock();
        if (!s || !event.peer) return;
        const auto peer = event.peer;
        {
            std::lock_guard lock(s->mutex);
            // Checked under the same lock that cancel() takes: a peer is either stored in time for
            // cancel() to collect it, or sees the flag here and is cancelled itself.
            if (s->cancelled) {
                peer->cancel();
                return;
            }
            s->peers.push_back(peer);
        }
        // The connection holds its handler, so the handler may hold the connection only weakly, or
        // it would keep itself alive.
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setTargetQueue(s->queue);
        peer->setEventHandler([weak, weakPeer](const Value &message) {
            auto s = weak.lock();
            auto p = weakPeer.lock();
            if (!s || !p) return;
            if (ipc::isErrorEvent(message)) {
                // Only the invalid error ends a peer's place in the list; after other error events
                // it stays and can go on sending.
                if (message == ipc::kErrorConnectionInvalid) s->drop(p);
                return;
            }
            s->handle(p, message);
        });
        // Comes after the queue and handler are set, so that no message arrives before there is
        // something to take it. The listener below follows the same order.
        peer->activate();
    });
    listener->activate();
    return std::make_shared<GeofixRegistrationServer>(std::move(state));
}

// Returns 0 both when no agent was reached and when no message could be made for the name; the log
// tells the two apart.
size_t GeofixRegistrationServer::wakeClient(const std::string &clientName) { return state_->wake(clientName).value_or(0); }
size_t GeofixRegistrationServer::sendAutopauseStatus() { return state_->autopause(); }

size_t GeofixRegistrationServer::registeredAgents() const { return state_->liveAgents().size(); }

uint64_t GeofixRegistrationServer::watchdogs() const {
    std::lock_guard lock(state_->mutex);
    return state_->watchdogs;
}

// Can be called more than once, as the destructor calls it again: the flag lets the first call
// through and the later ones return.
void GeofixRegistrationServer::cancel() {
    std::vector<std::shared_ptr<ipc::Connection>> peers;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        // The peers are moved out so that they can be cancelled without the lock, which drop()
        // needs if cancelling leads to an invalid event.
        peers.swap(state_->peers);
        state_->agents.clear();
    }
    state_->listener->cancel();
    for (const auto &p : peers) p->cancel();
}

}  // namespace platform::location
