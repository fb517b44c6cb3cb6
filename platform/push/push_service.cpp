#include "platform/push/push_service.h"

#include <map>
#include <optional>
#include <set>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/push/push.h"

namespace platform::push {

namespace {

const log::Handle &logHandle() {
    static const log::Handle handle("com.ovrin.corvel-pushd", "service");
    return handle;
}

struct Client {
    std::string port, environment;
    std::set<std::string> topics;
    bool owner = false;
};

std::string portKey(const std::string &environment, const std::string &port) { return environment + "/" + port; }

Bytes newToken() {
    Bytes token;
    for (int i = 0; i < 2; ++i) {
        auto uuid = Value::Uuid::random();
        token.insert(token.end(), uuid.bytes.begin(), uuid.bytes.end());
    }
    return token;
}

const std::string *stringOf(const Value &message, const char *key) {
    const Value *v = message.get(key);
    return v ? v->asString() : nullptr;
}

}  // namespace

struct PushService::State : std::enable_shared_from_this<PushService::State> {
    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.corvel-pushd.service");
    std::shared_ptr<ipc::Listener> listener;
    std::map<std::shared_ptr<ipc::Connection>, Client> clients;
    std::map<std::string, ipc::Connection *> owners;  // port key → owning connection
    // (port key, topic) → token; the port's own token has no topic. Kept
    // apart rather than joined in one text, which names could make equal.
    std::map<std::pair<std::string, std::optional<std::string>>, Bytes> tokens;
    bool cancelled = false;

    const Bytes &tokenFor(const std::string &key, const std::optional<std::string> &topic = std::nullopt) {
        auto &token = tokens[{key, topic}];
        if (token.empty()) token = newToken();
        return token;
    }

    void accept(const std::shared_ptr<ipc::Connection> &peer) {
        if (cancelled) {
            peer->cancel();
            return;
        }
        clients[peer] = Client{};
        std::weak_ptr<State> weakSelf = weak_from_this();
        std::weak_ptr<ipc::Connection> weakPeer = peer;
        peer->setTargetQueue(queue);
        peer->setEventHandler([weakSelf, weakPeer](const Value &message) {
            auto self = weakSelf.lock();
            auto peer = weakPeer.lock();
            if (self && peer) self->handle(peer, message);
        });
        peer->activate();
    }

    void drop(const std::shared_ptr<ipc::Connection> &peer) {
        auto it = clients.find(peer);
        if (it == clients.end()) return;
        if (it->second.owner) owners.erase(portKey(it->second.environment, it->second.port));
        clients.erase(it);
    }

    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
        if (ipc::isErrorEvent(message)) {
            if (message == ipc::kErrorConnectionInvalid) drop(peer);
            return;
        }
        auto it = clients.find(peer);
        if (it == clients.end()) return;
        Client &client = it->second;
        const std::string *op = stringOf(message, "op");
        if (!op) return;
        if (*op == "connect") {
            connect(peer, client, message);
        } else if (*op == "topics" && client.owner) {
            client.topics.clear();
            if (const Value *list = message.get("topics"); list && list->isArray()) {
                for (const Value &topic : *list->asArray()) {
                    if (topic.isString()) client.topics.insert(*topic.asString());
                }
            }
        } else if (*op == "token" && client.owner) {
            const std::string *topic = stringOf(message, "topic");
            if (!topic) return;
            const std::string *identifier = stringOf(message, "identifier");
            const Bytes &token = tokenFor(portKey(client.environment, client.port), *topic);
            peer->send(Value(Value::Dictionary{{"event", Value("token")},
                                               {"topic", Value(*topic)},
                                               {"identifier", Value(identifier ? *identifier : std::string())},
                                               {"token", Value(token)}}));
        } else if (*op == "send") {
            send(peer, message);
        }
    }

    void connect(const std::shared_ptr<ipc::Connection> &peer, Client &client, const Value &message) {
        const std::string *port = stringOf(message, "port");
        const std::string *environment = stringOf(message, "environment");
        if (!port || port->empty() || client.owner) return;
        if (!peer->hasEntitlement(kPushConnectionEntitlement)) {
            if (peer->mayLogRefusal())
                logHandle().error("Refused port %s to pid %d: not entitled", *port, static_cast<int>(peer->peer().pid()));
            peer->send(Value(Value::Dictionary{{"event", Value("refused")}}));
            return;
        }
        std::string env = environment && *environment == kEnvironmentDevelopment ? kEnvironmentDevelopment
                                                                                  : kEnvironmentProduction;
        const std::string key = portKey(env, *port);
        if (auto owner = owners.find(key); owner != owners.end() && owner->second != peer.get()) {
            logHandle().notice("Port %s is taken; refused pid %d", *port, static_cast<int>(peer->peer().pid()));
            peer->send(Value(Value::Dictionary{{"event", Value("refused")}}));
            return;
        }
        client.port = *port;
        client.environment = env;
        client.owner = true;
        owners[key] = peer.get();
        peer->send(Value(Value::Dictionary{{"event", Value("publicToken")}, {"token", Value(tokenFor(key))}}));
    }

    void send(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
        Value reply = ipc::createReply(message);
        if (!peer->hasEntitlement(kPushControlEntitlement)) {
            if (peer->mayLogRefusal()) logHandle().error("Refused send from pid %d: not entitled", peer->peer().pid());
            if (reply.isDictionary()) {
                reply.set("error", Value("not entitled"));
                peer->send(reply);
            }
            return;
        }
        const std::string *topic = stringOf(message, "topic");
        // A send names its topic: the empty word is none, and no server
        // pushes on it, whatever a connection enabled.
        if (!topic || topic->empty()) {
            if (reply.isDictionary()) {
                reply.set("error", Value("no topic named"));
                peer->send(reply);
            }
            return;
        }
        int64_t delivered = 0;
        Value::Dictionary event{{"event", Value("message")}, {"topic", Value(*topic)}};
        if (const Value *info = message.get("userInfo"); info && info->isDictionary()) event["userInfo"] = *info;
        for (auto &[connection, client] : clients) {
            if (client.owner && client.topics.count(*topic) && connection->send(Value(event))) ++delivered;
        }
        logHandle().notice("Pushed topic %s to %lld connection(s)", *topic, static_cast<long long>(delivered));
        if (reply.isDictionary()) {
            reply.set("delivered", Value(delivered));
            peer->send(reply);
        }
    }
};

std::shared_ptr<PushService> PushService::create(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto state = std::make_shared<State>();
    state->listener = listener;
    std::weak_ptr<State> weak = state;
    listener->setEventHandler([weak](const ipc::ListenerEvent &event) {
        auto self = weak.lock();
        if (!self || !event.peer) return;
        auto peer = event.peer;
        self->queue->sync([&] { self->accept(peer); });
    });
    return std::make_shared<PushService>(state);
}

void PushService::cancel() {
    auto state = state_;
    state->listener->cancel();
    state->queue->sync([&] {
        state->cancelled = true;
        for (auto &[connection, client] : state->clients) connection->cancel();
    });
}

}  // namespace platform::push
