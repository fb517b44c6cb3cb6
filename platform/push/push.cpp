#include "platform/push/push.h"

#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"

namespace platform::push {

std::shared_ptr<PushConnection> PushConnection::create(std::string environment, std::string namedDelegatePort,
                                                       std::shared_ptr<dispatch::Queue> queue) {
    if (namedDelegatePort.empty()) return nullptr;
    if (!queue) queue = dispatch::Queue::createSerial("com.ovrin.push.connection");
    auto self = std::make_shared<PushConnection>(Private{}, std::move(environment), std::move(namedDelegatePort), queue);
    auto connection = ipc::Connection::createForService(kPushServiceName, queue);
    if (!connection) return nullptr;
    self->connection_ = connection;
    std::weak_ptr<PushConnection> weak = self;
    connection->setEventHandler([weak](const Value &event) {
        if (auto strong = weak.lock()) strong->handle(event);
    });
    connection->activate();
    self->sendRequest({{"op", Value("connect")},
                       {"port", Value(self->port_)},
                       {"environment", Value(self->environment_)}});
    return self;
}

PushConnection::PushConnection(Private, std::string environment, std::string port,
                               std::shared_ptr<dispatch::Queue> queue)
    : environment_(std::move(environment)), port_(std::move(port)), queue_(std::move(queue)) {}

PushConnection::~PushConnection() {
    if (connection_) connection_->cancel();
}

void PushConnection::setDelegate(std::weak_ptr<PushConnectionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    if (pending_.empty() || delegate_.expired()) return;
    // What came before the delegate reaches it first, on the queue.
    std::weak_ptr<PushConnection> weak = weak_from_this();
    queue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<PushEvent> events;
        std::shared_ptr<PushConnectionDelegate> delegate;
        {
            std::lock_guard lock(self->mutex_);
            if (self->shutDown_) return;
            events.swap(self->pending_);
            delegate = self->delegate_.lock();
        }
        if (!delegate) return;
        for (const auto &event : events) self->deliver(*delegate, event);
    });
}

void PushConnection::setEnabledTopics(const std::vector<std::string> &topics) {
    Value::Array list;
    {
        std::lock_guard lock(mutex_);
        topics_ = topics;
    }
    for (const auto &topic : topics) list.push_back(Value(topic));
    sendRequest({{"op", Value("topics")}, {"topics", Value(std::move(list))}});
}

std::vector<std::string> PushConnection::enabledTopics() const {
    std::lock_guard lock(mutex_);
    return topics_;
}

void PushConnection::requestTokenForTopicIdentifier(const std::string &topic, const std::string &identifier) {
    sendRequest({{"op", Value("token")}, {"topic", Value(topic)}, {"identifier", Value(identifier)}});
}

void PushConnection::shutdown() {
    {
        std::lock_guard lock(mutex_);
        shutDown_ = true;
        delegate_.reset();
    }
    if (connection_) connection_->cancel();
}

void PushConnection::sendRequest(Value::Dictionary request) {
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
    }
    if (connection_) connection_->send(Value(std::move(request)));
}

void PushConnection::handle(const Value &event) {
    if (ipc::isErrorEvent(event)) {
        // The service went away and comes back on the next send: claim the
        // port and the topics again.
        if (event == ipc::kErrorConnectionInterrupted) {
            sendRequest({{"op", Value("connect")}, {"port", Value(port_)}, {"environment", Value(environment_)}});
            auto topics = enabledTopics();
            if (!topics.empty()) setEnabledTopics(topics);
        }
        return;
    }
    auto parsed = parsePushEvent(event);
    if (!parsed) return;
    std::shared_ptr<PushConnectionDelegate> delegate;
    std::vector<PushEvent> earlier;
    {
        std::lock_guard lock(mutex_);
        if (shutDown_) return;
        delegate = delegate_.lock();
        if (!delegate) {
            if (pending_.size() < 64) pending_.push_back(*parsed);
            return;
        }
        // An event already on the queue as the delegate was set runs before
        // the block that hands on what was held: it goes behind those here.
        earlier.swap(pending_);
    }
    for (const auto &e : earlier) deliver(*delegate, e);
    deliver(*delegate, *parsed);
}

void PushConnection::deliver(PushConnectionDelegate &delegate, const PushEvent &event) {
    switch (event.kind) {
    case PushEvent::Kind::PublicToken:
        delegate.connectionDidReceivePublicToken(*this, event.token);
        break;
    case PushEvent::Kind::Token:
        delegate.connectionDidReceiveTokenForTopicIdentifier(*this, event.token, event.topic, event.identifier);
        break;
    case PushEvent::Kind::Message:
        delegate.connectionDidReceiveIncomingMessage(*this, IncomingMessage{event.topic, event.userInfo});
        break;
    case PushEvent::Kind::Refused:
        break;
    }
}

std::optional<PushEvent> parsePushEvent(const Value &message) {
    const Value *kind = message.get("event");
    if (!kind || !kind->isString()) return std::nullopt;
    auto text = [&](const char *key) {
        const Value *v = message.get(key);
        return v && v->isString() ? *v->asString() : std::string();
    };
    PushEvent event;
    const Value *token = message.get("token");
    if (*kind->asString() == "publicToken" || *kind->asString() == "token") {
        if (!token || !token->isData()) return std::nullopt;
        event.token = *token->asData();
        event.kind = *kind->asString() == "token" ? PushEvent::Kind::Token : PushEvent::Kind::PublicToken;
        event.topic = text("topic");
        event.identifier = text("identifier");
        if (event.kind == PushEvent::Kind::Token && event.topic.empty()) return std::nullopt;
        return event;
    }
    if (*kind->asString() == "message") {
        const Value *topic = message.get("topic");
        if (!topic || !topic->isString()) return std::nullopt;
        event.kind = PushEvent::Kind::Message;
        event.topic = *topic->asString();
        if (const Value *info = message.get("userInfo"); info && info->isDictionary()) event.userInfo = *info->asDictionary();
        return event;
    }
    if (*kind->asString() == "refused") {
        event.kind = PushEvent::Kind::Refused;
        return event;
    }
    return std::nullopt;
}

std::optional<int64_t> sendMessage(const std::string &topic, const Value::Dictionary &userInfo, Error *error) {
    std::optional<Value> answer = ipc::askOnce(
        kPushServiceName,
        Value(Value::Dictionary{{"op", Value("send")}, {"topic", Value(topic)}, {"userInfo", Value(userInfo)}}),
        std::chrono::seconds(5));
    if (!answer) {
        setError(error, Error::make(ipc::kErrorDomain, 1, "no push service"));
        return std::nullopt;
    }
    Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        setError(error, Error::make(ipc::kErrorDomain, 2, "the push service did not answer"));
        return std::nullopt;
    }
    if (const Value *refused = reply.get("error")) {
        setError(error, Error::make(ipc::kErrorDomain, 3, refused->stringValue()));
        return std::nullopt;
    }
    return reply.get("delivered") ? reply.get("delivered")->intValue() : 0;
}

}  // namespace platform::push
