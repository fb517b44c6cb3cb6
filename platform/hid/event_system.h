#pragma once
// The HID event system's client: the HID services (registry entries) whose
// properties match a dictionary, told as they appear and as they go, and
// properties set on them, which the registry hands to each entry's owner
// (its set-properties handler). A service that must hear of something
// (motion activity, say) declares it with a property of its own.
//
// An opened client also hears the events of every HID event service
// (class "IOHIDEventService": the device's buttons, which the device
// registry's control presses, and any a process publishes): each service's
// keyboard messages become keyboard events, in the order it sent them.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/hid/hid_event.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::hid {

class IOHIDServiceClient {
  public:
    // The client takes over the handle (released with it).
    IOHIDServiceClient(devreg::io_service_t service, uint64_t entryID);
    ~IOHIDServiceClient();
    IOHIDServiceClient(const IOHIDServiceClient &) = delete;
    IOHIDServiceClient &operator=(const IOHIDServiceClient &) = delete;

    // False when the registry or the service's owner refuses it.
    bool setProperty(std::string_view key, const Value &value);
    Value copyProperty(std::string_view key) const;
    uint64_t registryID() const { return entryID_; }

    // Called once on queue when the service goes; the last one registered
    // is the one kept.
    void registerRemovalCallback(std::function<void()> callback, std::shared_ptr<dispatch::Queue> queue);

  private:
    devreg::io_service_t service_;
    const uint64_t entryID_;
    std::mutex mutex_;
    devreg::IONotificationPortRef port_;
    devreg::io_object_t interest_ = devreg::IO_OBJECT_NULL;
};

using IOHIDServiceClientRef = std::shared_ptr<IOHIDServiceClient>;

class IOHIDEventSystemClient : public std::enable_shared_from_this<IOHIDEventSystemClient> {
  public:
    // Null when the registry cannot be reached.
    static std::shared_ptr<IOHIDEventSystemClient> create();
    ~IOHIDEventSystemClient();
    IOHIDEventSystemClient(const IOHIDEventSystemClient &) = delete;
    IOHIDEventSystemClient &operator=(const IOHIDEventSystemClient &) = delete;

    // Where the device-matching callback runs; until then it is not called.
    void scheduleWithDispatchQueue(std::shared_ptr<dispatch::Queue> queue);
    void unscheduleFromDispatchQueue(std::shared_ptr<dispatch::Queue> queue);
    // The properties a service must have (each equal), for the services
    // told and copied from now on.
    void setMatching(const Value &matching);
    // A service that starts to match (those there already are copied).
    void registerDeviceMatchingCallback(std::function<void(const IOHIDServiceClientRef &service)> callback);
    void unregisterDeviceMatchingCallback();
    std::vector<IOHIDServiceClientRef> copyServices();

    // Events on a thread of the client's own, from the event services there
    // now and those that appear later; an event sent once open has returned
    // reaches the callback. False when the client is open already or the
    // registry refuses.
    using EventCallback = std::function<void(const IOHIDServiceClientRef &sender, const IOHIDEventRef &event)>;
    bool open(EventCallback callback);
    // Once close has returned the callback is not called again (called from
    // the callback, once that call returns). Also when the client goes.
    void close();

    struct Private {};
    struct EventStream;
    explicit IOHIDEventSystemClient(Private);

  private:
    void rearm();

    std::mutex mutex_;
    Value matching_ = Value::Dictionary{};
    std::shared_ptr<dispatch::Queue> queue_;
    std::function<void(const IOHIDServiceClientRef &)> callback_;
    devreg::IONotificationPortRef port_;
    devreg::io_iterator_t notification_ = devreg::IO_OBJECT_NULL;
    std::shared_ptr<EventStream> events_;
};

using IOHIDEventSystemClientRef = std::shared_ptr<IOHIDEventSystemClient>;

// The event system as plain functions: a client (null when the registry
// cannot be reached), opened with a callback given back its target and
// refcon, and closed as close() above.
using IOHIDEventSystemCallback = void (*)(void *target, void *refcon, IOHIDServiceClient *sender,
                                          const IOHIDEventRef &event);
IOHIDEventSystemClientRef IOHIDEventSystemCreate(void *allocator);
bool IOHIDEventSystemOpen(const IOHIDEventSystemClientRef &system, IOHIDEventSystemCallback callback, void *target,
                          void *refcon, void *options);
void IOHIDEventSystemClose(const IOHIDEventSystemClientRef &system, void *options);

}  // namespace platform::hid
