#pragma once
// The telephony service's calls as its clients see them: a call's handle,
// status and flags, the dial request, the call capabilities, and the names
// of the notifications every client's call centre posts in its process
// when the calls change. A call is an immutable snapshot of one record of
// corvel-telephonyd; the centre hands out new ones on every change.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::telephony {

inline constexpr const char *TUCallCenterCallStatusChangedNotification = "TUCallCenterCallStatusChangedNotification";
inline constexpr const char *TUCallCenterVideoCallStatusChangedNotification =
    "TUCallCenterVideoCallStatusChangedNotification";
inline constexpr const char *TUCallCenterCallContinuityStateChangedNotification =
    "TUCallCenterCallContinuityStateChangedNotification";
inline constexpr const char *TUCallCenterCallWantsHoldMusicChangedNotification =
    "TUCallCenterCallWantsHoldMusicChangedNotification";
inline constexpr const char *TUCallCenterCallerIDChangedNotification = "TUCallCenterCallerIDChangedNotification";
inline constexpr const char *TUCallShouldSuppressRingingChangedNotification =
    "TUCallShouldSuppressRingingChangedNotification";
inline constexpr const char *TUCallCapabilitiesVidoraAvailabilityChangedNotification =
    "TUCallCapabilitiesVidoraAvailabilityChangedNotification";
inline constexpr const char *TUCallCenterCallConnectedNotification = "TUCallCenterCallConnectedNotification";

// Statuses of a call.
enum TUCallStatus : int {
    kTUCallStatusIdle = 0,
    kTUCallStatusActive = 1,
    kTUCallStatusHeld = 2,
    kTUCallStatusSending = 3,
    kTUCallStatusRinging = 4,
    kTUCallStatusDisconnecting = 5,
    kTUCallStatusDisconnected = 6,
};

// The provider a call runs on.
enum TUCallService : int {
    kTUCallServiceUnknown = 0,
    kTUCallServiceTelephony = 1,
    kTUCallServiceVideo = 2,
};

struct TUHandle {
    enum Type : int { kGeneric = 1, kPhoneNumber = 2, kEmailAddress = 3 };
    int type = kPhoneNumber;
    std::string value;

    Value toValue() const;
    static std::optional<TUHandle> fromValue(const Value &value);
    bool operator==(const TUHandle &) const = default;
};

// A request to place a call.
struct TUDialRequest {
    TUHandle handle;
    int service = kTUCallServiceTelephony;
    // Dial on the paired phone rather than on this device.
    bool onPairedDevice = true;

    Value toValue() const;
    static std::optional<TUDialRequest> fromValue(const Value &value);
    std::string description() const;
    // The address that asks the phone app to place it: "tudial:" with the
    // handle's value percent-encoded as the path, then "?type=T&service=S".
    std::string URL() const;
};
inline constexpr const char *kTUDialRequestURLScheme = "tudial";

// One call as the service last described it.
class TUCall {
  public:
    TUCall() = default;
    TUCall(const TUCall &) = default;
    TUCall &operator=(const TUCall &) = default;
    virtual ~TUCall() = default;
    // Null when the record lacks an identifier or a status, or a field has
    // the wrong type.
    static std::shared_ptr<TUCall> fromValue(const Value &record);
    Value toValue() const;

    const std::string &uniqueProxyIdentifier() const { return id_; }
    virtual int status() const { return status_; }
    const TUHandle &handle() const { return handle_; }
    // The caller's name as the network or the phone gave it; may be empty.
    const std::string &callerNameFromNetwork() const { return name_; }
    // The name the screens show: the network's, else the number or address.
    virtual std::string displayName() const { return name_.empty() ? handle_.value : name_; }
    // The other party's number or address.
    virtual std::string destinationID() const { return handle_.value; }
    virtual bool isOutgoing() const { return outgoing_; }
    virtual int disconnectedReason() const { return disconnectedReason_; }
    // What dials the other party again; none without a number or address.
    virtual std::optional<TUDialRequest> dialRequestForRedial() const;
    // Seconds since the reference date the call connected; 0 before.
    virtual double startTime() const { return dateConnected_.value_or(0); }
    // Runs on the paired phone (the default paired device).
    bool isOnDefaultPairedDevice() const { return onPairedDevice_; }
    bool isHostedOnCurrentDevice() const { return hosted_; }
    bool wantsHoldMusic() const { return wantsHoldMusic_; }
    bool isEmergency() const { return emergency_; }
    virtual bool isSOS() const { return sos_; }
    bool isConferenced() const { return conferenced_; }
    // The phone lets the wrist pull this call over.
    bool supportsRelay() const { return supportsRelay_; }
    bool wasDeclined() const { return declined_; }
    bool needsManualInCallSounds() const { return manualInCallSounds_; }
    virtual int service() const { return service_; }
    bool isVideo() const { return service() == kTUCallServiceVideo; }
    // Seconds since the reference date; empty until the call connected.
    std::optional<double> dateConnected() const { return dateConnected_; }

    // The call without names and numbers unless debug logging is on.
    std::string description() const;

  private:
    std::string id_;
    int status_ = kTUCallStatusIdle;
    TUHandle handle_;
    std::string name_;
    bool outgoing_ = false;
    int disconnectedReason_ = 0;
    bool onPairedDevice_ = false;
    bool hosted_ = false;
    bool wantsHoldMusic_ = false;
    bool emergency_ = false;
    bool sos_ = false;
    bool conferenced_ = false;
    bool supportsRelay_ = false;
    bool declined_ = false;
    bool manualInCallSounds_ = false;
    int service_ = kTUCallServiceTelephony;
    std::optional<double> dateConnected_;
};


// Whether a destination is a phone number (digits, with the signs a dialled
// number may carry) rather than an address.
bool destinationIdIsPhoneNumber(const std::string &destination);

// A call's provider (telephony or video calling).
struct TUCallProvider {
    std::string identifier;
    int service = kTUCallServiceTelephony;
    bool isTelephonyProvider() const { return service == kTUCallServiceTelephony; }
};

// The app's side of a call that the telephony service holds: what the
// service last told of it. A subclass may answer its properties itself.
class TUProxyCall : public TUCall {
  public:
    TUProxyCall() = default;
    explicit TUProxyCall(const TUCall &call) : TUCall(call) {}
};

// Names and numbers go into logs only while debug logging is on.
std::string privateText(const std::string &text);

}  // namespace platform::telephony
