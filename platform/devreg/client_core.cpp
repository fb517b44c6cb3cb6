/*
 * Keeps one connection to the device registry daemon per data root and carries both directions of
 * traffic on it. Requests go out from the calling thread and block for their reply, while events
 * and owner requests come in on the serial queue_ and are passed to the handler stored for their
 * token, port or entry. mutex_ guards the maps and connection state, but is released before a
 * handler, a hook or a blocking send runs, since those call back into this class. When the
 * connection is lost, generation_ goes up and a retry loop says hello until the daemon answers,
 * then runs the hooks that are out of date.
 */
#include "platform/devreg/client_core.h"

#include <algorithm>

#include "platform/devreg/protocol.h"
#include "platform/ipc/error_event.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"

namespace platform::devreg::detail {

namespace p = protocol;

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.devreg", "client");
    return h;
}

// A failed send gets the same shape as a daemon reply, so callers only have to look at status().
Value notResponding() { return Value(Value::Dictionary{{p::kStatus, Value(kIOReturnNotResponding)}}); }

}  // namespace

ClientCore &ClientCore::shared() {
    // Never destroyed: deliveries may still be on their way at exit.
    static ClientCore *core = new ClientCore();
    return *core;
}

ClientCore::ClientCore() : queue_(dispatch::Queue::createSerial("com.ovrin.platform.devreg.client")) {}

// A reply with no status, or one that is not an integer, counts as no answer at all.
IOReturn ClientCore::status(const Value &reply) {
    const Value *s = reply.get(p::kStatus);
    auto v = s ? s->asInt() : std::nullopt;
    return v ? static_cast<IOReturn>(*v) : kIOReturnNotResponding;
}

// Tokens and reconnect hook ids share this counter. It starts at 1, which leaves 0 free to mean
// "none".
uint64_t ClientCore::newToken() {
    std::lock_guard lock(mutex_);
    return nextToken_++;
}

uint64_t ClientCore::generation() {
    std::lock_guard lock(mutex_);
    return generation_;
}

// Checks the data root on every call and connects lazily. Null means no connection could be made;
// the next call tries again.
std::shared_ptr<ipc::Connection> ClientCore::connection() {
    std::lock_guard lock(mutex_);
    std::string dir = paths::runtimeDir();
    if (connection_ && dir != runtimeDir_) {
        // Another data root: nothing of the old one carries over.
        connection_->cancel();
        connection_.reset();
        tokens_.clear();
        ports_.clear();
        owners_.clear();
        hooks_.clear();
        launch_ = nullptr;
        ++generation_;
    }
    // A dead connection is replaced under the same root, so the handlers and hooks stay. Only the
    // generation moves on.
    if (connection_ && connectionDead_) {
        connection_->cancel();
        connection_.reset();
        ++generation_;
    }
    if (!connection_) {
        auto conn = ipc::Connection::createForService(p::kServiceName, queue_);
        if (!conn) return nullptr;
        // The handler holds the connection weakly: a strong reference would make the connection
        // own itself through its own handler.
        std::weak_ptr<ipc::Connection> weak = conn;
        conn->setEventHandler([this, weak](const Value &event) {
            if (auto c = weak.lock()) onEvent(c, event);
        });
        conn->activate();
        connection_ = conn;
        connectionDead_ = false;
        runtimeDir_ = dir;
    }
    return connection_;
}

Value ClientCore::request(Value::Dictionary request, std::chrono::nanoseconds timeout) {
    auto conn = connection();
    if (!conn) return notResponding();
    Value reply = conn->sendWithReplySync(Value(std::move(request)), timeout);
    if (ipc::isErrorEvent(reply)) {
        if (reply == ipc::kErrorConnectionInvalid) {
            std::lock_guard lock(mutex_);
            // Another thread may have connected anew during the send; only the connection that
            // failed is marked dead.
            if (connection_ == conn) connectionDead_ = true;
        }
        return notResponding();
    }
    return reply;
}

// Running on queue_, where events are routed, is what keeps them back until then() returns. A
// caller already on that queue runs the work directly, because a sync onto its own serial queue
// would never finish. then() also runs when the request failed, with the not-responding reply.
Value ClientCore::requestAndThen(Value::Dictionary request, const std::function<void(const Value &reply)> &then) {
    Value reply;
    auto work = [&] {
        reply = this->request(std::move(request));
        then(reply);
    };
    // Events wait on this queue while the block runs.
    if (queue_->isCurrent()) work();
    else queue_->sync(work);
    return reply;
}

