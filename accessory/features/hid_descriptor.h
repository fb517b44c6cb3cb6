#pragma once
// One HID component an accessory carries over the accessory protocol, shown
// to the rest of the system as a virtual HID device in the device registry.
// Input reports from the accessory are injected into the device; output
// reports a client sets go to the accessory as 0x6801; a client's get-report
// becomes 0x6804 and waits up to a second for the accessory's 0x6805; and
// the accessory hears with 0x6807 when the device was taken into service
// (an event-system client matched it by its "PhysicalDeviceUniqueID") and
// when it is withdrawn.
//
// The device's callbacks and the matching callback run on the descriptor's
// serial HID queue; input reports, get-report answers and shuttingDown come
// on the connection's message queue. The pending get-report (type, ID,
// answer buffer, result) is shared by both and kept under one mutex.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accessory/session/connection.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"
#include "platform/hid/hid_device.h"
#include "platform/notify/center.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartHID = 0x6800,
    kAcp2MsgDeviceHIDReport = 0x6801,
    kAcp2MsgAccessoryHIDReport = 0x6802,
    kAcp2MsgStopHID = 0x6803,
    kAcp2MsgDeviceHIDGetReport = 0x6804,
    kAcp2MsgAccessoryHIDGetReportResponse = 0x6805,
    kAcp2MsgHIDStartBluetooth = 0x6806,
    kAcp2MsgHIDServiceState = 0x6807,
};

// HID statuses of the descriptor.
inline constexpr int32_t kAcp2HIDSuccess = 0;
inline constexpr int32_t kAcp2HIDError = static_cast<int32_t>(0xE00002BC);
inline constexpr int32_t kAcp2HIDTimeout = static_cast<int32_t>(0xE00002D6);
// The pending get-report type when none is pending.
inline constexpr int32_t kAcp2HIDNoReportPending = 3;
// Emitted for every input report.
inline constexpr uint32_t kAcp2HIDInReportTraceCode = 0x2B940320;

class Acp2HIDDescriptor : public std::enable_shared_from_this<Acp2HIDDescriptor> {
  public:
    // The device for the component, published with the accessory's
    // identification strings; null (after telling the accessory the service
    // is disabled) when the device cannot be made. Only this creates a
    // descriptor: there is no plain initialiser.
    static std::shared_ptr<Acp2HIDDescriptor> initWithDescriptorIndexAndVIDAndPIDAndCountryCodeAndConnectionAndHIDDescriptor(
        uint16_t componentID, uint16_t vendorID, uint16_t productID, uint8_t countryCode,
        const std::shared_ptr<Acp2Connection> &connection, platform::Bytes reportDescriptor);
    ~Acp2HIDDescriptor();
    Acp2HIDDescriptor(const Acp2HIDDescriptor &) = delete;
    Acp2HIDDescriptor &operator=(const Acp2HIDDescriptor &) = delete;

    // Withdraws the device, once; notify: tell the accessory (0x6807). A
    // waiting get-report returns at once and no callback runs afterwards.
    void shuttingDown(bool notify);
    bool isShuttingDown() const;

    // --- Report traffic ---
    bool handleInReportWithLength(const uint8_t *report, size_t length);
    // The accessory's answer to the pending get-report: 0, or the general
    // error when it is not the one asked for.
    int32_t handleGetReportResponseReportIDReportReportLength(int32_t type, uint8_t reportID, const uint8_t *report,
                                                              size_t length);
    void handleOutReportWithLength(const uint8_t *report, size_t length);
    // Asks the accessory and waits up to a second; on success report holds
    // the answer, cut to reportLength.
    int32_t handleGetReportReportIDReportReportLength(int32_t type, uint8_t reportID, platform::Bytes &report,
                                                      size_t reportLength);
    void handleHIDServiceEnabledNotify(bool enabled, bool notify);

    // --- Watching the device's own service ---
    void startHIDEventSystemListener(const std::string &uniqueID);
    void stopHIDEventSystemListener();

    // Queue priority notifications: the queue's target is fixed when it is
    // made here, so these only record that they were heard.
    void _changeListenerQueuePriorityHigh(const platform::notify::Notification &note);
    void _changeListenerQueuePriorityStop(const platform::notify::Notification &note);

    // --- Properties ---
    uint16_t componentID() const { return _componentID; }
    const std::string &hidDeviceUUIDStr() const { return _hidDeviceUUIDStr; }
    const platform::Value::Dictionary &hidProperties() const { return hidProperties_; }
    const std::shared_ptr<platform::dispatch::Queue> &hidCallbackQueue() const { return _hidCallbackQueue; }
    // The registry entry of the device; 0 once it is withdrawn.
    uint64_t deviceEntryID() const;
    int32_t getReportType() const;
    uint8_t getReportID() const;
    int32_t getReportResult() const;
    std::optional<platform::Bytes> getReportBuffer() const;

    // How long a get-report waits for the accessory (tests shorten it).
    static void setGetReportTimeoutForTesting(std::chrono::nanoseconds timeout);

    struct Private {};
    Acp2HIDDescriptor(Private, uint16_t componentID, std::shared_ptr<Acp2Connection> connection);

  private:
    static int32_t hidGetReportCallback(const std::weak_ptr<Acp2HIDDescriptor> &context, int32_t type,
                                        uint32_t reportID, platform::Bytes &report, size_t length);
    static int32_t hidSetReportCallback(const std::weak_ptr<Acp2HIDDescriptor> &context, int32_t type,
                                        uint32_t reportID, const platform::Bytes &report);
    static void hidDeviceMatchingCallback(const std::weak_ptr<Acp2HIDDescriptor> &context,
                                          platform::devreg::io_iterator_t iterator);
    std::shared_ptr<Acp2Connection> connection() const;
    void resetPendingLocked();

    std::unique_ptr<platform::hid::VirtualHIDDevice> _deviceRef;  // under deviceMutex_
    std::shared_ptr<platform::dispatch::Queue> _hidCallbackQueue;
    std::shared_ptr<Acp2Connection> _connection;  // under deviceMutex_, until shuttingDown
    const uint16_t _componentID;
    std::string _hidDeviceUUIDStr;
    platform::Value::Dictionary hidProperties_;
    mutable std::mutex deviceMutex_;
    bool shutDownDone_ = false;  // under deviceMutex_

    // The pending get-report, shared by the HID queue and the message queue.
    mutable std::mutex getReportMutex_;
    std::condition_variable getReportAnswered_;
    bool _shuttingDown = false;  // under getReportMutex_
    uint8_t _getReportID = 0;
    int32_t _getReportType = kAcp2HIDNoReportPending;
    std::optional<platform::Bytes> _getReportBuffer;
    int32_t _getReportResult = kAcp2HIDError;
    bool answered_ = false;

    // The event-system client (a matching notification), on the HID queue.
    platform::devreg::IONotificationPortRef _hidEventSystemClientRef;  // under deviceMutex_
    platform::devreg::io_iterator_t matchingNotification_ = platform::devreg::IO_OBJECT_NULL;
};

}  // namespace accessory
