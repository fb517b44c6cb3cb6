#include "platform/home/home.h"

#include <atomic>
#include <filesystem>

#include "platform/dispatch/queue.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_set.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::home {

namespace {

const log::Handle &homeLog() {
    static const auto *h = new log::Handle("com.ovrin.home", "client");
    return *h;
}

std::atomic<uint64_t> seen{0};

// Facts the daemon answers at once; a daemon that does not answer in this
// time is taken as unreachable.
constexpr auto kQuestionTimeout = std::chrono::seconds(10);

Value ask(const std::string &request) {
    std::optional<Value> answered =
        ipc::askOnce(kHomeServiceName, Value(Value::Dictionary{{"request", Value(request)}}), kQuestionTimeout);
    if (!answered) return Value();
    Value reply = std::move(*answered);
    if (ipc::isErrorEvent(reply)) {
        homeLog().error("%s not answered: %s", request, ipc::errorDescription(reply));
        return Value();
    }
    const Value *answer = reply.get("answer");
    return answer ? *answer : Value();
}

}  // namespace

std::string DKDispatchQueueName(const std::string &object, const std::string &suffix) {
    return "com.ovrin.home." + object + "." + suffix;
}

std::string getAssistantConfigurationSnapshot() { return ask("snapshot").stringValue(); }
std::string getAssistantConfigurationVersion() { return ask("version").stringValue(); }
std::string getLastSyncedAssistantConfigurationVersion() { return ask("lastSyncedVersion").stringValue(); }

bool DKClientConnection::areAnyAccessoriesConfigured() { return ask("accessoriesConfigured").boolValue(); }

std::shared_ptr<DKClientConnection> DKClientConnection::initWithNoValidation() {
    std::shared_ptr<DKClientConnection> c(new DKClientConnection);
    c->queue_ = dispatch::Queue::createSerial(DKDispatchQueueName("DKClientConnection", "reply"));
    c->connection_ = ipc::Connection::createForService(kHomeServiceName, c->queue_);
    if (c->connection_) {
        c->connection_->setEventHandler([](const Value &) {});
        c->connection_->activate();
    }
    return c;
}

DKClientConnection::~DKClientConnection() {
    if (connection_) connection_->cancel();
}

void DKClientConnection::requestVeyraSyncDataWithValidityCompletion(const std::string &validity,
                                                                   SyncDataCompletion completion) {
    if (!connection_) {
        queue_->async([completion] {
            completion(Error::make(kHomeErrorDomain, kHomeErrorDaemonUnavailable, "corvel-homed cannot be reached"),
                       Value());
        });
        return;
    }
    connection_->sendWithReply(
        Value(Value::Dictionary{{"request", Value("syncData")}, {"validity", Value(validity)}}), queue_,
        [completion](const Value &reply) {
            if (ipc::isErrorEvent(reply))
                return completion(Error::make(kHomeErrorDomain, kHomeErrorDaemonUnavailable, ipc::errorDescription(reply)),
                                  Value());
            if (const Value *failure = reply.get("failure"))
                return completion(Error::make(kHomeErrorDomain, kHomeErrorRequestFailed, failure->stringValue()),
                                  Value());
            const Value *data = reply.get("answer");
            completion(std::nullopt, data && data->isDictionary() ? *data : Value::dictionary());
        });
}

// The server

uint64_t HomeServer::requestsSeen() { return seen; }

Value HomeServer::assistantData() { return readAssistantData().value_or(Value::dictionary()); }

std::optional<Value> HomeServer::readAssistantData(Error *error) {
    const std::string path = paths::resolve(kAssistantDataDevicePath);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return Value::dictionary();
    Error why;
    auto data = plist::readFile(path, &why);
    if (data && data->isDictionary()) return data;
    if (data) why = Error::make(kHomeErrorDomain, kHomeErrorRequestFailed, "it is not a dictionary");
    if (error)
        *error = Error::make(kHomeErrorDomain, kHomeErrorRequestFailed,
                             "cannot read the assistant data " + path + ": " + why.localizedDescription());
    return std::nullopt;
}

bool HomeServer::setAssistantData(const Value &data, Error *error) {
    if (!data.isDictionary()) {
        if (error) *error = Error::make(kHomeErrorDomain, kHomeErrorRequestFailed, "the data must be a dictionary");
        return false;
    }
    const std::string path = paths::resolve(kAssistantDataDevicePath);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    return plist::writeFileAtomically(path, data, plist::Format::Xml, error);
}

std::shared_ptr<HomeServer> HomeServer::createWithListener(std::shared_ptr<ipc::Listener> listener) {
    if (!listener) return nullptr;
    auto server = std::make_shared<HomeServer>();
    server->listener_ = std::move(listener);
    std::weak_ptr<HomeServer> weak = server;
    server->peers_ =
        ipc::PeerSet::serve(*server->listener_, server->listener_->queue(),
                            [weak](const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
                                if (auto self = weak.lock()) self->handle(peer, message);
                            });
    server->listener_->activate();
    return server;
}

void HomeServer::cancel() {
    listener_->cancel();
    if (peers_) peers_->end();
}

void HomeServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    if (reply.isNull()) return;
    ++seen;
    if (!peer->hasEntitlement(kHomeClientEntitlement)) {
        if (peer->mayLogRefusal()) homeLog().error("Refused a peer without %s", std::string(kHomeClientEntitlement));
        (*reply.asDictionary())["failure"] = Value("not entitled");
        peer->send(reply);
        return;
    }
    const std::string request = message.get("request") ? message.get("request")->stringValue() : "";
    const Value data = assistantData();
    auto text = [&](const char *key) { return data.get(key) ? Value(data.get(key)->stringValue()) : Value(""); };
    Value answer;
    if (request == "accessoriesConfigured") {
        answer = Value(data.get("AccessoriesConfigured") && data.get("AccessoriesConfigured")->boolValue());
    } else if (request == "snapshot") {
        answer = text("ConfigurationSnapshot");
    } else if (request == "version") {
        answer = text("ConfigurationVersion");
    } else if (request == "lastSyncedVersion") {
        answer = text("LastSyncedConfigurationVersion");
    } else if (request == "syncData") {
        if (data.get("HoldReplies") && data.get("HoldReplies")->boolValue()) {
            homeLog().notice("Holding back the sync data reply");
            return;
        }
        if (const Value *failure = data.get("Error")) {
            (*reply.asDictionary())["failure"] = Value(failure->stringValue());
            peer->send(reply);
            return;
        }
        const Value *entities = data.get("Entities");
        answer = Value(Value::Dictionary{
            {kVeyraSyncDataEntitiesKey, entities && entities->isArray() ? *entities : Value::array()}});
    } else {
        (*reply.asDictionary())["failure"] = Value("unknown request");
        peer->send(reply);
        return;
    }
    (*reply.asDictionary())["answer"] = std::move(answer);
    peer->send(reply);
}

}  // namespace platform::home
