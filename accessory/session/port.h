#pragma once
// The port as the protocol manager and the packet log see it: accylinkd's
// picture of one accessory transport, which owns the transport's link and
// the connection above it.
//
// The port proper (its queues, link hooks, requests to the transport daemon
// and the port list) completes this class; the operations stay virtual so
// that tests can stand in for a port.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

struct Acp2Link_st;
class Acp2Connection;
class Acp2HIDComponent;

// Port types.
constexpr int32_t kAcp2PortTypeUART = 0;
constexpr int32_t kAcp2PortTypeUSB = 1;
constexpr int32_t kAcp2PortTypeBluetooth = 2;
constexpr int32_t kAcp2PortTypeVPort = 3;
constexpr int32_t kAcp2PortTypeLyrelBus = 5;
constexpr int32_t kAcp2PortTypeVirtualQ31 = 6;
constexpr int32_t kAcp2PortTypeNativeEA = 7;
constexpr int32_t kAcp2PortTypeBluetoothLE = 8;
constexpr int32_t kAcp2PortTypeOvrinIDBus = 9;
constexpr int32_t kAcp2PortTypeClientPort = 10;
constexpr int32_t kAcp2PortTypeStellanUART = 11;

// HID components by component ID (identification's selections).
using Acp2HIDComponentMap = std::map<uint16_t, std::shared_ptr<Acp2HIDComponent>>;

class Acp2Port : public std::enable_shared_from_this<Acp2Port> {
  public:
    virtual ~Acp2Port() = default;

    // The transport's identity in every request to the transport daemon.
    virtual uint64_t PortID() const = 0;
    virtual std::string Name() const = 0;
    // "com.ovrin.accylinkd.linkMainQ": all link work of the port.
    virtual std::shared_ptr<platform::dispatch::Queue> MainQ() const = 0;
    // Goes from false to true once; read from the link and timer queues.
    virtual bool ShuttingDown() const = 0;
    virtual std::shared_ptr<Acp2Connection> Connection() const = 0;
    virtual void setConnection(std::shared_ptr<Acp2Connection> connection) = 0;

    // --- What identification and authentication ask of the port ---
    virtual int32_t PortType() const { return -1; }
    // The USB device identity when the device is USB host, else 0.
    virtual uint64_t DeviceID() const { return 0; }
    // 6 bytes for a Bluetooth port.
    virtual std::optional<platform::Bytes> MACAddress() const { return std::nullopt; }
    // The accessory-port manager's service of the port (0: none).
    virtual uint32_t IoService() const { return 0; }
    // Locks the transport out; returns 0 at once, the request follows.
    virtual int setPortLockout() { return 0; }
    // The largest packet the link sends; features size their messages by it.
    virtual uint32_t MaxPacketSize() const { return 0xFFFF; }
    // Identification and authentication passed: the HID components and the
    // network interface go to the transport daemon, then the result.
    virtual void handleAuthenticationPassedWithHIDComponentsAndNativeBTHIDAndHasNCMWithInterfaceNumber(
        const Acp2HIDComponentMap &usbHostHID, const Acp2HIDComponentMap &nativeBTHID, bool hasNCM,
        uint32_t interfaceNumber) {
        (void)usbHostHID;
        (void)nativeBTHID;
        (void)hasNCM;
        (void)interfaceNumber;
    }

    bool IsBluetooth() const { return PortType() == kAcp2PortTypeBluetooth; }
    bool IsBluetoothLE() const { return PortType() == kAcp2PortTypeBluetoothLE; }
    bool IsWireless() const {
        const int32_t t = PortType();
        return t == kAcp2PortTypeBluetooth || t == kAcp2PortTypeBluetoothLE || t == kAcp2PortTypeClientPort;
    }
    bool isSuspendOnSleep() const { return !IsWireless(); }
    bool PortSupportsACP2Communication() const {
        return PortType() != kAcp2PortTypeLyrelBus && PortType() != kAcp2PortTypeNativeEA;
    }
    bool IsUSBDevice() const { return PortType() == kAcp2PortTypeUSB && DeviceID() == 0; }
    bool IsUSBHost() const { return PortType() == kAcp2PortTypeUSB && DeviceID() != 0; }

    virtual std::string description() const {
        return platform::format("<%s 0x%llx>", Name(), static_cast<unsigned long long>(PortID()));
    }

    // The port that is the context of the link's run loop, or null.
    static std::shared_ptr<Acp2Port> portFromLink(const Acp2Link_st *link);

  protected:
    Acp2Port() = default;
};

}  // namespace accessory