void ClientCore::onEvent(const std::shared_ptr<ipc::Connection> &conn, const Value &event) {
    {
        std::lock_guard lock(mutex_);
        // A replaced connection can still have events under way; they must not reach the new
        // root's handlers.
        if (conn != connection_) return;
    }
    if (event == ipc::kErrorTerminationImminent) {
        std::lock_guard lock(mutex_);
        terminating_ = true;
        return;
    }
    if (event == ipc::kErrorConnectionInterrupted || event == ipc::kErrorConnectionInvalid) {
        {
            std::lock_guard lock(mutex_);
            // An interrupted connection is kept and used again, while an invalid one is also
            // marked dead. Either way, what was opened before is out of date.
            ++generation_;
            if (event == ipc::kErrorConnectionInvalid) connectionDead_ = true;
        }
        scheduleReconnect(std::chrono::milliseconds(100));
        return;
    }
    if (ipc::isErrorEvent(event)) return;
    if (const Value *kind = event.get(p::kEvent)) {
        const std::string kindText = kind->stringValue();
        // The handler is copied under the lock and called after it, so it may add or remove
        // handlers without deadlocking.
        EventFn fn;
        {
            std::lock_guard lock(mutex_);
            if (kindText == p::kEventAsync) {
                auto port = event.get(p::kPort) ? event.get(p::kPort)->asUInt() : std::nullopt;
                auto it = port ? ports_.find(*port) : ports_.end();
                if (it != ports_.end()) fn = it->second;
            } else if (kindText == p::kEventLaunch) {
                fn = launch_;
            } else {
                auto token = event.get(p::kToken) ? event.get(p::kToken)->asUInt() : std::nullopt;
                auto it = token ? tokens_.find(*token) : tokens_.end();
                if (it != tokens_.end()) fn = it->second;
            }
        }
        if (fn) fn(event);
        return;
    }
    if (event.get(p::kRequest)) {
        auto id = event.get(p::kId) ? event.get(p::kId)->asUInt() : std::nullopt;
        OwnerFn fn;
        {
            std::lock_guard lock(mutex_);
            auto it = id ? owners_.find(*id) : owners_.end();
            if (it != owners_.end()) fn = it->second;
        }
        std::weak_ptr<ipc::Connection> weak = conn;
        Value request = event;
        // The owner may answer later and from another thread, so the closure keeps its own copy of
        // the request. If the connection is gone by then, the answer is dropped.
        ReplyFn reply = [weak, request](Value answer) {
            auto c = weak.lock();
            Value out = ipc::createReply(request);
            if (!c || out.isNull()) return;
            if (const auto *fields = answer.asDictionary())
                for (const auto &[k, v] : *fields) out.set(k, v);
            c->send(out);
        };
        if (fn) fn(event, std::move(reply));
        else reply(Value(Value::Dictionary{{p::kStatus, Value(kIOReturnNoDevice)}}));
    }
}

// With no hooks there is nobody to register again, so no retry is scheduled.
void ClientCore::scheduleReconnect(std::chrono::milliseconds delay) {
    std::string dir;
    {
        std::lock_guard lock(mutex_);
        // One still due for an earlier root stops at its start: this root
        // needs its own.
        if ((reconnectPending_ && reconnectDir_ == runtimeDir_) || hooks_.empty() || terminating_) return;
        reconnectPending_ = true;
        reconnectDir_ = dir = runtimeDir_;
    }
    queue_->after(delay, [this, delay, dir] { tryReconnect(delay, dir); });
}

void ClientCore::tryReconnect(std::chrono::milliseconds delay, const std::string &dir) {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the hello: otherwise scheduleReconnect would take this attempt for one
        // still due and the retries would stop.
        if (reconnectDir_ == dir) reconnectPending_ = false;
        if (hooks_.empty() || terminating_ || runtimeDir_ != dir || dir != paths::runtimeDir()) return;
    }
    Value reply = request({{p::kOp, Value(p::kOpHello)}}, std::chrono::seconds(2));
    if (status(reply) != kIOReturnSuccess) {
        // Starting from 100 ms, the waits are 200, 400, 800, 1600 and then 2000 ms for each
        // further try.
        scheduleReconnect(std::min(delay * 2, std::chrono::milliseconds(2000)));
        return;
    }
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex_);
        for (auto &[id, hook] : hooks_) {
            // With generation_ at 3, a hook last registered in 2 runs and is marked 3; one added
            // in 3 is skipped.
            if (hook.generation >= generation_) continue;
            hook.generation = generation_;
            hooks.push_back(hook.run);
        }
    }
    logger().notice("the device registry answers again: registering %zu clients again", hooks.size());
    for (auto &hook : hooks) hook();
}

// connection() comes first here and in the other setters: a change of data root clears the maps,
// and would take a handler stored before it along.
void ClientCore::setTokenHandler(uint64_t token, EventFn fn) {
    connection();
    std::lock_guard lock(mutex_);
    tokens_[token] = std::move(fn);
}
void ClientCore::removeTokenHandler(uint64_t token) {
    std::lock_guard lock(mutex_);
    tokens_.erase(token);
}
void ClientCore::setPortHandler(uint64_t port, EventFn fn) {
    connection();
    std::lock_guard lock(mutex_);
    ports_[port] = std::move(fn);
}
void ClientCore::removePortHandler(uint64_t port) {
    std::lock_guard lock(mutex_);
    ports_.erase(port);
}
void ClientCore::setLaunchHandler(EventFn fn) {
    connection();
    std::lock_guard lock(mutex_);
    launch_ = std::move(fn);
}
void ClientCore::setOwnerHandler(uint64_t entryID, OwnerFn fn) {
    connection();
    std::lock_guard lock(mutex_);
    owners_[entryID] = std::move(fn);
}
void ClientCore::removeOwnerHandler(uint64_t entryID) {
    std::lock_guard lock(mutex_);
    owners_.erase(entryID);
}
uint64_t ClientCore::addReconnectHook(std::function<void()> hook) {
    connection();
    std::lock_guard lock(mutex_);
    uint64_t id = nextToken_++;
    hooks_[id] = {std::move(hook), generation_};
    return id;
}
void ClientCore::removeReconnectHook(uint64_t id) {
    std::lock_guard lock(mutex_);
    hooks_.erase(id);
}

}  // namespace platform::devreg::detail
