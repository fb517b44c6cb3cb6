/*
 * Both ends of the registration service: client calls that send one request and wait for its
 * answer, and the server that answers from a map kept in step with a property list. setEvent() and
 * browse() build a request dictionary and pass it through ask(), which turns a failure into
 * nullopt and an Error. On the server, handle() changes held_ under lock_ and saves the whole map
 * before it replies. Methods ending in Locked expect the caller to hold lock_ already.
 */
#include "platform/dnssd/dnssd.h"

#include <chrono>
#include <filesystem>

#include "platform/dnssd/dnssd_server.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"

namespace platform::dnssd {

namespace {

// Code 1 means askOnce() gave no answer; code 2 means an answer came but was an error event, not a
// dictionary, or carried "error". Callers may pass a null error and still learn of the failure
// from nullopt.
std::optional<Value> ask(const Value &message, Error *error) {
    std::optional<Value> answer = ipc::askOnce(kServiceName, message, std::chrono::seconds(10));
    if (!answer) {
        if (error) *error = Error::make("com.ovrin.platform.dnssd", 1, "corvel-dnssdd cannot be named");
        return std::nullopt;
    }
    Value reply = std::move(*answer);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary() || reply.get("error")) {
        if (error)
            *error = Error::make("com.ovrin.platform.dnssd", 2,
                                 reply.get("error") ? reply.get("error")->stringValue() : "no answer");
        return std::nullopt;
    }
    return reply;
}

}  // namespace

bool setEvent(const std::string &stream, const std::string &event, const Value &descriptor, Error *error) {
    // Anything but a dictionary or null is no descriptor: sent as none it
    // would withdraw the event.
    if (!descriptor.isDictionary() && !descriptor.isNull()) {
        if (error) *error = Error::make("com.ovrin.platform.dnssd", 3, "a registration descriptor is a dictionary");
        return false;
    }
    Value m = Value::dictionary();
    m.set("request", Value("set"));
    m.set("stream", Value(stream));
    m.set("event", Value(event));
    // A null descriptor is sent as a missing key, which handle() reads as a withdrawal. An empty
    // dictionary is still sent and sets the event.
    if (descriptor.isDictionary()) m.set("descriptor", descriptor);
    return ask(m, error).has_value();
}

std::optional<Value::Array> browse(Error *error) {
    Value m = Value::dictionary();
    m.set("request", Value("browse"));
    auto reply = ask(m, error);
    if (!reply) return std::nullopt;
    const Value *list = reply->get("registrations");
    // An answer without a list counts as nothing held, so that nullopt keeps meaning a failed
    // request.
    if (!list || !list->isArray()) return Value::Array{};
    return *list->asArray();
}

namespace {

const log::Handle &storeLog() {
    // Allocated once and never deleted, so it stays usable while static objects are being
    // destroyed.
    static const auto *h = new log::Handle("com.ovrin.corvel-dnssdd", "store");
    return *h;
}

}  // namespace

std::shared_ptr<RegistrationServer> RegistrationServer::create(const std::string &storePath) {
    auto server = std::shared_ptr<RegistrationServer>(new RegistrationServer);
    server->storePath_ = storePath;
    // Loaded before the pointer is handed out, so no request can meet a half-filled map.
    server->load();
    return server;
}

void RegistrationServer::load() {
    std::error_code ec;
    if (storePath_.empty() || !std::filesystem::exists(storePath_, ec)) return;
    Error error;
    auto stored = plist::readFile(storePath_, &error);
    if (!stored || !stored->isArray()) {
        storeLog().error("The registrations in %s do not read (%@); they are set aside", storePath_, error);
        // Moved away because the next saveLocked() writes to this same path and would replace the
        // contents.
        paths::setAsideUnreadable(storePath_);
        return;
    }
    std::lock_guard guard(lock_);
    // An entry with a missing or mistyped key is skipped and the others still load. Of two entries
    // with the same stream, owner and event, the later one stays.
    for (const Value &entry : *stored->asArray()) {
        const Value *stream = entry.get(kStreamKey), *owner = entry.get(kOwnerKey), *event = entry.get(kEventKey);
        const Value *descriptor = entry.get(kDescriptorKey);
        if (!stream || !stream->isString() || !owner || !owner->isString() || !event || !event->isString() ||
            !descriptor || !descriptor->isDictionary())
            continue;
        held_[std::make_tuple(*stream->asString(), *owner->asString(), *event->asString())] = *descriptor;
    }
}

