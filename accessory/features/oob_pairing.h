#pragma once
// Out-of-band Bluetooth pairing: an accessory connected over another link
// is paired with the device's Bluetooth stack without user interaction. An
// app asks (0x00B0 goes out), the accessory names its Bluetooth component
// (0x00B1), the device stores a fresh link key with the stack and sends it
// with its own address (0x00B2), the accessory reports completion (0x00B3),
// the apps hear it and 0x00B4 ends the exchange.
//
// The link key is pairing material: it travels only to the stack and the
// accessory, and is never logged. Only an exchange the device began takes
// the accessory's information; any other ends with 0x00B4 and no key.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgBeginOOBBTPairing = 0x00B0,
    kAcp2MsgOOBBTPairingAccessoryInformation = 0x00B1,
    kAcp2MsgOOBBTPairingLinkKey = 0x00B2,
    kAcp2MsgOOBBTPairingCompletionInformation = 0x00B3,
    kAcp2MsgStopOOBBTPairing = 0x00B4,
};

// Pairing requests from apps need this beyond the client entitlement.
inline constexpr const char *kAcp2OOBBTPairingEntitlement = "com.ovrin.accylinkd.oob-pairing";
// Link-key flags of an accessory showing a car display over Wi-Fi.
inline constexpr uint32_t kAcp2OOBBTLinkKeyFlagDrivloOverWiFi = 0x40000;

class Acp2MsgOOBBTPairing : public std::enable_shared_from_this<Acp2MsgOOBBTPairing> {
  public:
    // Attaches a Bluetooth session; pairing work waits for it at most the
    // attach wait, and is refused with 0x00B4 without one.
    static std::shared_ptr<Acp2MsgOOBBTPairing> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MsgOOBBTPairing();

    void beginPairingWithCurrentAccessoryWithConnectionID(uint64_t connectionID);
    // What the handlers read of 0x00B1 and 0x00B3 before queueing the work.
    struct AccessoryInformation {
        std::optional<uint16_t> componentID;
        uint32_t linkKeyAttribute = 0;
        bool unreadable = false;
    };
    struct CompletionInformation {
        std::optional<uint8_t> status;
        bool unreadable = false;
    };
    void handleAccessoryInformation(AccessoryInformation information);
    void handleCompletionInformation(CompletionInformation information);
    void shuttingDown();

    bool isBTReady() const { return _isBTReady.load(); }
    uint64_t accessoryConnectionID() const { return _accessoryConnectionID.load(); }
    platform::Bytes currentRemoteMACAddress() const;
    bool hasCurrentRemoteBTDevice() const;
    std::string description() const;
    // Runs after every pairing work item queued so far.
    void drainForTesting();

    // How long pairing work waits for the Bluetooth session (10 s).
    static void setBTAttachWaitForTesting(std::chrono::milliseconds wait);
    // The delay of the second attach attempt (5 s).
    static void setBTAttachRetryDelayForTesting(std::chrono::milliseconds delay);

    struct Private {};
    Acp2MsgOOBBTPairing(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    enum class Exchange { Idle, Begun, KeySent };
    void attach(bool retry);
    void sessionEvent(const std::shared_ptr<platform::bluetooth::Session> &session,
                      platform::bluetooth::SessionEvent event, int32_t result);
    // The attach did not succeed: tried once more after the retry delay.
    void attachFailed(const std::shared_ptr<platform::bluetooth::Session> &session);
    // Pairing work runs on the processing queue in order, once the session
    // attached or the attach wait passed (settle).
    void perform(platform::dispatch::Block work);
    void settle();
    bool btUsable();
    std::shared_ptr<Acp2Connection> connection();
    std::shared_ptr<platform::bluetooth::Session> session();
    // The link key and address of an exchange; false when it cannot be served.
    bool serveAccessoryInformation(const std::shared_ptr<Acp2Connection> &connection,
                                   const AccessoryInformation &information);
    void transmit(const std::shared_ptr<Acp2Connection> &connection, Acp2Message &message);
    void sendStop(const std::shared_ptr<Acp2Connection> &connection);

    std::atomic<bool> _isBTReady{false};
    std::atomic<uint64_t> _accessoryConnectionID{0};
    const std::shared_ptr<platform::dispatch::Queue> _BTSessionQueue;
    const std::shared_ptr<platform::dispatch::Queue> _processingQueue;

    mutable std::mutex mutex_;
    std::shared_ptr<Acp2Connection> _connection;              // under mutex_, until shuttingDown
    std::shared_ptr<platform::bluetooth::Session> _BTSession;  // under mutex_
    bool shuttingDown_ = false;                                // under mutex_
    bool retried_ = false;                                     // under mutex_
    bool settled_ = false;                                     // under mutex_
    std::vector<platform::dispatch::Block> pending_;    // under mutex_, until settled
    // On _processingQueue.
    Exchange exchange_ = Exchange::Idle;
    platform::Bytes _currentRemoteMACAddress;                             // also read under mutex_
    std::optional<platform::bluetooth::Address> _currentRemoteBTDevice;  // also read under mutex_
};

int msgOOBBTPairingLinkKeyHandler(Acp2Message *message, Acp2Session *session);
int msgOOBBTPairingCompletionInformationHandler(Acp2Message *message, Acp2Session *session);
// The accessory declared that it receives 0x00B0.
bool isOOBBTPairingSupported(const std::shared_ptr<Acp2Connection> &connection);
// Makes the feature object of an accessory that pairs this way, so its
// Bluetooth session is attached before an app asks; 0, or 19 without it.
int startMsgOOBBTPairingIfSupported(const std::shared_ptr<Acp2Connection> &connection);

}  // namespace accessory
