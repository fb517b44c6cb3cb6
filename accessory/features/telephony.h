#pragma once
// The telephony feature of one accessory connection: what an accessory with
// a phone screen asked to hear about calls, the device's communications and
// the recents and favourites lists, and the checks of its call-control
// requests. This device places no call and sends no call state: requests
// are recorded or refused, and a list request is answered by ListUpdate
// saying the list is unavailable.
//
// The records live on the feature's serial telephony queue: the handlers
// build a new request on the delivery thread and install it (or reset the
// records) synchronously there, so list work on that queue never sees a
// record change under it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "accessory/session/connection.h"
#include "accessory/session/message.h"
#include "accessory/session/session.h"
#include "platform/dispatch/queue.h"
#include "platform/notify/center.h"

namespace accessory {

enum : uint16_t {
    kAcp2MsgStartTelephonyCallStateInformation = 0x4154,
    kAcp2MsgStopTelephonyCallStateInformation = 0x4156,
    kAcp2MsgStartTelephonyUpdates = 0x4157,
    kAcp2MsgStopTelephonyUpdates = 0x4159,
    kAcp2MsgTelephonyInitiateCall = 0x415A,
    kAcp2MsgTelephonyAcceptCall = 0x415B,
    kAcp2MsgTelephonyEndCall = 0x415C,
    kAcp2MsgTelephonySwapCalls = 0x415D,
    kAcp2MsgTelephonyMergeCalls = 0x415E,
    kAcp2MsgTelephonyHoldStatusUpdate = 0x415F,
    kAcp2MsgTelephonyMuteStatusUpdate = 0x4160,
    kAcp2MsgTelephonySendDTMF = 0x4161,
    kAcp2MsgStartListUpdates = 0x4170,
    kAcp2MsgListUpdate = 0x4171,
    kAcp2MsgStopListUpdates = 0x4172,
};

// Handler statuses beyond 0 and a parameter's parse status.
constexpr int kAcp2TelephonyStatusMissing = -1;   // no message or no feature object
constexpr int kAcp2TelephonyStatusRejected = -2;  // the request failed its checks

// List codes of the list operations.
enum : int32_t { kAcp2TelephonyListBoth = 0, kAcp2TelephonyListRecents = 1, kAcp2TelephonyListFavorites = 2 };

// Car-display pairing status.
enum : int32_t {
    kAcp2DrivloPairingUnknown = 0,
    kAcp2DrivloPairingPending = 1,
    kAcp2DrivloPairingNotPaired = 2,
};

struct Acp2CallStateInfo {
    bool sendCallStateUpdates = false;
    bool useLegacySpec = false;
    bool sendvCards = false;
    bool sendAddressBookID = false;
    bool sendLabel = false;
    bool sendService = false;
    bool sendIsConferenced = false;
    bool sendDisconnectReason = false;
    bool sendStartTimestamp = false;

    void reset() { *this = Acp2CallStateInfo{}; }
    std::string description() const;
};

struct Acp2TelephonyInfo {
    bool sendTelephonyUpdates = false;
    bool sendSignalStrength = false, sendRegistrationStatus = false, sendAirplaneModeStatus = false,
         sendTTYStatus = false, sendCarrierName = false, sendCellularSupported = false, sendTelephonyEnabled = false,
         sendVidoraAudioEnabled = false, sendVidoraVideoEnabled = false, sendMuteStatus = false,
         sendCurrentCallCount = false, sendNewVoicemailCount = false, sendInitiateCallAvailable = false,
         sendEndAndAcceptAvailable = false, sendHoldAndAcceptAvailable = false, sendSwapAvailble = false,
         sendMergeAvailable = false, sendHoldAvailable = false;
    int32_t signalStrength = 0;  // protocol signal code 0 to 6; 6 after a reset
    int32_t registrationStatus = 0;
    std::string carrierName;
    bool vidoraAudioEnabled = false, vidoraVideoEnabled = false;
    uint8_t currentCallCount = 0;
    bool initiateCallAvailable = false, endAndAcceptAvailable = false, holdAndAcceptAvailable = false,
         swapAvailable = false, mergeAvailable = false, holdAvailable = false;

    void reset() {
        *this = Acp2TelephonyInfo{};
        signalStrength = 6;
    }
    std::string description() const;
};

struct Acp2RecentsListInfo {
    bool sendList = false, sendListCount = false;
    uint16_t listCount = 0, listMax = 0;
    bool listCombine = false;
    bool sendLabel = false, sendAddressBookID = false, sendUnixTimestamp = false, sendDuration = false,
         sendOccurrences = false;

    void reset() {
        *this = Acp2RecentsListInfo{};
        listCombine = true;
    }
    std::string description() const;
};

struct Acp2FavoritesListInfo {
    bool sendList = false, sendListCount = false;
    uint16_t listCount = 0, listMax = 0;
    bool sendLabel = false, sendAddressBookID = false;

