#include "platform/notify/broker_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/notify/broker.h"
#include "platform/notify/broker_launch.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"

namespace platform::notify::detail {
namespace {

constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr OnDemandService kBroker{kBrokerServiceName, kBrokerProgramName, kBrokerPathVariable};
// Asked of the broker to see that it answers.
constexpr const char *kProbeName = "com.ovrin.corvel-notifyd.probe";

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "notify");
    return h;
}

Value makeRequest(const char *request, const std::string &name) {
    Value m = Value::dictionary();
    m.set(kKeyRequest, request);
    m.set(kKeyName, name);
    return m;
}

uint32_t statusOf(const Value &reply) {
    const Value *s = reply.get(kKeyStatus);
    std::optional<uint64_t> status = s ? s->asUInt() : std::nullopt;
    return status && *status <= UINT32_MAX ? static_cast<uint32_t>(*status) : kStatusFailed;
}

}  // namespace

BrokerClient &BrokerClient::shared() {
    static BrokerClient *client = new BrokerClient;  // lives through exit
    return *client;
}

BrokerClient::BrokerClient() : queue_(dispatch::Queue::createSerial("com.ovrin.platform.notify.broker")) {}

std::shared_ptr<ipc::Connection> BrokerClient::tryConnect() {
    // No socket, no broker: spare the connection (and its log line) the refusal.
    if (!serviceSocketExists(kBroker)) return nullptr;
    std::shared_ptr<ipc::Connection> c = ipc::Connection::createForService(kBrokerServiceName, queue_);
    if (!c) return nullptr;
    std::weak_ptr<ipc::Connection> weak = c;
    c->setEventHandler([this, weak](const Value &event) { handleEvent(weak, event); });
    c->activate();
    Value reply = c->sendWithReplySync(makeRequest(kRequestGeneration, kProbeName), kProbeTimeout);
    if (ipc::isErrorEvent(reply)) {
        c->cancel();
        return nullptr;
    }
    return c;
}

std::shared_ptr<ipc::Connection> BrokerClient::connection() {
    std::lock_guard lock(connectionMutex_);
    return connectLocked();
}

std::shared_ptr<ipc::Connection> BrokerClient::connectLocked() {
    std::string runtime = paths::runtimeDir();
    if (connection_ && runtime == runtimeDir_) return connection_;
    if (connection_) {
        connection_->cancel();
        connection_.reset();
    }

    // An attempt the process moved to another runtime folder during is made
    // again there; a connection it made may be to either folder's broker.
    std::shared_ptr<ipc::Connection> c;
    do {
        if (c) c->cancel();
        runtime = paths::runtimeDir();
        c = connectOrStart(kBroker, attempts_, [this] { return tryConnect(); });
    } while (paths::runtimeDir() != runtime);
    if (!c) return nullptr;

    connection_ = c;
    runtimeDir_ = runtime;
    // A new broker knows nothing of this process: hand it every registration.
    std::vector<std::string> names;
    {
        std::lock_guard lock(dataMutex_);
        for (const auto &[name, count] : registered_) names.push_back(name);
    }
    for (const std::string &name : names) {
        Value reply = c->sendWithReplySync(makeRequest(kRequestRegister, name), kRequestTimeout);
        if (statusOf(reply) != kStatusOK) {
            logger().error("The notification broker refused %s of %s", kRequestRegister, name);
            continue;
        }
        followState(name, reply);
    }
    return c;
}

// Once registered again: a post made while this process was not registered
// (the broker restarted) reached no handler here, so when it left the state
// otherwise than last seen here it is told as one post. The registration's
// answer holds the state and post count as of the registration; every post
// after it reaches this process itself. A state the new broker merely lacks,
// or one set without a post, is no change anyone posted.
void BrokerClient::followState(const std::string &name, const Value &registered) {
    const Value *stateValue = registered.get(kKeyState);
    const Value *generationValue = registered.get(kKeyGeneration);
    const std::optional<uint64_t> state = stateValue ? stateValue->asUInt() : std::nullopt;
    const std::optional<uint64_t> posts = generationValue ? generationValue->asUInt() : std::nullopt;
    if (!state || !posts) return;
    {
        std::lock_guard lock(dataMutex_);
        auto it = seen_.find(name);
        if (it == seen_.end()) return;  // cancelled meanwhile
        std::optional<uint64_t> &seen = it->second;
        if (!seen) {
            seen = *state;
            return;
        }
        // Kept as it was otherwise: the handlers have not been told of this state.
        if (*posts == 0 || *seen == *state) return;
        seen = *state;
    }
    // On the queue posts are handled on.
    queue_->async([name] { deliverPosted(name); });
}

