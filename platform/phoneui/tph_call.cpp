/*
 * Turns the telephony service's calls into the calls the phone screens show, one TPHCall standing
 * for a single call or a whole conference. callsFromTUCalls() builds them, currentCallFromCalls()
 * picks the one to show first, and dial() wraps a newly placed one. A TPHCall stores just its list
 * of calls; status, name, duration and texts are worked out from that list on each request. The
 * list holds at least one call, which primary() depends on.
 */
#include "platform/phoneui/tph_call.h"

#include <mutex>

#include <algorithm>

#include "platform/base/format.h"
#include "platform/dispatch/clock.h"
#include "platform/phoneui/services.h"

namespace platform::phoneui {

using namespace telephony;

// The gaps matter: 15, 20 and 21 are not failures, nor is anything below 8 or above 24.
bool tph_disconnectedReasonIsFailure(int reason) {
    return (reason >= 8 && reason <= 14) || (reason >= 16 && reason <= 19) || (reason >= 22 && reason <= 24);
}

TPHCall::TPHCall(std::vector<std::shared_ptr<TUCall>> calls) : calls_(std::move(calls)) {
    // An empty list gets one call with the ID "none" and status 0, as primary() dereferences the
    // front without a check. Null entries are not filtered here, so the caller must pass none.
    if (calls_.empty()) calls_.push_back(TUCall::fromValue(Value(Value::Dictionary{{"ID", Value("none")},
                                                                                  {"Status", Value(0)}})));
}

std::vector<std::shared_ptr<TPHCall>> TPHCall::callsFromTUCalls(const std::vector<std::shared_ptr<TUCall>> &calls) {
    std::vector<std::shared_ptr<TPHCall>> out;
    std::vector<std::shared_ptr<TUCall>> conference[2];  // this device's, the phone's
    std::vector<size_t> conferenceIndex(2, SIZE_MAX);
    for (const auto &call : calls) {
        if (!call) continue;
        // A conferenced call that has already disconnected falls through and stands alone, apart
        // from the calls still in the conference.
        if (call->isConferenced() && call->status() != kTUCallStatusDisconnected) {
            const int side = call->isOnDefaultPairedDevice() ? 1 : 0;
            // The first call of a conference reserves its place with a null that is filled after
            // the loop, once its members are known. With A, B, C, D where B and D share a
            // conference, out goes from [A, null, C] to [A, B+D, C].
            if (conferenceIndex[side] == SIZE_MAX) {
                conferenceIndex[side] = out.size();
                out.push_back(nullptr);
            }
            conference[side].push_back(call);
            continue;
        }
        out.push_back(std::make_shared<TPHCall>(std::vector<std::shared_ptr<TUCall>>{call}));
    }
    for (int side = 0; side < 2; ++side)
        if (conferenceIndex[side] != SIZE_MAX) out[conferenceIndex[side]] = std::make_shared<TPHCall>(conference[side]);
    return out;
}

std::shared_ptr<TPHCall> TPHCall::currentCallFromCalls(const std::vector<std::shared_ptr<TPHCall>> &calls) {
    // Status is the outer loop, so rank beats position: a held call listed before an active one
    // still loses to it. Within one status the first in the list wins.
    for (int status : {kTUCallStatusActive, kTUCallStatusSending, kTUCallStatusHeld, kTUCallStatusRinging,
                       kTUCallStatusDisconnecting})
        for (const auto &call : calls)
            if (call && call->status() == status) return call;
    return nullptr;
}

std::shared_ptr<TPHCall> TPHCall::dial(const TUDialRequest &request, Error *error) {
    // Nothing to dial: refused here, the service is not asked.
    if (request.handle.value.empty()) {
        phoneUILog().error("dial refused: the request has no number");
        if (error) *error = Error::make("com.ovrin.phoneui", 1, "EmptyNumber");
        return nullptr;
    }
    auto call = TUCallCenter::sharedInstance()->dial(request, error);
    if (!call) return nullptr;
    return std::make_shared<TPHCall>(std::vector<std::shared_ptr<TUCall>>{call});
}

namespace {

std::mutex gSupportMutex;
std::function<int(int)> &supportOverride() {
    static auto *f = new std::function<int(int)>;
    return *f;
}

}  // namespace

void TPHCall::setCallSupportForServiceForTesting(std::function<int(int)> support) {
    std::lock_guard<std::mutex> lock(gSupportMutex);
    supportOverride() = std::move(support);
}

std::string TPHCall::descriptionForIncomingCallService(int service) {
    switch (service) {
        case kTUCallServiceTelephony: return "Phone Call";
        case kTUCallServiceVideo: return "Vidora Video";
        case 3: return "Vidora Audio";
        default: return "Call";
    }
}

std::string TPHCall::descriptionForCallService(int service) {
    switch (service) {
        case kTUCallServiceUnknown: return "Unknown";
        case kTUCallServiceTelephony: return "Telephony";
        case kTUCallServiceVideo: return "Vidora";
        case 3: return "VidoraAudio";
        default: return "Service(" + std::to_string(service) + ")";
    }
}

std::string TPHCall::descriptionForCallSupport(int support) {
    if (support == kTPHCallSupportNone) return "None";
    std::string out;
    if (support & kTPHCallSupportAudio) out += "Audio";
    if (support & kTPHCallSupportVideo) out += out.empty() ? "Video" : "|Video";
    // Bits without a name are kept as a number: 3 gives "Audio|Video", 5 gives "Audio|4" and 4
    // gives "4".
    if (support & ~(kTPHCallSupportAudio | kTPHCallSupportVideo))
        out += (out.empty() ? "" : "|") + std::to_string(support & ~(kTPHCallSupportAudio | kTPHCallSupportVideo));
    return out;
}

int TPHCall::callSupportForService(int service) {
    {
        std::lock_guard<std::mutex> lock(gSupportMutex);
        // The override runs with the mutex held, so it must not call this method or the setter. An
        // empty function counts as not set and leaves the answer to the rules below.
        if (supportOverride()) return supportOverride()(service);
    }
    if (service == kTUCallServiceVideo) return kTPHCallSupportAudio | kTPHCallSupportVideo;
    if (service == kTUCallServiceTelephony) return kTPHCallSupportAudio;
    return kTPHCallSupportNone;
}

int TPHCall::status() const {
    // A conference is as live as its liveliest call.
    for (int status : {kTUCallStatusActive, kTUCallStatusSending, kTUCallStatusHeld, kTUCallStatusRinging})
        for (const auto &c : calls_)
            if (c->status() == status) return status;
    // Reached when no call is in a live state; the first call then speaks for them all, so ending
    // and ended come from it.
    return primary().status();
}

bool TPHCall::wasDeclined() const {
    // Every call must have been declined, while the any_of tests below need just one match. The
    // list is not empty, so all_of cannot hold for want of calls.
    return std::all_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->wasDeclined(); });
}

