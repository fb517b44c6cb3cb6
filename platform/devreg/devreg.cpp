/*
 * Implements the client side of the device registry: callers hold small integer handles, and the
 * calls become requests to the daemon through ClientCore. HandleTable maps a handle to an entry,
 * iterator, notification or connect object and destroys the object when its count reaches zero.
 * Events come in on the core's queue, reach a Notification or a port's async handler, and are
 * passed on by IONotificationPort to its run loop or queue. After the daemon restarts, each port's
 * reconnect hook first reports the old entries as ended and then registers its notifications
 * again. Connects carry the generation they were opened in and are refused once it has passed.
 */
#include "platform/devreg/devreg.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/devreg/client_core.h"
#include "platform/devreg/handles.h"
#include "platform/devreg/protocol.h"

namespace platform::devreg {

namespace p = protocol;
using detail::ClientCore;
using detail::HandleTable;

namespace detail {

// Allocated once and not destroyed, so handles can still be released while static objects are torn
// down at exit.
HandleTable &HandleTable::shared() {
    static HandleTable *table = new HandleTable();
    return *table;
}

io_object_t HandleTable::add(std::shared_ptr<Object> object) {
    std::lock_guard lock(mutex_);
    // Handles wrap after 2^32 - 1; skip 0 and any still in use.
    while (next_ == 0 || objects_.count(next_)) ++next_;
    io_object_t handle = next_++;
    objects_[handle] = std::move(object);
    return handle;
}

// The caller gets a shared reference, so the object stays usable for the rest of its call even if
// another thread releases the handle meanwhile. An unknown or already released handle gives null.
std::shared_ptr<Object> HandleTable::get(io_object_t handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
}

IOReturn HandleTable::retain(io_object_t handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end()) return kIOReturnBadArgument;
    ++it->second->refs;
    return kIOReturnSuccess;
}

// The object is moved out and destroyed after the lock is dropped. destroy() may wait for the
// daemon, and cancelling an interest notification comes back here to release its service handle,
// which would block on a held table lock.
IOReturn HandleTable::release(io_object_t handle) {
    std::shared_ptr<Object> gone;
    {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return kIOReturnBadArgument;
        if (--it->second->refs > 0) return kIOReturnSuccess;
        gone = std::move(it->second);
        objects_.erase(it);
    }
    gone->destroy();
    return kIOReturnSuccess;
}

// Makes a handle from the daemon's summary of an entry. Class, name and class chain are copied in,
// so asking for them later needs no request, while other properties are fetched by id. Each call
// makes a new handle, even for an entry that already has one, and the caller has to release it. A
// summary without an id gives IO_OBJECT_NULL.
io_object_t entryHandle(const Value &summary) {
    auto id = summary.get(p::kId) ? summary.get(p::kId)->asUInt() : std::nullopt;
    if (!id) return IO_OBJECT_NULL;
    auto entry = std::make_shared<EntryObject>();
    entry->id = *id;
    if (const Value *c = summary.get(p::kClass)) entry->className = c->stringValue();
    if (const Value *n = summary.get(p::kName)) entry->name = n->stringValue();
    if (const Value *chain = summary.get(p::kClasses); chain && chain->asArray())
        for (const auto &c : *chain->asArray()) entry->classes.push_back(c.stringValue());
    return HandleTable::shared().add(std::move(entry));
}

std::shared_ptr<EntryObject> entryObject(io_object_t handle) { return HandleTable::shared().getAs<EntryObject>(handle); }

// Releasing a notification's iterator is what ends the notification. An iterator from a plain
// lookup has none and nothing to tell the daemon.
void IteratorObject::destroy() {
    if (notification) notification->cancel();
}

void NotificationObject::destroy() {
    if (notification) notification->cancel();
}

// A close is sent only for a user client of the current generation: one opened before the
// connection was lost is already gone, and its number means nothing to the registry that answers
// now. Connects with a rootPort are not closed here.
void ConnectObject::destroy() {
    if (rootPort || !connect) return;
    if (ClientCore::shared().generation() != generation) return;
    ClientCore::shared().request({{p::kOp, Value(p::kOpClose)}, {p::kConnect, Value(connect)}});
}

// Runs on the core's queue, so it only stores what came and hands the callback to the port. active
// is tested here and again when the callback runs, because the notification can be cancelled while
// the block waits in the queue.
void Notification::onEvent(const Value &event) {
    if (!active) return;
    auto port = this->port.lock();
    if (!port) return;
    auto self = shared_from_this();
    switch (kind) {
        case Kind::Matching: {
            auto iter = HandleTable::shared().getAs<IteratorObject>(iterator);
            if (!iter) return;
            if (const Value *entries = event.get(p::kEntries); entries && entries->asArray()) {
                // Done before the iterator's lock is taken, so the two locks are not held
                // together.
                noteDelivered(entries);
                std::lock_guard lock(iter->mutex);
                for (const auto &e : *entries->asArray()) iter->items.push_back(e);
            }
            // The entries are in the iterator before the callback is queued, so the callback can
            // drain them at once. Capturing self keeps the notification alive until the block has
            // run.
            port->deliver([self] {
                if (self->active && self->matchingCallback) self->matchingCallback(self->iterator);
            });
            return;
        }
        case Kind::Interest:
        case Kind::Power: {
            // A message or argument missing from the event is passed on as 0.
            auto message = static_cast<uint32_t>(event.get(p::kMessage) ? event.get(p::kMessage)->uintValue() : 0);
            auto argument = static_cast<intptr_t>(event.get(p::kArgument) ? event.get(p::kArgument)->uintValue() : 0);
            port->deliver([self, message, argument] {
                if (self->active && self->interestCallback) self->interestCallback(self->service, message, argument);
            });
            return;
        }
    }
}

// Used for the first registration (redelivering false) and from the port's reconnect hook (true).
// The token stays the same both times, so the handler set for it in ClientCore keeps working. A
// failed status leaves the notification as it was; undoing it is up to the caller.
IOReturn Notification::registerWithDaemon(bool redelivering) {
    auto &core = ClientCore::shared();
    switch (kind) {
        case Kind::Matching: {
            Value reply = core.request({{p::kOp, Value(p::kOpAddMatching)},
                                        {p::kToken, Value(token)},
                                        {p::kType, Value(type)},
                                        {p::kMatching, matching}});
            IOReturn status = ClientCore::status(reply);
            if (status != kIOReturnSuccess) return status;
            auto iter = HandleTable::shared().getAs<IteratorObject>(iterator);
            const Value *entries = reply.get(p::kEntries);
            bool any = entries && entries->asArray() && !entries->asArray()->empty();
            // What already matches comes with the reply and goes into the iterator without a
            // callback on the first registration, because the caller gets that iterator back and
            // drains it.
            if (iter && any) {
                noteDelivered(entries);
                std::lock_guard lock(iter->mutex);
                for (const auto &e : *entries->asArray()) iter->items.push_back(e);
            }
            // After a restart, what matches is news again.
            if (redelivering && any) onEvent(Value(Value::Dictionary{}));
            return kIOReturnSuccess;
        }
        case Kind::Interest: {
            if (redelivering) {
                // The entry belonged to the registry that went away: the
                // watcher hears that last, unless it ends the watch first.
                active = false;
                auto port = this->port.lock();
                auto self = shared_from_this();
                if (port)
                    port->deliver([self] {
                        // Tests cancelled rather than active, which was cleared just above so that
                        // later events are ignored and the next reconnection skips this watch.
                        if (!self->cancelled && self->interestCallback)
                            self->interestCallback(self->service, kIOMessageServiceIsTerminated, 0);
                    });
                return kIOReturnNoDevice;
            }
            Value reply = core.request({{p::kOp, Value(p::kOpAddInterest)},
                                        {p::kToken, Value(token)},
                                        {p::kId, Value(entryID)},
                                        {p::kInterest, Value(type)}});
            return ClientCore::status(reply);
        }
        case Kind::Power: {
            Value reply = core.request({{p::kOp, Value(p::kOpRegisterPower)}, {p::kToken, Value(token)}});
            IOReturn status = ClientCore::status(reply);
            // A new registration brings a new root port. It is stored through the shared rootPort,
            // so that cancel() deregisters the current one and not the one from before the
            // restart. A reply without one stores 0.
            if (status == kIOReturnSuccess && rootPort)
                rootPort->store(reply.get(p::kRootPort) ? reply.get(p::kRootPort)->uintValue() : 0);
            return status;
        }
    }
    return kIOReturnError;
}

// The types that report entries coming, as opposed to kIOTerminatedNotification. Only these keep a
// delivered list.
bool Notification::watchesAppearances() const {
    return kind == Kind::Matching && (type == kIOFirstMatchNotification || type == kIOMatchedNotification ||
                                      type == kIOPublishNotification || type == kIOFirstPublishNotification);
}

namespace {

uint64_t entryIDOf(const Value &summary) { return summary.get(p::kId) ? summary.get(p::kId)->uintValue() : 0; }

}  // namespace

// Keeps the record of living entries that endEntriesOfTheLastRegistry needs. A watcher of
// appearances adds what it was given; a watcher of terminations strikes the ended entries from the
// lists of the port's watchers with an equal matching dictionary. If entry 7 appeared and then
// ended, it is off the list, and a later restart does not report its end a second time.
void Notification::noteDelivered(const Value *entries) {
    if (!entries || !entries->asArray() || entries->asArray()->empty()) return;
    if (watchesAppearances()) {
        std::lock_guard lock(deliveredMutex);
        for (const auto &e : *entries->asArray()) delivered.push_back(e);
        return;
    }
    if (kind != Kind::Matching || type != kIOTerminatedNotification) return;
    // An entry that ended is no longer one to end after a restart.
    auto owner = this->port.lock();
    if (!owner) return;
    std::set<uint64_t> ended;
    for (const auto &e : *entries->asArray()) ended.insert(entryIDOf(e));
    // matchingNotifications() returns a copy, so the port's lock is free again before a
    // deliveredMutex is taken.
    for (const auto &n : owner->matchingNotifications()) {
        if (!n->watchesAppearances() || !(n->matching == matching)) continue;
        std::lock_guard lock(n->deliveredMutex);
        std::erase_if(n->delivered, [&](const Value &e) { return ended.count(entryIDOf(e)) != 0; });
    }
}

// Can be reached from the handle's release and from the port's destroy(), even at the same time;
// the exchange lets only the first through. The token handler goes before the daemon is told, so
// events that arrive during the request find no receiver.
void Notification::cancel() {
    if (cancelled.exchange(true)) return;
    active = false;
    auto &core = ClientCore::shared();
    core.removeTokenHandler(token);
    if (kind == Kind::Power) {
        // A root port of 0 means the daemon has no power registration to take back.
        if (rootPort && rootPort->load())
            core.request({{p::kOp, Value(p::kOpDeregisterPower)}, {p::kRootPort, Value(rootPort->load())}});
    } else {
        core.request({{p::kOp, Value(p::kOpRemoveNotification)}, {p::kToken, Value(token)}});
    }
    // The reference to the service taken in IOServiceAddInterestNotification is given back here.
    // Exchanging it for 0 first means it is released only once.
    if (const io_object_t entry = service.exchange(0)) HandleTable::shared().release(entry);
    if (auto port = this->port.lock()) port->remove(token);
}

}  // namespace detail

