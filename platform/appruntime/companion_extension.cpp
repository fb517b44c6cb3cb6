/*
 * Runs one end of a companion connection inside the process that hosts an extension.
 * createWithConnection() builds the endpoint around an IPC connection and activates it;
 * connectFromEnvironment() first makes that connection from the service named in the environment.
 * From then on received() takes each event: it reports a lost connection, answers "hello" itself
 * and passes other named messages to the handler. In the other direction, the public senders each
 * fill a dictionary and go through send(), which adds the message name.
 */
#include "platform/appruntime/companion_extension.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/appruntime/companion_wire.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"

namespace platform::appruntime {

namespace {

const log::Handle &extensionLog() {
    // The handle is allocated once and left undeleted, so logging still works while static objects
    // are destroyed at exit.
    static const auto *h = new log::Handle("com.ovrin.appruntime", "companion-extension");
    return *h;
}

}  // namespace

// std::make_shared needs a public constructor, so the Private tag marks this one as meant for
// createWithConnection(), which has already rejected a null connection.
CompanionExtensionEndpoint::CompanionExtensionEndpoint(Private, std::shared_ptr<ipc::Connection> connection,
                                                       Identity identity, Handlers handlers)
    : connection_(std::move(connection)), identity_(std::move(identity)), handlers_(std::move(handlers)) {}

CompanionExtensionEndpoint::~CompanionExtensionEndpoint() { connection_->cancel(); }

std::shared_ptr<CompanionExtensionEndpoint> CompanionExtensionEndpoint::createWithConnection(
    std::shared_ptr<ipc::Connection> connection, Identity identity, Handlers handlers) {
    if (!connection) return nullptr;
    auto endpoint =
        std::make_shared<CompanionExtensionEndpoint>(Private{}, connection, std::move(identity), std::move(handlers));
    // The endpoint owns the connection and the connection holds this handler, so a strong pointer
    // here would form a cycle and the destructor would never run to cancel it.
    std::weak_ptr<CompanionExtensionEndpoint> weak = endpoint;
    connection->setEventHandler([weak](const Value &event) {
        if (auto self = weak.lock()) self->received(event);
    });
    // Activation comes after the handler is set, so an event cannot arrive with nobody to take it.
    connection->activate();
    return endpoint;
}

std::shared_ptr<CompanionExtensionEndpoint> CompanionExtensionEndpoint::connectFromEnvironment(Handlers handlers,
                                                                                               Error *error) {
    const char *service = std::getenv(kCompanionServiceEnvironment);
    // A variable that is set but empty counts the same as one that is missing.
    if (!service || !*service) {
        if (error) *error = Error::make("com.ovrin.appruntime.companion", 2, "no companion service is named");
        return nullptr;
    }
    auto connection = ipc::Connection::createForService(service, nullptr, error);
    if (!connection) return nullptr;
    Identity identity;
    identity.local = true;
    identity.pid = static_cast<int32_t>(getpid());
    // The server identifier is random, so each call gives the host a new one, even for the same
    // extension.
    identity.server = Value::Uuid::random().string();
    auto endpoint = createWithConnection(std::move(connection), std::move(identity), std::move(handlers));
    // The host waits for its first peer: connecting is saying hello.
    endpoint->send("connected", Value::dictionary());
    return endpoint;
}

std::string CompanionExtensionEndpoint::bundleID() const { return bundleID_; }

void CompanionExtensionEndpoint::received(const Value &message) {
    // Both errors can arrive for one connection, for example an interruption followed by an
    // invalidation. lost_ is set before the handler is called, so the second one returns early and
    // lost runs once.
    if (message.isDictionary() && (message == ipc::kErrorConnectionInvalid ||
                                   message == ipc::kErrorConnectionInterrupted)) {
        if (lost_) return;
        lost_ = true;
        if (handlers_.lost) handlers_.lost();
        return;
    }
    const Value *name = message.get(kCompanionMessageKey);
    if (!name || !name->asString()) {
        extensionLog().error("Dropping a companion message without a name");
        return;
    }
    if (*name->asString() == "hello") {
        // The identifier is stored before the reply goes out, and a hello without a string
        // "bundleID" leaves the earlier value in place.
        if (const Value *id = message.get("bundleID"); id && id->asString()) bundleID_ = *id->asString();
        Value reply = ipc::createReply(message);
        // A null reply means there is nothing to send back; the bundle identifier above has still
        // been taken.
        if (reply.isNull()) return;
        reply.set("local", identity_.local);
        reply.set("pid", int64_t(identity_.pid));
        reply.set("server", identity_.server);
        reply.set("debugging", false);
        connection_->send(reply);
        return;
    }
    // A "hello" never gets this far, so handlers need not deal with it.
    if (handlers_.message) handlers_.message(*name->asString(), message);
}

void CompanionExtensionEndpoint::send(const char *name, Value message) {
    message.set(kCompanionMessageKey, name);
    connection_->send(message);
}

void CompanionExtensionEndpoint::setValue(const std::string &controllerID, const Value &value,
                                          const std::string &key, const std::string &property) {
    Value m = Value::dictionary();
    m.set("c", controllerID);
    // The host refuses the message if "c", "key" or "value" is missing. An empty property may be
    // sent as it is, because the host reads a missing property as an empty string too.
    m.set("value", value);
    m.set("key", key);
    m.set("property", property);
    send("value", std::move(m));
}

void CompanionExtensionEndpoint::userActivity(const Value &activity) {
    Value m = Value::dictionary();
    m.set("activity", activity);
    send("userActivity", std::move(m));
}

void CompanionExtensionEndpoint::present(const std::string &controllerID, const std::string &type) {
    Value m = Value::dictionary();
    m.set("c", controllerID);
    m.set("type", type);
    send("present", std::move(m));
}

void CompanionExtensionEndpoint::textSuggestions(const std::string &controllerID, const std::string &actionID,
                                                 const std::vector<std::string> &suggestions) {
    // The list must hold strings alone, since the host drops the whole message over a single entry
    // of another type.
    Value list = Value::array();
    for (const auto &s : suggestions) list.push(Value(s));
    Value m = Value::dictionary();
    m.set("c", controllerID);
    m.set("action", actionID);
    m.set("suggestions", list);
    send("textSuggestions", std::move(m));
}

void CompanionExtensionEndpoint::cancel() { connection_->cancel(); }

}  // namespace platform::appruntime
