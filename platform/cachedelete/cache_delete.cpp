/*
 * Serves and asks for purgeable space by small dictionaries sent over IPC. On the daemon's side
 * registerService opens a listener, looks up the entitlement of a peer as it connects, and passes
 * its messages to answer, which checks a request before it runs a callback. On the asker's side
 * copyPurgeableSpace and purge build the request, and ask turns an error event, a refusal or an
 * answer without an amount into an error code. Both sides share the keys below, so they must
 * change together.
 */
#include "platform/cachedelete/cache_delete.h"

#include <limits>

#include "platform/cachedelete/space_sweep.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/launch/check_in.h"
#include "platform/log/log.h"

namespace platform::cachedelete {
namespace {

constexpr const char *kOperationKey = "CacheDeleteOperation";
constexpr const char *kUrgencyKey = "CacheDeleteUrgency";
// In a Purge request this holds the bytes wanted, in a reply the bytes available or freed.
constexpr const char *kAmountKey = "CacheDeleteAmount";
constexpr const char *kErrorKey = "CacheDeleteError";

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "cachedelete");
    return h;
}

Value answer(const Value &request, bool entitled, const PurgeableCallback &purgeable, const PurgeCallback &purge) {
    Value reply = ipc::createReply(request);
    // Without a reply to fill, the request is dropped here and neither callback runs.
    if (reply.isNull()) return reply;
    const Value *op = request.get(kOperationKey);
    const Value *urgencyValue = request.get(kUrgencyKey);
    // A missing or non-integer urgency becomes -1, so the range check below refuses it along with
    // negative ones.
    const int64_t urgency = urgencyValue && urgencyValue->asInt() ? *urgencyValue->asInt() : -1;
    if (!entitled) {
        reply.set(kErrorKey, "not entitled");
    } else if (!op || !op->isString() || urgency < 0 || urgency > std::numeric_limits<int>::max()) {
        // The callbacks take an int. Without the upper bound, the cast would turn 2^32 + 1 into
        // urgency 1.
        reply.set(kErrorKey, "malformed request");
    } else if (*op->asString() == "Purgeable") {
        // A daemon that gave no callback answers 0 bytes, which is a valid amount and not an
        // error.
        reply.set(kAmountKey, purgeable ? purgeable(int(urgency)) : int64_t(0));
    } else if (*op->asString() == "Purge") {
        const Value *amount = request.get(kAmountKey);
        // Zero passes this check and reaches the callback; negative amounts do not.
        if (!amount || !amount->asInt() || *amount->asInt() < 0) {
            reply.set(kErrorKey, "malformed request");
        } else {
            reply.set(kAmountKey, purge ? purge(*amount->asInt(), int(urgency)) : int64_t(0));
        }
    } else {
        reply.set(kErrorKey, "unknown operation");
    }
    return reply;
}

std::optional<int64_t> ask(const std::string &name, Value request, std::chrono::milliseconds timeout, Error *error) {
    std::optional<Value> answered = ipc::askOnce(name, request, timeout, error);
    if (!answered) return std::nullopt;
    const Value reply = std::move(*answered);
    // An error event comes from the connection, not from the daemon's callbacks, hence unreachable
    // and not refused.
    if (ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kErrorDomain, kErrorUnreachable, name + ": " + ipc::errorDescription(reply)));
        return std::nullopt;
    }
    // The error key is looked at before the amount, so the asker gets the daemon's own reason,
    // such as "not entitled" after the service name.
    if (const Value *e = reply.get(kErrorKey)) {
        setError(error, Error::make(kErrorDomain, kErrorRefused, name + ": " + e->stringValue()));
        return std::nullopt;
    }
    const Value *amount = reply.get(kAmountKey);
    if (!amount || !amount->asInt()) {
        setError(error, Error::make(kErrorDomain, kErrorRefused, name + ": no amount in the answer"));
        return std::nullopt;
    }
    return *amount->asInt();
}

}  // namespace

Registration::Registration(Private, std::string name, std::shared_ptr<launch::ServiceListener> listener)
    : name_(std::move(name)), listener_(std::move(listener)) {}

Registration::~Registration() { cancel(); }

void Registration::cancel() {
    if (listener_) listener_->cancel();
    // Dropping the listener makes a second cancel do nothing, so the destructor may follow an
    // explicit cancel.
    listener_.reset();
}

std::shared_ptr<Registration> registerService(const std::string &name, PurgeableCallback purgeable,
                                              PurgeCallback purge, Error *error) {
    auto queue = dispatch::Queue::createSerial(name + ".callbacks");
    Error listenError;
    auto listener = launch::ServiceListener::create(name, queue, &listenError);
    if (!listener) {
        setError(error, Error::make(kErrorDomain, kErrorRegistration, "cannot serve " + name, listenError));
        return nullptr;
    }
    listener->setEventHandler([purgeable, purge](const ipc::ListenerEvent &event) {
        if (!event.peer) return;
        // The handler is held by the connection itself. A strong pointer in it would keep the
        // connection alive for good.
        std::weak_ptr<ipc::Connection> weak = event.peer;
        // Looked up once per connection, and the result then holds for every message on it.
        const bool entitled = event.peer->hasEntitlement(kControlEntitlement);
        event.peer->setEventHandler([weak, entitled, purgeable, purge](const Value &message) {
            if (!message.isDictionary() || ipc::isErrorEvent(message)) return;
            auto peer = weak.lock();
            if (!peer) return;
            // The refusal is only logged here; answer still sends the asker an error.
            if (!entitled) logger().error("refused a cache-delete request from %@", peer->peer());
            Value reply = answer(message, entitled, purgeable, purge);
            if (!reply.isNull()) peer->send(reply);
        });
        // The peer's handler is in place before activation, so it is there for the first message.
        event.peer->activate();
    });
    listener->activate();
    // The name is recorded after the listener is active. A failure here does not undo the
    // registration: the service still answers those who ask it by name.
    if (!recordSweepService(name)) logger().error("cannot record %s for the space sweep", name);
    return std::make_shared<Registration>(Registration::Private{}, name, std::move(listener));
}

std::optional<int64_t> copyPurgeableSpace(const std::string &name, int urgency, std::chrono::milliseconds timeout,
                                          Error *error) {
    return ask(name, Value(Value::Dictionary{{kOperationKey, Value("Purgeable")}, {kUrgencyKey, Value(urgency)}}),
               timeout, error);
}

std::optional<int64_t> purge(const std::string &name, int64_t bytes, int urgency, std::chrono::milliseconds timeout,
                             Error *error) {
    return ask(name,
               Value(Value::Dictionary{
                   {kOperationKey, Value("Purge")}, {kUrgencyKey, Value(urgency)}, {kAmountKey, Value(bytes)}}),
               timeout, error);
}

}  // namespace platform::cachedelete
