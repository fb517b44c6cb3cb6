/*
 * Connects a process to the Bluetooth stack's service for low-energy work, over two routes. Each
 * manager owns a LELink, whose connection brings in messages that decodeLEEvent checks and turns
 * into LEEvents; handle() then updates the manager under its mutex and calls the delegate after
 * unlocking. A connected pipe carries a descriptor, which is duplicated into an OutputStream that
 * reports its events through a run loop. The functions at the end use no manager: each sends one
 * request through ask() and waits for the answer.
 */
#include "platform/bluetooth/le_peripheral.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <utility>

#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/fd_source.h"
#include "platform/ipc/ask_once.h"
#include "platform/ipc/error_event.h"

namespace platform::bluetooth {

using namespace std::chrono_literals;

namespace {

constexpr const char *kErrorDomain = "com.ovrin.platform.bluetooth";
constexpr uint32_t kMaxPasskey = 999999;

Value request(const char *type) {
    Value m = Value::dictionary();
    m.set("requestType", type);
    return m;
}

// A reply without a result counts as a failure, just like an error event or a null Value, so
// callers need no separate check for a lost connection.
bool succeeded(const Value &reply) {
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) return false;
    const Value *r = reply.get("result");
    return r && r->intValue(-1) == kResultSuccess;
}

// Keeps the stack's own code when the reply has one. A reply that is no dictionary or has no
// result becomes kResultNotAttached, which is also what callers see when LELink has no connection
// and hands them a null Value.
Error stackError(const Value &reply, const char *what) {
    const Value *r = reply.isDictionary() ? reply.get("result") : nullptr;
    return Error::make(kErrorDomain, r ? r->intValue(kResultRefused) : int64_t{kResultNotAttached}, what);
}

// A missing key and a value that is not a string both give an empty string, and the decoder below
// relies on this to reject events that lack a required field.
std::string text(const Value &m, const char *key) {
    const Value *v = m.get(key);
    return v && v->asString() ? *v->asString() : std::string();
}

// One control request on a connection of its own.
Value ask(const Value &message, Error *error, std::chrono::nanoseconds timeout = 10s) {
    // On failure this returns a null Value, which is why the yes-or-no functions at the end of the
    // file just test isNull(). When no answer comes at all, askOnce has been given the error
    // pointer to fill; the two later failures set it here.
    std::optional<Value> answer = ipc::askOnce(kServiceName, message, timeout, error);
    if (!answer) return {};
    Value reply = std::move(*answer);
    if (!reply.isDictionary() || ipc::isErrorEvent(reply)) {
        setError(error, Error::make(kErrorDomain, kResultNotAttached,
                                    "the Bluetooth stack did not answer: " + ipc::errorDescription(reply)));
        return {};
    }
    if (!succeeded(reply)) {
        setError(error, stackError(reply, "the Bluetooth stack refused the request"));
        return {};
    }
    return reply;
}

}  // namespace

