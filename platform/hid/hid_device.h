#pragma once
// HID devices, namespace platform::hid. A HID device is a registry entry of
// class "IOHIDDevice" whose owner (a test process, a sensor simulator)
// serves user client type 0:
//   selector 0  get a report  (scalars: report type, report ID; output: the report)
//   selector 1  set a report  (scalars: report type, report ID; input: the report)
// and streams input reports to every open client as asynchronous messages
// of type 0 (arguments: report ID, tick time of the report; data: the
// report, its first byte the report ID). VirtualHIDDevice is the owner's
// side; HIDDevice the client's.
//
// Properties a HID device carries (as the owner gives them):
// "PrimaryUsagePage", "PrimaryUsage", "VendorID", "ProductID", "Product",
// "Transport" ("Virtual" for a simulated one), "Built-In".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/devreg/devreg.h"
#include "platform/devreg/publisher.h"

namespace platform::hid {

using devreg::IOReturn;

enum IOHIDReportType : uint32_t {
    kIOHIDReportTypeInput = 0,
    kIOHIDReportTypeOutput = 1,
    kIOHIDReportTypeFeature = 2,
};

inline constexpr uint32_t kHIDGetReportSelector = 0;
inline constexpr uint32_t kHIDSetReportSelector = 1;
inline constexpr uint32_t kHIDInputReportMessage = 0;
inline constexpr size_t kMaxReportSize = 16384;

inline constexpr const char *kIOHIDPrimaryUsagePageKey = "PrimaryUsagePage";
inline constexpr const char *kIOHIDPrimaryUsageKey = "PrimaryUsage";
inline constexpr const char *kIOHIDVendorIDKey = "VendorID";
inline constexpr const char *kIOHIDProductIDKey = "ProductID";
inline constexpr const char *kIOHIDProductKey = "Product";
inline constexpr const char *kIOHIDTransportKey = "Transport";
inline constexpr const char *kIOHIDTransportVirtual = "Virtual";

class HIDDevice : public std::enable_shared_from_this<HIDDevice> {
  public:
    // Null when service is no HID device.
    static std::shared_ptr<HIDDevice> create(devreg::io_service_t service);
    ~HIDDevice();
    HIDDevice(const HIDDevice &) = delete;
    HIDDevice &operator=(const HIDDevice &) = delete;

    IOReturn open();
    IOReturn close();
    // *length in: the buffer's size; out: the report's.
    IOReturn getReport(IOHIDReportType type, uint32_t reportID, uint8_t *report, size_t *length);
    IOReturn setReport(IOHIDReportType type, uint32_t reportID, const uint8_t *report, size_t length);

    using InputReportCallback =
        std::function<void(IOReturn result, uint32_t reportID, const uint8_t *report, size_t length, uint64_t time)>;
    // Input reports of an open device; set it before or after open().
    void registerInputReportCallback(InputReportCallback callback);
    // Where the callback runs (a private serial queue until one is set).
    void scheduleWithDispatchQueue(std::shared_ptr<dispatch::Queue> queue);
    void scheduleWithRunLoop(dispatch::RunLoop &runLoop);

    Value getProperty(std::string_view key) const;
    devreg::io_service_t service() const { return service_; }
    uint64_t entryID() const { return entryID_; }

    explicit HIDDevice(devreg::io_service_t service, uint64_t entryID);

  private:
    IOReturn armInputReports();

    devreg::io_service_t service_;
    const uint64_t entryID_;
    devreg::IONotificationPortRef port_;
    mutable std::mutex mutex_;
    devreg::io_connect_t connect_ = devreg::IO_OBJECT_NULL;
    InputReportCallback callback_;
    bool armed_ = false;
};

// A simulated HID device: publishes the entry, answers get and set report
// calls through its handlers (on its queue) and streams input reports to
// every client that opened it.
class VirtualHIDDevice {
  public:
    using GetReportHandler = std::function<IOReturn(IOHIDReportType type, uint32_t reportID, Bytes &report)>;
    using SetReportHandler = std::function<IOReturn(IOHIDReportType type, uint32_t reportID, const Bytes &report)>;
    // As GetReportHandler, told how many bytes the client can take.
    using SizedGetReportHandler =
        std::function<IOReturn(IOHIDReportType type, uint32_t reportID, size_t capacity, Bytes &report)>;

    // name: the entry's name (the "Product" property, else "VirtualHIDDevice").
    // Null, with the registry's status, when publishing fails.
    static std::unique_ptr<VirtualHIDDevice> create(Value::Dictionary properties, GetReportHandler getReport,
                                                    SetReportHandler setReport = nullptr,
                                                    IOReturn *status = nullptr);
    // As create, with the handlers run on queue (a new serial queue when null).
    static std::unique_ptr<VirtualHIDDevice> createOnQueue(Value::Dictionary properties, SizedGetReportHandler getReport,
                                                           SetReportHandler setReport,
                                                           std::shared_ptr<dispatch::Queue> queue,
                                                           IOReturn *status = nullptr);
    ~VirtualHIDDevice();

    // Drops both handlers: calls that come later are refused with
    // kIOReturnNoDevice; one running now finishes on the handlers' queue.
    void clearReportHandlers();

    // Sends an input report (its first byte the report ID) to every open
    // client; answers how many it reached.
    size_t handleReport(const Bytes &report);
    size_t openCount() const;
    uint64_t entryID() const { return entry_->entryID(); }
    const std::shared_ptr<devreg::PublishedEntry> &entry() const { return entry_; }

    struct Clients;
    VirtualHIDDevice(std::shared_ptr<devreg::PublishedEntry> entry, std::shared_ptr<Clients> clients);

  private:
    std::shared_ptr<devreg::PublishedEntry> entry_;
    std::shared_ptr<Clients> clients_;
};

}  // namespace platform::hid
