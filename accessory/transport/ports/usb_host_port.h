#pragma once
// CAcpPortUSBHost: the accessory protocol over USB when the device is the
// host and the accessory offers a vendor interface with a bulk IN, a bulk
// OUT and, optionally, an interrupt IN pipe with which it announces data.
//
// The port keeps a pool of cache-line aligned receive buffers recycled
// through a free stack, keeps bulk reads outstanding, queues completed
// buffers and feeds them from a receive thread of its own to the framing.
// Writes go out on the bulk OUT pipe asynchronously, up to 120 outstanding;
// beyond that they wait. Once accylinkd reports the accessory
// authenticated, the device is given "Authenticated" and, per interface,
// its network flags or HID category ("InterfaceProperties").
//
// Threads: the port thread (the receive loop); the event thread
// (USBHostHelper: transfer completions on its run loop); the server's
// threads calling the port; the retry queue (reads again after 16 ms when
// no buffer was free). Each shared structure has its own serial queue.
// A port is made and deleted on its owner queue.

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "accessory/transport/ports/transport.h"
#include "platform/devreg/usb.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/timer.h"

namespace accessory {

inline constexpr int32_t kAcpUSBHostPortNumber = 2;
inline constexpr int32_t kAcpUSBHostManagerNumber = 1;
inline constexpr uint32_t kAcpUSBHostFrameTimeoutMs = 3000;
inline constexpr uint32_t kAcpUSBHostWritesOutstandingLimit = 120;
inline constexpr uint32_t kAcpUSBHostWriteNoDataTimeoutMs = 1000;
inline constexpr uint32_t kAcpUSBHostWriteCompletionTimeoutMs = 2000;
inline constexpr uint32_t kAcpUSBHostInterruptNoDataTimeoutMs = 1000;
inline constexpr uint32_t kAcpUSBHostInterruptCompletionTimeoutMs = 2000;
inline constexpr uint32_t kAcpUSBHostNoTimeoutMs = 0x7FFFFFFF;
inline constexpr uint16_t kAcpUSBHostInterruptBufferSize = 8;
inline constexpr std::chrono::milliseconds kAcpUSBHostRetryDelay{16};
// Interface numbers are a byte on the bus: larger ones from accylinkd are refused.
inline constexpr uint64_t kAcpUSBHostMaxInterfaceNumber = 255;
inline constexpr uint64_t kAcpUSBHostMaxHIDFunction = 9;
inline constexpr const char *kAcpUSBHostPortQueueName = "com.ovrin.accycarrierd.usbHostPortQ";
inline constexpr const char *kAcpUSBNetworkInterfaceFlagsKey = "NetworkInterfaceFlags";
inline constexpr uint32_t kAcpUSBNetworkInterfaceFlagsNCM = 0x20000000;
inline constexpr const char *kAcpUSBHIDAccessoryCategoryKey = "ACPHIDAccessoryCategory";
// The property the USB stack gives interfaces that carry the accessory protocol.
inline constexpr const char *kAcpUSBSupportsACPKey = "SupportsACP";

// The pool's shape: data bytes per read, bytes per buffer and how many.
struct AcpUSBHostPoolLayout {
    uint32_t readSize = 0;
    uint32_t stride = 0;
    uint32_t count = 0;
};
AcpUSBHostPoolLayout AcpUSBHostPoolLayoutFor(uint8_t speed, uint16_t bulkInMaxPacket, uint32_t cacheLine);
// The data cache's line size, 64 when it cannot be read.
uint32_t AcpUSBHostCacheLineSize();

// One receive buffer: its header, and the data space in the pool.
struct AcpUsbDataStruct {
    uint64_t timeStamp = 0;  // ms since 1970 when the read completed
    uint32_t length = 0;
    uint8_t *data = nullptr;
};

struct AcpUSBHostCreationRecord {
    std::shared_ptr<platform::devreg::USBInterface> interface;
    std::shared_ptr<platform::dispatch::Queue> queue;
    uint8_t speed = platform::devreg::kUSBDeviceSpeedFull;
    uint8_t interruptPipe = 0;
    uint8_t bulkInPipe = 0;
    uint8_t bulkOutPipe = 0;
    uint16_t interruptMaxPacket = 0;
    uint16_t bulkInMaxPacket = 0;
    uint16_t bulkOutMaxPacket = 0;
};

class CAcpPortUSBHost;

// Runs the interface's event source on a thread of its own.
class USBHostHelper {
  public:
    explicit USBHostHelper(CAcpPortUSBHost *port) : usbHostPort(port) {}
    ~USBHostHelper();
    // False, with no thread, when the thread cannot be made.
    bool start();
    // Stops the run loop and waits for the thread: no completion runs after.
    void stop();

