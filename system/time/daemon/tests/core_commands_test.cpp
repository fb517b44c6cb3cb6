// The command entry: tagging mach times, the dispatch table, the history,
// the automatic flags, and refusing values the filter and clock cannot hold.

#include <cmath>
#include <limits>

#include "system/time/daemon/tests/core_fixture.h"

namespace {

using namespace sys;
using platform::Value;
using sys::testing::CoreFixture;

// Sends commands through the core's entry and judges them by three traces: whether they complete,
// whether they carry a result, and whether they join the history.
class CoreCommandsTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        makeCore();
    }
    static Value command(const char *name, Value::Dictionary more = {}) {
        // Set last, so the name given here wins over a TMCommand among the extra entries.
        more["TMCommand"] = Value(name);
        return Value(std::move(more));
    }
};

TEST_F(CoreCommandsTest, AMachTimeIsTaggedWithItsRtcTimeAndUncertainty) {
    kernel->advance(1);
    Value claim = ntpClaim(0.01);
    execute(claim);
    ASSERT_EQ(onQueue([&] { return core->commandHistory().size(); }), 1u);
    Value executed = onQueue([&] { return core->commandHistory().back(); });
    ASSERT_TRUE(executed.get("TMRtcTime"));
    const double conversion = executed.get("TMRTCConversionTimeError")->realValue();
    EXPECT_GT(conversion, 0);
    // The error of turning ticks into RTC time is added to the claim's own, so the stored claim
    // admits both.
    EXPECT_NEAR(executed.get("TMTimeError")->realValue(), 0.01 + conversion, 1e-12);
    EXPECT_NEAR(executed.get("TMRtcTime")->realValue(), onQueue([&] { return clock->coarseMonotonicTime(); }), 1e-3);

    // A tick count from before the last wake has no RTC time: dropped,
    // unrecorded, unanswered.
    Value stale = ntpClaim();
    // The claim was made before the sleep, so its tick count now lies before the last wake.
    kernel->sleep(10);
    kernel->wake();
    auto e = execute(stale);
    EXPECT_FALSE(e->completed);
    EXPECT_EQ(onQueue([&] { return core->commandHistory().size(); }), 1u);
    // The drop leaves its own record even though the command does not enter the history.
    EXPECT_EQ(recordCount(4), 1u);
    EXPECT_TRUE(sink.contains("Message could not be time tagged; dropping"));
    EXPECT_TRUE(sink.contains("cmd,DROP,src,NTP"));
}

// Without the kernel's RTC counter the continuous ticks stand in for it.
class NoCounterCommandsTest : public CoreCommandsTest {
    TMSimulatedKernel::Options kernelOptions() override {
        TMSimulatedKernel::Options o;
        // Switches off the counter and leaves the other options at their defaults.
        o.hasMonotonicClock = false;
        return o;
    }
};

TEST_F(NoCounterCommandsTest, ATaggedClaimIsNeverMadeMoreCertainThanItSaid) {
    kernel->advance(1);
    execute(ntpClaim(0.01));
    ASSERT_EQ(onQueue([&] { return core->commandHistory().size(); }), 1u);
    Value executed = onQueue([&] { return core->commandHistory().back(); });
    ASSERT_TRUE(executed.get("TMRtcTime"));
    // Zero is allowed here, but a negative conversion error would be added to the claim's 0.01 and
    // make it look better than it is.
    EXPECT_GE(executed.get("TMRTCConversionTimeError")->realValue(), 0);
    EXPECT_GE(executed.get("TMTimeError")->realValue(), 0.01);
}

TEST_F(CoreCommandsTest, BothTimesKeepTheGivenRtcTimeAndOnlyNtpMayBringBoth) {
    Value claim = ntpClaim();
    claim.set("TMRtcTime", Value(3.5));
    execute(claim);
    EXPECT_FALSE(sink.contains("Command included both mach and RTC time"));
    // The given RTC time of 3.5 wins over one worked out from the tick count.
    EXPECT_DOUBLE_EQ(onQueue([&] { return core->commandHistory().back(); }).get("TMRtcTime")->realValue(), 3.5);
    claim.set("TMSource", Value("NITZ"));
    execute(claim);
    // The message is the whole difference for NITZ: the claim is still executed and keeps its 3.5.
    EXPECT_TRUE(sink.contains("Command included both mach and RTC time"));
    EXPECT_DOUBLE_EQ(onQueue([&] { return core->commandHistory().back(); }).get("TMRtcTime")->realValue(), 3.5);
    // A tick count on a command that does not expect one is converted anyway.
    execute(command("TMSetReferenceUnreliable", {{"TMSource", Value("NTP")}, {"TMMachTime", Value(clock->machTime())}}));
    EXPECT_TRUE(sink.contains("Command 'TMSetReferenceUnreliable' included mach time when not expected"));
    EXPECT_TRUE(onQueue([&] { return core->commandHistory().back(); }).get("TMRtcTime"));
}