bool TPHCall::hasFailed() const {
    return std::any_of(calls_.begin(), calls_.end(),
                       [](const auto &c) { return tph_disconnectedReasonIsFailure(c->disconnectedReason()); });
}

bool TPHCall::wantsHoldMusic() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->wantsHoldMusic(); });
}

bool TPHCall::isEmergencyCall() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->isEmergency(); });
}

bool TPHCall::isEmergencySOSCall() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->isSOS(); });
}

bool TPHCall::supportsRelay() const {
    return std::any_of(calls_.begin(), calls_.end(), [](const auto &c) { return c->supportsRelay(); });
}

std::string TPHCall::displayName() const {
    if (calls_.size() > 1) return "Conference";
    const std::string name = primary().displayName();
    return name.empty() ? "Unknown" : name;
}

double TPHCall::duration() const {
    std::optional<double> connected;
    for (const auto &c : calls_)
        if (const double start = c->startTime(); start != 0 && (!connected || start < *connected)) connected = start;
    if (!connected) return 0;
    // The current date can be set back past the start, so the result is kept from going negative.
    return std::max(0.0, dispatch::currentDateSinceReferenceDate() - *connected);
}

std::string TPHCall::statusString() const {
    switch (status()) {
        case kTUCallStatusActive: return TPHFormattedStringForSeconds(duration());
        case kTUCallStatusHeld: return "On Hold";
        case kTUCallStatusSending: return "Calling…";
        case kTUCallStatusRinging: return "Ringing…";
        case kTUCallStatusDisconnecting:
        case kTUCallStatusDisconnected: return "Call Ended";
        default: return "";
    }
}

bool TPHCall::disconnectWithReasonFromSource(int reason, const std::string &source, Error *error) {
    bool ok = true;
    // The disconnect stands left of && so that it runs even after an earlier one failed; the other
    // way round, the first failure would leave the remaining calls untouched.
    for (const auto &c : calls_)
        ok = TUCallCenter::sharedInstance()->disconnectCallWithReasonFromSource(*c, reason, source, error) && ok;
    return ok;
}

void TPHCall::logWithReasonIndented(const std::string &reason, bool indented, const log::Handle &to) const {
    to.notice("%s%s%@", indented ? "\t" : "", reason, description());
}

std::string TPHCall::description() const {
    std::string calls;
    for (const auto &c : calls_) calls += (calls.empty() ? "" : ", ") + c->description();
    return platform::format("<TPHCall status=%d name=%s calls=[%s]>", status(), privateText(displayName()), calls);
}

bool TPHCall::isEqual(const TPHCall &other) const {
    if (calls_.size() != other.calls_.size()) return false;
    // Identifiers are compared by position, so the same calls in another order are not equal;
    // status and name play no part.
    for (size_t i = 0; i < calls_.size(); ++i)
        if (calls_[i]->uniqueProxyIdentifier() != other.calls_[i]->uniqueProxyIdentifier()) return false;
    return true;
}

void tph_logWithReasonIndented(const TUDialRequest &request, const std::string &reason, bool indented,
                               const log::Handle &to) {
    to.notice("%s%s%@", indented ? "\t" : "", reason, request.description());
}

}  // namespace platform::phoneui