    CAcpPortUSBHost *usbHostPort;  // unretained

  private:
    void _run(std::shared_ptr<std::promise<platform::dispatch::RunLoop *>> ready);
    std::thread m_thread;
    platform::dispatch::RunLoop *m_loop = nullptr;
};

class CAcpPortUSBHost : public AcpTransport {
  public:
    explicit CAcpPortUSBHost(const AcpUSBHostCreationRecord &record);
    ~CAcpPortUSBHost() override;

    int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone,
                             const platform::Value &message) override;
    bool IsTransientPort() const override { return true; }
    void LockoutPort() override;
    void HandleNCMSupport(bool hasNCM, int32_t interfaceNumber) override;
    void AddInterfaceAndHIDFunction(uint64_t interfaceNumber, uint64_t hidFunction) override;
    void HandleAuthenticationPassed() override { SignalUSBDriver(true); }
    void HandleAuthenticationFailed() override { SignalUSBDriver(false); }
    int GetPortType() const override { return kAcpPortTypeUSB; }
    bool HasUSBDeviceID() const override { return true; }
    uint64_t GetUSBDeviceID() const override { return m_usbDeviceID; }
    std::string PortName() const override { return "USBHost"; }

    bool stopping() const { return m_stopping.load(); }
    const AcpUSBHostPoolLayout &layout() const { return m_layout; }
    bool interruptDriven() const { return m_interruptDriven; }
    uint32_t writesOutstanding();
    size_t freeBuffers();
    platform::dispatch::RunLoop *eventRunLoop() const { return m_eventRunLoop.load(); }
    platform::Value::Array interfaceProperties();

  private:
    friend class USBHostHelper;
    friend AcpTransport *StartUSBHostPort(std::shared_ptr<platform::devreg::USBInterface>, uint8_t, uint8_t, uint8_t,
                                          uint8_t, uint16_t, uint16_t, uint16_t);
    friend void StopUSBHostPort(AcpTransport *port);
    friend void USBIntrPipeReadDone(CAcpPortUSBHost *port, platform::devreg::IOReturn status);
    friend void IssueBulkReads(CAcpPortUSBHost *port, uint32_t lastLength);
    friend void HandleBulkReadComplete(AcpUsbDataStruct *buffer, platform::devreg::IOReturn status, uint32_t length);
    friend void PortReceiveThread(CAcpPortUSBHost *port);

    void SignalUSBDriver(bool value);
    void setInterfaceProperty(uint64_t interfaceNumber, platform::Value::Dictionary entry);
    void pushFree(AcpUsbDataStruct *buffer);
    void signalData() { m_dataSemaphore.release(); }

