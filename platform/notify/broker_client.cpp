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

    std::shared_ptr<ipc::Connection> c = connectOrStart(kBroker, attempts_, [this] { return tryConnect(); });
    if (!c) return nullptr;

    connection_ = c;
    runtimeDir_ = runtime;
    // A new broker knows nothing of this process: hand it every registration.
    std::vector<std::pair<const char *, std::string>> interests;
    {
        std::lock_guard lock(dataMutex_);
        for (const auto &[name, count] : registered_) interests.emplace_back(kRequestRegister, name);
    }
    for (const auto &[request, name] : interests) {
        Value reply = c->sendWithReplySync(makeRequest(request, name), kRequestTimeout);
        if (statusOf(reply) != kStatusOK)
            logger().error("The notification broker refused %s of %s", request, name);
    }
    return c;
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
    }
    uint32_t status = requestStatus(makeRequest(kRequestRegister, name));
    if (status != kStatusOK) {
        std::lock_guard lock(dataMutex_);
        if (--counts[name] == 0) counts.erase(name);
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
    }
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(connectionMutex_);
        c = connection_;
    }
    // Without a connection the broker holds nothing of ours to cancel.
    if (c) c->sendWithReplySync(makeRequest(kRequestCancel, name), kRequestTimeout);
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
    if (kind->stringValue() == kEventPosted) deliverPosted(*name);
}

void BrokerClient::scheduleReconnect() {
    reconnect_.schedule([this] { return hasInterests(); }, [this] { return connection() != nullptr; });
}

}  // namespace platform::notify::detail