TEST_F(CoreCommandsTest, WhatEachCommandAnswers) {
    struct Case {
        const char *name;
        bool answers;
        bool recorded;
    } cases[] = {
        {"TMIsAutomaticTimeEnabled", true, false},     {"TMIsAutomaticTimeZoneEnabled", true, false},
        {"TMIsTimeZoneConfirmed", true, false},        {"TMGetReferenceTime", true, false},
        {"TMIsLocationTimeZoneActive", true, false},   {"TMIsBBTimeActive", true, false},
        {"TMGetReferenceSource", true, false},         {"TMGetSystemSource", true, false},
        {"TMSetReferenceUnreliable", false, true},     {"TMAirplaneModeChanged", false, false},
        {"TMResetTimeZone", false, true},              {"TMPowerOn", false, true},
        {"TMNoSuchCommand", false, false},
    };
    for (const auto &c : cases) {
        size_t before = onQueue([&] { return core->commandHistory().size(); });
        auto e = execute(command(c.name, {{"TMSource", Value("Test")}}));
        // Even the unknown command completes, so a client waiting for the reply is not left
        // hanging; what it lacks is a result.
        EXPECT_TRUE(e->completed) << c.name;
        EXPECT_EQ(e->result.has_value(), c.answers) << c.name;
        // Compared with the size just before, since recorded commands from earlier cases stay in
        // the history.
        EXPECT_EQ(onQueue([&] { return core->commandHistory().size(); }), before + (c.recorded ? 1 : 0)) << c.name;
    }
    auto automatic = execute(command("TMIsAutomaticTimeEnabled"));
    EXPECT_TRUE(automatic->result->get("TMAutomaticTimeEnabled")->boolValue());
    // This claim sets the clock, and without that there would be no system source to return.
    execute(ntpClaim());
    auto source = execute(command("TMGetSystemSource"));
    ASSERT_TRUE(source->result);
    EXPECT_FALSE(source->result->empty());  // the run set the time and kept what it used
    // Recorded but never answered; unknown commands logged.
    auto mcc = execute(command("TMSetSimulatedMcc", {{"TMMcc", Value(208)}}));
    EXPECT_FALSE(mcc->completed);
    EXPECT_EQ(onQueue([&] { return core->commandHistory().back(); }).get("TMCommand")->stringValue(),
              "TMSetSimulatedMcc");
    EXPECT_TRUE(sink.contains("Received unknown command"));
}

TEST_F(CoreCommandsTest, GetSystemSourceWithoutALastSystemTimeIsEmpty) {
    // Both settings are needed: automatic time is off, and the time counts as already set, so the
    // claim is taken without touching the clock.
    setPreference("TMAutomaticTimeOnlyEnabled", Value(false));
    run([&] { core->setSystemTimeSet(true); });  // so no run sets the time
    execute(ntpClaim());
    auto source = execute(command("TMGetSystemSource"));
    ASSERT_TRUE(source->result);
    EXPECT_TRUE(source->result->empty());
    // The manager does have a time, so the empty answer comes from the clock not having been set,
    // not from a lack of claims.
    EXPECT_FALSE(onQueue([&] { return core->systemTimeManager()->getTime(); }).isNull());
}

TEST_F(CoreCommandsTest, TheHistoryKeepsTheNewestEntries) {
    setPreference("TMCommandHistorySize", Value(int64_t{3}));
    // Sources "0" to "3" go in. With room for three, "0" falls out and "1" to "3" stay, oldest
    // first.
    for (int i = 0; i < 4; ++i) execute(command("TMSetReferenceUnreliable", {{"TMSource", Value(std::to_string(i))}}));
    auto history = onQueue([&] { return core->commandHistory(); });
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history.front().get("TMSource")->stringValue(), "1");
    EXPECT_EQ(history.back().get("TMSource")->stringValue(), "3");
    setPreference("TMCommandHistorySize", Value(int64_t{0}));
    // The new limit takes effect at the next recorded command, which drops the three old entries
    // and is not kept itself.
    execute(command("TMSetReferenceUnreliable"));
    EXPECT_TRUE(onQueue([&] { return core->commandHistory(); }).empty());
}

TEST_F(CoreCommandsTest, AutomaticTimeZoneResetsOnlyWhenItComesOn) {
    // The preference must start as false, or the first command would not be a change from off to
    // on.
    setPreference("TMAutomaticTimeZoneEnabled", Value(false));
    execute(command("TMSetAutomaticTimeZoneEnabled", {{"TMAutomaticTimeZoneEnabled", Value(true)}}));
    EXPECT_EQ(postedCount(kTMLocationTimeZoneActiveNotification), 1u);
    EXPECT_TRUE(sink.contains("cmd,reset_tz"));
    sink.clear();
    execute(command("TMSetAutomaticTimeZoneEnabled", {{"TMAutomaticTimeZoneEnabled", Value(true)}}));
    // The notification is posted for each command, while the reset is tied to the change.
    EXPECT_EQ(postedCount(kTMLocationTimeZoneActiveNotification), 2u);
    EXPECT_FALSE(sink.contains("cmd,reset_tz"));
    EXPECT_EQ(recordCount(18), 2u);
}