// The notification port.

IONotificationPort::IONotificationPort() : queue_(dispatch::Queue::createSerial("com.ovrin.platform.devreg.port")) {
    auto &core = ClientCore::shared();
    // Names this port to the daemon: messages for it carry the token, and ClientCore finds the
    // handler by it.
    portToken_ = core.newToken();
}

// Blocks already queued hold a copy of alive_ and not of the port, so clearing the flag is what
// stops them once the port is gone. The core's entries are removed because their closures would
// otherwise stay in its maps.
IONotificationPort::~IONotificationPort() {
    *alive_ = false;
    auto &core = ClientCore::shared();
    core.removePortHandler(portToken_);
    if (hook_) core.removeReconnectHook(hook_);
}

// The one way from events to user callbacks. A block goes to the held list, the run loop or the
// queue, in that order of preference, and after destroy() it is dropped. The lock stays held while
// it is handed over, so blocks keep the order in which they were delivered.
void IONotificationPort::deliver(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    if (destroyed_) return;
    auto guarded = [alive = alive_, block = std::move(block)] {
        if (*alive) block();
    };
    if (holding_) held_.push_back(std::move(guarded));
    else if (loop_) loop_->perform(std::move(guarded));
    else queue_->async(std::move(guarded));
}

// Keeps callbacks back until the owner picks a queue or run loop; without it they would go to the
// port's own queue from the start.
void IONotificationPort::holdUntilTargeted() {
    std::lock_guard lock(mutex_);
    holding_ = true;
}

