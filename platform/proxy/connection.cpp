#include "platform/proxy/connection.h"

#include <utility>

#include "platform/archive/keyed_archive.h"
#include "platform/base/format.h"
#include "platform/log/log.h"

namespace platform::proxy {
namespace {

// The message of a call: the selector's name and one entry per argument
// (a keyed archive, or null for a null object). Its reply holds the results
// the same way, or an error.
constexpr const char *kSelectorKey = "com.ovrin.proxy.selector";
constexpr const char *kArgumentsKey = "com.ovrin.proxy.arguments";
constexpr const char *kResultsKey = "com.ovrin.proxy.results";
constexpr const char *kErrorKey = "com.ovrin.proxy.error";

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform.proxy", "connection");
    return h;
}

thread_local std::weak_ptr<Connection> tCurrent;

Error makeError(int64_t code, std::string description) {
    return Error::make(kErrorDomain, code, std::move(description));
}

bool encodeObjects(const std::vector<Id> &objects, Value::Array &out, Error *error) {
    out.reserve(objects.size());
    for (const Id &object : objects) {
        if (!object) {
            out.emplace_back();
            continue;
        }
        Error archiveError;
        auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(object, &archiveError);
        if (!data) {
            setError(error, Error::make(kErrorDomain, kErrorEncodingFailed,
                                        format("cannot archive %@", object), archiveError));
            return false;
        }
        out.emplace_back(std::move(*data));
    }
    return true;
}

// Reads each entry as the interface allows for that argument.
bool decodeObjects(const Value::Array &entries, const Interface &interface, Sel sel, bool ofReply,
                   std::vector<Id> &out, Error *error) {
    out.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Value &entry = entries[i];
        if (entry.isNull()) {
            out.emplace_back();
            continue;
        }
        const Bytes *data = entry.asData();
        if (!data) {
            setError(error, makeError(kErrorDecodingFailed, format("argument %u is not an archive", i)));
            return false;
        }
        Error archiveError;
        Id object = archive::QFKeyedUnarchiver::unarchiveObjectOfClassesWithData(
            interface.classesForSelectorArgumentIndexOfReply(sel, i, ofReply), *data, &archiveError);
        if (!object) {
            setError(error, Error::make(kErrorDomain, kErrorDecodingFailed,
                                        format("argument %u of %s refused", i, sel->name), archiveError));
            return false;
        }
        out.push_back(std::move(object));
    }
    return true;
}

// Calling the exported object: one shape per count of object arguments,
// with or without a reply closure of a given count of objects.
template <size_t>
using IdAt = Id;
using GenericReply = std::function<void(std::vector<Id>)>;

template <class Args, class Results>
struct Shape;
template <size_t... I, size_t... J>
struct Shape<std::index_sequence<I...>, std::index_sequence<J...>> {
    using Reply = std::function<void(IdAt<J>...)>;
    static const runtime::Signature *signature() { return runtime::detail::signatureOf<void, IdAt<I>..., Reply>(); }
    static void call(runtime::QFObject *object, Sel sel, const std::vector<Id> &args, GenericReply reply) {
        Reply typed = [reply](IdAt<J>... results) { reply(std::vector<Id>{results...}); };
        runtime::send<void(IdAt<I>..., Reply)>(object, sel, args[I]..., typed);
    }
};
template <class Args>
struct OneWay;
template <size_t... I>
struct OneWay<std::index_sequence<I...>> {
    static const runtime::Signature *signature() { return runtime::detail::signatureOf<void, IdAt<I>...>(); }
    static void call(runtime::QFObject *object, Sel sel, const std::vector<Id> &args) {
        runtime::send<void(IdAt<I>...)>(object, sel, args[I]...);
    }
};

struct Dispatch {
    const runtime::Signature *(*signature)();
    void (*oneWay)(runtime::QFObject *, Sel, const std::vector<Id> &);
    void (*withReply)(runtime::QFObject *, Sel, const std::vector<Id> &, GenericReply);
};

