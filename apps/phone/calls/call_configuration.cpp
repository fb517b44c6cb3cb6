#include "apps/phone/calls/call_configuration.h"

#include <algorithm>

#include "apps/phone/calls/general_log.h"
#include "platform/base/format.h"

namespace apps {

using platform::telephony::kTUCallStatusActive;
using platform::telephony::kTUCallStatusDisconnected;
using platform::telephony::kTUCallStatusDisconnecting;
using platform::telephony::kTUCallStatusRinging;

std::shared_ptr<TPHCallConfigurationChangeSource> TPHCallConfigurationChangeSource::initWithUTF8String(
    const char *text) {
    return std::make_shared<TPHCallConfigurationChangeSource>(std::string(text ? text : ""));
}

std::optional<std::string> TPHCallConfigurationChangeSource::description() const {
    switch (type_) {
        case TPHCallConfigurationChangeSourceTypeNotification:
            return payload_.notification ? payload_.notification->name : std::string("(null)");
        case TPHCallConfigurationChangeSourceTypeUITrigger: return "UITrigger: " + payload_.text;
        case TPHCallConfigurationChangeSourceTypeString: return payload_.text;
        default: return std::nullopt;
    }
}

namespace {

std::shared_ptr<TPHCall> firstWithStatus(const TPHCalls &calls, int status) {
    for (const auto &c : calls)
        if (c->status() == status) return c;
    return nullptr;
}

TPHCalls filtered(const TPHCalls &calls, const std::function<bool(const TPHCall &)> &keep) {
    TPHCalls out;
    for (const auto &c : calls)
        if (keep(*c)) out.push_back(c);
    return out;
}

std::string describe(const std::shared_ptr<TPHCall> &call) { return call ? call->description() : "(null)"; }

std::string describe(const TPHCalls &calls) {
    std::string out = "(";
    for (size_t i = 0; i < calls.size(); ++i) out += (i ? ", " : "") + calls[i]->description();
    return out + ")";
}

}  // namespace

std::shared_ptr<TPHCall> TPHCallConfiguration::incomingCall() const { return firstWithStatus(calls_, kTUCallStatusRinging); }

std::shared_ptr<TPHCall> TPHCallConfiguration::activeCall() const { return firstWithStatus(calls_, kTUCallStatusActive); }

std::shared_ptr<TPHCall> TPHCallConfiguration::currentCall() const { return TPHCall::currentCallFromCalls(calls_); }

TPHCalls TPHCallConfiguration::callsEnding() const {
    return filtered(calls_, [](const TPHCall &c) { return c.status() == kTUCallStatusDisconnecting; });
}

TPHCalls TPHCallConfiguration::callsEnded() const {
    return filtered(calls_, [](const TPHCall &c) { return c.status() == kTUCallStatusDisconnected && !c.hasFailed(); });
}

TPHCalls TPHCallConfiguration::callsNotDeclined() const {
    return filtered(calls_, [](const TPHCall &c) { return !c.wasDeclined(); });
}

TPHCalls TPHCallConfiguration::callsFailed() const {
    return filtered(calls_, [](const TPHCall &c) { return c.hasFailed(); });
}

std::shared_ptr<TPHCall> TPHCallConfiguration::callToAnswerOnPhone() const {
    for (const auto &c : callsOnDefaultPairedDevice_)
        if (c->wantsHoldMusic()) return c;
    return nullptr;
}

bool TPHCallConfiguration::hasEmergencyCall() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->isEmergencyCall(); });
}

bool TPHCallConfiguration::hasEmergencySOSCall() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->isEmergencySOSCall(); });
}

bool TPHCallConfiguration::hasHostedCall() const {
    for (const auto &c : calls_)
        for (const auto &tu : c->TUCalls())
            if (tu->isHostedOnCurrentDevice()) return true;
    return false;
}

void TPHCallConfiguration::removeCallsPassingTest(const std::function<bool(const TPHCall &)> &test) {
    calls_ = filtered(calls_, [&](const TPHCall &c) { return !test(c); });
}

std::string TPHCallConfiguration::description() const {
    return platform::format("<TPHCallConfiguration %p>, incoming %s, calls %s, callsOnDefaultPairedDevice %s, "
                            "callToAnswerOnPhone %s",
                            static_cast<const void *>(this), describe(incomingCall()), describe(calls_),
                            describe(callsOnDefaultPairedDevice_), describe(callToAnswerOnPhone()));
}

void TPHCallConfiguration::logWithReason(const TPHCallConfiguration *configuration, const std::string &reason) {
    const auto &log = tph_general_log();
    log.notice("%s", platform::format(reason, configuration ? configuration->description() : std::string("(null)")));
    if (!configuration) log.notice("\t<none>");
    else configuration->_log();
    log.notice("");
}

void TPHCallConfiguration::_log() const {
    const auto &log = tph_general_log();
    auto one = [&](const std::shared_ptr<TPHCall> &call, const char *reason) {
        if (call) call->logWithReasonIndented(reason, true, log);
    };
    one(incomingCall(), "incomingCall");
    one(callToAnswerOnPhone(), "callToAnswerOnPhone");
    one(callEnded_, "callEnded");
    one(callHandingOff_, "callHandingOff");
    one(callHandingOffToQuib_, "callHandingOffToQuib");
    if (dialPrompt_) platform::phoneui::tph_logWithReasonIndented(*dialPrompt_, "dialPrompt", true, log);
    if (redialPrompt_) platform::phoneui::tph_logWithReasonIndented(*redialPrompt_, "redialPrompt", true, log);
    for (size_t i = 0; i < calls_.size(); ++i)
        calls_[i]->logWithReasonIndented(platform::format("call #%d ", int(i)), true, log);
    for (size_t i = 0; i < callsOnDefaultPairedDevice_.size(); ++i)
        callsOnDefaultPairedDevice_[i]->logWithReasonIndented(platform::format("callOnDefaultPairedDevice #%d ", int(i)),
                                                              true, log);
}

std::optional<std::string> QFStringFromTPHAlertDisplay(int32_t display) {
    static const char *const kNames[] = {
        "TPHAlertDisplayUnknown",
        "TPHAlertDisplayIncomingCall",
        "TPHAlertDisplayRespondingWithMessageToIncomingCall",
        "TPHAlertDisplayInCall",
        "TPHAlertDisplayCallToAnswerOnPhone",
        "TPHAlertDisplayCallHandingOff",
        "TPHAlertDisplayFailedCallRedialPrompt",
        "TPHAlertDisplayDialPrompt",
        "TPHAlertDisplaySOSInCall",
        "TPHAlertDisplaySOSDisambiguation",
        "TPHAlertDisplaySOSNotifyContacts",
        "TPHAlertDisplayCallEnded",
        "TPHAlertDisplayNone",
    };
    if (display < 0 || display > TPHAlertDisplayNone) return std::nullopt;
    return kNames[display];
}

bool tph_hasFailed(const TUCall &call) {
    return platform::phoneui::tph_disconnectedReasonIsFailure(call.disconnectedReason());
}

std::string tph_description(const TUCall &call) {
    return platform::format("%@ isOutgoing: %d, needsManualInCallSounds: %d", call.description(),
                            int(call.isOutgoing()), int(call.needsManualInCallSounds()));
}

}  // namespace apps
