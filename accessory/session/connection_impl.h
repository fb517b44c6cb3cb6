#pragma once
// The connection proper: one accessory protocol session over one port. It
// turns the sessions the link negotiated into the control session, routes
// session payloads, sends on the link, and keeps the process-wide list of
// connections keyed by the 32-bit connection ID that app clients name.
//
// Feature objects, identification and authentication join the connection as
// their services land; until then the connection answers the gates as an
// accessory that is neither authenticated nor identified.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "accessory/session/connection.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

class Acp2PortImpl;
struct Acp2Link_st;

constexpr uint32_t kAcp2ConnectionMagicAlive = 0xABCDEF01;
constexpr uint32_t kAcp2ConnectionMagicDead = 0x543210FE;
constexpr int32_t kAcp2IdentificationStateInitial = 6;

class Acp2ConnectionImpl : public Acp2Connection {
  public:
    using ConnectionList = std::map<uint32_t, std::shared_ptr<Acp2ConnectionImpl>>;

    // initWithPort: the new connection is in the list; null without a port.
    static std::shared_ptr<Acp2ConnectionImpl> initWithPort(const std::shared_ptr<Acp2PortImpl> &port);
    ~Acp2ConnectionImpl() override;

    // --- The connection list ---
    static void ConnectionListPerform(const std::function<void(ConnectionList &)> &block);
    static void ConnectionListPerformAsync(std::function<void(ConnectionList &)> block);
    static std::shared_ptr<Acp2ConnectionImpl> ConnectionFromID(uint32_t connectionID);
    // The accessory dictionaries of listed connections that hold an entry.
    static platform::Value::Array connectedAccessories();
    static void handleGoToSleep();
    static void handleWakeUp();

    // --- Life cycle ---
    void SetupSessionsAfterLinkInitialization();
    void connectionDown();
    void connectionFailed();
    void setIsShuttingDown() { _shuttingDown = true; }
    void SetNotInListShuttingDown();

    // --- Acp2Connection ---
    int32_t serviceTypeForSessionID(uint8_t sessionID) override;
    std::shared_ptr<platform::dispatch::Queue> MainQueue() override;
    std::shared_ptr<Acp2Session> ControlSession() override;
    int32_t identificationState() override { return _identificationState.load(); }
    int32_t authenticationState() override { return 0; }
    bool hasAuthStatus() override { return false; }
    bool isMessageSentByAccessory(uint16_t) override { return false; }
    bool isMessageRcvdByAccessory(uint16_t) override { return false; }
    bool SendDataForSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t sessionID, const uint8_t *data, uint32_t length,
                                                              Acp2ConnectionSendCompletion notify, void *context,
                                                              std::shared_ptr<platform::dispatch::Queue> queue) override;
    bool ProcessControlSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool ProcessBufferSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool ProcessEASessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool ProcessTestSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    std::string description() const override;

    // --- Link access ---
    Acp2Link_st *Acp2Link();
    uint8_t sessionIDForServiceType(int32_t serviceType);
    uint8_t sessionVersionForID(uint8_t sessionID);

    // --- Time synchronisation of the link ---
    void ACP2TimeSyncSetParamsThresholdInterval(uint64_t uncertaintyThreshold, uint32_t measurementInterval);
    // Calls the closure on the link queue with the offset estimate, its
    // uncertainty, the threshold and the interval; not at all without a link.
    void ACP2TimeSyncInfoDictPerformBlock(const std::function<void(const platform::Value &)> &block);
    void ACP2TimeSyncResetKalmanFilter();

    uint32_t Magic() const { return _magic.load(); }
    uint32_t ConnectionID() const { return _connectionID; }
    std::shared_ptr<Acp2PortImpl> Port() const { return _port.lock(); }
    const std::shared_ptr<platform::dispatch::Queue> &SerializeQ() const { return _serializeQ; }
    bool IsInList() const { return _isInList.load(); }
    bool ShuttingDown() const { return _shuttingDown.load(); }
    bool Failed() const { return _failed.load(); }
    uint8_t ControlSessionVersion() const { return _ControlSessionVersion; }
    void setIdentificationState(int32_t state) { _identificationState = state; }
    // The accessory's description for app clients (filled by the app-protocol manager).
    platform::Value AccessoryDictionary() const;

    struct Private {};
    Acp2ConnectionImpl(Private, const std::shared_ptr<Acp2PortImpl> &port);

  private:
    void createControlSession(uint8_t sessionID);
    void _connectionShutdown();

    std::atomic<int32_t> _identificationState{kAcp2IdentificationStateInitial};
    std::atomic<bool> _isInList{false};
    std::atomic<bool> _shuttingDown{false};
    std::atomic<bool> _failed{false};
    std::atomic<bool> tornDown_{false};
    uint8_t _ControlSessionVersion = 0;
    std::atomic<uint32_t> _magic{kAcp2ConnectionMagicAlive};
    uint32_t _connectionID = 0;
    std::weak_ptr<Acp2PortImpl> _port;
    std::shared_ptr<platform::dispatch::Queue> _serializeQ;
    // Written on _serializeQ, read from the link queue and the IPC queue.
    mutable std::mutex sessionMutex_;
    std::shared_ptr<Acp2Session> _controlSession;
    platform::Value _AccessoryDictionary = platform::Value::dictionary();
};

}  // namespace accessory
