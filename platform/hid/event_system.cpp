/*
 * Turns device registry notifications into C++ callbacks for HID services, along two separate
 * paths. On the first, each setter of the client stores its value under mutex_ and then calls
 * rearm(), which replaces the matching notification with one built from the current settings. On
 * the second, open() creates an EventStream with a serial queue of its own, which follows the
 * event services and turns their keyboard messages into events until close(). Notification
 * handlers hold weak references, so a registration does not keep its client or stream alive. User
 * callbacks are copied under a lock and called after it is released.
 */
#include "platform/hid/event_system.h"

#include <map>

#include "platform/clock/clock.h"

namespace platform::hid {

namespace {

// Nests the wanted properties under the property-match key, so {A: 1} becomes {key: {A: 1}}.
// rearm() and copyServices() both build their query here, so that services told and services
// copied pass the same test.
Value matchingFor(const Value &properties) {
    return Value::Dictionary{{devreg::kIOPropertyMatchKey, properties}};
}

// The id belongs to the registry entry and not to the handle: two handles to one service give the
// same number, which is how EventStream::drain spots a service it already has.
uint64_t entryIDOf(devreg::io_service_t service) {
    uint64_t id = 0;
    devreg::IORegistryEntryGetRegistryEntryID(service, &id);
    return id;
}

}  // namespace

IOHIDServiceClient::IOHIDServiceClient(devreg::io_service_t service, uint64_t entryID)
    : service_(service), entryID_(entryID) {}

// The port goes first to end delivery, then the interest registered on it, then the service handle
// that the constructor took over.
IOHIDServiceClient::~IOHIDServiceClient() {
    devreg::IONotificationPortRef port;
    {
        std::lock_guard lock(mutex_);
        port.swap(port_);
    }
    if (port) devreg::IONotificationPortDestroy(port);
    if (interest_) devreg::IOObjectRelease(interest_);
    devreg::IOObjectRelease(service_);
}

bool IOHIDServiceClient::setProperty(std::string_view key, const Value &value) {
    return devreg::IORegistryEntrySetCFProperty(service_, key, value) == devreg::kIOReturnSuccess;
}

Value IOHIDServiceClient::copyProperty(std::string_view key) const {
    return devreg::IORegistryEntryCreateCFProperty(service_, key, 0);
}

// The new registration is complete before it is swapped in under the lock, and the old port and
// interest are released after the lock is left. The handler captures the callback and not this
// client, so it does not depend on the client's lifetime.
void IOHIDServiceClient::registerRemovalCallback(std::function<void()> callback, std::shared_ptr<dispatch::Queue> queue) {
    auto port = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    devreg::IONotificationPortSetDispatchQueue(port, queue);
    // Each registration has its own flag, so a repeated termination message runs its callback
    // once. It is shared because a once_flag cannot be copied, while a std::function needs a
    // copyable handler.
    auto once = std::make_shared<std::once_flag>();
    devreg::io_object_t interest = devreg::IO_OBJECT_NULL;
    devreg::IOServiceAddInterestNotification(
        port, service_, devreg::kIOGeneralInterest,
        [callback, once](devreg::io_service_t, uint32_t message, intptr_t) {
            if (message == devreg::kIOMessageServiceIsTerminated) std::call_once(*once, callback);
        },
        &interest);
    devreg::IONotificationPortRef old;
    devreg::io_object_t oldInterest = devreg::IO_OBJECT_NULL;
    {
        std::lock_guard lock(mutex_);
        old.swap(port_);
        port_ = port;
        oldInterest = interest_;
        interest_ = interest;
    }
    if (old) devreg::IONotificationPortDestroy(old);
    if (oldInterest) devreg::IOObjectRelease(oldInterest);
}

IOHIDEventSystemClient::IOHIDEventSystemClient(Private) {}

// Asking for the master port serves only as a test that the registry answers; the port itself is
// not used further. Clients are built as shared pointers because rearm() needs weak_from_this().
std::shared_ptr<IOHIDEventSystemClient> IOHIDEventSystemClient::create() {
    devreg::mach_port_t master = 0;
    if (devreg::IOMasterPort(devreg::MACH_PORT_NULL, &master) != devreg::kIOReturnSuccess) return nullptr;
    return std::make_shared<IOHIDEventSystemClient>(Private{});
}

IOHIDEventSystemClient::~IOHIDEventSystemClient() {
    close();
    if (port_) devreg::IONotificationPortDestroy(port_);
    if (notification_) devreg::IOObjectRelease(notification_);
}

void IOHIDEventSystemClient::scheduleWithDispatchQueue(std::shared_ptr<dispatch::Queue> queue) {
    {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
    }
    // Called once the block above has released mutex_: rearm() locks it again, and a std::mutex is
    // not recursive. The other setters keep the same order.
    rearm();
}

void IOHIDEventSystemClient::unscheduleFromDispatchQueue(std::shared_ptr<dispatch::Queue> queue) {
    {
        std::lock_guard lock(mutex_);
        // A queue other than the current one is ignored, so a late unschedule cannot undo a newer
        // schedule.
        if (queue_ != queue) return;
        queue_.reset();
    }
    rearm();
}

void IOHIDEventSystemClient::setMatching(const Value &matching) {
    {
        std::lock_guard lock(mutex_);
        // Anything but a dictionary becomes an empty one, so matchingFor() is always given a
        // dictionary.
        matching_ = matching.isDictionary() ? matching : Value(Value::Dictionary{});
    }
    rearm();
}

void IOHIDEventSystemClient::registerDeviceMatchingCallback(std::function<void(const IOHIDServiceClientRef &)> callback) {
    {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    rearm();
}

void IOHIDEventSystemClient::unregisterDeviceMatchingCallback() {
    {
        std::lock_guard lock(mutex_);
        callback_ = nullptr;
    }
    rearm();
}

// The first-match notification for the current matching, queue and
// callback; none while any is missing. The services there already are
// drained unseen: copyServices is how a caller gets those.
void IOHIDEventSystemClient::rearm() {
    // The old registration is moved out and the settings are copied under the lock; the registry
    // calls come after it, since the handler takes the same mutex.
    devreg::IONotificationPortRef oldPort;
    devreg::io_iterator_t oldNotification = devreg::IO_OBJECT_NULL;
    Value matching;
    std::shared_ptr<dispatch::Queue> queue;
    bool armed = false;
    {
        std::lock_guard lock(mutex_);
        oldPort.swap(port_);
        oldNotification = notification_;
        notification_ = devreg::IO_OBJECT_NULL;
        matching = matching_;
        queue = queue_;
        armed = queue && callback_;
    }
    if (oldPort) devreg::IONotificationPortDestroy(oldPort);
    if (oldNotification) devreg::IOObjectRelease(oldNotification);
    if (!armed) return;
    auto port = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
    devreg::IONotificationPortSetDispatchQueue(port, queue);
    std::weak_ptr<IOHIDEventSystemClient> weak = weak_from_this();
    // Empties the iterator before looking at the client, because a matching notification fires
    // again only once its iterator has been drained. If the client is gone, the handles just
    // wrapped are released with the local list.
    auto drain = [weak](devreg::io_iterator_t iterator) {
        std::vector<IOHIDServiceClientRef> found;
        while (devreg::io_service_t s = devreg::IOIteratorNext(iterator)) found.push_back(std::make_shared<IOHIDServiceClient>(s, entryIDOf(s)));
        auto self = weak.lock();
        if (!self) return;
        std::function<void(const IOHIDServiceClientRef &)> callback;
        {
            std::lock_guard lock(self->mutex_);
            // Read at delivery time, so a callback replaced since the notification was set up is
            // the one that runs.
            callback = self->callback_;
        }
        if (callback)
            for (const auto &s : found) callback(s);
    };
    devreg::io_iterator_t notification = devreg::IO_OBJECT_NULL;
    if (devreg::IOServiceAddMatchingNotification(port, devreg::kIOFirstMatchNotification, matchingFor(matching),
                                                 drain, &notification) != devreg::kIOReturnSuccess) {
        // The client stays without a notification until a later setter calls rearm() again.
        devreg::IONotificationPortDestroy(port);
        return;
    }
    // What matches already is copyServices' to tell.
    while (devreg::io_service_t s = devreg::IOIteratorNext(notification)) devreg::IOObjectRelease(s);
    std::lock_guard lock(mutex_);
    port_ = port;
    notification_ = notification;
}

// Needs neither a queue nor a callback, and gives an empty list when the registry refuses. Each
// call wraps the services in new client objects, so compare them by registryID() and not by
// pointer.
std::vector<IOHIDServiceClientRef> IOHIDEventSystemClient::copyServices() {
    Value matching;
    {
        std::lock_guard lock(mutex_);
        matching = matching_;
    }
    std::vector<IOHIDServiceClientRef> services;
    devreg::io_iterator_t iterator = devreg::IO_OBJECT_NULL;
    if (devreg::IOServiceGetMatchingServices(devreg::kIOMasterPortDefault, matchingFor(matching), &iterator) !=
        devreg::kIOReturnSuccess)
        return services;
    while (devreg::io_service_t s = devreg::IOIteratorNext(iterator))
        services.push_back(std::make_shared<IOHIDServiceClient>(s, entryIDOf(s)));
    devreg::IOObjectRelease(iterator);
    return services;
}

// Everything but the callback lives on the stream's queue, where the port
// delivers.
struct IOHIDEventSystemClient::EventStream : std::enable_shared_from_this<EventStream> {
    // The client owns the service handle, but the interest is a bare handle that forget() or
    // stop() must release.
    struct Service {
        IOHIDServiceClientRef client;
        devreg::io_object_t interest = devreg::IO_OBJECT_NULL;
    };

    std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::createSerial("com.ovrin.hid.eventsystem");
    devreg::IONotificationPortRef port;
    devreg::io_iterator_t matching = devreg::IO_OBJECT_NULL;
    std::map<uint64_t, Service> services;
    // Guards callback alone, which close() clears from whichever thread calls it.
    std::mutex mutex;
    EventCallback callback;  // null once closed

    // Must run on the queue, as open() arranges. Notifications that arrive meanwhile wait their
    // turn there, so they cannot touch the map while the first drain fills it.
    bool start() {
        port = devreg::IONotificationPortCreate(devreg::kIOMasterPortDefault);
        devreg::IONotificationPortSetDispatchQueue(port, queue);
        std::weak_ptr<EventStream> weak = weak_from_this();
        if (devreg::IOServiceAddMatchingNotification(
                port, devreg::kIOFirstMatchNotification, devreg::IOServiceMatching(devreg::kIOHIDEventServiceClass),
                [weak](devreg::io_iterator_t iterator) {
                    if (auto self = weak.lock()) self->drain(iterator);
                },
                &matching) != devreg::kIOReturnSuccess)
            return false;
        // Takes in the services already present and, by emptying the iterator, arms the
        // notification for later ones.
        drain(matching);
        return true;
    }

    void drain(devreg::io_iterator_t iterator) {
        while (devreg::io_service_t s = devreg::IOIteratorNext(iterator)) {
            const uint64_t id = entryIDOf(s);
            // No client takes over this handle for a known service, so it is released here.
            if (services.count(id)) {
                devreg::IOObjectRelease(s);
                continue;
            }
            Service service{std::make_shared<IOHIDServiceClient>(s, id), devreg::IO_OBJECT_NULL};
            std::weak_ptr<EventStream> weak = weak_from_this();
            devreg::IOServiceAddInterestNotification(
                port, s, devreg::kIOGeneralInterest,
                [weak, id](devreg::io_service_t, uint32_t message, intptr_t argument) {
                    if (auto self = weak.lock()) self->message(id, message, static_cast<uint64_t>(argument));
                },
                &service.interest);
            // Stored after its interest is registered. A message sent in between still finds the
            // entry, because it is delivered on the queue that drain() is occupying.
            services.emplace(id, std::move(service));
        }
    }

    void message(uint64_t id, uint32_t type, uint64_t argument) {
        auto it = services.find(id);
        // A message can still be waiting when its service has been forgotten or the stream
        // stopped; it is dropped.
        if (it == services.end()) return;
        if (type == devreg::kIOMessageServiceIsTerminated) {
            // Its notification goes after this call, not inside it.
            std::weak_ptr<EventStream> weak = weak_from_this();
            queue->async([weak, id] {
                if (auto self = weak.lock()) self->forget(id);
            });
            return;
        }
        if (type != devreg::kIOHIDEventServiceKeyboardMessage) return;
        EventCallback cb;
        {
            std::lock_guard lock(mutex);
            cb = callback;
        }
        // A null copy means the stream has been closed since the message was sent.
        if (!cb) return;
        // The argument packs usage page, usage and the down flag. The time is taken here, as the
        // message is handled, and not from the sender.
        cb(it->second.client,
           IOHIDEventCreateKeyboardEvent(clock::machAbsoluteTime(), devreg::keyboardEventUsagePage(argument),
                                         devreg::keyboardEventUsage(argument), devreg::keyboardEventDown(argument), 0));
    }

    // Looks the id up again because stop() may have cleared the map since this was queued. Erasing
    // drops only the map's reference, so a client kept elsewhere lives on.
    void forget(uint64_t id) {
        auto it = services.find(id);
        if (it == services.end()) return;
        if (it->second.interest) devreg::IOObjectRelease(it->second.interest);
        services.erase(it);
    }

    // Also copes with a start() that failed, where matching may still be null, and leaves nothing
    // behind for a second call to release.
    void stop() {
        for (auto &[id, service] : services)
            if (service.interest) devreg::IOObjectRelease(service.interest);
        services.clear();
        if (matching) devreg::IOObjectRelease(matching);
        matching = devreg::IO_OBJECT_NULL;
    }
};

bool IOHIDEventSystemClient::open(EventCallback callback) {
    if (!callback) return false;
    auto stream = std::make_shared<EventStream>();
    stream->callback = std::move(callback);
    {
        std::lock_guard lock(mutex_);
        if (events_) return false;
        // Claimed under the lock before the stream starts, so of two simultaneous calls the second
        // finds it set and returns false.
        events_ = stream;
    }
    bool started = false;
    // Waiting here means the services already present are being followed by the time open()
    // returns true.
    stream->queue->sync([&] { started = stream->start(); });
    if (started) return true;
    // Undoes a partial start and clears events_, so that open() can be tried again.
    close();
    return false;
}

// Swapping events_ out lets one caller do the teardown; a second close() finds null and returns.
// The callback is cleared first, then the port is destroyed, then stop() runs on the stream's
// queue. It is called directly when already on that queue, since a sync onto one's own serial
// queue would never return.
void IOHIDEventSystemClient::close() {
    std::shared_ptr<EventStream> stream;
    {
        std::lock_guard lock(mutex_);
        stream.swap(events_);
    }
    if (!stream) return;
    {
        std::lock_guard lock(stream->mutex);
        stream->callback = nullptr;
    }
    if (stream->port) devreg::IONotificationPortDestroy(stream->port);
    // A callback running now finishes before close returns.
    if (stream->queue->isCurrent()) stream->stop();
    else stream->queue->sync([&] { stream->stop(); });
}

IOHIDEventSystemClientRef IOHIDEventSystemCreate(void *) { return IOHIDEventSystemClient::create(); }

bool IOHIDEventSystemOpen(const IOHIDEventSystemClientRef &system, IOHIDEventSystemCallback callback, void *target,
                          void *refcon, void *) {
    if (!system || !callback) return false;
    // target and refcon are kept as bare pointers, so they must stay valid until the system is
    // closed. The sender is lent to the callback without a reference.
    return system->open([callback, target, refcon](const IOHIDServiceClientRef &sender, const IOHIDEventRef &event) {
        callback(target, refcon, sender.get(), event);
    });
}

void IOHIDEventSystemClose(const IOHIDEventSystemClientRef &system, void *) {
    if (system) system->close();
}

}  // namespace platform::hid