template <size_t N, size_t... M>
constexpr std::array<Dispatch, sizeof...(M)> replyRow(std::index_sequence<M...>) {
    return {Dispatch{&Shape<std::make_index_sequence<N>, std::make_index_sequence<M>>::signature, nullptr,
                     &Shape<std::make_index_sequence<N>, std::make_index_sequence<M>>::call}...};
}
template <size_t... N>
constexpr auto replyTable(std::index_sequence<N...>) {
    return std::array<std::array<Dispatch, kMaxReplyArguments + 1>, sizeof...(N)>{
        replyRow<N>(std::make_index_sequence<kMaxReplyArguments + 1>())...};
}
template <size_t... N>
constexpr auto oneWayTable(std::index_sequence<N...>) {
    return std::array<Dispatch, sizeof...(N)>{
        Dispatch{&OneWay<std::make_index_sequence<N>>::signature, &OneWay<std::make_index_sequence<N>>::call,
                 nullptr}...};
}
constexpr auto kWithReply = replyTable(std::make_index_sequence<kMaxArguments + 1>());
constexpr auto kOneWay = oneWayTable(std::make_index_sequence<kMaxArguments + 1>());

// The one answer to a call. Dropped without an answer, it answers with
// kErrorNoReply, so the caller's handler still runs once.
class ReplySlot {
  public:
    ReplySlot(std::weak_ptr<ipc::Connection> connection, Value reply, std::string selector)
        : connection_(std::move(connection)), reply_(std::move(reply)), selector_(std::move(selector)) {}
    ~ReplySlot() {
        if (!sent_) sendError(makeError(kErrorNoReply, format("%s: the reply closure was never called", selector_)));
    }
    ReplySlot(const ReplySlot &) = delete;
    ReplySlot &operator=(const ReplySlot &) = delete;

    void sendResults(const std::vector<Id> &results) {
        if (!claim()) return;
        Value::Array entries;
        Error error;
        if (!encodeObjects(results, entries, &error)) {
            logger().error("%s: cannot send the reply: %s", selector_, error.localizedDescription());
            sendError(error);
            return;
        }
        Value reply = reply_;
        reply.set(kResultsKey, Value(std::move(entries)));
        if (auto c = connection_.lock()) c->send(reply);
    }
    void sendError(const Error &error) {
        Value reply = reply_;
        reply.set(kErrorKey, error.toValue());
        if (auto c = connection_.lock()) c->send(reply);
    }
    bool claim() {
        std::lock_guard lock(mutex_);
        if (sent_) {
            logger().error("%s: reply closure called again; ignored", selector_);
            return false;
        }
        sent_ = true;
        return true;
    }

  private:
    std::weak_ptr<ipc::Connection> connection_;
    Value reply_;
    std::string selector_;
    std::mutex mutex_;
    bool sent_ = false;
};

Error errorOfEvent(const Value &event) {
    if (event == ipc::kErrorConnectionInterrupted)
        return makeError(kErrorConnectionInterrupted, "the connection was interrupted");
    if (event == ipc::kErrorMessageInvalid) return makeError(kErrorEncodingFailed, "the call could not be sent");
    return makeError(kErrorConnectionInvalid, "the connection is invalid");
}

}  // namespace

// RemoteProxy

void RemoteProxy::call(Sel sel, std::vector<Id> arguments) const {
    if (auto c = connection_.lock()) c->sendCall(sel, std::move(arguments), nullptr, errorHandler_);
}

void RemoteProxy::callWithReply(Sel sel, std::vector<Id> arguments, ReplyHandler handler) const {
    if (!handler) return call(sel, std::move(arguments));
    auto c = connection_.lock();
    if (!c) {
        // Nothing left to run it on: answer here, still exactly once.
        handler({}, makeError(kErrorConnectionInvalid, "the connection is gone"));
        return;
    }
    c->sendCall(sel, std::move(arguments), std::move(handler), errorHandler_);
}

// Connection

Connection::Connection(Private, std::shared_ptr<ipc::Connection> connection, std::shared_ptr<dispatch::Queue> queue)
    : ipc_(std::move(connection)), queue_(std::move(queue)) {}

Connection::~Connection() { ipc_->cancel(); }