    std::shared_ptr<platform::devreg::USBInterface> m_interface;
    uint64_t m_usbDeviceID = 0;
    std::vector<uint8_t> m_poolMemory;
    std::vector<AcpUsbDataStruct> m_buffers;
    uint32_t m_bufferCount = 0;
    std::vector<AcpUsbDataStruct *> m_freeBuffers;  // on the stack queue
    std::shared_ptr<platform::dispatch::Queue> m_stackQueue;
    std::deque<AcpUsbDataStruct *> m_receivedBuffers;  // first in, first out, on the queue queue
    std::shared_ptr<platform::dispatch::Queue> m_queueQueue;
    std::shared_ptr<platform::dispatch::Queue> m_writeQueue;
    std::counting_semaphore<> m_dataSemaphore{0};
    std::shared_ptr<platform::dispatch::Queue> m_retryQueue;
    std::shared_ptr<platform::dispatch::TimerSource> m_retryTimer;
    std::shared_ptr<platform::devreg::USBEventSource> m_eventSource;
    std::atomic<platform::dispatch::RunLoop *> m_eventRunLoop{nullptr};
    std::vector<uint8_t> m_interruptMemory;
    uint8_t *m_interruptBuffer = nullptr;
    uint16_t m_interruptBufferSize = kAcpUSBHostInterruptBufferSize;
    uint16_t m_interruptMaxPacket = 0;
    uint8_t m_interruptPipe = 0;
    bool m_interruptDriven = false;
    uint32_t m_readCredits = 0;  // on the stack queue
    uint32_t m_readSize = 0;
    uint32_t m_readNoDataTimeout = kAcpUSBHostNoTimeoutMs;
    uint32_t m_readCompletionTimeout = kAcpUSBHostNoTimeoutMs;
    uint32_t m_writesOutstanding = 0;  // on the write queue
    uint32_t m_writesOutstandingLimit = kAcpUSBHostWritesOutstandingLimit;
    uint16_t m_bulkInMaxPacket = 0;
    uint16_t m_bulkOutMaxPacket = 0;
    uint8_t m_bulkInPipe = 0;
    uint8_t m_bulkOutPipe = 0;
    std::atomic<bool> m_stopping{false};
    std::mutex m_propertiesMutex;
    platform::Value::Array m_interfaceProperties;  // index = interface number
    std::shared_ptr<platform::dispatch::Queue> m_ownerQueue;
    std::unique_ptr<USBHostHelper> m_helper;
    AcpUSBHostPoolLayout m_layout;
    bool m_interfaceOpen = false;  // on the stack queue
    std::thread m_portThread;      // joined by the deletion
};

// The pipes of an opened accessory interface: the last interrupt IN, bulk
// IN and bulk OUT pipe of each kind, with their packet sizes.
struct AcpUSBHostPipes {
    uint8_t interruptPipe = 0, bulkInPipe = 0, bulkOutPipe = 0;
    uint16_t interruptMaxPacket = 0, bulkInMaxPacket = 0, bulkOutMaxPacket = 0;
    // Both bulk pipes with a reference and a packet size.
    bool usable() const { return bulkInPipe && bulkInMaxPacket && bulkOutPipe && bulkOutMaxPacket; }
};
platform::devreg::IOReturn AcpUSBHostReadPipes(platform::devreg::USBInterface &interface, AcpUSBHostPipes *pipes);

// Makes the port on a thread of its own and returns it once made; none
// when the thread cannot start or the port could not start (it is then
// deleted on its own).
AcpTransport *StartUSBHostPort(std::shared_ptr<platform::devreg::USBInterface> interface, uint8_t speed,
                               uint8_t interruptPipe, uint8_t bulkInPipe, uint8_t bulkOutPipe,
                               uint16_t interruptMaxPacket, uint16_t bulkInMaxPacket, uint16_t bulkOutMaxPacket);
// Asks the port to stop; it is deleted on its owner queue once its receive
// loop ended.
void StopUSBHostPort(AcpTransport *port);
// Host ports made and not yet deleted.
size_t USBHostPortCount();

void USBIntrPipeReadDone(CAcpPortUSBHost *port, platform::devreg::IOReturn status);
void IssueBulkReads(CAcpPortUSBHost *port, uint32_t lastLength);
void HandleBulkReadComplete(AcpUsbDataStruct *buffer, platform::devreg::IOReturn status, uint32_t length);
void PortReceiveThread(CAcpPortUSBHost *port);

}  // namespace accessory
