#include "platform/notify/distributed_client.h"

#include <cerrno>
#include <condition_variable>
#include <vector>

#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/notify/distributed_protocol.h"
#include "platform/notify/named.h"
#include "platform/notify/registrar.h"
#include "platform/paths/paths.h"

namespace platform::notify::detail {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr OnDemandService kRelay{kDistributedNotificationServiceName, kDistributedNotificationProgramName,
                                 kDistributedNotificationPathVariable};

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "notify");
    return h;
}

Value message(const char *method) {
    Value m = Value::dictionary();
    m.set(kDistributedKeyMethod, method);
    m.set(kDistributedKeyVersion, kDistributedProtocolVersion);
    return m;
}

Value acknowledged(Value m) {
    m.set(kNeedsAcknowledgementKey, true);
    return m;
}

// Sends m and waits for the relay's acknowledgement (or the error event that
// ends the wait). Not a synchronous request: after one, the I/O threads keep
// out of the socket for a moment, and a delivery the relay sends right
// behind the acknowledgement (a post this process observes itself) would
// wait that moment out. The acknowledgement is handled on a queue of its
// own, as the connection's may be held up by an event that waits for the
// sender.
Value acknowledge(const std::shared_ptr<ipc::Connection> &c, const std::shared_ptr<dispatch::Queue> &queue,
                  const Value &m, std::chrono::nanoseconds timeout) {
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Value> reply;
    };
    auto wait = std::make_shared<Wait>();
    c->sendWithReply(acknowledged(m), queue, [wait](const Value &reply) {
        std::lock_guard lock(wait->mutex);
        wait->reply = reply;
        wait->done.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    if (!wait->done.wait_for(lock, timeout, [&] { return wait->reply.has_value(); }))
        return ipc::kErrorReplyTimedOut.value();
    return std::move(*wait->reply);
}

Value registerMessage(uint64_t token, const std::optional<std::string> &name, const std::optional<std::string> &object,
                      uint32_t options) {
    Value m = message(kDistributedMethodRegister);
    if (name) m.set(kDistributedKeyName, *name);
    if (object) m.set(kDistributedKeyObject, *object);
    m.set(kDistributedKeyToken, token);
    m.set(kDistributedKeyOptions, uint64_t(options));
    m.set(kDistributedKeyProcessName, std::string(program_invocation_short_name));
    return m;
}

}  // namespace

RelayClient &RelayClient::shared() {
    static RelayClient *client = new RelayClient;  // lives through exit
    return *client;
}

RelayClient::RelayClient()
    : queue_(dispatch::Queue::createSerial("com.ovrin.platform.notify.distributed-relay")),
      acknowledgements_(dispatch::Queue::createSerial("com.ovrin.platform.notify.distributed-relay.acknowledgements")) {}

uint64_t RelayClient::newToken() {
    std::lock_guard lock(dataMutex_);
    return nextToken_++;
}

std::shared_ptr<ipc::Connection> RelayClient::tryConnect() {
    // No socket, no relay: spare the connection (and its log line) the refusal.
    if (!serviceSocketExists(kRelay)) return nullptr;
    std::shared_ptr<ipc::Connection> c = ipc::Connection::createForService(kDistributedNotificationServiceName, queue_);
    if (!c) return nullptr;
    std::weak_ptr<ipc::Connection> weak = c;
    c->setEventHandler([this, weak](const Value &event) { handleEvent(weak, event); });
    // Current before its first event, so that its end is never missed.
    setCurrent(c);
    c->activate();
    if (ipc::isErrorEvent(acknowledge(c, acknowledgements_, message(kDistributedMethodPing), kProbeTimeout))) {
        drop(c);
        return nullptr;
    }
    return c;
}

std::shared_ptr<ipc::Connection> RelayClient::connectLocked(bool *fresh) {
    std::string runtime = paths::runtimeDir();
    if (fresh) *fresh = false;
    if (std::shared_ptr<ipc::Connection> c = current(); c && runtime == runtimeDir_) return c;
    drop(current());
    // An attempt the process moved to another runtime folder during is made
    // again there; a connection it made may be to either folder's relay.
    std::shared_ptr<ipc::Connection> c;
    do {
        if (c && !drop(c)) c->cancel();
        runtime = paths::runtimeDir();
        c = connectOrStart(kRelay, attempts_, [this] { return tryConnect(); });
    } while (paths::runtimeDir() != runtime);
    if (!c) return nullptr;

    // A new relay knows nothing of this process: hand it every registration,
    // in order, and the suspension; the acknowledged probe last tells they are in.
    std::vector<Value> state;
    {
        std::lock_guard lock(dataMutex_);
        for (const auto &[token, r] : registrations_)
            state.push_back(registerMessage(token, r.name, r.object, r.options));
        if (suspended_) state.push_back(message(kDistributedMethodSuspend));
    }
    for (const Value &m : state) c->send(m);
    if (!state.empty() &&
        ipc::isErrorEvent(acknowledge(c, acknowledgements_, message(kDistributedMethodPing), kRequestTimeout))) {
        drop(c);
        return nullptr;
    }
    runtimeDir_ = runtime;
    if (fresh) *fresh = true;
    return c;
}

std::shared_ptr<ipc::Connection> RelayClient::current() {
    std::lock_guard lock(currentMutex_);
    return connection_;
}