// Checks an event fully before giving it a kind. A missing required field returns a fresh LEEvent
// and not the half-filled one, and LELink drops whatever comes back as kNone.
LEEvent decodeLEEvent(const Value &event) {
    LEEvent e;
    if (!event.isDictionary() || ipc::isErrorEvent(event)) return e;
    const std::string kind = text(event, "event");
    const Value *number = nullptr;
    // Leaves the target untouched when the key is missing or not an integer, so optional fields
    // keep their default.
    auto integer = [&](const char *key, int64_t *out) {
        number = event.get(key);
        if (!number || !number->asInt()) return false;
        *out = *number->asInt();
        return true;
    };
    if (kind == "leState") {
        if (!integer("state", &e.state)) return {};
        e.kind = LEEvent::kState;
        return e;
    }
    if (kind == "lePipeConnected" || kind == "lePipeDisconnected") {
        e.pipe = text(event, "pipe");
        if (e.pipe.empty()) return {};
        if (kind == "lePipeDisconnected") {
            // The result is ignored on purpose of the protocol here: a disconnect without a code
            // is still a disconnect, while the other integer fields are required.
            integer("code", &e.code);
            e.kind = LEEvent::kPipeDisconnected;
            return e;
        }
        e.endpoint = text(event, "endpoint");
        e.peer = text(event, "peer");
        const Value *fd = event.get("fd");
        e.fd = fd ? fd->asFd() : nullptr;
        // PipeManager::handle() duplicates e.fd without checking it, so a connect event must not
        // get past this point without a valid descriptor.
        if (e.endpoint.empty() || !e.fd || !e.fd->valid()) return {};
        e.kind = LEEvent::kPipeConnected;
        return e;
    }
    e.peer = text(event, "peer");
    if (e.peer.empty()) return {};
    if (kind == "lePairingRequested") {
        int64_t passkey = 0;
        // The range is checked before the cast below, as a negative number would wrap to a large
        // unsigned one. 999999 passes and 1000000 is refused.
        if (!integer("type", &e.type) || !integer("passkey", &passkey) || passkey < 0 || passkey > kMaxPasskey) return {};
        e.passkey = static_cast<uint32_t>(passkey);
        e.kind = LEEvent::kPairingRequested;
    } else if (kind == "lePairingCompleted") {
        e.kind = LEEvent::kPairingCompleted;
    } else if (kind == "lePairingFailed") {
        if (!integer("code", &e.code)) return {};
        e.kind = LEEvent::kPairingFailed;
    } else if (kind == "lePeerUnpaired") {
        e.kind = LEEvent::kPeerUnpaired;
    } else {
        return {};
    }
    return e;
}

// --- The managers' link ---

namespace detail {

// Must be owned by a shared_ptr, since ask() calls shared_from_this(). The manager holds the link
// strongly and its pairing agent weakly, while each unanswered request adds a strong reference of
// its own. The connection is therefore cancelled by the destructor only after the manager and the
// pending replies have let go.
class LELink : public std::enable_shared_from_this<LELink> {
  public:
    using Handler = std::function<void(const LEEvent &)>;
    LELink(std::shared_ptr<dispatch::Queue> queue) : queue_(queue ? std::move(queue) : dispatch::Queue::main()) {}
    ~LELink() { cancel(); }

    // Events reach the handler on the queue, the attach answer as a state event.
    void start(const char *role, Handler handler) {
        connection_ = ipc::Connection::createForService(kServiceName, queue_);
        if (!connection_) {
            // Posted to the queue and not called directly, so the handler does not run inside the
            // manager's create(), just as with a working connection.
            queue_->async([handler] {
                LEEvent off;
                off.kind = LEEvent::kState;
                off.state = kManagerStatePoweredOff;
                handler(off);
            });
            return;
        }
        // Captures the handler but not the link. The link owns the connection, so a strong
        // reference back from here would keep both alive for good.
        connection_->setEventHandler([handler](const Value &event) {
            if (ipc::isErrorEvent(event)) {
                // Losing the connection is reported as a power-off, which lets managers handle
                // both in one place. Other error events carry no state and are dropped.
                if (event == ipc::kErrorConnectionInvalid || event == ipc::kErrorConnectionInterrupted) {
                    LEEvent off;
                    off.kind = LEEvent::kState;
                    off.state = kManagerStatePoweredOff;
                    handler(off);
                }
                return;
            }
            LEEvent e = decodeLEEvent(event);
            if (e.kind != LEEvent::kNone) handler(e);
        });
        // The event handler is in place before activation, so no early event is missed, and the
        // attach request goes out after it.
        connection_->activate();
        Value m = request("leAttach");
        m.set("role", role);
        ask(std::move(m), [handler](const Value &reply) {
            LEEvent e;
            e.kind = LEEvent::kState;
            const Value *state = reply.isDictionary() ? reply.get("state") : nullptr;
            // A refused attach, a lost reply and a reply without a state all read as powered off.
            e.state = succeeded(reply) && state ? state->intValue(kManagerStatePoweredOff) : kManagerStatePoweredOff;
            handler(e);
        });
    }
    // A request keeps the link until it is answered, so that what a
    // manager sent just before it went still reaches the stack.
    void ask(Value message, ipc::ReplyHandler handler) {
        // The null Value fails succeeded(), so without a connection each caller takes its normal
        // error path, still on the queue.
        if (!connection_) {
            queue_->async([handler] { handler(Value()); });
            return;
        }
        auto self = shared_from_this();
        connection_->sendWithReply(message, queue_, [self, handler](const Value &reply) { handler(reply); });
    }
    void tell(Value message) {
        ask(std::move(message), [](const Value &) {});
    }
    void cancel() {
        if (connection_) connection_->cancel();
    }

