// Mock calls over a proxy call: set values answer, unset ones (empty,
// zero, false) leave the call's own; the snapshot factory's order and
// fields.

#include <gtest/gtest.h>

#include "apps/phone/calls/mock_call.h"
#include "platform/dispatch/clock.h"

namespace {

using namespace apps;
namespace telephony = platform::telephony;
using platform::Value;

// Gives the mock a call whose listed fields are all non-zero, non-empty or true, so a getter that
// falls through to the call can be told from one that returns a bare default. Service and SOS are
// left out of the dictionary on purpose of the checks below, which expect telephony and false for
// them.
std::shared_ptr<TUCall> baseCall() {
    auto call = TUCall::fromValue(Value(Value::Dictionary{
        {"ID", Value("call-1")},
        {"Status", Value(int64_t{telephony::kTUCallStatusRinging})},
        {"Handle", telephony::TUHandle{2, "+15550100"}.toValue()},
        {"Name", Value("Ada")},
        {"Outgoing", Value(true)},
        {"DisconnectedReason", Value(int64_t{7})},
        {"DateConnected", Value(1000.0)},
    }));
    EXPECT_TRUE(call);
    return call;
}

TEST(MockCallTest, SetValuesOverrideAndZeroValuesLeaveTheCallsOwn) {
    TPHMockTUProxyCall mock(*baseCall());
    // Nothing set: the call's own values.
    EXPECT_EQ(mock.status(), telephony::kTUCallStatusRinging);
    EXPECT_TRUE(mock.isOutgoing());
    EXPECT_FALSE(mock.isSOS());
    EXPECT_EQ(mock.displayName(), "Ada");
    EXPECT_EQ(mock.destinationID(), "+15550100");
    EXPECT_EQ(mock.service(), telephony::kTUCallServiceTelephony);
    EXPECT_EQ(mock.disconnectedReason(), 7);
    EXPECT_EQ(mock.startTime(), 1000.0);
    ASSERT_TRUE(mock.dialRequestForRedial());
    // With no redial request set, the request is built from the call itself, so its handle is the
    // one in the dictionary.
    EXPECT_EQ(mock.dialRequestForRedial()->handle.value, "+15550100");
    // Zeros, NO and empty texts hide nothing.
    mock.setMockStatus(0);
    // The base call is outgoing, so false here would show at once if it counted as a set value:
    // isOutgoing() must still be true below.
    mock.setMockOutgoing(false);
    mock.setMockDisplayName("");
    mock.setMockStartTime(0);
    mock.setMockDisconnectedReason(0);
    EXPECT_EQ(mock.status(), telephony::kTUCallStatusRinging);
    EXPECT_TRUE(mock.isOutgoing());
    EXPECT_EQ(mock.displayName(), "Ada");
    EXPECT_EQ(mock.startTime(), 1000.0);
    EXPECT_EQ(mock.disconnectedReason(), 7);
    // Set values answer.
    mock.setMockStatus(telephony::kTUCallStatusActive);
    mock.setMockSOS(true);
    mock.setMockDisplayName("Grace");
    mock.setMockDestinationID("123");
    mock.setMockService(telephony::kTUCallServiceVideo);
    mock.setMockDisconnectedReason(2);
    mock.setMockStartTime(5.5);
    TUDialRequest redial;
    redial.handle = telephony::TUHandle{2, "999"};
    mock.setMockDialRequestForRedial(redial);
    EXPECT_EQ(mock.status(), telephony::kTUCallStatusActive);
    EXPECT_TRUE(mock.isSOS());
    EXPECT_EQ(mock.displayName(), "Grace");
    EXPECT_EQ(mock.destinationID(), "123");
    // Asking isVideo() rather than service() shows that the service override also reaches the
    // predicates that depend on it.
    EXPECT_TRUE(mock.isVideo());
    EXPECT_EQ(mock.disconnectedReason(), 2);
    EXPECT_EQ(mock.startTime(), 5.5);
    // The redial request is an override of its own: its handle stays 999 although the destination
    // was set to 123.
    EXPECT_EQ(mock.dialRequestForRedial()->handle.value, "999");
    // The phone UI's call reads through the overrides.
    TPHCall shown({std::make_shared<TPHMockTUProxyCall>(mock)});
    // The phone call holds a copy of the mock, so these two checks also need the overrides to
    // survive copying.
    EXPECT_EQ(shown.displayName(), "Grace");
    EXPECT_EQ(shown.status(), telephony::kTUCallStatusActive);
}

TEST(MockCallTest, TheFactoryMakesIncomingActiveOutgoingHeldInThatOrder) {
    auto source = std::make_shared<TPHCallConfigurationChangeSource>(std::string("mock"));
    // Read before the factory runs, so a start time stamped during the call compares as equal or
    // later.
    const double before = platform::dispatch::currentDateSinceReferenceDate();
    auto all = TPHCallConfiguration::
        callConfigurationWithIncomingCallOverrideNameIncomingCallStatusActiveCallOverrideNameActiveCallStatusActiveCallDisconnectedReasonHeldCallOverrideNameHeldCallStatusOutgoingCallOverrideNameOutgoingCallStatusIsSOSSource(
            "In", telephony::kTUCallStatusRinging, "Act", telephony::kTUCallStatusActive, 3, "Held",
            telephony::kTUCallStatusHeld, "Out", telephony::kTUCallStatusSending, true, source);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->calls().size(), 4u);
    EXPECT_TRUE(all->callsOnDefaultPairedDevice().empty());
    EXPECT_EQ(all->source(), source);
    // The expected order differs from the argument order: the held name and status are passed
    // before the outgoing ones, yet the held call comes last.
    const char *names[] = {"In", "Act", "Out", "Held"};
    const int statuses[] = {telephony::kTUCallStatusRinging, telephony::kTUCallStatusActive,
                            telephony::kTUCallStatusSending, telephony::kTUCallStatusHeld};
    for (size_t i = 0; i < 4; ++i) {
        const TUCall &call = all->calls()[i]->primary();
        EXPECT_EQ(call.displayName(), names[i]);
        EXPECT_EQ(call.status(), statuses[i]) << names[i];
        // No number is passed in; the four calls share this fixed destination.
        EXPECT_EQ(call.destinationID(), "123456789");
        EXPECT_EQ(call.service(), telephony::kTUCallServiceTelephony);
        EXPECT_TRUE(call.isSOS());
        // Index 2 is the outgoing call, and the other three must answer false.
        EXPECT_EQ(call.isOutgoing(), i == 2) << names[i];
        // Compares two truth values, so it checks both ways: the active and held calls (1 and 3)
        // start at or after the reading above, while the ringing and sending ones must not.
        EXPECT_EQ(call.startTime() >= before, i == 1 || i == 3) << names[i];
    }
    const TUCall &active = all->calls()[1]->primary();
    EXPECT_EQ(active.disconnectedReason(), 3);
    ASSERT_TRUE(active.dialRequestForRedial());
    EXPECT_EQ(active.dialRequestForRedial()->handle, (telephony::TUHandle{2, "123456789"}));

    // Only the held call named: one call, whatever the other statuses.
    auto held = TPHCallConfiguration::
        callConfigurationWithIncomingCallOverrideNameIncomingCallStatusActiveCallOverrideNameActiveCallStatusActiveCallDisconnectedReasonHeldCallOverrideNameHeldCallStatusOutgoingCallOverrideNameOutgoingCallStatusIsSOSSource(
            std::nullopt, telephony::kTUCallStatusRinging, std::nullopt, telephony::kTUCallStatusActive, 0, "Held",
            telephony::kTUCallStatusHeld, std::nullopt, telephony::kTUCallStatusSending, false, nullptr);
    // A missing name drops the call even though its status is still passed, so four statuses and
    // one name give one call.
    ASSERT_EQ(held->calls().size(), 1u);
    const TUCall &only = held->calls()[0]->primary();
    EXPECT_EQ(only.status(), telephony::kTUCallStatusHeld);
    EXPECT_GT(only.startTime(), 0);
    EXPECT_FALSE(only.isOutgoing());
    EXPECT_FALSE(only.isSOS());
    // A null source is accepted and handed back as null.
    EXPECT_EQ(held->source(), nullptr);
}

}  // namespace
