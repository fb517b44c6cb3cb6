/*
 * Overrides a proxy call's getters so that a set mock value wins and an unset one falls through to
 * the base class, then builds whole snapshots from such calls. The snapshot factory collects mocks
 * made by mockCall(), adds the extras each role needs and wraps every mock in a TPHCall of its
 * own. The list for the paired device is left empty.
 */
#include "apps/phone/calls/mock_call.h"

#include "platform/dispatch/clock.h"
#include "platform/telephony/call_center.h"

namespace apps {

using platform::telephony::TUCallCenter;
using platform::telephony::TUHandle;

// The flag can only turn the answer on: with the mock false, a base call that is outgoing still
// reports true.
bool TPHMockTUProxyCall::isOutgoing() const { return _mockOutgoing || TUProxyCall::isOutgoing(); }
bool TPHMockTUProxyCall::isSOS() const { return _mockSOS || TUProxyCall::isSOS(); }
std::string TPHMockTUProxyCall::displayName() const {
    return _mockDisplayName.empty() ? TUProxyCall::displayName() : _mockDisplayName;
}
int TPHMockTUProxyCall::service() const { return _mockService ? _mockService : TUProxyCall::service(); }
std::string TPHMockTUProxyCall::destinationID() const {
    return _mockDestinationID.empty() ? TUProxyCall::destinationID() : _mockDestinationID;
}
int TPHMockTUProxyCall::disconnectedReason() const {
    return _mockDisconnectedReason ? _mockDisconnectedReason : TUProxyCall::disconnectedReason();
}
// Zero means unset, so a status of 0 given to the factory shows the base call's status.
int TPHMockTUProxyCall::status() const { return _mockStatus ? _mockStatus : TUProxyCall::status(); }
std::optional<TUDialRequest> TPHMockTUProxyCall::dialRequestForRedial() const {
    return _mockDialRequestForRedial ? _mockDialRequestForRedial : TUProxyCall::dialRequestForRedial();
}
double TPHMockTUProxyCall::startTime() const { return _mockStartTime != 0 ? _mockStartTime : TUProxyCall::startTime(); }

namespace {

constexpr const char *kMockDestination = "123456789";

// Sets what all roles share. An empty name still makes a call, but its displayName() then comes
// from the base class.
std::shared_ptr<TPHMockTUProxyCall> mockCall(const std::string &name, int32_t status, bool sos) {
    auto call = std::make_shared<TPHMockTUProxyCall>();
    call->setMockDisplayName(name);
    call->setMockDestinationID(kMockDestination);
    call->setMockService(platform::telephony::kTUCallServiceTelephony);
    call->setMockStatus(status);
    call->setMockSOS(sos);
    return call;
}

}  // namespace

std::shared_ptr<TPHCallConfiguration> TPHCallConfiguration::
    callConfigurationWithIncomingCallOverrideNameIncomingCallStatusActiveCallOverrideNameActiveCallStatusActiveCallDisconnectedReasonHeldCallOverrideNameHeldCallStatusOutgoingCallOverrideNameOutgoingCallStatusIsSOSSource(
    const std::optional<std::string> &incomingName, int32_t incomingStatus, const std::optional<std::string> &activeName,
    int32_t activeStatus, int32_t activeDisconnectedReason, const std::optional<std::string> &heldName,
    int32_t heldStatus, const std::optional<std::string> &outgoingName, int32_t outgoingStatus, bool isSOS,
    std::shared_ptr<TPHCallConfigurationChangeSource> source) {
    // The order of the blocks below becomes the order of calls(), so the outgoing call goes in
    // before the held one although the parameters come the other way round.
    std::vector<std::shared_ptr<TPHMockTUProxyCall>> mocks;
    if (incomingName) mocks.push_back(mockCall(*incomingName, incomingStatus, isSOS));
    if (activeName) {
        TUDialRequest redial;
        redial.service = TUCallCenter::sharedInstance()->providerManager().telephonyProvider().service;
        redial.handle = TUHandle{TUHandle::kPhoneNumber, kMockDestination};
        auto call = mockCall(*activeName, activeStatus, isSOS);
        // Started now, so a duration counted from startTime() begins near zero.
        call->setMockStartTime(platform::dispatch::currentDateSinceReferenceDate());
        call->setMockDisconnectedReason(activeDisconnectedReason);
        call->setMockDialRequestForRedial(redial);
        mocks.push_back(call);
    }
    if (outgoingName) {
        auto call = mockCall(*outgoingName, outgoingStatus, isSOS);
        call->setMockOutgoing(true);
        mocks.push_back(call);
    }
    if (heldName) {
        auto call = mockCall(*heldName, heldStatus, isSOS);
        call->setMockStartTime(platform::dispatch::currentDateSinceReferenceDate());
        mocks.push_back(call);
    }
    TPHCalls calls;
    // Each mock goes into a one-element list, so there is one TPHCall per name given: an active
    // and a held name make two.
    for (const auto &mock : mocks)
        calls.push_back(std::make_shared<TPHCall>(std::vector<std::shared_ptr<platform::telephony::TUCall>>{mock}));
    return std::make_shared<TPHCallConfiguration>(std::move(calls), TPHCalls{}, std::move(source));
}

}  // namespace apps