std::shared_ptr<Connection> Connection::createWithServiceName(std::string serviceName, Error *error) {
    auto queue = dispatch::Queue::createSerial("com.ovrin.platform.proxy.connection." + serviceName);
    auto ipc = ipc::Connection::createForService(std::move(serviceName), queue, error);
    if (!ipc) return nullptr;
    return std::make_shared<Connection>(Private{}, std::move(ipc), std::move(queue));
}

std::shared_ptr<Connection> Connection::createWithEndpoint(const std::shared_ptr<Endpoint> &endpoint, Error *error) {
    if (!endpoint) {
        setError(error, makeError(kErrorConnectionInvalid, "no endpoint"));
        return nullptr;
    }
    return createWithServiceName(endpoint->serviceName(), error);
}

std::shared_ptr<Connection> Connection::createWithIpcConnection(std::shared_ptr<ipc::Connection> connection) {
    auto queue = dispatch::Queue::createSerial("com.ovrin.platform.proxy.peer." + connection->serviceName());
    connection->setTargetQueue(queue);
    return std::make_shared<Connection>(Private{}, std::move(connection), std::move(queue));
}

void Connection::setExportedInterface(std::shared_ptr<Interface> interface) {
    std::lock_guard lock(mutex_);
    exportedInterface_ = std::move(interface);
}

void Connection::setExportedObject(Id object) {
    std::lock_guard lock(mutex_);
    exportedObject_ = std::move(object);
}

void Connection::setRemoteObjectInterface(std::shared_ptr<Interface> interface) {
    std::lock_guard lock(mutex_);
    remoteInterface_ = std::move(interface);
}

void Connection::setInterruptionHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    interruptionHandler_ = std::move(handler);
}

void Connection::setInvalidationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    invalidationHandler_ = std::move(handler);
}

void Connection::resume() {
    {
        std::lock_guard lock(mutex_);
        if (resumed_) return;
        resumed_ = true;
    }
    // Holding itself through the handler keeps a resumed connection alive;
    // the IPC connection lets go of the handler after its last event.
    auto self = shared_from_this();
    ipc_->setEventHandler([self](const Value &event) { self->handleEvent(event); });
    ipc_->activate();
}

void Connection::invalidate() { ipc_->cancel(); }

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxy() { return remoteObjectProxyWithErrorHandler(nullptr); }

std::shared_ptr<RemoteProxy> Connection::remoteObjectProxyWithErrorHandler(ErrorHandler handler) {
    return std::make_shared<RemoteProxy>(weak_from_this(), std::move(handler));
}

ipc::PeerIdentity Connection::peer() const { return ipc_->peer(); }

Value Connection::entitlement(std::string_view name) const { return ipc_->entitlement(name); }

bool Connection::hasEntitlement(std::string_view name) const { return ipc_->hasEntitlement(name); }

std::string Connection::description() const { return format("<proxy %s>", ipc_->description()); }

std::shared_ptr<Connection> Connection::current() { return tCurrent.lock(); }

void Connection::handleEvent(const Value &event) {
    if (event == ipc::kErrorConnectionInterrupted) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            handler = interruptionHandler_;
        }
        if (handler) handler();
        return;
    }
    if (event == ipc::kErrorConnectionInvalid) {
        std::function<void()> handler;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(invalidationHandler_);
            invalidationHandler_ = nullptr;
            interruptionHandler_ = nullptr;
            exportedObject_ = nullptr;
        }
        if (handler) handler();
        return;
    }
    if (ipc::isErrorEvent(event)) return;  // termination imminent: the process decides
    handleCall(event);
}