    // listCount is kept.
    void reset() {
        sendList = sendListCount = sendLabel = sendAddressBookID = false;
        listMax = 0;
    }
    std::string description() const;
};

struct Acp2ListUpdateInfo {
    bool sendListUpdates = false;
    uint16_t listCap = 0;
    Acp2RecentsListInfo recentsListInfo;
    Acp2FavoritesListInfo favoritesListInfo;

    void reset() {
        sendListUpdates = false;
        listCap = 0;
        recentsListInfo.reset();
        favoritesListInfo.reset();
    }
    std::string description() const;
};

class Acp2MsgTelephony : public std::enable_shared_from_this<Acp2MsgTelephony> {
  public:
    // initWithConnection: reads "cellular-data" of the device facts once.
    static std::shared_ptr<Acp2MsgTelephony> initWithConnection(const std::shared_ptr<Acp2Connection> &connection);
    ~Acp2MsgTelephony();

    // The connection's teardown: nothing is accepted afterwards, the records
    // are reset and every notification registration of the object is gone.
    void shuttingDown();

    bool isShuttingDown() const { return isShuttingDown_.load(); }
    bool cellularDevice() const { return cellularDevice_; }
    const std::shared_ptr<platform::dispatch::Queue> &telephonyQ() const { return telephonyQ_; }
    std::shared_ptr<Acp2Connection> pAcp2Connection() const;

    // The records, read on the telephony queue.
    Acp2CallStateInfo callStateInfo();
    Acp2TelephonyInfo telephonyInfo();
    Acp2ListUpdateInfo listUpdateInfo();
    int32_t drivloPairingStatus();
    // On the telephony queue.
    void setDrivloPairingStatus(int32_t status) { drivloPairingStatus_ = status; }
    // Whether the favourites observers are registered (on the telephony queue).
    bool hasListUpdateObservers();

    // --- Installing requests (blocking on the telephony queue) ---
    void installCallStateInfo(const Acp2CallStateInfo &info);
    void resetCallStateInfo();
    void installTelephonyInfo(const Acp2TelephonyInfo &info);
    void resetTelephonyInfo();
    // An accepted StartListUpdates, in its order: the current request reset,
    // pairing status unknown, the observers removed, the new request with
    // its cap installed and logged, the observers added and (unless shutting
    // down) the first list update queued.
    void installListUpdateInfo(Acp2ListUpdateInfo info, bool drivloSupported);
    // StopListUpdates: false when no request was on.
    bool stopListUpdates();

    // --- List updates (on the telephony queue) ---
    void _sendListUpdateMessageForList(int32_t list);
    void _sendRequestForDrivloPairingStatus();
    void _sendListUpdateUnavailableMessageForList(int32_t list);
    void _addListUpdateObservers();
    void _removeListUpdateObserversSynchronously(bool now);
    void _QFNC_listChangedNotificationWithNote(const platform::notify::Notification &note);
    // note is null for an object that is no notification.
    void _QFNC_sendListUpdateWithNote(const platform::notify::Notification *note);

    struct Private {};
    Acp2MsgTelephony(Private, const std::shared_ptr<Acp2Connection> &connection);

  private:
    void removeObserversNow();

    std::atomic<bool> isShuttingDown_{false};
    std::shared_ptr<platform::dispatch::Queue> telephonyQ_;
    // Weak: the connection owns the object and outlives it.
    const std::weak_ptr<Acp2Connection> connection_;
    bool cellularDevice_ = false;
    // telephonyQ_ only.
    Acp2CallStateInfo callStateInfo_;
    Acp2TelephonyInfo telephonyInfo_;
    Acp2ListUpdateInfo listUpdateInfo_;
    int32_t drivloPairingStatus_ = kAcp2DrivloPairingUnknown;
    platform::notify::Center::Token listObserver_ = 0, entryObserver_ = 0;
};

// --- Handlers ---
int msgStartCallStateUpdates(Acp2Message *message, Acp2Session *session);
int msgStopCallStateUpdates(Acp2Message *message, Acp2Session *session);
int msgStartTelephonyUpdates(Acp2Message *message, Acp2Session *session);
int msgStopTelephonyUpdates(Acp2Message *message, Acp2Session *session);
int msgTelephonyInitiateCall(Acp2Message *message, Acp2Session *session);
int msgTelephonyAcceptCall(Acp2Message *message, Acp2Session *session);
int msgTelephonyEndCall(Acp2Message *message, Acp2Session *session);
int msgTelephonySwapCalls(Acp2Message *message, Acp2Session *session);
int msgTelephonyMergeCalls(Acp2Message *message, Acp2Session *session);
int msgTelephonyHoldStatusUpdate(Acp2Message *message, Acp2Session *session);
int msgTelephonyMuteStatusUpdate(Acp2Message *message, Acp2Session *session);
int msgTelephonySendDTMF(Acp2Message *message, Acp2Session *session);
int msgTelephonyStartListUpdates(Acp2Message *message, Acp2Session *session);
int msgTelephonyStopListUpdates(Acp2Message *message, Acp2Session *session);

}  // namespace accessory
