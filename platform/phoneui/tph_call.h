#pragma once
// The phone UI framework's call: one call as the phone screens show it,
// over one or more of the telephony service's calls (a conference on one
// device is one TPHCall standing for all of its calls).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/telephony/call.h"
#include "platform/telephony/call_center.h"
#include "platform/log/log.h"
#include "platform/value/error.h"

namespace platform::phoneui {

using telephony::TUCall;

// What a call's service offers.
enum TPHCallSupport : int {
    kTPHCallSupportNone = 0,
    kTPHCallSupportAudio = 1 << 0,
    kTPHCallSupportVideo = 1 << 1,
};

// How long the call screens' cross-fading texts stay, and each fade.
inline constexpr double TPHCrossFadeDelay = 1.5;
inline constexpr double TPHCrossFadeDuration = 0.5;

// YES for the disconnect reasons that mean the call failed (8 to 14, 16 to
// 19, 22 to 24).
bool tph_disconnectedReasonIsFailure(int reason);

class TPHCall {
  public:
    explicit TPHCall(std::vector<std::shared_ptr<TUCall>> calls);

    // Groups conferenced calls of one device into one TPHCall; the others
    // stand alone, in the given order.
    static std::vector<std::shared_ptr<TPHCall>> callsFromTUCalls(const std::vector<std::shared_ptr<TUCall>> &calls);
    // The call the screens show first: active, then sending, held, ringing,
    // ending; null when none is in any of these.
    static std::shared_ptr<TPHCall> currentCallFromCalls(const std::vector<std::shared_ptr<TPHCall>> &calls);
    // Places the request on the shared call centre; the new call or null.
    static std::shared_ptr<TPHCall> dial(const telephony::TUDialRequest &request, Error *error = nullptr);
    // The services a call may use: audio always, video for video calls.
    // A process's tests may set what it answers (null: the platform's).
    static int callSupportForService(int service);
    static void setCallSupportForServiceForTesting(std::function<int(int)> support);
    // What a ringing call of the service is ("Phone Call", …).
    static std::string descriptionForIncomingCallService(int service);
    // For logs: the service's and the support's names.
    static std::string descriptionForCallService(int service);
    static std::string descriptionForCallSupport(int support);

    const std::vector<std::shared_ptr<TUCall>> &TUCalls() const { return calls_; }
    const TUCall &primary() const { return *calls_.front(); }

    int status() const;
    bool wasDeclined() const;
    bool hasFailed() const;
    bool wantsHoldMusic() const;
    bool isEmergencyCall() const;
    bool isEmergencySOSCall() const;
    bool isConferenced() const { return calls_.size() > 1 || primary().isConferenced(); }
    bool isOutgoing() const { return primary().isOutgoing(); }
    bool isVideo() const { return primary().isVideo(); }
    bool supportsRelay() const;
    int callService() const { return primary().service(); }
    int callSupport() const { return callSupportForService(callService()); }
    // The caller's name, else the number; a conference's localised word
    // when several calls.
    std::string displayName() const;
    // "Calling…", "Ringing…" or "On Hold", the running duration while
    // active ("0:07", "1:02:03"), "Call Ended" once over.
    std::string statusString() const;
    // Seconds since the call connected, on the current date (0 before).
    double duration() const;

    // Ends every call it stands for with the reason and the source.
    bool disconnectWithReasonFromSource(int reason, const std::string &source, Error *error = nullptr);

    // Writes the call to the phone's general log, names kept private.
    void logWithReasonIndented(const std::string &reason, bool indented, const log::Handle &to) const;
    std::string description() const;

    bool isEqual(const TPHCall &other) const;

  private:
    std::vector<std::shared_ptr<TUCall>> calls_;
};

// The dial request's log lines.
void tph_logWithReasonIndented(const telephony::TUDialRequest &request, const std::string &reason, bool indented,
                               const log::Handle &to);

}  // namespace platform::phoneui