void RelayClient::setCurrent(const std::shared_ptr<ipc::Connection> &c) {
    std::lock_guard lock(currentMutex_);
    connection_ = c;
}

bool RelayClient::drop(const std::shared_ptr<ipc::Connection> &c) {
    {
        std::lock_guard lock(currentMutex_);
        if (!c || connection_ != c) return false;
        connection_.reset();
    }
    c->cancel();
    return true;
}

uint32_t RelayClient::sendAcknowledged(const Value &m, bool replayed) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool fresh = false;
        std::shared_ptr<ipc::Connection> c = connectLocked(&fresh);
        if (!c) return kStatusFailed;
        if (fresh && replayed) return kStatusOK;
        Value reply = acknowledge(c, acknowledgements_, m, kRequestTimeout);
        if (!ipc::isErrorEvent(reply)) return kStatusOK;
        if (reply == ipc::kErrorReplyTimedOut || reply == ipc::kErrorMessageInvalid) {
            logger().error("Distributed notification request failed: %s", ipc::errorDescription(reply));
            return kStatusFailed;
        }
        drop(c);  // the relay went away: once more, with a new one
    }
    return kStatusFailed;
}

uint32_t RelayClient::registerToken(uint64_t token, const std::optional<std::string> &name,
                                    const std::optional<std::string> &object, uint32_t options, Delivery delivery) {
    std::lock_guard connection(connectionMutex_);
    {
        std::lock_guard lock(dataMutex_);
        registrations_[token] = Registration{name, object, options, std::move(delivery)};
    }
    uint32_t status = sendAcknowledged(registerMessage(token, name, object, options), true);
    if (status != kStatusOK) {
        std::lock_guard lock(dataMutex_);
        registrations_.erase(token);
    }
    return status;
}

void RelayClient::unregisterToken(uint64_t token) {
    std::lock_guard connection(connectionMutex_);
    {
        std::lock_guard lock(dataMutex_);
        if (registrations_.erase(token) == 0) return;
    }
    // Without a connection the relay holds nothing of ours to remove.
    std::shared_ptr<ipc::Connection> c = current();
    if (!c) return;
    Value m = message(kDistributedMethodUnregister);
    m.set(kDistributedKeyTokens, Value::Array{Value(token)});
    c->send(m);
}

uint32_t RelayClient::post(const std::string &name, const std::optional<std::string> &object, uint64_t options,
                           const Value &userInfo) {
    Value m = message(kDistributedMethodPost);
    m.set(kDistributedKeyName, name);
    m.set(kDistributedKeyObject, object ? *object : std::string(kNotificationAnyObject));
    m.set(kDistributedKeyOptions, options);
    if (!userInfo.isNull()) m.set(kDistributedKeyUserInfo, userInfo);
    std::lock_guard connection(connectionMutex_);
    return sendAcknowledged(m, false);
}

uint32_t RelayClient::setSuspended(bool suspended) {
    std::lock_guard connection(connectionMutex_);
    {
        std::lock_guard lock(dataMutex_);
        if (suspended_ == suspended) return kStatusOK;
        suspended_ = suspended;
    }
    // A new connection hands the suspension over, and has nothing to unsuspend.
    uint32_t status =
        sendAcknowledged(message(suspended ? kDistributedMethodSuspend : kDistributedMethodUnsuspend), true);
    if (status != kStatusOK) {
        // Failed, as the caller is told: a later connection does not make it after all.
        std::lock_guard lock(dataMutex_);
        suspended_ = !suspended;
    }
    return status;
}

bool RelayClient::hasState() {
    std::lock_guard lock(dataMutex_);
    return !registrations_.empty() || suspended_;
}

void RelayClient::handleEvent(const std::weak_ptr<ipc::Connection> &from, const Value &event) {
    if (ipc::isErrorEvent(event)) {
        if (event != ipc::kErrorConnectionInterrupted && event != ipc::kErrorConnectionInvalid) return;
        // Not the connection lock: its holder may wait for an
        // acknowledgement that is read only once this queue has taken the
        // events before it. The end stays in turn with them.
        if (drop(from.lock()) && hasState()) scheduleReconnect();
        return;
    }
    const Value *method = event.get(kDistributedKeyMethod);
    if (!method || method->stringValue() != kDistributedMethodPostToken) return;
    const Value *token = event.get(kDistributedKeyToken);
    const Value *name = event.get(kDistributedKeyName);
    const Value *object = event.get(kDistributedKeyObject);
    std::optional<uint64_t> t = token ? token->asUInt() : std::nullopt;
    if (!t || !name || !name->isString()) return;
    Delivery delivery;
    {
        std::lock_guard lock(dataMutex_);
        auto it = registrations_.find(*t);
        if (it == registrations_.end()) return;
        delivery = it->second.delivery;
    }
    std::optional<std::string> text;
    if (object && object->isString() && object->stringValue() != kNotificationAnyObject) text = object->stringValue();
    const Value *info = event.get(kDistributedKeyUserInfo);
    if (delivery) delivery(name->stringValue(), text, info ? *info : Value());
}

void RelayClient::scheduleReconnect() {
    reconnect_.schedule([this] { return hasState(); },
                        [this] {
                            std::lock_guard lock(connectionMutex_);
                            return connectLocked(nullptr) != nullptr;
                        });
}

}  // namespace platform::notify::detail
