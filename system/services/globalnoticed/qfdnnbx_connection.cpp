/*
 * Wraps one IPC connection so that its events arrive on a serial queue of its own, which in turn
 * targets one queue shared by the wrappers. A factory builds the object and installs the event
 * handler; the owner then adds its handlers and calls start(), which activates the connection.
 * From there dictionaries go to the message handler with a running number, while error events
 * drive the shutdown. lock_ guards the connection pointer, the handler lists and the two state
 * counters. The object holds a reference to itself until the invalid event arrives.
 */
#include "system/services/globalnoticed/qfdnnbx_connection.h"

#include "platform/base/assert.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "platform/notify/distributed_protocol.h"

namespace sys {
namespace {

using platform::Value;
namespace ipc = platform::ipc;

// Every connection's queue runs on this one serial queue: a post offered to
// many clients is then one thread's run of closures, not a wake-up of a
// thread per client.
const std::shared_ptr<platform::dispatch::Queue> &connectionsTarget() {
    static const auto *q = new std::shared_ptr<platform::dispatch::Queue>(
        platform::dispatch::Queue::createSerial("com.ovrin.globalnoticed.connections"));  // lives through exit
    return *q;
}

// How long a sender waits for the acknowledgement it asked for.
constexpr auto kAcknowledgementTimeout = std::chrono::seconds(30);

const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.globalnoticed", "connection");  // lives through exit
    return *h;
}

}  // namespace

// install() is a separate step after make_shared because it calls shared_from_this(), which throws
// as long as no shared_ptr owns the object.
std::shared_ptr<_QFDNNBXConnection> _QFDNNBXConnection::createWithNBXConnectionType(
    std::shared_ptr<ipc::Connection> connection, int type) {
    if (!connection) return nullptr;
    auto c = std::make_shared<_QFDNNBXConnection>(Private{}, std::move(connection), type);
    c->install();
    return c;
}

std::shared_ptr<_QFDNNBXConnection> _QFDNNBXConnection::createWithPeerConnection(
    std::shared_ptr<ipc::Connection> connection) {
    return createWithNBXConnectionType(std::move(connection), kFlavorPeer);
}

std::shared_ptr<_QFDNNBXConnection> _QFDNNBXConnection::createWithServiceNamePrivileged(const std::string &serviceName,
                                                                                       bool) {
    if (serviceName.empty()) return nullptr;
    auto c = createWithNBXConnectionType(ipc::Connection::createForService(serviceName, nullptr), kFlavorService);
    // Written before the caller gets the object and not changed later, which is why serviceName()
    // can hand out a reference without the lock.
    if (c) c->serviceName_ = serviceName;
    return c;
}

std::shared_ptr<_QFDNNBXConnection> _QFDNNBXConnection::createWithReceivedConnection(
    std::shared_ptr<ipc::Connection> connection) {
    return createWithNBXConnectionType(std::move(connection), kFlavorReceived);
}

_QFDNNBXConnection::_QFDNNBXConnection(Private, std::shared_ptr<ipc::Connection> connection, int type)
    : dq_(platform::dispatch::Queue::createSerial("_QFDNNBXConnection", connectionsTarget())),
      flavor_(type),
      conn_(std::move(connection)) {}

_QFDNNBXConnection::~_QFDNNBXConnection() = default;

