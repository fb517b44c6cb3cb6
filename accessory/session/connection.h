#pragma once
// The accessory connection as the message layer and the protocol manager see
// it: one accessory protocol session over one port, which owns the port's
// sessions, holds the identification and authentication state, and sends
// session data through the port's link.
//
// These are the operations the control session, the messages and the
// protocol manager call. The connection proper (its feature objects, its
// life cycle, the connection list) completes this class; the operations
// stay virtual so that tests can stand in for a connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace accessory {

class Acp2Session;
class Acp2Connection;
class Acp2Port;
class Acp2IdentificationInfo;
class Acp2AuthenticationController;
class ACPNBXConnection;
class Acp2MsgTelephony;
class Acp2MediaLibrary;
class Acp2FileTransferManager;
struct Acp2Link_st;
class Acp2AppLaunchController;
class Acp2MsgVeyra;
class Acp2MsgDestinationSharing;
class Acp2MsgNarrio;
class Acp2MsgDrivloStatusNotification;
class Acp2PowerUpdates;
class Acp2MsgUSBHostMode;
class Acp2MsgLocation;
class Acp2MsgBTPairing;
struct Acp2AccessoryPowerManager;
class Acp2HIDManager;
class Acp2NowPlaying;
class Acp2MsgCamera;
class Acp2MsgHelptap;
class Acp2MsgNavigation;
class Acp2MsgVehicleStatus;
class Acp2MsgDigitalAudio;
class Acp2MsgOOBBTPairing;
class Acp2MsgWifi;

// Completion of a notifying send, called on the queue the sender named.
using Acp2ConnectionSendCompletion = std::function<void(const std::shared_ptr<Acp2Connection> &connection,
                                                        void *context)>;

class Acp2Connection : public std::enable_shared_from_this<Acp2Connection> {
  public:
    virtual ~Acp2Connection() = default;

    // --- Link access ---
    // Service type of a negotiated link session: 0 control, 1 buffer, 2 app protocol, 3 test.
    virtual int32_t serviceTypeForSessionID(uint8_t sessionID) = 0;
    // The port's main link queue, or null without a port.
    virtual std::shared_ptr<platform::dispatch::Queue> MainQueue() = 0;
    virtual std::shared_ptr<Acp2Session> ControlSession() = 0;

    // --- What the control session's gates ask ---
    virtual int32_t identificationState() = 0;  // 5: identified
    // authState of the connection's authentication status (4: passed); 0 without one.
    virtual int32_t authenticationState() = 0;
    // Whether the connection has an authentication status object (AuthStatus).
    virtual bool hasAuthStatus() = 0;
    // Membership in the identification's messagesSentByAccessorySet and
    // messagesRcvdByAccessorySet; false without identification information.
    virtual bool isMessageSentByAccessory(uint16_t msgID) = 0;
    virtual bool isMessageRcvdByAccessory(uint16_t msgID) = 0;

    // --- Sending on a link session; true when the link took the data ---
    virtual bool SendDataForSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(
        uint8_t sessionID, const uint8_t *data, uint32_t length, Acp2ConnectionSendCompletion notify, void *context,
        std::shared_ptr<platform::dispatch::Queue> queue) = 0;