// Rewrites the entire store from held_. A failed write is logged only: the change stays in memory
// and the peer gets no error.
void RegistrationServer::saveLocked() const {
    if (storePath_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(storePath_).parent_path(), ec);
    Error error;
    if (!plist::writeFileAtomically(storePath_, Value(registrationsLocked()), plist::Format::Binary, &error))
        storeLog().error("Cannot keep the registrations in %s: %@", storePath_, error);
}

std::shared_ptr<RegistrationServer> RegistrationServer::createWithListener(
    const std::shared_ptr<ipc::Listener> &listener, const std::string &storePath) {
    auto server = create(storePath);
    // The server owns peers_, so a strong pointer in the handler would make a cycle. A message
    // that comes after the server is gone is dropped.
    std::weak_ptr<RegistrationServer> weak = server;
    server->peers_ = ipc::PeerSet::serve(*listener, dispatch::Queue::createSerial("com.ovrin.corvel-dnssdd"),
                                         [weak](const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
                                             if (auto s = weak.lock()) s->handle(peer, message);
                                         });
    return server;
}

void RegistrationServer::end() {
    // Null for a server made by create(), which serves no listener.
    if (peers_) peers_->end();
}

Value::Array RegistrationServer::registrations() const {
    std::lock_guard guard(lock_);
    return registrationsLocked();
}

// lock_ is not recursive, so code that already holds it, such as saveLocked(), must come here and
// not to registrations(). Entries come out in key order: stream, owner, event.
Value::Array RegistrationServer::registrationsLocked() const {
    Value::Array out;
    for (const auto &[key, descriptor] : held_) {
        Value e = Value::dictionary();
        e.set(kStreamKey, Value(std::get<0>(key)));
        e.set(kOwnerKey, Value(std::get<1>(key)));
        e.set(kEventKey, Value(std::get<2>(key)));
        e.set(kDescriptorKey, descriptor);
        out.push_back(std::move(e));
    }
    return out;
}

void RegistrationServer::handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message) {
    Value reply = ipc::createReply(message);
    // Leaves before the request is read, so a "set" that allows no reply changes nothing.
    if (reply.isNull()) return;
    const std::string request = message.get("request") ? message.get("request")->stringValue() : "";
    if (request == "browse") {
        reply.set("registrations", Value(registrations()));
    } else if (request == "set") {
        const Value *stream = message.get("stream");
        const Value *event = message.get("event");
        const Value *descriptor = message.get("descriptor");
        if (!stream || !stream->isString() || !event || !event->isString() ||
            (descriptor && !descriptor->isDictionary())) {
            reply.set("error", Value("bad registration"));
        } else {
            // The owner comes from the connection, not the message: the same stream and event set
            // by two executables make two entries, and each withdraws its own.
            auto key = std::make_tuple(*stream->asString(), peer->peer().executable, *event->asString());
            // Held over both the change and the save, so the file is written in the order of the
            // changes; released before the reply is sent.
            std::lock_guard guard(lock_);
            if (descriptor)
                held_[key] = *descriptor;
            else
                held_.erase(key);
            saveLocked();
        }
    } else {
        reply.set("error", Value("unknown request"));
    }
    // A reply without "error" is what ask() takes as success.
    peer->send(reply);
}

}  // namespace platform::dnssd
