#pragma once
// USB host access through the device registry, namespace platform::devreg:
// the devices on the host port and their interfaces are registry services
// (kUSBDeviceClass, and kUSBInterfaceClass below their device) that
// whoever simulates the hardware publishes (usb_simulated.h). A client
// reaches an interface with USBInterface::create and a device with
// USBDevice::create.
//
// An interface's pipes are those of its current alternate setting, pipe
// reference 1 to the number of endpoints (0 is the device's control pipe).
// Pipe work needs the interface opened (exclusively: one client at a time).
// Asynchronous transfers complete on the interface's event source, on the
// thread of the run loop it is attached to; a transfer started before the
// source was made is refused (kIOReturnNotReady). Closing the interface, or
// dropping its last reference, ends every transfer still outstanding: their
// completions never run. A read's buffer belongs to the caller and must stay
// valid until its completion runs or the interface is closed; a write's
// bytes are taken before the call returns. Once the device has gone, calls
// answer kIOReturnNoDevice.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/devreg/devreg.h"
#include "platform/dispatch/runloop.h"

namespace platform::devreg {

inline constexpr const char *kUSBDeviceClass = "IOUSBDevice";
inline constexpr const char *kUSBInterfaceClass = "IOUSBInterface";

// Device properties.
inline constexpr const char *kUSBDeviceSpeedKey = "USBSpeed";  // kUSBDeviceSpeed*
inline constexpr const char *kUSBVendorIDKey = "USBVendorID";
inline constexpr const char *kUSBProductIDKey = "USBProductID";
// Interface properties (numbers); the current alternate setting follows
// the interface's selection.
inline constexpr const char *kUSBInterfaceNumberKey = "USBInterfaceNumber";
inline constexpr const char *kUSBInterfaceClassKey = "USBInterfaceClass";
inline constexpr const char *kUSBInterfaceSubClassKey = "USBInterfaceSubClass";
inline constexpr const char *kUSBInterfaceProtocolKey = "USBInterfaceProtocol";
inline constexpr const char *kUSBAlternateSettingKey = "USBAlternateSetting";
inline constexpr const char *kUSBInterfaceStringIndexKey = "USBInterfaceStringIndex";

inline constexpr uint8_t kUSBDeviceSpeedLow = 0;
inline constexpr uint8_t kUSBDeviceSpeedFull = 1;
inline constexpr uint8_t kUSBDeviceSpeedHigh = 2;

inline constexpr uint8_t kUSBOut = 0;
inline constexpr uint8_t kUSBIn = 1;
inline constexpr uint8_t kUSBControl = 0;
inline constexpr uint8_t kUSBIsochronous = 1;
inline constexpr uint8_t kUSBBulk = 2;
inline constexpr uint8_t kUSBInterrupt = 3;

// The endpoint answered a stall; cleared with clearPipeStallBothEnds.
inline constexpr IOReturn kUSBPipeStalled = static_cast<IOReturn>(0xE0005000u);
// A transfer's time-out passed; whatever moved before it is in the length.
inline constexpr IOReturn kUSBTransactionTimeout = static_cast<IOReturn>(0xE0004051u);

// A field of an interface match request that matches anything.
inline constexpr uint16_t kUSBFindDontCare = 0xFFFF;
struct USBInterfaceMatch {
    uint16_t interfaceClass = kUSBFindDontCare;
    uint16_t interfaceSubClass = kUSBFindDontCare;
    uint16_t interfaceProtocol = kUSBFindDontCare;
    uint16_t alternateSetting = kUSBFindDontCare;
};

// A control request on the device's pipe 0. data holds length bytes;
// lengthDone is set to what moved. The standard get-descriptor request for
// strings is served; others stall.
struct USBDeviceRequest {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    void *data = nullptr;
    uint32_t lengthDone = 0;
};
inline constexpr uint8_t kUSBRequestGetDescriptor = 6;
inline constexpr uint8_t kUSBStringDescriptor = 3;
inline constexpr uint16_t kUSBLanguageEnglishUS = 0x0409;

struct USBPipeProperties {
    uint8_t direction = kUSBOut;
    uint8_t number = 0;  // the endpoint number (address without the direction bit)
    uint8_t transferType = kUSBBulk;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

// Time-outs in ms; 0 waits without limit. No-data: the longest wait with
// nothing moving; completion: the longest for the whole transfer.
using USBCompletion = std::function<void(IOReturn status, uint32_t length)>;

class USBEventSource;

class USBDevice {
  public:
    // For a kUSBDeviceClass service; null (with the status) when it is none.
    static std::shared_ptr<USBDevice> create(io_service_t service, IOReturn *status = nullptr);
    ~USBDevice();
    USBDevice(const USBDevice &) = delete;
    USBDevice &operator=(const USBDevice &) = delete;