void BrokerClient::dropConnection(const std::shared_ptr<ipc::Connection> &c) {
    std::lock_guard lock(connectionMutex_);
    if (connection_ != c) return;
    connection_->cancel();
    connection_.reset();
}

Value BrokerClient::request(const Value &message) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::shared_ptr<ipc::Connection> c = connection();
        if (!c) return {};
        Value reply = c->sendWithReplySync(message, kRequestTimeout);
        if (!ipc::isErrorEvent(reply)) return reply;
        if (reply == ipc::kErrorReplyTimedOut || reply == ipc::kErrorMessageInvalid) {
            logger().error("Notification broker request failed: %s", ipc::errorDescription(reply));
            return {};
        }
        dropConnection(c);  // the broker went away: once more, with a new one
    }
    return {};
}

uint32_t BrokerClient::requestStatus(const Value &message, Value *reply) {
    Value r = request(message);
    if (reply) *reply = r;
    return statusOf(r);
}

uint32_t BrokerClient::addInterest(const std::string &name) {
    std::lock_guard change(changeMutex_);
    auto &counts = registered_;
    {
        std::lock_guard lock(dataMutex_);
        if (counts[name]++ > 0) return kStatusOK;
        seen_.try_emplace(name);
    }
    Value reply;
    uint32_t status = requestStatus(makeRequest(kRequestRegister, name), &reply);
    if (status != kStatusOK) {
        std::lock_guard lock(dataMutex_);
        if (--counts[name] == 0) {
            counts.erase(name);
            seen_.erase(name);
        }
        return status;
    }
    // The state the handlers start from, unless a new connection has just read it.
    if (const Value *state = reply.get(kKeyState); state && state->asUInt()) {
        std::lock_guard lock(dataMutex_);
        auto it = seen_.find(name);
        if (it != seen_.end() && !it->second) it->second = *state->asUInt();
    }
    return status;
}

void BrokerClient::removeInterest(const std::string &name) {
    std::lock_guard change(changeMutex_);
    auto &counts = registered_;
    {
        std::lock_guard lock(dataMutex_);
        auto it = counts.find(name);
        if (it == counts.end() || --it->second > 0) return;
        counts.erase(it);
        seen_.erase(name);
    }
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(connectionMutex_);
        c = connection_;
    }
    // Without a connection the broker holds nothing of ours to cancel.
    if (c) c->sendWithReplySync(makeRequest(kRequestCancel, name), kRequestTimeout);
}

void BrokerClient::noteState(const std::string &name, uint64_t state) {
    std::lock_guard lock(dataMutex_);
    if (auto it = seen_.find(name); it != seen_.end()) it->second = state;
}

bool BrokerClient::hasInterests() {
    std::lock_guard lock(dataMutex_);
    return !registered_.empty();
}

void BrokerClient::handleEvent(const std::weak_ptr<ipc::Connection> &from, const Value &event) {
    if (ipc::isErrorEvent(event)) {
        if (event != ipc::kErrorConnectionInterrupted && event != ipc::kErrorConnectionInvalid) return;
        std::shared_ptr<ipc::Connection> c = from.lock();
        bool current;
        {
            std::lock_guard lock(connectionMutex_);
            current = c && c == connection_;
        }
        if (!current) return;
        dropConnection(c);
        if (hasInterests()) scheduleReconnect();
        return;
    }
    const Value *kind = event.get(kKeyEvent);
    const Value *nameValue = event.get(kKeyName);
    const std::string *name = nameValue ? nameValue->asString() : nullptr;
    if (!kind || !name) return;
    if (kind->stringValue() != kEventPosted) return;
    deliverPosted(*name);
}

void BrokerClient::scheduleReconnect() {
    reconnect_.schedule([this] { return hasInterests(); }, [this] { return connection() != nullptr; });
}

}  // namespace platform::notify::detail
