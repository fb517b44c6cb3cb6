/*
 * Carries every request of this process to the media service over one shared connection, and
 * serves the requests the service sends back on it. ask() takes the connection, made on first use,
 * sends without holding its lock, and turns each kind of failure into a null Value. Incoming
 * messages reach the connection's event handler, which either tells the reset handlers that the
 * service went away or hands the message to the callback handler of that name. Connection,
 * callbacks and reset handlers each have their own mutex, held only to read or change that state
 * and not while a handler runs.
 */
#include "platform/medialib/media_client.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/service_address.h"
#include "platform/log/log.h"
#include "platform/medialib/media_library.h"

namespace platform::medialib::detail {
namespace {

// Allocated once and not freed, like the three states below, so threads still running while the
// process exits find it intact.
const log::Handle &logger() {
    static const log::Handle *h = new log::Handle("com.ovrin.medialibrary", "client");
    return *h;
}

// Reached from any thread, for the life of the process.
struct Channel {
    std::mutex mutex;
    std::string path;  // of the service's socket when the connection was made
    std::shared_ptr<ipc::Connection> connection;
};
Channel &channel() {
    static Channel *c = new Channel();
    return *c;
}

struct Callbacks {
    std::mutex mutex;
    std::map<std::string, CallbackHandler> handlers;
};
Callbacks &callbacks() {
    static Callbacks *c = new Callbacks();
    return *c;
}

struct ResetHandlers {
    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<dispatch::Queue>, std::function<void()>>> handlers;
};
ResetHandlers &resetHandlers() {
    static ResetHandlers *r = new ResetHandlers();
    return *r;
}

void serviceWentAway() {
    decltype(ResetHandlers::handlers) handlers;
    {
        ResetHandlers &r = resetHandlers();
        std::lock_guard lock(r.mutex);
        // Copied so the lock is released before queueing; a handler may then add another without
        // deadlock on this non-recursive mutex.
        handlers = r.handlers;
    }
    for (auto &[queue, handler] : handlers) queue->async(handler);
}

void serveCallback(const std::shared_ptr<ipc::Connection> &connection, const Value &message) {
    const Value *name = message.isDictionary() ? message.get("callback") : nullptr;
    if (!name || !name->asString()) return;
    Value reply = ipc::createReply(message);
    // Without a reply to fill in there is nothing to answer with, so the handler does not run at
    // all.
    if (reply.isNull()) return;
    CallbackHandler handler;
    {
        Callbacks &c = callbacks();
        std::lock_guard lock(c.mutex);
        auto it = c.handlers.find(*name->asString());
        // The copy lets the handler run unlocked, so it may itself call setCallbackHandler; one
        // removed meanwhile still finishes this call.
        if (it != c.handlers.end()) handler = it->second;
    }
    if (!handler) {
        reply.set("error", "no handler for the callback");
        connection->send(reply);
        return;
    }
    // A late answer must not keep a replaced connection alive: once it is gone, the answer is
    // dropped.
    std::weak_ptr<ipc::Connection> weak = connection;
    handler(message, [weak, reply](Value answer) mutable {
        if (const auto *fields = answer.asDictionary())
            for (const auto &[key, value] : *fields) reply.set(key, value);
        if (auto c = weak.lock()) c->send(reply);
    });
}

std::shared_ptr<ipc::Connection> connection() {
    Channel &c = channel();
    const std::string path = ipc::serviceSocketPath(kServiceName);
    std::lock_guard lock(c.mutex);
    // Both must hold: after a failed creation the path is recorded but the pointer is null, so the
    // next call tries again.
    if (c.connection && c.path == path) return c.connection;
    if (c.connection) c.connection->cancel();
    c.connection = ipc::Connection::createForService(kServiceName, nullptr);
    c.path = path;
    if (c.connection) {
        // The connection owns its event handler; a shared_ptr captured there would be a cycle that
        // keeps it from ever being freed.
        std::weak_ptr<ipc::Connection> weak = c.connection;
        c.connection->setEventHandler([weak](const Value &message) {
            // An interruption keeps the connection in place for the next request; only an invalid
            // one is dropped, by forget().
            if (message == ipc::kErrorConnectionInterrupted) return serviceWentAway();
            if (auto connection = weak.lock()) serveCallback(connection, message);
        });
        c.connection->activate();
    }
    return c.connection;
}

// A connection that broke for good is not asked again.
void forget(const std::shared_ptr<ipc::Connection> &broken) {
    Channel &c = channel();
    std::lock_guard lock(c.mutex);
    // Another thread may already have replaced the broken connection; comparing pointers keeps the
    // new one from being cancelled.
    if (c.connection != broken) return;
    c.connection->cancel();
    c.connection.reset();
}

}  // namespace

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

Value ask(const Value &message) {
    const std::string type = message.get("requestType") ? message.get("requestType")->stringValue() : "";
    auto c = connection();
    if (!c) {
        logger().error("No connection to %s for \"%s\"", kServiceName, type);
        return {};
    }
    Value reply = c->sendWithReplySync(message, kRequestTimeout);
    if (ipc::isErrorEvent(reply) || !reply.isDictionary()) {
        if (reply == ipc::kErrorConnectionInvalid) forget(c);
        logger().error("No answer from %s to \"%s\": %s", kServiceName, type, ipc::errorDescription(reply));
        return {};
    }
    // A refusal arrives as an ordinary dictionary, so it is caught here and callers see it as they
    // see a timeout.
    if (const Value *e = reply.get("error")) {
        logger().error("%s did not do \"%s\": %s", kServiceName, type, e->stringValue());
        return {};
    }
    return reply;
}

void setCallbackHandler(const std::string &name, CallbackHandler handler) {
    Callbacks &c = callbacks();
    std::lock_guard lock(c.mutex);
    // An empty handler removes the name; a second one for the same name replaces the first.
    if (handler) c.handlers[name] = std::move(handler);
    else c.handlers.erase(name);
}

// Entries are not removed or compared: a handler added twice runs twice for each interruption.
void addServiceResetHandler(std::shared_ptr<dispatch::Queue> queue, std::function<void()> handler) {
    if (!queue || !handler) return;
    ResetHandlers &r = resetHandlers();
    std::lock_guard lock(r.mutex);
    r.handlers.emplace_back(std::move(queue), std::move(handler));
}

bool askResult(const Value &message) {
    Value reply = ask(message);
    const Value *r = reply.isDictionary() ? reply.get("result") : nullptr;
    return r && r->boolValue();
}

}  // namespace platform::medialib::detail
