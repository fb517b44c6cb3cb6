#pragma once
// The port proper: accylinkd's picture of one transport that accycarrierd
// owns. It owns the transport's link run loop and link (created on first
// use), cuts the bytes accycarrierd relays into packets on its input queue,
// runs the link on its main link queue, supplies the link library's hooks,
// holds the connection above the link, and sends the transport daemon the
// port's requests ("transmitData", authentication results, lock-out, power).
//
// The process keeps every port in one list guarded by its own serial queue;
// each change of the list posts the transport-list notifications.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/link/packet.h"
#include "accessory/link/run_loop.h"
#include "accessory/session/port.h"
#include "platform/devreg/devreg.h"
#include "platform/value/value.h"

namespace accessory {

class ACPNBXConnection;

// Names posted in the system-wide centre when the port list changes.
inline constexpr const char *kACP2DTransportListChangedNotification = "ACP2DTransportListChangedNotification";
inline constexpr const char *kACP2DTransportListItemAddedNotification = "ACP2DTransportListItemAddedNotification";
inline constexpr const char *kACP2DEmptyTransportListNotification = "ACP2DEmptyTransportListNotification";

// The result of a "transmitData" that got no answer: the transport daemon is
// gone or did not reply, so the bytes were not sent.
constexpr int32_t kAcp2PortTransmitNoReply = -1;

class Acp2PortImpl : public Acp2Port {
  public:
    // A new port, owned by the caller; mac is 6 bytes or null.
    static std::shared_ptr<Acp2PortImpl> allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
        int32_t portNumber, int32_t portMgr, int32_t portType, uint64_t portID, uint32_t service, uint64_t deviceID,
        void *notificationPortRef, const uint8_t *macAddress);
    ~Acp2PortImpl() override;

    // --- The port list ---
    static std::vector<std::shared_ptr<Acp2PortImpl>> GetPorts();
    static void AddPortToList(const std::shared_ptr<Acp2PortImpl> &port);
    static void RemovePortFromList(const std::shared_ptr<Acp2PortImpl> &port);
    // Marks the connection shutting down, takes the port off the list at
    // once and detaches and shuts the link down on its queues.
    static void DeletePort(const std::shared_ptr<Acp2PortImpl> &port);
    // Ports deleted whose ending still waits on the main queue.
    static int PortsClosing();
    static void RemoveAllPortsFromList();
    static std::shared_ptr<Acp2PortImpl> FindPort(uint64_t portID);
    static std::shared_ptr<Acp2PortImpl> FindPortForPortAndUpstreamDeviceID(int32_t portType, uint64_t deviceID);
    static std::shared_ptr<Acp2PortImpl> FindPortForPortAndMacAddress(int32_t portType, const platform::Bytes &mac);
    // The first port of the type whose accessory declares an app protocol
    // carried natively by the transport component with that ID.
    static std::shared_ptr<Acp2PortImpl> FindPortForPortAndEAProtocolID(int32_t portType, uint64_t componentID);
    static std::shared_ptr<Acp2PortImpl> FindPortForEAProtocolUpstreamServiceID(uint64_t deviceID);
    static std::shared_ptr<Acp2PortImpl> FindPortForEAProtocolRegistryID(uint64_t registryID);
    static std::shared_ptr<Acp2PortImpl> FindPortForEAProtocolMacAddress(const platform::Bytes &mac);
    static std::shared_ptr<Acp2PortImpl> GetAcpTransportForDockAudio();

    // The link library's port hooks and the protocol manager's timer hooks,
    // installed once per process before any link runs.
    static void installLinkPlatform();

    // Where the port's requests to the transport daemon go (the server's
    // connection to accycarrierd); null drops them.
    static void setTransportDaemonConnection(std::shared_ptr<ACPNBXConnection> connection);
    static std::shared_ptr<ACPNBXConnection> transportDaemonConnection();

    // --- Acp2Port ---
    uint64_t PortID() const override { return _PortID; }
    std::string Name() const override;
    std::shared_ptr<platform::dispatch::Queue> MainQ() const override { return _MainQ; }
    bool ShuttingDown() const override { return _ShuttingDown.load(); }
    std::shared_ptr<Acp2Connection> Connection() const override;
    void setConnection(std::shared_ptr<Acp2Connection> connection) override;
    std::string description() const override;

    const std::shared_ptr<platform::dispatch::Queue> &InQ() const { return _InQ; }
    const std::shared_ptr<platform::dispatch::Queue> &runLoopEventQ() const { return _runLoopEventQ; }
    int32_t PortType() const override { return _PortType; }
    int32_t PortMgr() const { return _PortMgr; }
    int32_t PortNumber() const { return _PortNumber; }
    uint64_t DeviceID() const override { return _DeviceID; }
    uint32_t IoService() const override { return _IoService.load(); }
    std::optional<platform::Bytes> MACAddress() const override;
    void setShuttingDown() { _ShuttingDown = true; }