void _QFDNNBXConnection::install() {
    // A deliberate cycle: the wrapper lives on without its owner so that the invalidation handlers
    // can still run. handleEvent() breaks it on the invalid event.
    self_ = shared_from_this();
    // conn_ holds the closure and this object holds conn_, so a strong capture would add a second
    // cycle.
    std::weak_ptr<_QFDNNBXConnection> weak = self_;
    conn_->setTargetQueue(dq_);
    conn_->setEventHandler([weak](const Value &event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
}

// The copy is taken under the lock, so a caller can go on using the connection even if the invalid
// event clears conn_ meanwhile. Null once that event has been handled.
std::shared_ptr<ipc::Connection> _QFDNNBXConnection::NBXConnection() const {
    std::lock_guard lock(lock_);
    return conn_;
}

_QFDNNBXConnection::MessageHandler _QFDNNBXConnection::handleMessage() const {
    std::lock_guard lock(lock_);
    return handleMessage_;
}

void _QFDNNBXConnection::setHandleMessage(MessageHandler handler) {
    std::lock_guard lock(lock_);
    PLATFORM_ASSERT(started_ == 0 && invalid_ == 0);
    handleMessage_ = std::move(handler);
}

void _QFDNNBXConnection::handleEvent(const Value &event) {
    // Counts every event, errors and non-dictionaries included, so a handler may see gaps: a
    // dictionary, an unknown error and another dictionary are 1, 2 and 3, and the handler gets 1
    // and 3.
    const int64_t seqno = ++mseqno_;
    if (event == ipc::kErrorConnectionInvalid) {
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(lock_);
            ++invalid_;
            conn_.reset();
            // Moved out and run after the lock is released: a handler that called NBXConnection()
            // would otherwise deadlock, as the mutex is not recursive.
            handlers = std::move(invalidHandlers_);
            invalidHandlers_.clear();
        }
        for (auto &h : handlers) h();
        // Nothing more comes: let go of ourselves once the handlers are through.
        platform::dispatch::Queue::global()->async([self = std::move(self_)] {});
        return;
    }
    if (event == ipc::kErrorConnectionInterrupted) {
        // For these two flavors an interruption is the end, and the cancel leads on to the invalid
        // event above. A peer connection is left as it is.
        if (flavor_ == kFlavorService || flavor_ == kFlavorReceived)
            if (auto c = NBXConnection()) c->cancel();
        return;
    }
    if (event == ipc::kErrorTerminationImminent) {
        // Each handler runs for the first such event only, as the list is emptied. The connection
        // stays open and self_ stays set, unlike on the invalid event.
        std::vector<std::function<void()>> handlers;
        {
            std::lock_guard lock(lock_);
            handlers = std::move(termImminentHandlers_);
            termImminentHandlers_.clear();
        }
        for (auto &h : handlers) h();
        logger().info("Connection %p received termination imminent", static_cast<const void *>(this));
        return;
    }
    if (ipc::isErrorEvent(event)) {
        logger().error("Unknown or mysterious error received: %s", ipc::errorDescription(event));
        return;
    }
    if (!event.isDictionary()) return;
    // Only a boolean true counts as a request; a missing key, false or a value of another type
    // takes the plain path at the end.
    const Value *ack = event.get(platform::notify::kNeedsAcknowledgementKey);
    if (ack && ack->isBool() && ack->boolValue()) {
        // The acknowledgement says "received", and goes before the handling.
        Value reply = ipc::createReply(event);
        if (!reply.isNull())
            if (auto c = NBXConnection()) c->send(reply);
        if (!handleMessage_) return;
        // The event is const, so the key is taken out of a copy. The handler then sees the same
        // dictionary whether or not the sender asked for an acknowledgement.
        Value message = event;
        message.remove(platform::notify::kNeedsAcknowledgementKey);
        handleMessage_(message, seqno);
        return;
    }
    // Handled here, on the connection's queue, in the order received: what a
    // later message hops onto this queue for comes after. The handler is
    // fixed before start(), so it is read without the lock.
    if (handleMessage_) handleMessage_(event, seqno);
}

void _QFDNNBXConnection::start() {
    std::shared_ptr<ipc::Connection> c;
    {
        std::lock_guard lock(lock_);
        // The old value of started_ decides, so only the first call goes on to activate the
        // connection.
        if (invalid_ || started_++) return;
        c = conn_;
    }
    if (c) c->activate();
}

void _QFDNNBXConnection::invalidate() {
    std::shared_ptr<ipc::Connection> c;
    bool neverStarted;
    {
        std::lock_guard lock(lock_);
        // The invalid event raises invalid_ too, so this returns early both on a second call and
        // when the connection has already ended by itself.
        if (invalid_++) return;
        c = conn_;
        neverStarted = started_ == 0;
        if (neverStarted) started_ = 1;
    }
    if (!c) return;
    // A connection never activated must be, so that its cancellation is delivered.
    if (neverStarted) c->activate();
    c->cancel();
}

void _QFDNNBXConnection::addInvalidationHandler(std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard lock(lock_);
    invalidHandlers_.push_back(std::move(handler));
}

void _QFDNNBXConnection::addTerminationImminentHandler(std::function<void()> handler) {
    if (!handler) return;
    std::lock_guard lock(lock_);
    termImminentHandlers_.push_back(std::move(handler));
}

void _QFDNNBXConnection::sendMessage(const Value &message) {
    PLATFORM_ASSERT(message.isDictionary());
    // Holds the object until the send is over, since the invalid event may give up self_
    // meanwhile.
    auto keep = shared_from_this();
    dgroup_.enter();
    {
        std::lock_guard lock(lock_);
        // Sending under the lock keeps the invalid event from clearing conn_ midway. Once conn_ is
        // gone, the message is dropped without a word to the caller.
        if (conn_) {
            ipc::Transaction transaction;
            conn_->send(message);
        }
    }
    dgroup_.leave();
}

void _QFDNNBXConnection::sendMessageWaitForAck(Value &message, bool wait) {
    PLATFORM_ASSERT(message.isDictionary());
    auto keep = shared_from_this();
    // Written into the caller's own dictionary, so no other thread may use message during the
    // call, and a value the caller had under this key is lost.
    message.set(platform::notify::kNeedsAcknowledgementKey, true);
    dgroup_.enter();
    // Works on a copy of the pointer instead of holding the lock: the wait can last 30 seconds,
    // and start(), invalidate() and the invalid event need lock_. The reply is ignored, so a
    // timeout looks like an acknowledgement to the caller.
    std::shared_ptr<ipc::Connection> c = NBXConnection();
    if (c) {
        ipc::Transaction transaction;
        if (wait)
            (void)c->sendWithReplySync(message, kAcknowledgementTimeout);
        else
            c->send(message);
    }
    dgroup_.leave();
    message.remove(platform::notify::kNeedsAcknowledgementKey);
}

}  // namespace sys