void Connection::handleCall(const Value &message) {
    Value reply = ipc::createReply(message);
    const bool wantsReply = !reply.isNull();
    std::string name = message.get(kSelectorKey) ? message.get(kSelectorKey)->stringValue() : std::string();
    auto refuse = [&](const Error &error) {
        logger().error("%s: refusing a call of \"%s\": %s", description(), name, error.localizedDescription());
        if (!wantsReply) return;
        reply.set(kErrorKey, error.toValue());
        ipc_->send(reply);
    };

    const Value *argumentsValue = message.get(kArgumentsKey);
    const Value::Array *arguments = argumentsValue ? argumentsValue->asArray() : nullptr;
    if (name.empty() || !arguments) return refuse(makeError(kErrorDecodingFailed, "not a call"));
    // Never interned for a peer: a name no code here knows is no method.
    Sel sel = runtime::findSelector(name);
    std::shared_ptr<Interface> interface;
    Id object;
    {
        std::lock_guard lock(mutex_);
        interface = exportedInterface_;
        object = exportedObject_;
    }
    const size_t count = arguments->size();
    if (!sel || !interface || !object || !interface->declaresSelector(sel) || count > kMaxArguments ||
        sel->argumentCount != count + (wantsReply ? 1 : 0))
        return refuse(makeError(kErrorMethodNotFound, "no such method in the exported interface"));

    const runtime::Method *method = object->objectClass()->instanceMethod(sel);
    const Dispatch *dispatch = nullptr;
    if (method) {
        if (wantsReply) {
            for (const Dispatch &d : kWithReply[count])
                if (method->signature == d.signature()) dispatch = &d;
        } else if (method->signature == kOneWay[count].signature()) {
            dispatch = &kOneWay[count];
        }
    }
    if (!dispatch) return refuse(makeError(kErrorMethodNotFound, "the exported object has no method of that shape"));

    std::vector<Id> objects;
    Error error;
    if (!decodeObjects(*arguments, *interface, sel, false, objects, &error)) return refuse(error);

    tCurrent = weak_from_this();
    if (wantsReply) {
        auto slot = std::make_shared<ReplySlot>(ipc_, std::move(reply), name);
        dispatch->withReply(object.get(), sel, objects, [slot](std::vector<Id> results) { slot->sendResults(results); });
    } else {
        dispatch->oneWay(object.get(), sel, objects);
    }
    tCurrent.reset();
}

void Connection::sendCall(Sel sel, std::vector<Id> arguments, ReplyHandler handler, const ErrorHandler &errorHandler) {
    auto report = [&](Error error) {
        logger().error("%s: call of %s failed: %s", description(), sel ? sel->name : std::string("(none)"),
                       error.localizedDescription());
        if (handler) queue_->async([handler, error] { handler({}, error); });
        else if (errorHandler) queue_->async([errorHandler, error] { errorHandler(error); });
    };
    std::shared_ptr<Interface> interface;
    {
        std::lock_guard lock(mutex_);
        interface = remoteInterface_;
    }
    if (!sel || !interface || !interface->declaresSelector(sel) || arguments.size() > kMaxArguments ||
        sel->argumentCount != arguments.size() + (handler ? 1 : 0))
        return report(makeError(kErrorMethodNotFound, "not a method of the remote interface with these arguments"));

    Value::Array entries;
    Error error;
    if (!encodeObjects(arguments, entries, &error)) return report(error);
    Value message = Value::dictionary();
    message.set(kSelectorKey, Value(sel->name));
    message.set(kArgumentsKey, Value(std::move(entries)));

    if (!handler) {
        if (!ipc_->send(message)) report(makeError(kErrorConnectionInterrupted, "the call could not be sent"));
        return;
    }
    ipc_->sendWithReply(message, queue_, [interface, sel, handler](const Value &answer) {
        if (ipc::isErrorEvent(answer)) return handler({}, errorOfEvent(answer));
        if (const Value *e = answer.get(kErrorKey)) {
            auto remote = Error::fromValue(*e);
            return handler({}, remote ? *remote : makeError(kErrorDecodingFailed, "a malformed error reply"));
        }
        const Value *resultsValue = answer.get(kResultsKey);
        const Value::Array *results = resultsValue ? resultsValue->asArray() : nullptr;
        if (!results || results->size() > kMaxReplyArguments)
            return handler({}, makeError(kErrorDecodingFailed, "a malformed reply"));
        std::vector<Id> objects;
        Error decodeError;
        if (!decodeObjects(*results, *interface, sel, true, objects, &decodeError)) return handler({}, decodeError);
        handler(objects, std::nullopt);
    });
}

}  // namespace platform::proxy