    bool IsOnSameConnectorAs(const Acp2PortImpl &other) const { return other._PortMgr == _PortMgr; }

    // The run loop, created with its link on first use; its link.
    Acp2LinkRunLoop_st *Acp2LinkRL();
    Acp2Link_st *Acp2Link() const;
    // The run loop if it exists, without creating it.
    Acp2LinkRunLoop_st *existingLinkRL() const { return _Acp2LinkRL.load(); }

    // Bytes that arrived from the transport; cut into packets on InQ.
    void ReceiveDataLen(const uint8_t *bytes, uint16_t length);
    // "transmitData": 0 when the transport daemon accepted the bytes.
    int32_t _TransmitBuffLenWait(const uint8_t *bytes, uint32_t length, bool wait);

    uint32_t MaxSendPacketSize() const;
    uint32_t MaxRecvPacketSize() const;
    uint32_t MaxSendPayloadSize() const;
    uint32_t MaxRecvPayloadSize() const;
    uint32_t MaxOutstandingPackets() const;
    uint32_t MaxPacketSize() const override { return MaxSendPacketSize(); }
    uint32_t MaxPayloadSize() const { return MaxSendPayloadSize(); }

    // --- Requests to the transport daemon ---
    int setPortLockout() override;
    // Unless the wired accessory bus authenticated the accessory: the
    // capability block of the connection's authentication when it has one.
    void handleAuthenticationPassed();
    void handleAuthenticationPassedWithHIDComponentsAndNativeBTHIDAndHasNCMWithInterfaceNumber(
        const Acp2HIDComponentMap &usbHostHID, const Acp2HIDComponentMap &nativeBTHID, bool hasNCM,
        uint32_t interfaceNumber) override;
    void handleAuthenticationFailed();
    void handleMaxRetriesReached();
    // The wired-bus authentication state (0, 1 or 2); for 2 the 32 capability
    // bytes and the serial when the transport daemon has them.
    uint32_t PortOvrinIDBusAuthStateCertCapsCertSerial(std::optional<platform::Bytes> *certCaps,
                                                       std::optional<std::string> *certSerial);
    void NotifyAccPowerDisabledOnPort();
    void NotifyAccPowerToggleOnPort();

    // Power: suspend the link, switch the accessory's power off unless the
    // port keeps it during sleep, and signal when done; resume after a second.
    void SendDeviceGoToSleepAndPowerOffPort(std::function<void()> done);
    void DisableAccPowerForPort();
    void SendDeviceWakeUp();

    int EventNotifyParam(uint8_t event, void *param);

    // Ends the port's link: releases the receive packet and the run loop.
    void shutDown();

    struct Private {};
    Acp2PortImpl(Private, int32_t portNumber, int32_t portMgr, int32_t portType, uint64_t portID, uint32_t service,
                 uint64_t deviceID, void *notificationPortRef, const uint8_t *macAddress);

    // Link hooks (the link library calls them through the hook table).
    int sendPacket(Acp2Packet_st *packet, bool wait);
    int dataReady(const uint8_t *payload, uint32_t length, uint8_t sessionID);
    void linkConnected(bool connected);
    void sendDetect(bool bad);
    void runLoopSignal(Acp2Packet_st *packet, Acp2PacketSYNData_st *params);
    void setEventMaskBit(uint32_t bits);
    uint32_t getResetEventMask();

  private:
    platform::Value request(const char *type) const;
    void sendOneWay(const platform::Value &message) const;

    const std::shared_ptr<platform::dispatch::Queue> _MainQ, _InQ, _runLoopEventQ;
    const uint64_t _PortID;
    const int32_t _PortType, _PortMgr, _PortNumber;
    const uint64_t _DeviceID;
    mutable std::mutex connectionMutex_;
    std::shared_ptr<Acp2Connection> _Connection;
    std::atomic<uint32_t> _IoService{0};
    void *_IoNotificationPortRef = nullptr;
    platform::devreg::IONotificationPortRef powerInterestPort_;  // set at creation, ended by shutDown
    platform::devreg::io_object_t powerInterest_ = 0;
    const std::shared_ptr<platform::dispatch::Queue> _initQ;
    std::atomic<Acp2LinkRunLoop_st *> _Acp2LinkRL{nullptr};
    std::vector<uint8_t> runLoopBlock_;
    Acp2Packet_st *curRecvPacket = nullptr;  // InQ only
    std::atomic<bool> _ShuttingDown{false};
    std::atomic<bool> shutDownDone_{false};
    mutable std::mutex macMutex_;
    std::optional<platform::Bytes> _MACAddress;  // under macMutex_
    Acp2PacketSYNData_st initParam{};
};

}  // namespace accessory