  private:
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> connection_;
};

}  // namespace detail

// --- Pairing agent ---

void PairingAgent::setDelegate(std::weak_ptr<PairingAgentDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<PairingAgentDelegate> PairingAgent::delegate() const {
    // Turns the weak reference into a strong one under the lock, so the delegate cannot vanish
    // between the caller's null check and its call.
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void PairingAgent::respondToPairingRequest(const std::string &peer, int64_t type, bool accept, const Value &data) {
    Value m = request("leRespondPairing");
    m.set("peer", peer);
    m.set("type", type);
    m.set("accept", accept);
    // The passkey is optional: it is passed on unchanged if data is a dictionary that has one, and
    // otherwise the request goes out without it.
    if (const Value *passkey = data.isDictionary() ? data.get(kPairingAgentPasskeyKey) : nullptr) m.set("passkey", *passkey);
    // The agent may outlive its manager. Once the link is gone the response is dropped without
    // notice.
    if (auto link = link_.lock()) link->tell(std::move(m));
}

void PairingAgent::unpairPeer(const std::string &peer) {
    Value m = request("leUnpairPeer");
    m.set("peer", peer);
    if (auto link = link_.lock()) link->tell(std::move(m));
}

// --- Peripheral manager ---

std::shared_ptr<PeripheralManager> PeripheralManager::create(std::weak_ptr<PeripheralManagerDelegate> delegate,
                                                             std::shared_ptr<dispatch::Queue> queue) {
    // The link starts here and not in the constructor because its handler needs a weak pointer,
    // which exists only once a shared_ptr owns the manager. The delegate is stored before start()
    // so that the first state event finds it; no lock is needed as nobody else has the manager
    // yet.
    auto manager = std::make_shared<PeripheralManager>(Private{}, std::move(queue));
    manager->delegate_ = std::move(delegate);
    std::weak_ptr<PeripheralManager> weak = manager;
    manager->link_->start("peripheral", [weak](const LEEvent &e) {
        if (auto self = weak.lock()) self->handle(e);
    });
    return manager;
}

PeripheralManager::PeripheralManager(Private, std::shared_ptr<dispatch::Queue> queue)
    : link_(std::make_shared<detail::LELink>(std::move(queue))), agent_(std::make_shared<PairingAgent>(link_)) {}

PeripheralManager::~PeripheralManager() = default;

int64_t PeripheralManager::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void PeripheralManager::setDelegate(std::weak_ptr<PeripheralManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void PeripheralManager::addService(const std::string &uuid) {
    Value m = request("leAddService");
    m.set("uuid", uuid);
    // A pending request must not keep the manager alive. If the manager goes first, the reply is
    // ignored and no delegate is called.
    std::weak_ptr<PeripheralManager> weak = weak_from_this();
    link_->ask(std::move(m), [weak, uuid](const Value &reply) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<PeripheralManagerDelegate> d;
        {
            std::lock_guard lock(self->mutex_);
            // Copied out under the lock and called after it is released, so that the delegate can
            // call back into the manager, for instance isAdvertising(), without deadlocking on
            // mutex_.
            d = self->delegate_.lock();
        }
        if (!d) return;
        if (succeeded(reply)) {
            d->peripheralManagerDidAddService(*self, uuid, nullptr);
        } else {
            const Error error = stackError(reply, "the service was not added");
            d->peripheralManagerDidAddService(*self, uuid, &error);
        }
    });
}

void PeripheralManager::startAdvertising(const Value &advertisement) {
    Value m = request("leStartAdvertising");
    if (const Value *u = advertisement.get("serviceUUIDs")) m.set("serviceUUIDs", *u);
    if (const Value *n = advertisement.get("localName")) m.set("localName", *n);
    uint64_t ask;
    {
        std::lock_guard lock(mutex_);
        // Numbers this request so a late reply can be recognised. If start takes number 1 and a
        // stop raises the counter to 2, the reply to 1 no longer matches and advertising_ stays
        // false. The delegate still hears how that start went.
        ask = ++advertisingAsks_;
    }
    std::weak_ptr<PeripheralManager> weak = weak_from_this();
    link_->ask(std::move(m), [weak, ask](const Value &reply) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<PeripheralManagerDelegate> d;
        const bool ok = succeeded(reply);
        {
            std::lock_guard lock(self->mutex_);
            // A stop (or another start) asked since has the last word.
            if (self->advertisingAsks_ == ask) self->advertising_ = ok;
            d = self->delegate_.lock();
        }
        if (!d) return;
        if (ok) {
            d->peripheralManagerDidStartAdvertising(*self, nullptr);
        } else {
            const Error error = stackError(reply, "advertising did not start");
            d->peripheralManagerDidStartAdvertising(*self, &error);
        }
    });
}

bool PeripheralManager::isAdvertising() const {
    std::lock_guard lock(mutex_);
    return advertising_;
}

void PeripheralManager::stopAdvertising() {
    {
        std::lock_guard lock(mutex_);
        // Cleared at once without waiting for the stack. The counter moves under the same lock, so
        // a start reply still on its way cannot set the flag again.
        advertising_ = false;
        ++advertisingAsks_;
    }
    link_->tell(request("leStopAdvertising"));
}

// On the manager's queue.
void PeripheralManager::handle(const LEEvent &e) {
    if (e.kind == LEEvent::kState) {
        std::shared_ptr<PeripheralManagerDelegate> d;
        {
            std::lock_guard lock(mutex_);
            // The delegate hears of changes only. A lost connection followed by a failed attach
            // gives two powered-off events but at most one callback.
            if (state_ == e.state) return;
            state_ = e.state;
            // Advertising does not survive leaving the powered-on state, and this handler does not
            // restore it when power returns; that takes another startAdvertising().
            if (state_ != kManagerStatePoweredOn) advertising_ = false;
            d = delegate_.lock();
        }
        if (d) d->peripheralManagerDidUpdateState(*this);
        return;
    }
    // Pairing events go to the agent's delegate, which is set apart from the manager's own.
    // Without one they are dropped.
    auto d = agent_->delegate();
    if (!d) return;
    switch (e.kind) {
    case LEEvent::kPairingRequested: d->pairingAgentPeerDidRequestPairing(*agent_, e.peer, e.type, e.passkey); break;
    case LEEvent::kPairingCompleted: d->pairingAgentPeerDidCompletePairing(*agent_, e.peer); break;
    case LEEvent::kPairingFailed:
        d->pairingAgentPeerDidFailToCompletePairing(*agent_, e.peer,
                                                    Error::make(kPairingErrorDomain, e.code, "pairing failed"));
        break;
    case LEEvent::kPeerUnpaired: d->pairingAgentPeerDidUnpair(*agent_, e.peer); break;
    default: break;
    }
}

// --- Pipe manager ---

std::shared_ptr<PipeManager> PipeManager::create(std::weak_ptr<PipeManagerDelegate> delegate,
                                                 std::shared_ptr<dispatch::Queue> queue) {
    auto manager = std::make_shared<PipeManager>(Private{}, std::move(queue));
    manager->delegate_ = std::move(delegate);
    // The link's handler gets a weak pointer for the same reason as in PeripheralManager: the
    // manager owns the link, so a strong one would form a cycle.
    std::weak_ptr<PipeManager> weak = manager;
    manager->link_->start("pipes", [weak](const LEEvent &e) {
        if (auto self = weak.lock()) self->handle(e);
    });
    return manager;
}

PipeManager::PipeManager(Private, std::shared_ptr<dispatch::Queue> queue)
    : link_(std::make_shared<detail::LELink>(std::move(queue))) {}

PipeManager::~PipeManager() = default;

int64_t PipeManager::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void PipeManager::setDelegate(std::weak_ptr<PipeManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void PipeManager::registerEndpoint(const std::string &name, int64_t type, int64_t priority) {
    Value m = request("leRegisterEndpoint");
    m.set("name", name);
    m.set("type", type);
    m.set("priority", priority);
    std::weak_ptr<PipeManager> weak = weak_from_this();
    // The name is captured because the callback needs it and the reply is not read for it.
    link_->ask(std::move(m), [weak, name](const Value &reply) {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<PipeManagerDelegate> d;
        {
            std::lock_guard lock(self->mutex_);
            d = self->delegate_.lock();
        }
        if (!d) return;
        if (succeeded(reply)) {
            d->pipeManagerDidRegisterEndpoint(*self, name, nullptr);
        } else {
            const Error error = stackError(reply, "the endpoint was not registered");
            d->pipeManagerDidRegisterEndpoint(*self, name, &error);
        }
    });
}

void PipeManager::unregisterAllEndpoints() {
    std::weak_ptr<PipeManager> weak = weak_from_this();
    link_->ask(request("leUnregisterAllEndpoints"), [weak](const Value &reply) {
        auto self = weak.lock();
        const Value *names = reply.isDictionary() ? reply.get("names") : nullptr;
        // The stack's reply lists the endpoints that went away, and each name gets its own
        // callback. A reply without that list, such as a failed one, gives no callback.
        if (!self || !names || !names->isArray()) return;
        std::shared_ptr<PipeManagerDelegate> d;
        {
            std::lock_guard lock(self->mutex_);
            d = self->delegate_.lock();
        }
        for (const Value &n : *names->asArray())
            if (d && n.asString()) d->pipeManagerDidUnregisterEndpoint(*self, *n.asString());
    });
}

// On the manager's queue.
void PipeManager::handle(const LEEvent &e) {
    // Both are filled in under the lock and used after it. The strong reference in pipe also keeps
    // a disconnected pipe alive through its callback once pipes_ has let it go.
    std::shared_ptr<PipeManagerDelegate> d;
    std::shared_ptr<Pipe> pipe;
    {
        std::lock_guard lock(mutex_);
        if (e.kind == LEEvent::kState) {
            if (state_ == e.state) return;
            state_ = e.state;
        } else if (e.kind == LEEvent::kPipeConnected) {
            // A repeated connect event for a known identifier is ignored, so each identifier
            // appears at most once in pipes_ and the erase below can stop at its first match.
            for (const auto &p : pipes_)
                if (p->identifier() == e.pipe) return;
            // The stream gets a descriptor of its own, so its lifetime does not depend on the
            // event's. If the duplicate is not valid no stream is made, and the pipe is neither
            // stored nor announced.
            auto stream = OutputStream::createWithDescriptor(e.fd->duplicate());
            if (!stream) return;
            pipe = std::make_shared<Pipe>(e.pipe, e.endpoint, e.peer, std::move(stream));
            pipes_.push_back(pipe);
        } else if (e.kind == LEEvent::kPipeDisconnected) {
            for (auto it = pipes_.begin(); it != pipes_.end(); ++it)
                if ((*it)->identifier() == e.pipe) {
                    pipe = *it;
                    pipes_.erase(it);
                    break;
                }
            if (!pipe) return;
        } else {
            return;
        }
        d = delegate_.lock();
    }
    // Checked after the bookkeeping, so state_ and pipes_ stay correct even while no delegate is
    // set.
    if (!d) return;
    if (e.kind == LEEvent::kState) d->pipeManagerDidUpdateState(*this);
    else if (e.kind == LEEvent::kPipeConnected)
        d->pipeManagerDidConnectPipe(*this, pipe);
    else if (e.code == 0)
        d->pipeManagerDidDisconnectPipe(*this, pipe, nullptr);
    else {
        const Error error = Error::make(kPipeErrorDomain, e.code, "the pipe was disconnected");
        d->pipeManagerDidDisconnectPipe(*this, pipe, &error);
    }
}

// --- Output stream ---

std::shared_ptr<OutputStream> OutputStream::createWithDescriptor(FileDescriptor fd) {
    if (!fd.valid()) return nullptr;
    return std::make_shared<OutputStream>(Private{}, std::move(fd));
}

// Two threads meet in this class: writable() runs on queue_ and deliver() on the run loop's
// thread. They pass events through the bits in pending_, guarded by mutex_. armed_ says whether
// the watcher is resumed, and every suspend or resume has to keep the two in step.
OutputStream::OutputStream(Private, FileDescriptor fd)
    : fd_(std::move(fd)), queue_(dispatch::Queue::createSerial("com.ovrin.bluetooth.pipe-stream")) {}

OutputStream::~OutputStream() { close(); }

void OutputStream::setDelegate(std::weak_ptr<StreamDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void OutputStream::scheduleInRunLoop(dispatch::RunLoop &loop) {
    // The loop's source holds the stream weakly, so being scheduled does not keep it alive.
    std::weak_ptr<OutputStream> weak = weak_from_this();
    auto source = loop.addSource([weak] {
        if (auto self = weak.lock()) self->deliver();
    });
    std::lock_guard lock(mutex_);
    if (loopSource_) loopSource_->invalidate();
    loopSource_ = std::move(source);
    loop_ = &loop;
    // Events collected before a loop was attached are still waiting in pending_, so open() may be
    // called before or after scheduling.
    if (pending_) loopSource_->signal();
}

void OutputStream::removeFromRunLoop(dispatch::RunLoop &loop) {
    std::lock_guard lock(mutex_);
    // Asking a loop the stream is not scheduled in changes nothing. After a real removal pending_
    // is kept, and the events go out if the stream is scheduled again.
    if (loop_ != &loop || !loopSource_) return;
    loopSource_->invalidate();
    loopSource_.reset();
    loop_ = nullptr;
}

void OutputStream::open() {
    std::lock_guard lock(mutex_);
    // A stream opens once. A second call does nothing, nor does a call after close().
    if (status_ != kStreamStatusNotOpen) return;
    status_ = kStreamStatusOpen;
    watcher_ = dispatch::FdSource::create(fd_.get(), dispatch::FdSource::Kind::Write, queue_);
    if (!watcher_) {
        status_ = kStreamStatusError;
        // Makes sure error_ is not zero, as streamError() reads zero as no error.
        error_ = errno ? errno : EBADF;
        pending_ |= kStreamEventErrorOccurred;
    } else {
        std::weak_ptr<OutputStream> weak = weak_from_this();
        watcher_->setEventHandler([weak] {
            if (auto self = weak.lock()) self->writable();
        });
        pending_ |= kStreamEventOpenCompleted;
        armed_ = true;
        watcher_->resume();
    }
    if (loopSource_) loopSource_->signal();
}

void OutputStream::close() {
    std::shared_ptr<dispatch::FdSource> watcher;
    {
        std::lock_guard lock(mutex_);
        if (status_ == kStreamStatusClosed) return;
        status_ = kStreamStatusClosed;
        // Events not yet picked up are dropped, so closing is silent for the delegate. error_ is
        // kept, and streamError() can still tell of an earlier failure.
        pending_ = 0;
        // Taking the watcher out under the lock makes a writable() call that is already queued
        // return early, so it does not suspend a source that is being cancelled.
        watcher = std::exchange(watcher_, nullptr);
        if (watcher && !armed_) watcher->resume();  // a suspended source cannot end
        armed_ = false;
    }
    if (!watcher) {
        std::lock_guard lock(mutex_);
        fd_.reset();
        return;
    }
    // The descriptor closes only once nothing watches it.
    auto fd = std::make_shared<FileDescriptor>();
    {
        std::lock_guard lock(mutex_);
        *fd = std::move(fd_);
    }
    // The cancel handler owns the descriptor and closes it when the source is done. Closed
    // earlier, its number could be reused by another open file while still being watched.
    watcher->setCancelHandler([fd] { fd->reset(); });
    watcher->cancel();
}

// Returns how many bytes the socket took, 0 when it is full, or -1 when the stream is not open or
// has failed. The caller keeps the rest: if 600 of 1000 bytes fit, it gets 600 and sends the other
// 400 after the next space event.
ssize_t OutputStream::write(const uint8_t *bytes, size_t length) {
    std::lock_guard lock(mutex_);
    if (status_ == kStreamStatusError) return -1;
    if (status_ != kStreamStatusOpen || !fd_.valid()) return -1;
    ssize_t n;
    // MSG_DONTWAIT keeps a full socket from blocking while mutex_ is held, and MSG_NOSIGNAL turns
    // a vanished peer into an EPIPE error in place of a SIGPIPE that could end the process.
    do n = ::send(fd_.get(), bytes, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) n = 0;
    if (n < 0) {
        status_ = kStreamStatusError;
        error_ = errno;
        pending_ |= kStreamEventErrorOccurred;
        if (loopSource_) loopSource_->signal();
        return -1;
    }
    // An empty write also has n equal to length, but it says nothing about free space, so it takes
    // the other branch and waits for the watcher.
    if (size_t(n) == length && length > 0) {
        // It took everything, so it likely takes more: say so at once, on
        // the loop, without waiting for the socket to be watched again.
        pending_ |= kStreamEventHasSpaceAvailable;
        if (loopSource_) loopSource_->signal();
    } else if (!armed_ && watcher_) {
        // Space is told of again once the socket takes more.
        armed_ = true;
        watcher_->resume();
    }
    return n;
}

StreamStatus OutputStream::streamStatus() const {
    std::lock_guard lock(mutex_);
    return status_;
}

Error OutputStream::streamError() const {
    std::lock_guard lock(mutex_);
    if (!error_) return {};
    return Error::make("com.ovrin.posix", error_, std::strerror(error_));
}

// On queue_: the socket can take bytes, or broke.
void OutputStream::writable() {
    std::lock_guard lock(mutex_);
    // The event may have been queued before close() took the watcher. Without this check,
    // suspend() would be called on a null pointer or a second time.
    if (!armed_ || !watcher_) return;
    armed_ = false;
    // One event per arming: a socket with free space stays writable, so a running watcher would
    // fire again and again. write() resumes it when there is something to wait for.
    watcher_->suspend();
    pollfd p{fd_.get(), POLLOUT, 0};
    // A write watcher also wakes for a broken socket, so a poll with no timeout tells the two
    // apart.
    const bool broken = poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL));
    if (broken) {
        status_ = kStreamStatusError;
        int so = 0;
        socklen_t len = sizeof so;
        // SO_ERROR gives the socket's own pending error. A plain hang-up may leave none, and EPIPE
        // then stands in so that error_ is not zero.
        error_ = getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so ? so : EPIPE;
        pending_ |= kStreamEventErrorOccurred;
    } else {
        pending_ |= kStreamEventHasSpaceAvailable;
    }
    if (loopSource_) loopSource_->signal();
}

// On the run loop's thread. A writer that keeps the socket busy is served
// in batches, so the loop's other work still runs.
void OutputStream::deliver() {
    for (int served = 0;; ++served) {
        if (served == 64) {
            std::lock_guard lock(mutex_);
            // A delegate that writes in each space event, and whose writes are taken whole, sets
            // the bit again every time. After 64 rounds the source is signalled anew and the loop
            // gets its turn before the rest.
            if (loopSource_ && pending_) loopSource_->signal();
            return;
        }
        std::shared_ptr<StreamDelegate> d;
        StreamEvent event = kStreamEventNone;
        {
            std::lock_guard lock(mutex_);
            // Checked again on each round because the delegate may have closed the stream or
            // removed it from the loop during the last callback.
            if (!loopSource_ || !pending_) return;
            // One bit is taken per round, in this order: opening is reported first, and an error
            // goes ahead of space. The callback then runs unlocked and may call write().
            for (uint32_t bit : {kStreamEventOpenCompleted, kStreamEventErrorOccurred, kStreamEventHasSpaceAvailable})
                if (pending_ & bit) {
                    event = static_cast<StreamEvent>(bit);
                    pending_ &= ~bit;
                    break;
                }
            // Space on a failed stream is of no use, so that event is consumed without a call.
            if (event == kStreamEventHasSpaceAvailable && status_ == kStreamStatusError) continue;
            d = delegate_.lock();
        }
        if (d) d->streamHandleEvent(*this, event);
    }
}

// --- Central control ---

std::vector<Advertiser> leAdvertisers(Error *error) {
    std::vector<Advertiser> out;
    Value reply = ask(request("leAdvertisers"), error);
    const Value *list = reply.get("advertisers");
    // An empty list can mean that nobody advertises or that the request failed; the error argument
    // tells which.
    if (!list || !list->isArray()) return out;
    for (const Value &a : *list->asArray()) {
        Advertiser ad;
        ad.localName = text(a, "name");
        if (const Value *u = a.get("services"); u && u->isArray())
            for (const Value &s : *u->asArray())
                if (s.asString()) ad.serviceUUIDs.push_back(*s.asString());
        out.push_back(std::move(ad));
    }
    return out;
}

std::optional<std::string> leRequestPairing(const std::string &localName, Error *error) {
    Value m = request("lePairRequest");
    m.set("name", localName);
    Value reply = ask(m, error);
    std::string peer = text(reply, "peer");
    // A peer is required for success, so a reply without one also gives nullopt.
    if (peer.empty()) return std::nullopt;
    return peer;
}

bool leConfirmPairing(const std::string &peer, uint32_t passkey, Error *error) {
    Value m = request("lePairConfirm");
    m.set("peer", peer);
    m.set("passkey", int64_t{passkey});
    // ask() returns a null Value for each kind of failure, so anything else means the stack
    // accepted the request.
    return !ask(m, error).isNull();
}

bool leFailPairing(const std::string &peer, int64_t code, Error *error) {
    Value m = request("lePairFail");
    m.set("peer", peer);
    m.set("code", code);
    return !ask(m, error).isNull();
}

bool leDisconnect(const std::string &peer, Error *error) {
    Value m = request("leDisconnect");
    m.set("peer", peer);
    return !ask(m, error).isNull();
}

FileDescriptor leOpenPipe(const std::string &peer, const std::string &endpoint, std::string *pipe, Error *error) {
    Value m = request("leOpenPipe");
    m.set("peer", peer);
    m.set("endpoint", endpoint);
    Value reply = ask(m, error);
    const Value *fd = reply.get("fd");
    auto shared = fd ? fd->asFd() : nullptr;
    if (pipe) *pipe = text(reply, "pipe");
    // The caller owns the returned descriptor, a duplicate that does not depend on the reply,
    // which goes away here. On failure it is an invalid one, and *pipe, if given, is overwritten
    // with an empty string.
    return shared ? shared->duplicate() : FileDescriptor();
}

bool leClosePipe(const std::string &pipe, Error *error) {
    Value m = request("leClosePipe");
    m.set("pipe", pipe);
    return !ask(m, error).isNull();
}

std::vector<CentralState> leCentralStates(Error *error) {
    std::vector<CentralState> out;
    Value reply = ask(request("leCentralStates"), error);
    const Value *list = reply.get("centrals");
    if (!list || !list->isArray()) return out;
    for (const Value &c : *list->asArray()) {
        // A flag missing from the reply reads as false.
        auto flag = [&](const char *key) { return c.get(key) && c.get(key)->boolValue(); };
        out.push_back({text(c, "peer"), flag("paired"), flag("refused"), flag("unpairedByPeripheral")});
    }
    return out;
}

}  // namespace platform::bluetooth