    io_service_t service() const { return service_; }
    uint64_t registryEntryID() const { return entryID_; }
    IOReturn getDeviceSpeed(uint8_t *speed);
    IOReturn deviceRequest(USBDeviceRequest &request);
    // The device's interfaces that match, in their order; the iterator is
    // the caller's to release.
    IOReturn createInterfaceIterator(const USBInterfaceMatch &match, io_iterator_t *iterator);
    // Properties the host sets on the device (the driver reads them).
    IOReturn setProperties(const Value::Dictionary &properties);

    USBDevice(io_service_t service, uint64_t entryID, io_connect_t connect)
        : service_(service), entryID_(entryID), connect_(connect) {}

  private:
    io_service_t service_;
    uint64_t entryID_;
    io_connect_t connect_;
};

class USBInterface : public std::enable_shared_from_this<USBInterface> {
  public:
    // For a kUSBInterfaceClass service; null (with the status) when it is
    // none or cannot be reached.
    static std::shared_ptr<USBInterface> create(io_service_t service, IOReturn *status = nullptr);
    ~USBInterface();
    USBInterface(const USBInterface &) = delete;
    USBInterface &operator=(const USBInterface &) = delete;

    io_service_t service() const;
    // The device's service (a new handle, the caller's to release).
    IOReturn getDevice(io_service_t *device);
    IOReturn getInterfaceNumber(uint8_t *number);
    IOReturn getStringIndex(uint8_t *index);

    // kIOReturnExclusiveAccess when another client has it open.
    IOReturn open();
    IOReturn close();
    IOReturn setAlternateInterface(uint8_t alternateSetting);
    IOReturn getNumEndpoints(uint8_t *count);
    IOReturn getPipeProperties(uint8_t pipeRef, USBPipeProperties *properties);
    // kIOReturnSuccess, or kUSBPipeStalled.
    IOReturn getPipeStatus(uint8_t pipeRef);
    IOReturn clearPipeStallBothEnds(uint8_t pipeRef);

    // The event source; made once, then the same one.
    std::shared_ptr<USBEventSource> createAsyncEventSource(IOReturn *status = nullptr);
    // A read completes with what one transfer of the device brought, at
    // most size bytes.
    IOReturn readPipeAsync(uint8_t pipeRef, void *buffer, uint32_t size, uint32_t noDataTimeout,
                           uint32_t completionTimeout, USBCompletion completion);
    IOReturn writePipeAsync(uint8_t pipeRef, const void *buffer, uint32_t size, uint32_t noDataTimeout,
                            uint32_t completionTimeout, USBCompletion completion);
    // Synchronous forms: they return when the transfer completed (its
    // status). *size is the capacity in, the length read out.
    IOReturn readPipe(uint8_t pipeRef, void *buffer, uint32_t *size, uint32_t noDataTimeout = 0,
                      uint32_t completionTimeout = 0);
    IOReturn writePipe(uint8_t pipeRef, const void *buffer, uint32_t size, uint32_t noDataTimeout = 0,
                       uint32_t completionTimeout = 0);

    struct Pending;
    struct Shared;
    explicit USBInterface(std::shared_ptr<Shared> shared);

  private:
    IOReturn start(uint8_t pipeRef, bool in, void *buffer, uint32_t size, uint32_t noDataTimeout,
                   uint32_t completionTimeout, std::shared_ptr<Pending> pending);
    IOReturn waitFor(const std::shared_ptr<Pending> &pending, uint32_t completionTimeout, uint32_t *length);
    std::shared_ptr<Shared> shared_;
};

// Runs the completions of an interface's transfers on one run loop.
class USBEventSource : public std::enable_shared_from_this<USBEventSource> {
  public:
    // From any thread; completions that came before run once it is attached.
    void attach(dispatch::RunLoop &loop);
    // No completion runs after it returns (but one running on the loop's
    // thread at that moment, when called from another thread).
    void invalidate();
    bool isValid() const;

    void post(std::function<void()> completion);
    USBEventSource() = default;

  private:
    void drain();
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::shared_ptr<dispatch::RunLoopSource> source_;
    bool valid_ = true;
};

// The wire between USBInterface and the simulated interface's user client.
namespace usbwire {
inline constexpr uint32_t kUserClientType = 0;
enum Selector : uint32_t {
    kOpen = 0,
    kClose = 1,
    kSetAlternate = 2,      // [alternate]
    kNumEndpoints = 3,      // → [count]
    kPipeProperties = 4,    // [pipe] → [direction, number, type, maxPacket, interval]
    kPipeStatus = 5,        // [pipe] → status
    kClearStall = 6,        // [pipe]
    kRead = 7,              // [pipe, size, noData, completion, tag]
    kWrite = 8,             // [pipe, noData, completion, tag] + bytes
    kDeviceRequest = 0,     // device: [type, request, value, index, length] → bytes
};
// Completion message (type 0): arguments [tag, status, length], a read's
// bytes as data.
inline constexpr uint32_t kCompletionMessage = 0;
}  // namespace usbwire

}  // namespace platform::devreg