// Call with mutex_ held. That way no new block can slip in ahead of the held ones, which go out in
// the order they came.
void IONotificationPort::releaseHeldLocked() {
    holding_ = false;
    for (auto &block : held_) {
        if (loop_) loop_->perform(std::move(block));
        else queue_->async(std::move(block));
    }
    held_.clear();
}

// A null queue keeps the present one. Either way the run loop is dropped as target and held blocks
// are released. Blocks already handed to the old target still run there.
void IONotificationPort::setQueue(std::shared_ptr<dispatch::Queue> queue) {
    std::lock_guard lock(mutex_);
    if (queue) queue_ = std::move(queue);
    loop_ = nullptr;
    releaseHeldLocked();
}

// Only the pointer is kept, so the run loop has to outlive the port or its replacement as target.
void IONotificationPort::setRunLoop(dispatch::RunLoop *loop) {
    std::lock_guard lock(mutex_);
    loop_ = loop;
    releaseHeldLocked();
}

// The port owns its notifications while they refer back to it weakly, so neither keeps the other
// alive in a circle.
void IONotificationPort::add(const std::shared_ptr<detail::Notification> &notification) {
    std::lock_guard lock(mutex_);
    notifications_[notification->token] = notification;
}

void IONotificationPort::remove(uint64_t token) {
    std::lock_guard lock(mutex_);
    notifications_.erase(token);
}

// Registers at most one hook per port, however many notifications it has. The hook holds the port
// weakly and does nothing once the port is destroyed.
void IONotificationPort::ensureReconnectHook() {
    std::lock_guard lock(mutex_);
    if (hook_) return;
    std::weak_ptr<IONotificationPort> weak = shared_from_this();
    hook_ = ClientCore::shared().addReconnectHook([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::shared_ptr<detail::Notification>> all;
        {
            // Copied so the lock is free during the work below: registering waits for the daemon,
            // and deliver() takes this same lock.
            std::lock_guard lock(self->mutex_);
            if (self->destroyed_) return;
            for (const auto &[token, n] : self->notifications_) all.push_back(n);
        }
        // Must come before registering again: that fills the delivered lists with entries of the
        // new registry, which would then be reported as ended.
        self->endEntriesOfTheLastRegistry(all);
        for (auto &n : all)
            if (n->active) n->registerWithDaemon(true);
    });
}

// A snapshot that shares ownership, so the caller can go through it without the lock while others
// are added or cancelled.
std::vector<std::shared_ptr<detail::Notification>> IONotificationPort::matchingNotifications() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<detail::Notification>> out;
    for (const auto &[token, n] : notifications_)
        if (n->kind == detail::Notification::Kind::Matching) out.push_back(n);
    return out;
}

// Collects what each appearance watcher was given, then sends every active termination watcher one
// event with the entries of those whose matching dictionary equals its own. The raw pointers used
// as keys stay valid because the caller's list holds the notifications.
void IONotificationPort::endEntriesOfTheLastRegistry(const std::vector<std::shared_ptr<detail::Notification>> &all) {
    using detail::Notification;
    std::map<Notification *, std::vector<Value>> seen;
    for (const auto &n : all) {
        if (!n->watchesAppearances()) continue;
        std::lock_guard lock(n->deliveredMutex);
        // Taking the list also empties it, so the next restart reports only entries delivered
        // after this one.
        seen[n.get()] = std::exchange(n->delivered, {});
    }
    // The registry that answers now never knew the entries this port heard
    // appear: a watcher of their end hears of them, as of any entry that ended.
    for (const auto &ends : all) {
        if (ends->kind != Notification::Kind::Matching || ends->type != kIOTerminatedNotification || !ends->active)
            continue;
        // If entry 7 was given to both a publish and a first-match watcher, it is in two lists.
        // The set lets it through once per termination watcher.
        std::set<uint64_t> told;
        Value::Array gone;
        for (const auto &[appears, entries] : seen) {
            if (!(appears->matching == ends->matching)) continue;
            for (const Value &e : entries)
                if (told.insert(detail::entryIDOf(e)).second) gone.push_back(e);
        }
        // Goes through onEvent like an event from the daemon, so the iterator is filled before the
        // callback runs.
        if (!gone.empty()) ends->onEvent(Value(Value::Dictionary{{p::kEntries, Value(std::move(gone))}}));
    }
}

// Shuts the port down in steps: new blocks are refused, the notifications are cancelled, queued
// blocks are disarmed, threads in takeMessage are woken, and a callback that is running is waited
// for. A port with a run loop as target does not wait.
void IONotificationPort::destroy() {
    std::vector<std::shared_ptr<detail::Notification>> all;
    {
        std::lock_guard lock(mutex_);
        destroyed_ = true;
        for (const auto &[token, n] : notifications_) all.push_back(n);
    }
    // Outside the lock, since cancel() calls remove() on this port, which takes it.
    for (auto &n : all) n->cancel();
    auto &core = ClientCore::shared();
    core.removePortHandler(portToken_);
    std::shared_ptr<dispatch::Queue> queue;
    {
        std::lock_guard lock(mutex_);
        notifications_.clear();
        async_ = nullptr;
        if (hook_) core.removeReconnectHook(hook_);
        hook_ = 0;
        *alive_ = false;
        // The queue is remembered under the lock but waited for after it: a running callback may
        // itself need mutex_, and waiting while holding it would deadlock.
        if (!loop_) queue = queue_;
    }
    messageArrived_.notify_all();
    // A callback running now finishes before the port is gone.
    if (queue && !queue->isCurrent()) queue->sync([] {});
}