    // --- Identification and authentication (their defaults: a connection
    // that has neither) ---
    // The connection's identification information, made on first use; null
    // on a connection shutting down or failed.
    virtual std::shared_ptr<Acp2IdentificationInfo> IdentificationInfo() { return nullptr; }
    // Drops the identification information (after a rejection).
    virtual void ClearIdentificationInfo() {}
    virtual std::shared_ptr<Acp2AuthenticationController> AuthStatus() { return nullptr; }
    virtual void setIdentificationState(int32_t state) { (void)state; }
    // Version of the negotiated control session (service type 0); 0 without one.
    virtual uint8_t ControlSessionVersion() const { return 0; }
    virtual uint32_t ConnectionID() const { return 0; }
    // The port the connection runs on, as identification sees it.
    virtual std::shared_ptr<Acp2Port> port() const { return nullptr; }
    virtual bool ShuttingDown() const { return false; }
    virtual bool Failed() const { return false; }
    // Tears the connection down from its main queue.
    virtual void connectionFailed() {}
    virtual void postAccessoryNotSupportedNotification() {}
    virtual void SetupSessionsAfterIdentification() {}
    virtual void registerForSystemNotifications() {}
    // The features' start hooks once the accessory is identified, in their
    // fixed order (each feature adds its own as it lands).
    virtual void startFeaturesAfterIdentification() {}
    // The identification gate: the feature checks ORed; nonzero rejects.
    virtual uint32_t checkIdentificationInfo(Acp2IdentificationInfo &info) {
        (void)info;
        return 0;
    }
    // A wired accessory that is not an in-car system asks the user first.
    virtual bool shouldRequestUserAuthorization() { return false; }
    virtual bool IsCameraFeatureSupported() { return false; }
    // The accessory can show a car display.
    virtual bool isDrivloSupported() { return false; }
    virtual bool IsSupportedUSBHostMode() { return false; }
    virtual bool IsSupportedSNK() { return false; }
    virtual bool isDrivloSupportedOverUSB() { return false; }
    virtual bool isDrivloSupportedOverWiFi() { return false; }
    // Seconds since the epoch when authentication started and passed; 0 before.
    virtual double authStartedTime() const { return 0; }
    virtual double authSucceededTime() const { return 0; }
    // The telephony feature object, made on first use; null once the
    // connection is shutting down.
    virtual std::shared_ptr<Acp2MsgTelephony> MsgTelephony() { return nullptr; }
    // The app launch feature object, made on first use; null once the
    // connection is shutting down.
    virtual std::shared_ptr<Acp2AppLaunchController> appLaunchController() { return nullptr; }
    // The find-an-app alert for this accessory: the callback gets the
    // answer (0 ignore, 1 the store); tearing down drops it unanswered.
    virtual void postNoAppForAccessoryAlertWithCallback(std::function<void(uint32_t response)> callback) {
        (void)callback;
    }
    virtual void tearDownFindAppForAccessoryAlert() {}
    // The voice-assistant feature object, made on first use likewise.
    virtual std::shared_ptr<Acp2MsgVeyra> MsgVeyra() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgNarrio> MsgNarrio() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgDestinationSharing> MsgDestinationSharing() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgDrivloStatusNotification> MsgDrivloStatusNotification() { return nullptr; }
    // --- Feature objects, made on first use (none on a stand-in) ---
    virtual std::shared_ptr<Acp2PowerUpdates> PowerUpdates() { return nullptr; }
    virtual std::shared_ptr<Acp2AccessoryPowerManager> accessoryPowerManager() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgUSBHostMode> MsgUSBHostMode() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgLocation> MsgLocation() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgBTPairing> MsgBTPairing() { return nullptr; }
    // A Bluetooth pairing object exists (none is made).
    virtual bool HasActiveMsgBTPairing() { return false; }

    // The HID feature object, made on first use; null once the connection
    // is shutting down or has failed.
    virtual std::shared_ptr<Acp2HIDManager> ACP2HIDManager() { return nullptr; }
    // The now-playing feature object, made on first use; null once the
    // connection is shutting down or has failed.
    virtual std::shared_ptr<Acp2NowPlaying> NowPlaying() { return nullptr; }
    // The media library feature object, made on first use; null once the
    // connection is shutting down.
    virtual std::shared_ptr<Acp2MediaLibrary> MediaLibrary() { return nullptr; }
    // The camera feature object, made on first use with the identified
    // camera components; null once the connection is shutting down.
    virtual std::shared_ptr<Acp2MsgCamera> MsgCamera() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgDigitalAudio> MsgDigitalAudio() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgVehicleStatus> MsgVehicleStatus() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgNavigation> MsgNavigation() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgHelptap> MsgHelptap() { return nullptr; }
    virtual std::shared_ptr<Acp2MsgWifi> MsgWifi() { return nullptr; }
    // Asks an accessory that declared it for its Wi-Fi network once it is
    // identified: 0, or the status of the request's send.
    virtual int RequestAccessoryWiFiConfigInfoIfSupported() { return 0; }
    virtual std::shared_ptr<Acp2MsgOOBBTPairing> MsgOOBBTPairing() { return nullptr; }
    // The server's connection to the transport daemon, or null.
    virtual std::shared_ptr<ACPNBXConnection> TransportDaemonConnection() { return nullptr; }

    // --- File transfers (link session of service type 1) ---
    // The port's link while the port is up; touch it only on MainQueue().
    virtual Acp2Link_st *Acp2Link() { return nullptr; }
    // The negotiated session of that service type, 0 when none.
    virtual uint8_t sessionIDForServiceType(int32_t serviceType) {
        (void)serviceType;
        return 0;
    }
    // The negotiated version of that session, 0 for an unknown ID.
    virtual uint8_t sessionVersionForID(uint8_t sessionID) {
        (void)sessionID;
        return 0;
    }
    // The connection's file transfers, made with the connection; null once
    // it has gone.
    virtual std::shared_ptr<Acp2FileTransferManager> fileTransferManager() { return nullptr; }

    // --- App-protocol payloads (link session of service type 2) ---
    // The largest payload of one link packet; 0 without a link.
    virtual uint32_t MaxSendPayloadSize() { return 0; }
    // Queues one payload of at most MaxSendPayloadSize() from the main
    // queue; released runs once, when the link gives the packet back
    // (acknowledged, or not sent at all).
    virtual void SendEASessionPayload(platform::Bytes payload, std::function<void()> released) {
        (void)payload;
        if (released) released();
    }

    // --- In-order session payloads, from the protocol manager ---
    virtual bool ProcessControlSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool ProcessBufferSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool ProcessEASessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;
    virtual bool ProcessTestSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) = 0;

    virtual std::string description() const {
        return platform::format("<Acp2Connection %p>", static_cast<const void *>(this));
    }

  protected:
    Acp2Connection() = default;
};

}  // namespace accessory
