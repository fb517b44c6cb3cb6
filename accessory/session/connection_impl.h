#pragma once
// The connection proper: one accessory protocol session over one port. It
// turns the sessions the link negotiated into the control session, routes
// session payloads, sends on the link, and keeps the process-wide list of
// connections keyed by the 32-bit connection ID that app clients name.
//
// The connection holds the accessory's identification information and its
// authentication, and answers the control session's gates from them.
// Feature objects join the connection as their services land.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "accessory/identity/post_alert.h"
#include "accessory/session/connection.h"
#include "accessory/session/file_transfers.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"
#include "platform/value/value.h"

namespace accessory {

class Acp2PortImpl;
struct Acp2Link_st;
struct Acp2TimeSync_st;
struct Acp2TestSession_st;

constexpr uint32_t kAcp2ConnectionMagicAlive = 0xABCDEF01;
constexpr uint32_t kAcp2ConnectionMagicDead = 0x543210FE;
constexpr int32_t kAcp2IdentificationStateInitial = 6;

// The connection is the delegate of the test commands' file transfers.
class Acp2ConnectionImpl : public Acp2Connection,
                           public Acp2FileTransferSendDelegate,
                           public Acp2FileTransferRecvDelegate {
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
    // The HID components running on every listed connection.
    static uint32_t activeHIDDescriptorCountForAllConnections();
    static void handleGoToSleep();
    static void handleWakeUp();

    // --- Life cycle ---
    void SetupSessionsAfterLinkInitialization();
    void SetupSessionsAfterIdentification() override;
    void registerForSystemNotifications() override;
    void unregisterForSystemNotifications();
    void connectionDown();
    void connectionFailed() override;
    void setIsShuttingDown() { _shuttingDown = true; }
    void SetNotInListShuttingDown();

    // --- Identification and authentication ---
    std::shared_ptr<Acp2IdentificationInfo> IdentificationInfo() override;
    void ClearIdentificationInfo() override;
    std::shared_ptr<Acp2AuthenticationController> AuthStatus() override;
    void processAuthChangeNotification(const platform::notify::Notification &note);
    uint32_t checkIdentificationInfo(Acp2IdentificationInfo &info) override;
    void startFeaturesAfterIdentification() override;
    void postAccessoryNotSupportedNotification() override;
    std::shared_ptr<ACPNBXConnection> TransportDaemonConnection() override;
    std::shared_ptr<Acp2Port> port() const override;
    std::shared_ptr<Acp2PowerUpdates> PowerUpdates() override;
    std::shared_ptr<Acp2AccessoryPowerManager> accessoryPowerManager() override { return _accessoryPowerManager; }
    std::shared_ptr<Acp2MsgUSBHostMode> MsgUSBHostMode() override;
    std::shared_ptr<Acp2MsgLocation> MsgLocation() override;
    std::shared_ptr<Acp2MsgBTPairing> MsgBTPairing() override;
    bool HasActiveMsgBTPairing() override;

    // --- Feature questions ---
    bool shouldRequestUserAuthorization() override;
    bool IsCameraFeatureSupported() override;
    std::shared_ptr<Acp2MsgTelephony> MsgTelephony() override;
    std::shared_ptr<Acp2AppLaunchController> appLaunchController() override;
    void postNoAppForAccessoryAlertWithCallback(std::function<void(uint32_t response)> callback) override;
    void tearDownFindAppForAccessoryAlert() override;
    // The hold switch went off: a find-app alert held back shows now.
    void _shouldPostNoAppAlertIfHoldSwitchOff();
    bool findAppForAccessoryAlertDelayedForLockScreen();
    std::shared_ptr<Acp2MsgVeyra> MsgVeyra() override;
    std::shared_ptr<Acp2MsgNarrio> MsgNarrio() override;
    std::shared_ptr<Acp2MsgDestinationSharing> MsgDestinationSharing() override;
    std::shared_ptr<Acp2MsgDrivloStatusNotification> MsgDrivloStatusNotification() override;
    std::shared_ptr<Acp2HIDManager> ACP2HIDManager() override;
    std::shared_ptr<Acp2NowPlaying> NowPlaying() override;
    std::shared_ptr<Acp2MediaLibrary> MediaLibrary() override;
    std::shared_ptr<Acp2MsgCamera> MsgCamera() override;
    std::shared_ptr<Acp2MsgHelptap> MsgHelptap() override;
    std::shared_ptr<Acp2MsgNavigation> MsgNavigation() override;
    std::shared_ptr<Acp2MsgVehicleStatus> MsgVehicleStatus() override;
    std::shared_ptr<Acp2MsgDigitalAudio> MsgDigitalAudio() override;
    std::shared_ptr<Acp2MsgWifi> MsgWifi() override;
    int RequestAccessoryWiFiConfigInfoIfSupported() override;
    std::shared_ptr<Acp2MsgOOBBTPairing> MsgOOBBTPairing() override;
    bool isDrivloSupported() override;
    // USB host mode for an authenticated accessory of the maker or its hardware module.
    bool IsSupportedUSBHostMode() override;
    // The device can take a camera adapter (a device fact).
    bool IsSupportedSNK() override;
    bool isDrivloSupportedOverUSB() override;
    bool isDrivloSupportedOverWiFi() override;

    // --- Acp2Connection ---
    int32_t serviceTypeForSessionID(uint8_t sessionID) override;
    std::shared_ptr<platform::dispatch::Queue> MainQueue() override;
    std::shared_ptr<Acp2Session> ControlSession() override;
    int32_t identificationState() override { return _identificationState.load(); }
    int32_t authenticationState() override;
    bool hasAuthStatus() override { return true; }
    bool isMessageSentByAccessory(uint16_t msgID) override;
    bool isMessageRcvdByAccessory(uint16_t msgID) override;
    bool SendDataForSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool SendDataForSessionDataLenAndNotifyWithContextOnQueue(uint8_t sessionID, const uint8_t *data, uint32_t length,
                                                              Acp2ConnectionSendCompletion notify, void *context,
                                                              std::shared_ptr<platform::dispatch::Queue> queue) override;
    bool ProcessControlSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool ProcessBufferSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    bool ProcessEASessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    uint32_t MaxSendPayloadSize() override;
    void SendEASessionPayload(platform::Bytes payload, std::function<void()> released) override;
    bool ProcessTestSessionDataLen(uint8_t sessionID, const uint8_t *data, uint32_t length) override;
    std::string description() const override;

    // --- Link access ---
    Acp2Link_st *Acp2Link() override;
    uint8_t sessionIDForServiceType(int32_t serviceType) override;
    uint8_t sessionVersionForID(uint8_t sessionID) override;
    // Link events 0 and 1 go to the file transfer manager; its answer.
    int EventNotifyParam(uint8_t event, void *param);
    std::shared_ptr<Acp2FileTransferManager> fileTransferManager() override;

    // --- Time synchronisation of the link ---
    void ACP2TimeSyncSetParamsThresholdInterval(uint64_t uncertaintyThreshold, uint32_t measurementInterval);
    // Calls the closure on the link queue with the offset estimate, its
    // uncertainty, the threshold and the interval; not at all without a link.
    void ACP2TimeSyncInfoDictPerformBlock(const std::function<void(const platform::Value &)> &block);
    void ACP2TimeSyncResetKalmanFilter();
    // The link's report hook: the four values go to the apps.
    static void timeSyncReported(Acp2Link_st *link, const Acp2TimeSync_st *ts);

    // --- Test sessions (connection_test_commands.cpp) ---
    // Served only while the test setting is on, and only for an accessory
    // that authenticated.
    static bool testSessionsEnabled();
    // Records for the link's negotiated test sessions, when enabled.
    void createServiceTests();
    void releaseServiceTests();
    size_t serviceTestCount();
    // The receive callback of every test session: a whole frame.
    static void testDataHandler(Acp2TestSession_st *testSession);
    // The file commands: "rf" takes the accessory's file on a buffer ID,
    // "sf" sends it files; text is the command with its frame offsets.
    void _HandleTestCmdRecvFile(const char *text, uint32_t buffLen, uint8_t testSessionID);
    void _HandleTestCmdSendFile(const char *text, uint32_t buffLen, uint8_t testSessionID, uint8_t testID);
    // On the main queue: the "sfsetup" frame of one test file, then the file.
    void startTestSendFile(uint8_t testSessionID, uint8_t testID, std::shared_ptr<Acp2FileTransferSend> transfer,
                           uint32_t size, uint32_t index);
    // The one file receive of the test commands.
    std::shared_ptr<Acp2FileTransferRecv> TestRecvFile();
    void setTestRecvFile(std::shared_ptr<Acp2FileTransferRecv> transfer);
    // Clears TestRecvFile when it is that transfer.
    void dropTestRecvFile(const std::shared_ptr<Acp2FileTransferRecv> &transfer);
    // The test transfers' delegate operations.
    void fileTransferSendDidSend(const std::shared_ptr<Acp2FileTransferSend> &transfer) override;
    bool fileTransferSendDidTimeout(const std::shared_ptr<Acp2FileTransferSend> &transfer) override;
    void fileTransferRecvDidGetBuffSoFarOutOf(const std::shared_ptr<Acp2FileTransferRecv> &transfer,
                                              const platform::Bytes &buff, uint64_t soFar, uint64_t outOf) override;
    void fileTransferRecvDidFinish(const std::shared_ptr<Acp2FileTransferRecv> &transfer, bool success) override;
    bool fileTransferRecvDidTimeout(const std::shared_ptr<Acp2FileTransferRecv> &transfer) override;

    uint32_t Magic() const { return _magic.load(); }
    uint32_t ConnectionID() const override { return _connectionID; }
    std::shared_ptr<Acp2PortImpl> Port() const { return _port.lock(); }
    const std::shared_ptr<platform::dispatch::Queue> &SerializeQ() const { return _serializeQ; }
    bool IsInList() const { return _isInList.load(); }
    bool ShuttingDown() const override { return _shuttingDown.load(); }
    bool Failed() const override { return _failed.load(); }
    uint8_t ControlSessionVersion() const override { return _ControlSessionVersion; }
    void setIdentificationState(int32_t state) override { _identificationState = state; }
    double authStartedTime() const override { return _authStartedTime.load(); }
    double authSucceededTime() const override { return _authSucceededTime.load(); }
    // The accessory's record for app clients (the app-protocol manager's).
    platform::Value AccessoryDictionary() const;

    struct Private {};
    Acp2ConnectionImpl(Private, const std::shared_ptr<Acp2PortImpl> &port);

  private:
    void createControlSession(uint8_t sessionID);
    void _connectionShutdown();
    // The identification information without making it.
    std::shared_ptr<Acp2IdentificationInfo> existingIdentificationInfo() const;
    void observeAuthenticationState();
    void observeHoldSwitch();
    void stopObserving();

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
    std::shared_ptr<Acp2IdentificationInfo> _IdentificationInfo;  // under sessionMutex_
    std::shared_ptr<Acp2AuthenticationController> _authStatus;     // under sessionMutex_
    std::shared_ptr<Acp2MsgTelephony> _msgTelephony;               // under sessionMutex_
    std::shared_ptr<Acp2MediaLibrary> _mediaLibrary;               // under sessionMutex_
    std::shared_ptr<Acp2FileTransferManager> _fileTransferManager;  // under sessionMutex_
    std::shared_ptr<Acp2AppLaunchController> _appLaunchController;  // under sessionMutex_
    std::shared_ptr<Acp2MsgVeyra> _veyra;                          // under sessionMutex_
    std::shared_ptr<Acp2MsgNarrio> _narrio;                        // under sessionMutex_
    std::shared_ptr<Acp2MsgDestinationSharing> _msgDestinationSharing;  // under sessionMutex_
    std::shared_ptr<Acp2MsgDrivloStatusNotification> _msgDrivloStatusNotification;  // under sessionMutex_
    std::shared_ptr<Acp2PowerUpdates> _powerUpdates;              // under sessionMutex_
    std::shared_ptr<Acp2MsgUSBHostMode> _msgUSBHostMode;          // under sessionMutex_
    std::shared_ptr<Acp2MsgLocation> _msgLocation;                // under sessionMutex_
    std::shared_ptr<Acp2MsgBTPairing> _msgBTPairing;              // under sessionMutex_
    const std::shared_ptr<Acp2AccessoryPowerManager> _accessoryPowerManager;
    std::shared_ptr<Acp2HIDManager> _hidManager;                   // under sessionMutex_
    std::shared_ptr<Acp2NowPlaying> _nowPlaying;                   // under sessionMutex_
    std::shared_ptr<Acp2MsgCamera> _msgCamera;                     // under sessionMutex_
    std::shared_ptr<Acp2MsgHelptap> _helptap;  // under sessionMutex_
    std::shared_ptr<Acp2MsgNavigation> _msgNavigation;  // under sessionMutex_
    std::shared_ptr<Acp2MsgVehicleStatus> _msgVehicleStatus;  // under sessionMutex_
    std::shared_ptr<Acp2MsgDigitalAudio> _msgDigitalAudio;  // under sessionMutex_
    std::shared_ptr<Acp2MsgWifi> _msgWifi;  // under sessionMutex_
    std::shared_ptr<Acp2MsgOOBBTPairing> _msgOOBBTPairing;  // under sessionMutex_
    std::atomic<double> _authStartedTime{0}, _authSucceededTime{0};
    std::mutex serviceTestsMutex_;
    std::map<uint8_t, std::unique_ptr<Acp2TestSession_st>> _serviceTests;  // under serviceTestsMutex_
    std::mutex testRecvFileMutex_;
    std::shared_ptr<Acp2FileTransferRecv> _testRecvFile;  // under testRecvFileMutex_
    // Observations (under sessionMutex_).
    platform::notify::Center::Token authObserver_ = 0, nameObserver_ = 0, timeObserver_ = 0, holdSwitchObserver_ = 0;
    // The alert slot is touched on the port's main queue and at connection down.
    std::mutex alertMutex_;
    Acp2PostAlert::Slot _accessoryNotSupportedAlert;
    Acp2PostAlert::Slot _noAppForAccessoryAlert;
    // A find-app alert waiting for the hold switch to go off (under alertMutex_).
    std::function<void(uint32_t)> _callbackForNoAppForAccessory;
    bool _findAppForAccessoryAlertDelayedForLockScreen = false;
};

}  // namespace accessory
