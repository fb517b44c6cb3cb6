#include "platform/proxy/connection.h"

#include <utility>

#include "platform/archive/keyed_archive.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/proxy/typed_values.h"

namespace platform::proxy {
namespace {

// The message of a call: the selector's name and one entry per argument
// (a keyed archive, or null for a null object). Its reply holds the results
// the same way, or an error.
constexpr const char *kSelectorKey = "com.ovrin.proxy.selector";
constexpr const char *kArgumentsKey = "com.ovrin.proxy.arguments";
constexpr const char *kResultsKey = "com.ovrin.proxy.results";
constexpr const char *kErrorKey = "com.ovrin.proxy.error";
// A message that is no call: the peer answers it once it has handled every
// call before it (addPeerBarrier).
constexpr const char *kBarrierKey = "com.ovrin.proxy.barrier";

const log::Handle &logger() {
    static const auto *h = new log::Handle("com.ovrin.platform.proxy", "connection");  // never destroyed: used during exit
    return *h;
}

thread_local std::weak_ptr<Connection> tCurrent;

Error makeError(int64_t code, std::string description) {
    return Error::make(kErrorDomain, code, std::move(description));
}

// An object's wire form: a keyed archive, or null for a null object.
bool encodeObject(const Id &object, Value &out, Error *error) {
    if (!object) {
        out = Value();
        return true;
    }
    Error archiveError;
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(object, &archiveError);
    if (!data) {
        setError(error, Error::make(kErrorDomain, kErrorEncodingFailed, format("cannot archive %@", object), archiveError));
        return false;
    }
    out = Value(std::move(*data));
    return true;
}

// Each box by its encoding (typed_values.h); objects as keyed archives.
bool encodeBoxes(const std::vector<Id> &boxes, const std::vector<std::string> &encodings, Value::Array &out,
                 Error *error) {
    out.reserve(boxes.size());
    for (size_t i = 0; i < boxes.size(); ++i) {
        const std::string encoding = i < encodings.size() ? encodings[i] : std::string("@");
        if (encoding == "@") {
            Value v;
            if (!encodeObject(boxes[i], v, error)) return false;
            out.push_back(std::move(v));
            continue;
        }
        auto v = encodeValue(boxes[i], encoding);
        if (!v) {
            setError(error, makeError(kErrorEncodingFailed,
                                      format("argument %u (%@) is not of type %s", i, boxes[i], encoding)));
            return false;
        }
        out.push_back(std::move(*v));
    }
    return true;
}

// Reads each entry by its encoding; objects only as the classes the
// interface allows for that argument.
bool decodeBoxes(const Value::Array &entries, const std::vector<std::string> &encodings, const Interface &interface,
                 Sel sel, bool ofReply, std::vector<Id> &out, Error *error) {
    out.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        const Value &entry = entries[i];
        const std::string encoding = i < encodings.size() ? encodings[i] : std::string("@");
        if (encoding != "@") {
            Id box = isValueEncoding(encoding) ? decodeValue(entry, encoding) : nullptr;
            if (!box) {
                setError(error, makeError(kErrorDecodingFailed,
                                          format("argument %u of %s is not of type %s", i, sel->name, encoding)));
                return false;
            }
            out.push_back(std::move(box));
            continue;
        }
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

// What crosses for a call of sel through an interface: the encodings of its
// arguments and, for a call with a reply, of the reply's arguments. The
// protocol's declared types when it has them, else objects only.
struct CallTypes {
    std::vector<std::string> arguments;
    std::vector<std::string> reply;
    bool replyDeclared = false;
};

std::optional<CallTypes> callTypes(const Interface &interface, Sel sel, size_t count, bool withReply) {
    CallTypes out;
    const auto *method = interface.protocol()->methodDescription(sel, true);
    if (!method || method->types.empty()) {
        out.arguments.assign(count, "@");
        return out;
    }
    std::vector<std::string> types = splitEncodings(method->types);
    if (types.size() != sel->argumentCount + 1 || types[0] != "v") return std::nullopt;
    const bool closure = types.back().rfind("@?", 0) == 0;
    if (closure != withReply || types.size() != count + 1 + (withReply ? 1 : 0)) return std::nullopt;
    out.arguments.assign(types.begin() + 1, types.begin() + 1 + static_cast<ptrdiff_t>(count));
    if (withReply) {
        auto reply = closureTypes(types.back());
        if (!reply || (*reply)[0] != "v" || reply->size() - 1 > kMaxReplyArguments) return std::nullopt;
        out.reply.assign(reply->begin() + 1, reply->end());
        out.replyDeclared = true;
    }
    return out;
}

// The one answer to a call. Dropped without an answer, it answers with
// kErrorNoReply, so the caller's handler still runs once.
class ReplySlot {
  public:
    ReplySlot(std::function<void(const Value &)> send, Value reply, std::string selector,
              std::vector<std::string> encodings)
        : send_(std::move(send)),
          reply_(std::move(reply)),
          selector_(std::move(selector)),
          encodings_(std::move(encodings)) {}
    ~ReplySlot() {
        if (!sent_) sendError(makeError(kErrorNoReply, format("%s: the reply closure was never called", selector_)));
    }
    ReplySlot(const ReplySlot &) = delete;
    ReplySlot &operator=(const ReplySlot &) = delete;

    void sendResults(const std::vector<Id> &results) {
        if (!claim()) return;
        Value::Array entries;
        Error error;
        if (results.size() != encodings_.size()) {
            error = makeError(kErrorEncodingFailed, format("%s: a reply of %u results, not %u", selector_,
                                                           results.size(), encodings_.size()));
            logger().error("%s", error.localizedDescription());
            sendError(error);
            return;
        }
        if (!encodeBoxes(results, encodings_, entries, &error)) {
            logger().error("%s: cannot send the reply: %s", selector_, error.localizedDescription());
            sendError(error);
            return;
        }
        Value reply = reply_;
        reply.set(kResultsKey, Value(std::move(entries)));
        send_(reply);
    }
    void sendError(const Error &error) {
        Value reply = reply_;
        reply.set(kErrorKey, error.toValue());
        send_(reply);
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
    std::function<void(const Value &)> send_;
    Value reply_;
    std::string selector_;
    std::vector<std::string> encodings_;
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

void Connection::addBarrierBlock(dispatch::Block block) {
    if (block) queue_->async(std::move(block));
}

namespace {

Value barrierMessage() {
    Value message = Value::dictionary();
    message.set(kBarrierKey, Value(true));
    return message;
}

}  // namespace

void Connection::addPeerBarrier(std::function<void(bool)> handler) {
    if (!handler) return;
    ipc_->sendWithReply(barrierMessage(), queue_,
                        [handler = std::move(handler)](const Value &answer) { handler(!ipc::isErrorEvent(answer)); });
}

bool Connection::waitForPeerBarrier(std::chrono::nanoseconds timeout) {
    return !ipc::isErrorEvent(ipc_->sendWithReplySync(barrierMessage(), timeout));
}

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
        std::function<void()> handler, interruption;
        Id exported;
        {
            std::lock_guard lock(mutex_);
            handler = std::move(invalidationHandler_);
            invalidationHandler_ = nullptr;
            interruption = std::move(interruptionHandler_);
            interruptionHandler_ = nullptr;
            exported = std::move(exportedObject_);
            exportedObject_ = nullptr;
        }
        // Let go outside the lock: what they hold may call this connection
        // as it goes, or wait for a thread that does.
        exported = nullptr;
        interruption = nullptr;
        if (handler) handler();
        return;
    }
    if (ipc::isErrorEvent(event)) return;  // termination imminent: the process decides
    handleCall(event);
}

void Connection::handleCall(const Value &message) {
    std::shared_ptr<Interface> interface;
    Id object;
    {
        std::lock_guard lock(mutex_);
        interface = exportedInterface_;
        object = exportedObject_;
    }
    std::weak_ptr<ipc::Connection> weak = ipc_;
    tCurrent = weak_from_this();
    performIncomingCall(interface, object, message, [weak](const Value &answer) {
        if (auto c = weak.lock()) c->send(answer);
    }, description(), ipc_.get());
    tCurrent.reset();
}

void Connection::performIncomingCall(const std::shared_ptr<Interface> &interface, const Id &object,
                                     const Value &message, std::function<void(const Value &)> send,
                                     const std::string &who, const ipc::Connection *peer) {
    Value reply = ipc::createReply(message);
    const bool wantsReply = !reply.isNull();
    // Calls are handled one at a time in order, so answering now tells the
    // peer that every call it made before this one has been.
    if (message.get(kBarrierKey) && !message.get(kSelectorKey)) {
        if (wantsReply && send) send(reply);
        return;
    }
    std::string name = message.get(kSelectorKey) ? message.get(kSelectorKey)->stringValue() : std::string();
    auto refuse = [&](const Error &error) {
        if (!peer || peer->mayLogRefusal())
            logger().error("%s: refusing a call of \"%s\": %s", who, name, error.localizedDescription());
        if (!wantsReply || !send) return;
        reply.set(kErrorKey, error.toValue());
        send(reply);
    };

    const Value *argumentsValue = message.get(kArgumentsKey);
    const Value::Array *arguments = argumentsValue ? argumentsValue->asArray() : nullptr;
    if (name.empty() || !arguments) return refuse(makeError(kErrorDecodingFailed, "not a call"));
    // Never interned for a peer: a name no code here knows is no method.
    Sel sel = runtime::findSelector(name);
    const size_t count = arguments->size();
    if (!sel || !interface || !object || !interface->declaresSelector(sel) || count > kMaxArguments ||
        sel->argumentCount != count + (wantsReply ? 1 : 0))
        return refuse(makeError(kErrorMethodNotFound, "no such method in the exported interface"));

    // The method's own types decide how each argument is read; where the
    // protocol declares types, the method must have exactly those.
    const runtime::Method *method = object->objectClass()->instanceMethod(sel);
    const runtime::Signature *signature = method ? method->signature : nullptr;
    const std::vector<std::string> *actual = signature ? &signature->extendedTypes : nullptr;
    bool fits = signature && signature->boxedInvoke && actual->size() == sel->argumentCount + 1;
    std::vector<std::string> replyTypes;
    if (fits) {
        const bool closure = actual->back().rfind("@?", 0) == 0;
        fits = closure == wantsReply;
        if (fits && wantsReply) {
            auto reply = closureTypes(actual->back());
            fits = reply && (*reply)[0] == "v" && reply->size() - 1 <= kMaxReplyArguments;
            if (fits) replyTypes.assign(reply->begin() + 1, reply->end());
        }
        const auto *declared = interface->protocol()->methodDescription(sel, true);
        if (fits && declared && !declared->types.empty()) fits = splitEncodings(declared->types) == *actual;
    }
    if (!fits) return refuse(makeError(kErrorMethodNotFound, "the exported object has no method of that shape"));

    std::vector<std::string> argumentTypes(actual->begin() + 1, actual->begin() + 1 + static_cast<ptrdiff_t>(count));
    std::vector<Id> objects;
    Error error;
    if (!decodeBoxes(*arguments, argumentTypes, *interface, sel, false, objects, &error)) return refuse(error);
    if (wantsReply) objects.emplace_back();  // the closure's slot

    bool called;
    if (wantsReply) {
        auto slot = std::make_shared<ReplySlot>(send ? send : [](const Value &) {}, reply, name,
                                                std::move(replyTypes));
        called = signature->boxedInvoke(method->imp, object.get(), sel, objects,
                                        [slot](std::vector<Id> results) { slot->sendResults(results); });
        if (!called) slot->claim();  // the refusal below answers instead
    } else {
        called = signature->boxedInvoke(method->imp, object.get(), sel, objects, nullptr);
    }
    if (!called) return refuse(makeError(kErrorDecodingFailed, "the arguments do not fit the method"));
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
    auto types = callTypes(*interface, sel, arguments.size(), handler != nullptr);
    if (!types) return report(makeError(kErrorMethodNotFound, "the remote interface gives this method other types"));

    Value::Array entries;
    Error error;
    if (!encodeBoxes(arguments, types->arguments, entries, &error)) return report(error);
    Value message = Value::dictionary();
    message.set(kSelectorKey, Value(sel->name));
    message.set(kArgumentsKey, Value(std::move(entries)));

    if (!handler) {
        if (!ipc_->send(message)) report(makeError(kErrorConnectionInterrupted, "the call could not be sent"));
        return;
    }
    ipc_->sendWithReply(message, queue_, [interface, sel, handler, types = *types](const Value &answer) {
        if (ipc::isErrorEvent(answer)) return handler({}, errorOfEvent(answer));
        if (const Value *e = answer.get(kErrorKey)) {
            auto remote = Error::fromValue(*e);
            return handler({}, remote ? *remote : makeError(kErrorDecodingFailed, "a malformed error reply"));
        }
        const Value *resultsValue = answer.get(kResultsKey);
        const Value::Array *results = resultsValue ? resultsValue->asArray() : nullptr;
        if (!results || results->size() > kMaxReplyArguments ||
            (types.replyDeclared && results->size() != types.reply.size()))
            return handler({}, makeError(kErrorDecodingFailed, "a malformed reply"));
        std::vector<Id> objects;
        Error decodeError;
        if (!decodeBoxes(*results, types.reply, *interface, sel, true, objects, &decodeError))
            return handler({}, decodeError);
        handler(objects, std::nullopt);
    });
}

}  // namespace platform::proxy
