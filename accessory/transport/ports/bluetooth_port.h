#pragma once
// CAcpPortBT: the port of an accessory connected over Bluetooth. The stack
// (platform/bluetooth) gives the accessory-link profile of a connected
// device a serial node; the port opens it, reads it on a thread of its own
// into the receive path and writes accylinkd's bytes to it.
//
// Around the ports, the module keeps one session with the stack: a device
// whose accessory-link profile connects gets a port (at most one per
// device), and the port is deleted when the profile disconnects, the radio
// switches off or the session is lost. Session callbacks run on the event
// queue "AcpPortBT BT global event queue"; deletions run on the deletion
// queue (the main queue in the daemon).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "accessory/transport/ports/transport.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/queue.h"

namespace accessory {

inline constexpr uint32_t kAcpBTServiceMask = platform::bluetooth::kServiceAccessoryLink;  // 0x80
inline constexpr size_t kAcpBTMaxKnownDevices = 16;
inline constexpr size_t kAcpBTReceiveBufferSize = 1024;
inline constexpr int kAcpBTHighReceivePriority = 63;
inline constexpr uint64_t kAcpBTNoHIDFunction = 10;

class CAcpPortBT : public AcpTransport {
  public:
    CAcpPortBT(std::shared_ptr<platform::bluetooth::Session> session, const platform::bluetooth::Address &device,
               uint32_t service);
    ~CAcpPortBT() override;

    int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone,
                             const platform::Value &message) override;
    bool IsTransientPort() const override { return true; }
    void LockoutPort() override;
    void SetHIDFunction(uint64_t hidFunction) override;
    void HandleAuthenticationPassed() override { setHIDProperties(true); }
    void HandleAuthenticationFailed() override { setHIDProperties(false); }
    int GetPortType() const override { return kAcpPortTypeBluetooth; }
    bool HasMacAddress() const override { return true; }
    AcpMacAddress GetMacAddress() const override { return m_address; }
    std::string PortName() const override { return "Bluetooth"; }

    bool isNodeOpen() const { return m_comPort.load() != -1; }
    const platform::bluetooth::Address &device() const { return m_btdevice; }
    uint64_t hidFunction() const { return m_hidFunction.load(); }

    // The port mutex guards the valid flag: a port is picked for deletion once.
    std::mutex m_portMutex;
    bool m_valid = true;

  private:
    friend bool StartRecvThread(CAcpPortBT *port);
    friend void SetReceivePriority(CAcpPortBT *port, bool high);

    void receiveLoop();
    void setHIDProperties(bool authenticated);
    void disconnectService();

    std::shared_ptr<platform::bluetooth::Session> m_session;
    std::atomic<int> m_comPort{-1};
    int m_wake[2] = {-1, -1};  // wakes the receive thread when the port goes
    const platform::bluetooth::Address m_btdevice;
    const uint32_t m_service;
    std::thread m_recvThread;
    std::string m_sandboxToken;
    int m_defaultPriority = 0;
    std::atomic<uint64_t> m_hidFunction{kAcpBTNoHIDFunction};
    AcpMacAddress m_address{};
};

// --- the module ---

// Where deletions run and whether the server is shutting down (the session
// is not attached again then). The daemon keeps the defaults: the main
// queue, and never.
void BTPortsConfigure(std::shared_ptr<platform::dispatch::Queue> deletionQueue,
                      std::function<bool()> serverShuttingDown);
// Attaches a session once; a call after a failure tries again.
bool AttachToBluetoothService();
// Ends the session and deletes every Bluetooth port before it returns.
void DetachFromBluetoothService();

void BTSessionCallback(const std::shared_ptr<platform::bluetooth::Session> &session,
                       platform::bluetooth::SessionEvent event, int32_t result);
void BTLocalDeviceCallback(platform::bluetooth::LocalDeviceEvent event);
void BTServiceCallback(const platform::bluetooth::Address &device, uint32_t services, uint32_t eventType,
                       uint32_t event, int32_t result);
void FindKnownDevices(const std::function<void(const platform::bluetooth::Address &)> &function);
void CreateBTPort(const platform::bluetooth::Address &device);
// Picks the device's ports (every port without a device) for deletion.
void DeleteBTPorts(const std::optional<platform::bluetooth::Address> &device, uint32_t services);
// Asks the stack to disconnect the ports' devices: all (reason 3) or those
// speaking accylinkd's protocol (reason 2).
void DisconnectBTPorts(int reason);
void SetReceivePriority(CAcpPortBT *port, bool high);
bool StartRecvThread(CAcpPortBT *port);

// The Bluetooth ports still alive (listed or waiting for deletion).
size_t BTPortCount();

}  // namespace accessory
