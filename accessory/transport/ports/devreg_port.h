#pragma once
// CAcpPortDevReg: the port of an accessory-port service of the device
// registry: a serial path to a wired accessory, or the USB path (port
// number 2) of the device's connector. Bytes are held until the port is
// started (by the server, or by the wired bus once the accessory passed);
// a detach is reported to accylinkd only when no resistor ID follows within
// 100 ms, and the port is deleted 110 ms after it is detached.
//
// Callbacks and delayed work run on the main queue (configurable for tests).

#include <atomic>
#include <functional>
#include <memory>

#include "accessory/transport/ports/transport.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/devreg/devreg.h"
#include "platform/dispatch/queue.h"

namespace accessory {

inline constexpr uint32_t kAcpDevRegFrameTimeoutMs = 3000;
inline constexpr int32_t kAcpDevRegManager256 = 256;
inline constexpr const char *kACPPlenarUSBSwitchNotification = "ACPNotificationPlenarUSBSwitch";
// The managed setting that allows the in-car display interface (allowed when unset).
inline constexpr const char *kACPInCarDisplayAllowedSetting = "allowInCarDisplay";

class CAcpPortDevReg;

// What the ports need of the server.
struct DevRegPortServer {
    std::shared_ptr<platform::dispatch::Queue> mainQueue;  // the main queue when null
    std::function<void(const AcpTransport *port, int32_t mode)> setPortManagerPower;
    std::function<void(CAcpPortDevReg *port)> detachDevRegPort;  // on the main queue
    std::function<platform::devreg::io_service_t(const AcpTransport *port)> portManagerService;
    // The notify state of "com.ovrin.acpd.notify.availability".
    std::function<uint64_t()> acpdAvailability;
    std::function<bool()> inCarDisplayAllowed;  // the managed setting when null
    std::function<void()> postPlenarUSBSwitch;  // a Pellow post when null
    std::chrono::milliseconds detachDebounce{100};
    std::chrono::milliseconds deleteDelay{110};
};
void DevRegPortsConfigure(DevRegPortServer server);

class CAcpPortDevReg : public AcpTransport {
  public:
    CAcpPortDevReg(int32_t portNumber, int32_t managerNumber);
    ~CAcpPortDevReg() override;

    int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone,
                             const platform::Value &message) override;
    bool IsTransientPort() const override;
    int GetPortType() const override;
    std::string PortName() const override { return "DevReg"; }

    bool created() const { return m_created; }
    bool detaching() const { return m_detaching; }
    platform::devreg::io_service_t service() const { return m_service; }
    // Set only on the main queue.
    double m_detachTime = 0;

  private:
    friend void PortReceiveBuffer(const uint8_t *buffer, CAcpPortDevReg *port);
    friend void DetachPort(CAcpPortDevReg *port);
    friend void PortNotifyEvent(CAcpPortDevReg *port, platform::devreg::io_service_t service, uint32_t message,
                                const platform::Value *argument);

    platform::devreg::io_service_t m_service = 0;
    platform::devreg::IONotificationPortRef m_notificationPort;
    platform::devreg::io_object_t m_interest = 0;
    std::unique_ptr<platform::devreg::AccessoryPortIO> m_io;
    bool m_created = false;
    std::atomic<bool> m_detaching{false};
    std::shared_ptr<std::atomic<bool>> m_alive = std::make_shared<std::atomic<bool>>(true);
};

// The receive callback: a 16-bit count, then the bytes.
void PortReceiveBuffer(const uint8_t *buffer, CAcpPortDevReg *port);
// A general-interest message of the port's service; argument: the message's
// data, when it has any.
void PortNotifyEvent(CAcpPortDevReg *port, platform::devreg::io_service_t service, uint32_t message,
                     const platform::Value *argument = nullptr);
// The server's port-manager events: 128 a resistor ID, 8 a detach.
void PortNotifyEvent(CAcpPortDevReg *port, int eventType, int event);
void StartPort(CAcpPortDevReg *port, bool isAdapter);
// Detaches through the server, then deletes the port after a delay.
void DetachPort(CAcpPortDevReg *port);

// Over the port list, under its lock; ports of other classes are not found.
void ForEachDevRegPortWithManager(int32_t managerNumber, const std::function<void(CAcpPortDevReg &, bool &)> &closure);
CAcpPortDevReg *FindDevRegPortByPortNumber(int32_t portNumber);
CAcpPortDevReg *FindDevRegPortByManager(int32_t managerNumber);

}  // namespace accessory