// The handler is stored before the port handler is set up, so the first message already finds it.
// A later call replaces it for messages that come afterwards.
void IONotificationPort::setAsyncHandler(IOAsyncCallback handler) {
    {
        std::lock_guard lock(mutex_);
        async_ = std::move(handler);
    }
    ensurePortHandler();
}

// Blocks until a message is pending or ready() is true, and returns false once the port is
// destroyed. Messages are counted, so two that came earlier satisfy two calls without waiting.
// ready() runs with mutex_ held and must not call into the port. It is tested again only after a
// wake-up, so whoever makes it true has to send a message too.
bool IONotificationPort::takeMessage(const std::function<bool()> &ready) {
    ensurePortHandler();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (destroyed_) return false;
        if (pendingMessages_ > 0) {
            --pendingMessages_;
            return true;
        }
        if (ready && ready()) return true;
        messageArrived_.wait(lock);
    }
}

// Sets up routing for the port's token the first time it is needed. The flag is set under the
// lock, so of two threads only one goes on to install the handler.
void IONotificationPort::ensurePortHandler() {
    {
        std::lock_guard lock(mutex_);
        if (portHandler_) return;
        portHandler_ = true;
    }
    std::weak_ptr<IONotificationPort> weak = shared_from_this();
    ClientCore::shared().setPortHandler(portToken_, [weak](const Value &event) {
        auto self = weak.lock();
        if (!self) return;
        uint64_t reference = event.get(p::kReference) ? event.get(p::kReference)->uintValue() : 0;
        auto type = static_cast<uint32_t>(event.get(p::kType) ? event.get(p::kType)->uintValue() : 0);
        std::vector<uint64_t> arguments;
        if (const Value *a = event.get(p::kArguments); a && a->asArray())
            for (const auto &v : *a->asArray()) arguments.push_back(v.uintValue());
        Bytes data;
        if (const Value *d = event.get(p::kData); d && d->asData()) data = *d->asData();
        IOAsyncCallback handler;
        {
            // The message is counted even when a handler is set, so it both reaches the handler
            // and lets one takeMessage() call return. The handler is copied here, and a later
            // change does not affect this message.
            std::lock_guard lock(self->mutex_);
            handler = self->async_;
            ++self->pendingMessages_;
        }
        self->messageArrived_.notify_all();
        if (!handler) return;
        self->deliver([handler, reference, type, arguments = std::move(arguments), data = std::move(data)] {
            handler(reference, type, arguments, data);
        });
    });
}

namespace {

// Uses ClientCore's default time-out, so a call in this file can block for as long as 30 seconds.
Value request(Value::Dictionary r) { return ClientCore::shared().request(std::move(r)); }

// Empty for a handle that is unknown, released or not an entry; the entry calls turn that into a
// bad argument or an empty result.
std::optional<uint64_t> idOf(io_object_t entry) {
    auto e = detail::entryObject(entry);
    return e ? std::optional<uint64_t>(e->id) : std::nullopt;
}

// Cuts the text to size - 1 bytes and always ends it with a zero, which strncpy alone would not do
// for text that fills the buffer. The rest of the buffer is filled with zeros.
void copyName(const std::string &text, char *out, size_t size) {
    std::strncpy(out, text.c_str(), size - 1);
    out[size - 1] = '\0';
}

// An iterator over a fixed copy of the entries, without a notification. A missing list gives a
// valid iterator that is empty, not a null handle.
io_iterator_t iteratorOf(const Value *entries) {
    auto iter = std::make_shared<detail::IteratorObject>();
    if (entries && entries->asArray()) iter->items = *entries->asArray();
    return HandleTable::shared().add(std::move(iter));
}

}  // namespace

// The hello tests whether the daemon can be reached. The port is just 1 or MACH_PORT_NULL, and the
// calls below that take a master port ignore it.
IOReturn IOMasterPort(mach_port_t, mach_port_t *masterPort) {
    if (!masterPort) return kIOReturnBadArgument;
    IOReturn status = ClientCore::status(request({{p::kOp, Value(p::kOpHello)}}));
    *masterPort = status == kIOReturnSuccess ? 1 : MACH_PORT_NULL;
    return status;
}

IOReturn IOObjectRetain(io_object_t object) { return HandleTable::shared().retain(object); }
IOReturn IOObjectRelease(io_object_t object) { return HandleTable::shared().release(object); }

IOReturn IOObjectGetClass(io_object_t object, io_name_t className) {
    auto e = detail::entryObject(object);
    if (!e || !className) return kIOReturnBadArgument;
    // The size comes from the type: an array parameter is a pointer inside the function, and its
    // own sizeof would be the pointer's.
    copyName(e->className, className, sizeof(io_name_t));
    return kIOReturnSuccess;
}

std::string IOObjectCopyClass(io_object_t object) {
    auto e = detail::entryObject(object);
    return e ? e->className : std::string();
}

// Searches the class chain the daemon sent with the entry, so no request is made.
bool IOObjectConformsTo(io_object_t object, const char *className) {
    auto e = detail::entryObject(object);
    if (!e || !className) return false;
    for (const auto &c : e->classes)
        if (c == className) return true;
    return false;
}

// Compares entry ids, because two lookups of the same entry give two different handles. False when
// either handle is not an entry, even if both are the same number.
bool IOObjectIsEqualTo(io_object_t a, io_object_t b) {
    auto x = detail::entryObject(a), y = detail::entryObject(b);
    return x && y && x->id == y->id;
}

