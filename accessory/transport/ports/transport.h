#pragma once
// AcpTransport: the base of every accessory transport port of accycarrierd.
//
// A port is one byte-stream path to one accessory. The base class holds the
// port's identity on the wire, detects the accessory protocol at the start
// of the stream (framing.h), forwards received bytes to accylinkd as
// "dataArrived", reports a departing port as "transportLeft", and keeps the
// lock-outs of ports whose accessory failed authentication.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "accessory/transport/framing/transport_packet.h"
#include "accessory/transport/ports/port_list.h"
#include "platform/value/value.h"

namespace accessory {

enum AcpTransportPortType : int {
    kAcpPortTypeSerial = 0,
    kAcpPortTypeUSB = 1,
    kAcpPortTypeBluetooth = 2,
    kAcpPortTypeOvrinIDBus = 6,
    kAcpPortTypeClientPort = 10,
    kAcpPortTypeDevRegManager256 = 11,
};
inline constexpr int kAcpPortTypeCount = 12;

using AcpMacAddress = std::array<uint8_t, 6>;

// Platform status codes.
inline constexpr uint32_t kAcpStatusSuccess = 0;
inline constexpr uint32_t kAcpStatusGeneralError = 0xE00002BC;

// The longest "data" of one "dataArrived": accylinkd reads the length in 16
// bits, so longer runs of bytes go out as several messages, in order.
inline constexpr size_t kAcpMaxDataArrivedLength = 65535;

// Lock-outs last six minutes from the first lock-out.
inline constexpr int kAcpLockoutSeconds = 360;

inline constexpr const char *kAcp2CapabilityFact = "Acp2Capability";

class AcpTransport {
  public:
    AcpTransport(int32_t portNumber, int32_t portManagerNumber);
    virtual ~AcpTransport();
    AcpTransport(const AcpTransport &) = delete;
    AcpTransport &operator=(const AcpTransport &) = delete;

    // Writes bytes from accylinkd to the accessory; 0 or the port's error.
    virtual int32_t PortTransmitData(const uint8_t *bytes, size_t length, bool waitSendDone,
                                     const platform::Value &message) = 0;
    // True when the port leaves the list as soon as it departs.
    virtual bool IsTransientPort() const = 0;
    virtual void LockoutPort();
    virtual void HandleNCMSupport(bool /*hasNCM*/, int32_t /*interfaceNumber*/) {}
    virtual void AddInterfaceAndHIDFunction(uint64_t /*interfaceNumber*/, uint64_t /*hidFunction*/) {}
    virtual void SetHIDFunction(uint64_t /*hidFunction*/) {}
    virtual void HandleAuthenticationPassed() {}
    virtual void HandleAuthenticationFailed() {}
    virtual int GetPortType() const = 0;
    virtual bool HasMacAddress() const { return false; }
    virtual AcpMacAddress GetMacAddress() const { return {}; }
    virtual bool HasUSBDeviceID() const { return false; }
    virtual uint64_t GetUSBDeviceID() const { return 0; }
    virtual std::string PortName() const { return "Transport"; }

    // The port's name across IPC (see port_list.h).
    AcpPortID portID() const { return m_portID; }
    std::string description() const;

    // Receive state, touched only by the port's one receive thread (the
    // server reads the two protocol flags from its listener queue).
    std::atomic<bool> m_bACP2{false};
    std::atomic<bool> m_bACPVersionDetermined{false};
    std::atomic<bool> m_bPacketParsingEnabled{true};
    uint32_t m_transportConnection = 0;
    const int32_t m_portNumber;
    const int32_t m_portManagerNumber;
    std::vector<uint8_t> m_pendingData;
    std::unique_ptr<CAcpTransportPacket> m_pPacket;
    std::atomic<bool> m_bStarted{true};

  protected:
    // Called first by the destructor of the most derived class, so that no
    // walk of the port list reaches a port that is half destroyed.
    void leavePortList();

  private:
    const AcpPortID m_portID;
};

// The receive path of every port, for each chunk that arrives. No bytes
// asks the port to frame what is pending. timeoutMs: the longest gap
// between two chunks of one frame while detecting (0: no limit).
void PortReceiveData(AcpTransport *port, const uint8_t *bytes, size_t length, uint32_t timeoutMs);
void ResetProtocolDetection(AcpTransport *port);
// The departure of a port: off the list when transient, "transportLeft" to
// accylinkd when the port speaks its protocol and accylinkd is available.
void NotifyTransportLeft(AcpTransport *port);

// The "dataArrived" message for the bytes (at most kAcpMaxDataArrivedLength).
platform::Value AcpTransportDataArrivedMessage(const AcpTransport &port, const uint8_t *bytes, size_t length);

bool IsPortLockedOut(const AcpTransport *port);
// Types 0, 1 and 4 to 11; a Bluetooth port is locked out by its address.
void LockoutPortType(int type);
bool IsPortTypeLockedOut(int type);
void LockoutBTAddress(const AcpMacAddress &address);
bool IsBTAddressLockedOut(const AcpMacAddress &address);

}  // namespace accessory
