#pragma once
// The phone app's snapshot of the calls: this device's and the paired
// phone's, why the snapshot was made, and what follows from the two lists.
// Derived answers are worked out anew at every read.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notify/center.h"
#include "platform/phoneui/tph_call.h"

namespace apps {

using platform::phoneui::TPHCall;
using platform::telephony::TUCall;
using platform::telephony::TUDialRequest;

enum TPHCallConfigurationChangeSourceType : int32_t {
    TPHCallConfigurationChangeSourceTypeNotification = 0,
    TPHCallConfigurationChangeSourceTypeUITrigger = 1,
    TPHCallConfigurationChangeSourceTypeString = 2,
};

class TPHCallConfigurationChangeSource {
  public:
    // The payload: a notification, a trigger's description or a text.
    struct Payload {
        std::optional<platform::notify::Notification> notification;
        std::string text;
    };

    TPHCallConfigurationChangeSource() : TPHCallConfigurationChangeSource(std::string("bad source")) {}
    TPHCallConfigurationChangeSource(int32_t type, Payload payload) : type_(type), payload_(std::move(payload)) {}
    explicit TPHCallConfigurationChangeSource(const platform::notify::Notification &notification)
        : type_(TPHCallConfigurationChangeSourceTypeNotification), payload_{notification, {}} {}
    explicit TPHCallConfigurationChangeSource(std::string text)
        : type_(TPHCallConfigurationChangeSourceTypeString), payload_{std::nullopt, std::move(text)} {}
    static std::shared_ptr<TPHCallConfigurationChangeSource> initWithUTF8String(const char *text);

    int32_t type() const { return type_; }
    void setType(int32_t type) { type_ = type; }
    const Payload &payload() const { return payload_; }
    void setPayload(Payload payload) { payload_ = std::move(payload); }

    // The notification's name, "UITrigger: …", or the text; empty for a
    // type outside 0 to 2.
    std::optional<std::string> description() const;

  private:
    int32_t type_;
    Payload payload_;
};

using TPHCalls = std::vector<std::shared_ptr<TPHCall>>;

class TPHCallConfiguration {
  public:
    TPHCallConfiguration() = default;
    // A snapshot of mock calls (mock_call.h) for tests of the call screens:
    // incoming, active, outgoing and held, in that order, each only when
    // its name is given; all with the SOS flag and the destination
    // "123456789" on the telephony service, none on the phone.
    static std::shared_ptr<TPHCallConfiguration>
    callConfigurationWithIncomingCallOverrideNameIncomingCallStatusActiveCallOverrideNameActiveCallStatusActiveCallDisconnectedReasonHeldCallOverrideNameHeldCallStatusOutgoingCallOverrideNameOutgoingCallStatusIsSOSSource(
        const std::optional<std::string> &incomingName, int32_t incomingStatus,
        const std::optional<std::string> &activeName, int32_t activeStatus, int32_t activeDisconnectedReason,
        const std::optional<std::string> &heldName, int32_t heldStatus, const std::optional<std::string> &outgoingName,
        int32_t outgoingStatus, bool isSOS, std::shared_ptr<TPHCallConfigurationChangeSource> source);
    TPHCallConfiguration(TPHCalls calls, TPHCalls callsOnDefaultPairedDevice,
                         std::shared_ptr<TPHCallConfigurationChangeSource> source)
        : calls_(std::move(calls)), callsOnDefaultPairedDevice_(std::move(callsOnDefaultPairedDevice)),
          source_(std::move(source)) {}

    const TPHCalls &calls() const { return calls_; }
    const TPHCalls &callsOnDefaultPairedDevice() const { return callsOnDefaultPairedDevice_; }

    const std::optional<TUDialRequest> &dialPrompt() const { return dialPrompt_; }
    void setDialPrompt(std::optional<TUDialRequest> r) { dialPrompt_ = std::move(r); }
    const std::optional<TUDialRequest> &redialPrompt() const { return redialPrompt_; }
    void setRedialPrompt(std::optional<TUDialRequest> r) { redialPrompt_ = std::move(r); }
    const std::vector<std::string> &SOSDisambiguationPrompt() const { return sosPrompt_; }
    void setSOSDisambiguationPrompt(std::vector<std::string> p) { sosPrompt_ = std::move(p); }
    const std::shared_ptr<TPHCall> &callEnded() const { return callEnded_; }
    void setCallEnded(std::shared_ptr<TPHCall> c) { callEnded_ = std::move(c); }
    const std::shared_ptr<TPHCall> &callHandingOff() const { return callHandingOff_; }
    void setCallHandingOff(std::shared_ptr<TPHCall> c) { callHandingOff_ = std::move(c); }
    const std::shared_ptr<TPHCall> &callHandingOffToQuib() const { return callHandingOffToQuib_; }
    void setCallHandingOffToQuib(std::shared_ptr<TPHCall> c) { callHandingOffToQuib_ = std::move(c); }
    const std::shared_ptr<TPHCallConfigurationChangeSource> &source() const { return source_; }
    void setSource(std::shared_ptr<TPHCallConfigurationChangeSource> s) { source_ = std::move(s); }

    std::shared_ptr<TPHCall> incomingCall() const;
    std::shared_ptr<TPHCall> activeCall() const;
    std::shared_ptr<TPHCall> currentCall() const;
    TPHCalls callsEnding() const;
    TPHCalls callsEnded() const;
    TPHCalls callsNotDeclined() const;
    TPHCalls callsFailed() const;
    std::shared_ptr<TPHCall> callToAnswerOnPhone() const;
    bool hasEmergencyCall() const;
    bool hasEmergencySOSCall() const;
    bool hasHostedCall() const;

    // Keeps the calls for which the test answers false.
    void removeCallsPassingTest(const std::function<bool(const TPHCall &)> &test);

    std::string description() const;
    // One line of the reason (a format given this snapshot's description as
    // its one %@), the snapshot's calls, then an empty line.
    static void logWithReason(const TPHCallConfiguration *configuration, const std::string &reason);
    void _log() const;

  private:
    TPHCalls calls_, callsOnDefaultPairedDevice_;
    std::optional<TUDialRequest> dialPrompt_, redialPrompt_;
    std::vector<std::string> sosPrompt_;
    std::shared_ptr<TPHCall> callEnded_, callHandingOff_, callHandingOffToQuib_;
    std::shared_ptr<TPHCallConfigurationChangeSource> source_;
};

// The names of what a call-alert screen can be showing.
enum TPHAlertDisplay : int32_t {
    TPHAlertDisplayUnknown = 0,
    TPHAlertDisplayIncomingCall,
    TPHAlertDisplayRespondingWithMessageToIncomingCall,
    TPHAlertDisplayInCall,
    TPHAlertDisplayCallToAnswerOnPhone,
    TPHAlertDisplayCallHandingOff,
    TPHAlertDisplayFailedCallRedialPrompt,
    TPHAlertDisplayDialPrompt,
    TPHAlertDisplaySOSInCall,
    TPHAlertDisplaySOSDisambiguation,
    TPHAlertDisplaySOSNotifyContacts,
    TPHAlertDisplayCallEnded,
    TPHAlertDisplayNone,
};
std::optional<std::string> QFStringFromTPHAlertDisplay(int32_t display);

// The app's additions to the platform's call.
bool tph_hasFailed(const TUCall &call);
std::string tph_description(const TUCall &call);

}  // namespace apps