// Hands out the next entry as a new handle for the caller to release, or IO_OBJECT_NULL at the
// end. A plain iterator moves next along and keeps its items; a notification's iterator removes
// them, so its next stays 0. The handle is made after the iterator's lock is dropped.
io_object_t IOIteratorNext(io_iterator_t iterator) {
    auto iter = HandleTable::shared().getAs<detail::IteratorObject>(iterator);
    if (!iter) return IO_OBJECT_NULL;
    Value summary;
    {
        std::lock_guard lock(iter->mutex);
        if (iter->next >= iter->items.size()) return IO_OBJECT_NULL;
        if (iter->notification) {
            // A notification's iterator only holds what is not drained yet.
            summary = std::move(iter->items.front());
            iter->items.erase(iter->items.begin());
        } else {
            summary = iter->items[iter->next++];
        }
    }
    return detail::entryHandle(summary);
}

// Starts a plain iterator over. On a notification's iterator it changes nothing, since drained
// entries are no longer there.
void IOIteratorReset(io_iterator_t iterator) {
    auto iter = HandleTable::shared().getAs<detail::IteratorObject>(iterator);
    if (!iter) return;
    std::lock_guard lock(iter->mutex);
    iter->next = 0;
}

bool IOIteratorIsValid(io_iterator_t iterator) {
    return HandleTable::shared().getAs<detail::IteratorObject>(iterator) != nullptr;
}

Value IOServiceMatching(std::string_view className) {
    return Value(Value::Dictionary{{kIOProviderClassKey, Value(className)}});
}

Value IOServiceNameMatching(std::string_view name) {
    return Value(Value::Dictionary{{kIONameMatchKey, Value(name)}});
}

Value IORegistryEntryIDMatching(uint64_t entryID) {
    return Value(Value::Dictionary{{kIORegistryEntryIDKey, Value(entryID)}});
}

// Takes the first match in the daemon's reply. No match, a failed request and an unreachable
// daemon all give IO_OBJECT_NULL.
io_service_t IOServiceGetMatchingService(mach_port_t, const Value &matching) {
    Value reply = request({{p::kOp, Value(p::kOpMatch)}, {p::kMatching, matching}});
    const Value *entries = reply.get(p::kEntries);
    if (ClientCore::status(reply) != kIOReturnSuccess || !entries || !entries->at(0)) return IO_OBJECT_NULL;
    return detail::entryHandle(*entries->at(0));
}