TEST_F(CoreCommandsTest, AutomaticTimeOffAfterTheTimeWasSetLeavesTheClockAlone) {
    kernel->setWallClockError(-2);
    // The first claim is there to get the time set; with automatic time on and 2 s of error, the
    // clock is corrected.
    execute(ntpClaim());
    ASSERT_TRUE(onQueue([&] { return core->systemTimeSet(); }));
    execute(command("TMSetAutomaticTimeEnabled", {{"TMAutomaticTimeEnabled", Value(false)}}));
    kernel->setWallClockError(-3);
    // Counted after the first correction, so the comparison below sees just what the second claim
    // does.
    size_t steps = kernel->steps().size(), slews = kernel->slews().size();
    execute(ntpClaim());
    EXPECT_EQ(kernel->steps().size(), steps);
    EXPECT_EQ(kernel->slews().size(), slews);
    // Exact equality is intended: the error must be just as the test left it.
    EXPECT_DOUBLE_EQ(kernel->wallClockError(), -3);
    EXPECT_FALSE(execute(command("TMIsAutomaticTimeEnabled"))->result->get("TMAutomaticTimeEnabled")->boolValue());
}

TEST_F(CoreCommandsTest, AWakeWidensTheFilterAndCorrectsTheClock) {
    setPreference("RTCWakeUncertainty", Value(0.5));
    execute(ntpClaim(0.01));
    // Taken before the wake because the expected variance is built from it.
    const double before = onQueue([&] { return core->timeSynthesizer()->utc_var(); });
    kernel->setWallClockError(0.02);
    size_t slews = kernel->slews().size();
    auto e = execute(command("TMSystemWillWake"));
    EXPECT_FALSE(e->completed);
    // utc_var is a variance, so the 0.5 s is added to its root. Starting from 0.0001, the
    // deviation 0.01 becomes 0.51 and the variance 0.2601.
    EXPECT_NEAR(onQueue([&] { return core->timeSynthesizer()->utc_var(); }), std::pow(std::sqrt(before) + 0.5, 2), 1e-9);
    EXPECT_GT(kernel->slews().size(), slews);  // correct on wake is on for this device
    EXPECT_TRUE(sink.contains("System will wake"));
}

// Values that would reach an assertion or poison the filter are refused at
// the entry, with the drop's record.
TEST_F(CoreCommandsTest, TimesErrorsAndRatesOutOfRangeAreDroppedAtTheEntry) {
    const double inf = std::numeric_limits<double>::infinity();
    // The base for a tick count far enough ahead to be refused as not yet come.
    const uint64_t now = clock->machTime();
    struct Case {
        const char *key;
        Value value;
    } cases[] = {
        {"TMCurrentTime", Value(std::nan(""))},
        {"TMCurrentTime", Value(inf)},
        {"TMCurrentTime", Value(1e300)},
        {"TMCurrentTime", Value("tomorrow")},
        {"TMTimeError", Value(std::nan(""))},
        {"TMTimeError", Value(-0.5)},
        {"TMTimeError", Value(1e200)},
        {"TMRtcTime", Value(-inf)},
        {"TMRtcTime", Value(1e9)},  // not yet come
        {"TMScaleFactor", Value(0.0)},
        {"TMScaleFactor", Value(inf)},
        {"TMScaleFactorError", Value(-1.0)},
        {"TMMachTime", Value(now + 1000000000000ull)},
        {"TMMachTime", Value(int64_t{-5})},
        {"TMMachTime", Value(1.5)},
        {"TMNanoTimeError", Value(int64_t{-1})},
        {"TMNanoTimeError", Value(std::numeric_limits<int64_t>::max())},
    };
    size_t n = 0;
    for (const auto &c : cases) {
        // A sound claim with one entry replaced or added, so the drop can be due to that entry
        // alone.
        Value claim = ntpClaim();
        claim.set(c.key, c.value);
        auto e = execute(claim);
        ++n;
        EXPECT_FALSE(e->completed) << c.key << " " << c.value.description();
        // The running count catches a case that leaves no record as well as one that leaves two.
        EXPECT_EQ(recordCount(4), n) << c.key << " " << c.value.description();
    }
    // None of the refused claims entered the history or started the filter, so a bad value has
    // left no trace in the state.
    EXPECT_TRUE(onQueue([&] { return core->commandHistory(); }).empty());
    EXPECT_FALSE(onQueue([&] { return core->timeSynthesizer()->isRun(); }));
    // The same claim with sound values goes through.
    execute(ntpClaim());
    EXPECT_TRUE(onQueue([&] { return core->timeSynthesizer()->isRun(); }));
}

TEST_F(CoreCommandsTest, InternalMessagesAreExecutedLikeClients) {
    // Posted from the core's queue with the core as the object; settle then lets the execution
    // that follows finish.
    run([&] {
        localCenter.post(kTMInternalMessageNotification, core,
                         command("TMIsAutomaticTimeEnabled"));
    });
    settle();
    EXPECT_TRUE(sink.contains("Got internal message"));
    // The command was picked because it answers. An internal message has no client waiting, so the
    // answer is logged.
    EXPECT_TRUE(sink.contains("Got a response when none expected."));
}

}  // namespace
