#pragma once
// The HID event system's client: the HID services (registry entries) whose
// properties match a dictionary, told as they appear and as they go, and
// properties set on them, which the registry hands to each entry's owner
// (its set-properties handler). A service that must hear of something
// (motion activity, say) declares it with a property of its own.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/devreg/devreg.h"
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

    struct Private {};
    explicit IOHIDEventSystemClient(Private);

  private:
    void rearm();

    std::mutex mutex_;
    Value matching_ = Value::Dictionary{};
    std::shared_ptr<dispatch::Queue> queue_;
    std::function<void(const IOHIDServiceClientRef &)> callback_;
    devreg::IONotificationPortRef port_;
    devreg::io_iterator_t notification_ = devreg::IO_OBJECT_NULL;
};

using IOHIDEventSystemClientRef = std::shared_ptr<IOHIDEventSystemClient>;

}  // namespace platform::hid