// No match is still a success, with an empty iterator that has to be released like any other.
IOReturn IOServiceGetMatchingServices(mach_port_t, const Value &matching, io_iterator_t *existing) {
    if (!existing) return kIOReturnBadArgument;
    *existing = IO_OBJECT_NULL;
    Value reply = request({{p::kOp, Value(p::kOpMatch)}, {p::kMatching, matching}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    *existing = iteratorOf(reply.get(p::kEntries));
    return kIOReturnSuccess;
}

io_registry_entry_t IORegistryGetRootEntry(mach_port_t) {
    Value reply = request({{p::kOp, Value(p::kOpRoot)}});
    const Value *entry = reply.get(p::kEntry);
    return ClientCore::status(reply) == kIOReturnSuccess && entry ? detail::entryHandle(*entry) : IO_OBJECT_NULL;
}

io_registry_entry_t IORegistryEntryFromPath(mach_port_t, std::string_view path) {
    Value reply = request({{p::kOp, Value(p::kOpLookupPath)}, {p::kPath, Value(path)}});
    const Value *entry = reply.get(p::kEntry);
    return ClientCore::status(reply) == kIOReturnSuccess && entry ? detail::entryHandle(*entry) : IO_OBJECT_NULL;
}

IOReturn IORegistryEntryGetName(io_registry_entry_t entry, io_name_t name) {
    auto e = detail::entryObject(entry);
    if (!e || !name) return kIOReturnBadArgument;
    copyName(e->name, name, sizeof(io_name_t));
    return kIOReturnSuccess;
}

// A path longer than io_string_t holds is cut, not refused, and a reply without one gives an empty
// string.
IOReturn IORegistryEntryGetPath(io_registry_entry_t entry, const char *plane, io_string_t path) {
    auto id = idOf(entry);
    if (!id || !plane || !path) return kIOReturnBadArgument;
    Value reply = request({{p::kOp, Value(p::kOpPath)}, {p::kId, Value(*id)}, {p::kPlane, Value(plane)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    copyName(reply.get(p::kPath) ? reply.get(p::kPath)->stringValue() : std::string(), path, sizeof(io_string_t));
    return kIOReturnSuccess;
}

IOReturn IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t *entryID) {
    auto id = idOf(entry);
    if (!id || !entryID) return kIOReturnBadArgument;
    *entryID = *id;
    return kIOReturnSuccess;
}

IOReturn IORegistryEntryGetParentEntry(io_registry_entry_t entry, const char *plane, io_registry_entry_t *parent) {
    auto id = idOf(entry);
    if (!id || !plane || !parent) return kIOReturnBadArgument;
    *parent = IO_OBJECT_NULL;
    Value reply = request({{p::kOp, Value(p::kOpParent)}, {p::kId, Value(*id)}, {p::kPlane, Value(plane)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    const Value *e = reply.get(p::kEntry);
    *parent = e ? detail::entryHandle(*e) : IO_OBJECT_NULL;
    // A successful reply that yields no entry handle is reported as kIOReturnNoDevice, so success
    // means *parent can be used.
    return *parent ? kIOReturnSuccess : kIOReturnNoDevice;
}

IOReturn IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char *plane, io_iterator_t *iterator) {
    auto id = idOf(entry);
    if (!id || !plane || !iterator) return kIOReturnBadArgument;
    *iterator = IO_OBJECT_NULL;
    Value reply = request({{p::kOp, Value(p::kOpChildren)}, {p::kId, Value(*id)}, {p::kPlane, Value(plane)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    *iterator = iteratorOf(reply.get(p::kEntries));
    return kIOReturnSuccess;
}

// An empty Value stands for a bad handle, a failed request and a missing property alike. The last
// parameter is ignored.
Value IORegistryEntryCreateCFProperty(io_registry_entry_t entry, std::string_view key, uint32_t) {
    auto id = idOf(entry);
    if (!id) return {};
    Value reply = request({{p::kOp, Value(p::kOpProperty)}, {p::kId, Value(*id)}, {p::kKey, Value(key)}});
    const Value *v = reply.get(p::kValue);
    return ClientCore::status(reply) == kIOReturnSuccess && v ? *v : Value();
}

IOReturn IORegistryEntryCreateCFProperties(io_registry_entry_t entry, Value *properties, uint32_t) {
    auto id = idOf(entry);
    if (!id || !properties) return kIOReturnBadArgument;
    Value reply = request({{p::kOp, Value(p::kOpProperties)}, {p::kId, Value(*id)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    const Value *v = reply.get(p::kProperties);
    *properties = v ? *v : Value::dictionary();
    return kIOReturnSuccess;
}

// The options go to the daemon as they are; the search along the plane happens there, in one
// request.
Value IORegistryEntrySearchCFProperty(io_registry_entry_t entry, const char *plane, std::string_view key,
                                      uint32_t options) {
    auto id = idOf(entry);
    if (!id || !plane) return {};
    Value reply = request({{p::kOp, Value(p::kOpSearch)},
                           {p::kId, Value(*id)},
                           {p::kPlane, Value(plane)},
                           {p::kKey, Value(key)},
                           {p::kOptions, Value(static_cast<uint64_t>(options))}});
    const Value *v = reply.get(p::kValue);
    return ClientCore::status(reply) == kIOReturnSuccess && v ? *v : Value();
}

// Copies a data or string property as raw bytes, with no zero at the end: "abc" gives 3 bytes and
// *size 3. Any other type of value is a bad argument. When the buffer is too small, neither it nor
// *size is changed.
IOReturn IORegistryEntryGetProperty(io_registry_entry_t entry, const char *name, char *buffer, uint32_t *size) {
    auto id = idOf(entry);
    if (!id || !name || !size || (!buffer && *size)) return kIOReturnBadArgument;
    Value reply = request({{p::kOp, Value(p::kOpProperty)}, {p::kId, Value(*id)}, {p::kKey, Value(name)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    const Value *v = reply.get(p::kValue);
    // A view into reply, valid only as long as reply lives, which here is until the return.
    std::string_view bytes;
    if (v && v->asData()) bytes = std::string_view(reinterpret_cast<const char *>(v->asData()->data()), v->asData()->size());
    else if (v && v->asString()) bytes = *v->asString();
    else return kIOReturnBadArgument;
    if (bytes.size() > *size) return kIOReturnNoSpace;
    // An empty property may come with a null buffer, which memcpy must not be given even for zero
    // bytes.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    *size = static_cast<uint32_t>(bytes.size());
    return kIOReturnSuccess;
}

// One key is sent as a dictionary of one, so both setters share the same request and status.
IOReturn IORegistryEntrySetCFProperty(io_registry_entry_t entry, std::string_view key, const Value &value) {
    return IORegistryEntrySetCFProperties(entry, Value(Value::Dictionary{{std::string(key), value}}));
}

IOReturn IORegistryEntrySetCFProperties(io_registry_entry_t entry, const Value &properties) {
    auto id = idOf(entry);
    if (!id || !properties.isDictionary()) return kIOReturnBadArgument;
    return ClientCore::status(
        request({{p::kOp, Value(p::kOpSetProperties)}, {p::kId, Value(*id)}, {p::kProperties, properties}}));
}

IONotificationPortRef IONotificationPortCreate(mach_port_t) { return std::make_shared<IONotificationPort>(); }

void IONotificationPortDestroy(const IONotificationPortRef &port) {
    if (port) port->destroy();
}

void IONotificationPortSetDispatchQueue(const IONotificationPortRef &port, std::shared_ptr<dispatch::Queue> queue) {
    if (port) port->setQueue(std::move(queue));
}

void IONotificationPortSetRunLoop(const IONotificationPortRef &port, dispatch::RunLoop &runLoop) {
    if (port) port->setRunLoop(&runLoop);
}

// Builds the notification and its iterator, links them, and only then registers with the daemon,
// so an event sent right after registration already has a handler and a place to go. The iterator
// owns the notification, while the notification knows the iterator only by handle number, so they
// do not keep each other alive. On success the caller drains the iterator for what matches
// already.
IOReturn IOServiceAddMatchingNotification(const IONotificationPortRef &port, const char *notificationType,
                                          const Value &matching, IOServiceMatchingCallback callback,
                                          io_iterator_t *notification) {
    if (!port || !notificationType || !notification || !matching.isDictionary()) return kIOReturnBadArgument;
    *notification = IO_OBJECT_NULL;
    auto note = std::make_shared<detail::Notification>();
    note->kind = detail::Notification::Kind::Matching;
    note->token = ClientCore::shared().newToken();
    note->type = notificationType;
    note->matching = matching;
    note->matchingCallback = std::move(callback);
    note->port = port;
    auto iter = std::make_shared<detail::IteratorObject>();
    iter->notification = note;
    io_iterator_t handle = HandleTable::shared().add(iter);
    note->iterator = handle;
    // The core's map lives as long as the process, so its handler must not be what keeps a
    // cancelled notification alive.
    std::weak_ptr<detail::Notification> weak = note;
    ClientCore::shared().setTokenHandler(note->token, [weak](const Value &event) {
        if (auto n = weak.lock()) n->onEvent(event);
    });
    port->add(note);
    port->ensureReconnectHook();
    IOReturn status = note->registerWithDaemon(false);
    if (status != kIOReturnSuccess) {
        // Releasing the iterator cancels the notification, which takes back the token handler and
        // the port's entry as well.
        HandleTable::shared().release(handle);
        return status;
    }
    *notification = handle;
    return kIOReturnSuccess;
}

// Set up in the same order as a matching notification, but the caller gets a NotificationObject,
// whose release ends the watch. There is no iterator: each event goes to the callback with its
// message and argument.
IOReturn IOServiceAddInterestNotification(const IONotificationPortRef &port, io_service_t service,
                                          const char *interestType, IOServiceInterestCallback callback,
                                          io_object_t *notification) {
    auto id = idOf(service);
    if (!port || !id || !interestType || !notification) return kIOReturnBadArgument;
    *notification = IO_OBJECT_NULL;
    auto note = std::make_shared<detail::Notification>();
    note->kind = detail::Notification::Kind::Interest;
    note->token = ClientCore::shared().newToken();
    note->type = interestType;
    note->entryID = *id;
    note->interestCallback = std::move(callback);
    note->port = port;
    // The callback is given this handle, so the notification keeps its own reference and the
    // caller may release service straight after this call. cancel() gives it back, also when
    // registering fails.
    HandleTable::shared().retain(service);
    note->service = service;
    std::weak_ptr<detail::Notification> weak = note;
    ClientCore::shared().setTokenHandler(note->token, [weak](const Value &event) {
        if (auto n = weak.lock()) n->onEvent(event);
    });
    port->add(note);
    port->ensureReconnectHook();
    auto object = std::make_shared<detail::NotificationObject>();
    object->notification = note;
    io_object_t handle = HandleTable::shared().add(object);
    IOReturn status = note->registerWithDaemon(false);
    if (status != kIOReturnSuccess) {
        HandleTable::shared().release(handle);
        return status;
    }
    *notification = handle;
    return kIOReturnSuccess;
}

IOReturn IOServiceOpen(io_service_t service, uint32_t type, io_connect_t *connect) {
    auto id = idOf(service);
    if (!id || !connect) return kIOReturnBadArgument;
    *connect = IO_OBJECT_NULL;
    // Read before the request: if the connection is lost while the open is under way, the connect
    // counts as out of date instead of passing for one of the new registry.
    uint64_t generation = ClientCore::shared().generation();
    Value reply = request({{p::kOp, Value(p::kOpOpen)}, {p::kId, Value(*id)}, {p::kType, Value(type)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    auto object = std::make_shared<detail::ConnectObject>();
    object->connect = reply.get(p::kConnect) ? reply.get(p::kConnect)->uintValue() : 0;
    object->generation = generation;
    *connect = HandleTable::shared().add(std::move(object));
    return kIOReturnSuccess;
}

// The type is checked first, so an entry or iterator passed by mistake is not released. A connect
// that was retained stays open until its last reference goes.
IOReturn IOServiceClose(io_connect_t connect) {
    if (!HandleTable::shared().getAs<detail::ConnectObject>(connect)) return kIOReturnBadArgument;
    return HandleTable::shared().release(connect);
}

// Checks counts and pointers, sends scalars and bytes in one request and copies the results back.
// On entry *outputCnt and *outputStructCnt are the room in the buffers; on success they become
// what was written. On any failure the outputs and counts are left as they were.
IOReturn IOConnectCallMethod(io_connect_t connect, uint32_t selector, const uint64_t *input, uint32_t inputCnt,
                             const void *inputStruct, size_t inputStructCnt, uint64_t *output, uint32_t *outputCnt,
                             void *outputStruct, size_t *outputStructCnt) {
    auto object = HandleTable::shared().getAs<detail::ConnectObject>(connect);
    if (!object || object->rootPort) return kIOReturnBadArgument;
    if ((inputCnt && !input) || (inputStructCnt && !inputStruct)) return kIOReturnBadArgument;
    if (inputCnt > kMaxScalarCount || inputStructCnt > kMaxStructureSize) return kIOReturnMessageTooLarge;
    uint32_t scalarOutputs = outputCnt ? *outputCnt : 0;
    size_t structureOutputSize = outputStructCnt ? *outputStructCnt : 0;
    if ((scalarOutputs && !output) || (structureOutputSize && !outputStruct)) return kIOReturnBadArgument;
    // The connect number belongs to the registry it was opened with; after a loss the service has
    // to be opened again.
    if (ClientCore::shared().generation() != object->generation) return kIOReturnNotOpen;
    Value::Array scalars;
    for (uint32_t i = 0; i < inputCnt; ++i) scalars.emplace_back(input[i]);
    const auto *bytes = static_cast<const uint8_t *>(inputStruct);
    Value reply = request({{p::kOp, Value(p::kOpCall)},
                           {p::kConnect, Value(object->connect)},
                           {p::kSelector, Value(selector)},
                           {p::kScalars, Value(std::move(scalars))},
                           {p::kStructure, Value(Bytes(bytes, bytes + inputStructCnt))},
                           {p::kScalarOutputs, Value(scalarOutputs)},
                           {p::kStructureOutputSize, Value(static_cast<uint64_t>(structureOutputSize))}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    const Value *outScalars = reply.get(p::kScalars);
    const Value *outStructure = reply.get(p::kStructure);
    size_t scalarCount = outScalars && outScalars->asArray() ? outScalars->asArray()->size() : 0;
    size_t structureSize = outStructure && outStructure->asData() ? outStructure->asData()->size() : 0;
    // Both sizes are checked before anything is copied. With room for 2 scalars and 3 in the
    // reply, the call fails and output is not touched.
    if (scalarCount > scalarOutputs || structureSize > structureOutputSize) return kIOReturnMessageTooLarge;
    for (size_t i = 0; i < scalarCount; ++i) output[i] = outScalars->asArray()->at(i).uintValue();
    if (outputCnt) *outputCnt = static_cast<uint32_t>(scalarCount);
    if (structureSize) std::memcpy(outputStruct, outStructure->asData()->data(), structureSize);
    if (outputStructCnt) *outputStructCnt = structureSize;
    return kIOReturnSuccess;
}

IOReturn IOConnectCallScalarMethod(io_connect_t connect, uint32_t selector, const uint64_t *input, uint32_t inputCnt,
                                   uint64_t *output, uint32_t *outputCnt) {
    return IOConnectCallMethod(connect, selector, input, inputCnt, nullptr, 0, output, outputCnt, nullptr, nullptr);
}

IOReturn IOConnectCallStructMethod(io_connect_t connect, uint32_t selector, const void *inputStruct,
                                   size_t inputStructCnt, void *outputStruct, size_t *outputStructCnt) {
    return IOConnectCallMethod(connect, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                               outputStruct, outputStructCnt);
}

IOReturn IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, const IONotificationPortRef &port,
                                      uint64_t reference) {
    auto object = HandleTable::shared().getAs<detail::ConnectObject>(connect);
    if (!object || object->rootPort || !port) return kIOReturnBadArgument;
    if (ClientCore::shared().generation() != object->generation) return kIOReturnNotOpen;
    // The handler must be there before the daemon learns the port's token, or a message sent at
    // once would find no receiver.
    port->ensurePortHandler();
    return ClientCore::status(request({{p::kOp, Value(p::kOpSetNotificationPort)},
                                       {p::kConnect, Value(object->connect)},
                                       {p::kType, Value(type)},
                                       {p::kPort, Value(port->portToken())},
                                       {p::kReference, Value(reference)}}));
}

namespace {

// What IOConnectUnmapMemory needs: the connect and type to check the caller against, and the
// length, which the caller does not pass but munmap requires.
struct Mapping {
    io_connect_t connect;
    uint32_t type;
    size_t size;
};
std::mutex gMappingsMutex;
std::map<void *, Mapping> gMappings;

}  // namespace

// The daemon answers with a file descriptor, and the file is mapped shared, so both sides see each
// other's writes. The mapping does not depend on the descriptor staying open, nor on the connect:
// it lasts until IOConnectUnmapMemory.
IOReturn IOConnectMapMemory(io_connect_t connect, uint32_t memoryType, mach_port_t, void **address, uint64_t *size,
                            uint32_t) {
    auto object = HandleTable::shared().getAs<detail::ConnectObject>(connect);
    if (!object || object->rootPort || !address || !size) return kIOReturnBadArgument;
    if (ClientCore::shared().generation() != object->generation) return kIOReturnNotOpen;
    Value reply = request({{p::kOp, Value(p::kOpMapMemory)}, {p::kConnect, Value(object->connect)},
                           {p::kType, Value(memoryType)}});
    IOReturn status = ClientCore::status(reply);
    if (status != kIOReturnSuccess) return status;
    const Value *memory = reply.get(p::kMemory);
    auto fd = memory ? memory->asFd() : nullptr;
    if (!fd || !fd->valid()) return kIOReturnNoResources;
    // A file its owner shrank later would fault the mapping: one that takes
    // seals is sealed against shrinking before its size is read.
    if (const int seals = ::fcntl(fd->get(), F_GET_SEALS); seals >= 0 && !(seals & (F_SEAL_SHRINK | F_SEAL_SEAL)))
        ::fcntl(fd->get(), F_ADD_SEALS, F_SEAL_SHRINK);
    struct stat st {};
    // The length comes from the file itself, not from the reply. An empty file cannot be mapped,
    // and one above kMaxUserClientMemory is refused.
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<uint64_t>(st.st_size) > kMaxUserClientMemory)
        return kIOReturnNoResources;
    const auto length = static_cast<size_t>(st.st_size);
    void *mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
    if (mapped == MAP_FAILED) return kIOReturnNoMemory;
    {
        std::lock_guard lock(gMappingsMutex);
        gMappings[mapped] = Mapping{connect, memoryType, length};
    }
    *address = mapped;
    *size = length;
    return kIOReturnSuccess;
}

// The address must be the start of a mapping made here, with the same connect and type; anything
// else is refused and stays mapped. Only the handle number is compared, so this also works after
// the connect was closed.
IOReturn IOConnectUnmapMemory(io_connect_t connect, uint32_t memoryType, mach_port_t, void *address) {
    size_t length = 0;
    {
        std::lock_guard lock(gMappingsMutex);
        auto it = gMappings.find(address);
        if (it == gMappings.end() || it->second.connect != connect || it->second.type != memoryType)
            return kIOReturnBadArgument;
        length = it->second.size;
        // Erased before munmap: once unmapped, the address can be given to another thread's new
        // mapping, whose record would then be the one removed.
        gMappings.erase(it);
    }
    ::munmap(address, length);
    return kIOReturnSuccess;
}

void IONotificationPortSetAsyncHandler(const IONotificationPortRef &port, IOAsyncCallback handler) {
    if (port) port->setAsyncHandler(std::move(handler));
}

// Returns string literals, so the result needs no freeing and stays valid. Codes not listed give
// "UNKNOWN".
const char *ioReturnName(IOReturn code) {
    switch (code) {
        case kIOReturnSuccess: return "kIOReturnSuccess";
        case KERN_FAILURE: return "KERN_FAILURE";
        case kIOReturnError: return "kIOReturnError";
        case kIOReturnNoMemory: return "kIOReturnNoMemory";
        case kIOReturnNoResources: return "kIOReturnNoResources";
        case kIOReturnNoDevice: return "kIOReturnNoDevice";
        case kIOReturnNotPrivileged: return "kIOReturnNotPrivileged";
        case kIOReturnBadArgument: return "kIOReturnBadArgument";
        case kIOReturnExclusiveAccess: return "kIOReturnExclusiveAccess";
        case kIOReturnUnsupported: return "kIOReturnUnsupported";
        case kIOReturnIOError: return "kIOReturnIOError";
        case kIOReturnNotOpen: return "kIOReturnNotOpen";
        case kIOReturnNotReadable: return "kIOReturnNotReadable";
        case kIOReturnNotWritable: return "kIOReturnNotWritable";
        case kIOReturnBusy: return "kIOReturnBusy";
        case kIOReturnTimeout: return "kIOReturnTimeout";
        case kIOReturnOffline: return "kIOReturnOffline";
        case kIOReturnNotReady: return "kIOReturnNotReady";
        case kIOReturnNoSpace: return "kIOReturnNoSpace";
        case kIOReturnMessageTooLarge: return "kIOReturnMessageTooLarge";
        case kIOReturnNotPermitted: return "kIOReturnNotPermitted";
        case kIOReturnDeviceError: return "kIOReturnDeviceError";
        case kIOReturnAborted: return "kIOReturnAborted";
        case kIOReturnNotResponding: return "kIOReturnNotResponding";
        case kIOReturnNotFound: return "kIOReturnNotFound";
        default: return "UNKNOWN";
    }
}

}  // namespace platform::devreg
