// Source claims reaching the filter and the tiered manager, the reference
// time, network zone claims and the proactive time check.

#include <cmath>
#include <limits>

#include "system/time/daemon/tests/core_fixture.h"

namespace {

using namespace sys;
using platform::Value;
using sys::testing::CoreFixture;

// A provider whose horizon the test sets.
class HorizonProvider : public TMTimeProvider {
  public:
    std::shared_ptr<TMTime> timeAtRtc(double) override { return nullptr; }
    // Ignores the uncertainty asked about. The horizon is an absolute RTC time, not a distance
    // from now, so tests add it to the current reading.
    double rtcWhenBeyondUncertainty(double) override { return horizon; }
    double horizon = 0;
};

// Feeds claims as commands to a core started afresh for each test and reads the managers' state
// back on the core's queue.
class ClaimsTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        makeCore();
    }
    Value claim(const char *command, const char *source, Value::Dictionary more = {}) {
        more["TMCommand"] = Value(command);
        more["TMSource"] = Value(source);
        // A test may bring its own TMRtcTime; otherwise the claim is stamped with the current one,
        // read on the queue where the core uses the clock.
        if (!more.count("TMRtcTime")) more["TMRtcTime"] = Value(onQueue([&] { return clock->coarseMonotonicTime(); }));
        return Value(std::move(more));
    }
    size_t tieredSources() {
        return onQueue([&] { return core->systemTimeManager()->getSources().get("Sources")->size(); });
    }
};

TEST_F(ClaimsTest, AnImplausibleTimeReachesNeitherTheFilterNorTheManager) {
    for (double t : {std::nan(""), 0.5, -978307200.3}) {
        Value c = claim("TMSetSourceTime", "NTP", {{"TMTimeError", Value(0.01)}});
        // NaN marks the case where TMCurrentTime is left out altogether, so the loop covers a
        // missing time as well as two implausible ones.
        if (!std::isnan(t)) c.set("TMCurrentTime", Value(t));
        execute(c);
    }
    EXPECT_EQ(sink.count("Time is invalid!"), 3u);
    EXPECT_FALSE(onQueue([&] { return core->timeSynthesizer()->isRun(); }));
    EXPECT_EQ(tieredSources(), 0u);
    // A refused claim still leaves its record, one for each pass of the loop.
    EXPECT_EQ(recordCount(5), 3u);
}

TEST_F(ClaimsTest, TheFirstNtpClaimStartsTheFilterAndTheManagerGetsBothTimes) {
    execute(ntpClaim());
    EXPECT_TRUE(onQueue([&] { return core->timeSynthesizer()->isRun(); }));
    Value sources = onQueue([&] { return core->systemTimeManager()->getSources(); });
    ASSERT_TRUE(sources.get("Sources")->get("NTP"));
    // The manager holds the raw claim under "NTP" and the filter's estimate under its own name,
    // and LastTime shows that the estimate is the one chosen.
    ASSERT_TRUE(sources.get("Sources")->get("TMTimeSynthesizer"));
    EXPECT_TRUE(sources.get("Sources")->get("NTP")->get("TMIdentifier"));
    EXPECT_EQ(sources.get("LastTime")->get("TMSource")->stringValue(), "TMTimeSynthesizer");
    // The reference time is the filter's, now.
    auto reference = execute(Value(Value::Dictionary{{"TMCommand", Value("TMGetReferenceTime")}}));
    ASSERT_TRUE(reference->result);
    EXPECT_EQ(reference->result->get("TMSource")->stringValue(), "TMTimeSynthesizer");
    EXPECT_NEAR(reference->result->get("TMCurrentTime")->realValue(), kernel->trueTime(), 0.02);
}

TEST_F(ClaimsTest, ABasebandClaimReachesTheManagerOnlyAsTheFiltersTime) {
    // A source the filter takes no claims of: nothing for the manager.
    execute(claim("TMProvideBBTime", "TimeSourceUnknown",
                  {{"TMCurrentTime", Value(kernel->trueTime())}, {"TMTimeError", Value(0.001)}}));
    EXPECT_EQ(tieredSources(), 0u);
    EXPECT_EQ(recordCount(11), 1u);
    execute(claim("TMProvideBBTime", "TimeSourceBBTimeTransfer",
                  {{"TMCurrentTime", Value(kernel->trueTime())}, {"TMTimeError", Value(0.001)}}));
    Value sources = onQueue([&] { return core->systemTimeManager()->getSources(); });
    // Unlike an NTP claim, the baseband claim is not stored under its own source name; the single
    // entry is the filter's.
    EXPECT_EQ(sources.get("Sources")->size(), 1u);
    EXPECT_TRUE(sources.get("Sources")->get("TMTimeSynthesizer"));
}

TEST_F(ClaimsTest, WithTheFilterStoppedTheReferenceTimeIsEmpty) {
    auto reference = execute(Value(Value::Dictionary{{"TMCommand", Value("TMGetReferenceTime")}}));
    // The command does answer, with an empty dictionary. A caller can therefore tell "no reference
    // time" from "no answer".
    ASSERT_TRUE(reference->result);
    EXPECT_TRUE(reference->result->empty());
    auto source = execute(Value(Value::Dictionary{{"TMCommand", Value("TMGetReferenceSource")}}));
    EXPECT_TRUE(source->result->empty());
}

TEST_F(ClaimsTest, NetworkZoneClaimsNeedACountryAndASoundFlag) {
    auto network = [&](int64_t mcc, int64_t dst) {
        return claim("TMProvideNetworkTimeZone", "NITZ",
                     {{"TMCurrentTime", Value(kernel->trueTime())},
                      {"TMTzOffset", Value(int64_t{60})},
                      {"TMDstActive", Value(dst)},
                      {"TMMcc", Value(mcc)}});
    };
    execute(network(0, 0));
    EXPECT_TRUE(sink.contains("MCC is 0!"));
    execute(network(208, 2));
    EXPECT_TRUE(sink.contains("Discarding invalid dst flag."));
    // One count covers both refusals above: neither the zero country code nor the flag of 2,
    // outside 0 and 1, got as far as the manager.
    EXPECT_EQ(onQueue([&] { return core->timeZoneManager()->getSources().get("Sources")->size(); }), 0u);
    execute(network(208, 1));
    EXPECT_EQ(onQueue([&] { return core->timeZoneManager()->getSources().get("Sources")->size(); }), 1u);
}

TEST_F(ClaimsTest, AReferenceMarkedUnreliableChangesNothing) {
    execute(ntpClaim());
    // The whole state is kept and compared afterwards, so a change to any claim or to the last
    // time would show.
    Value before = onQueue([&] { return core->systemTimeManager()->getSources(); });
    auto e = execute(claim("TMSetReferenceUnreliable", "NTP"));
    EXPECT_TRUE(e->completed);
    // The command completes but carries no result.
    EXPECT_FALSE(e->result);
    EXPECT_EQ(onQueue([&] { return core->systemTimeManager()->getSources(); }), before);
    EXPECT_EQ(recordCount(8), 1u);
}

TEST_F(ClaimsTest, TheProactiveCheckFollowsTheHorizonOfTheBasebandThreshold) {
    auto provider = std::make_shared<HorizonProvider>();
    // The preference holds the key under which the next line registers the provider; the check
    // finds its provider through that name.
    setPreference("TimeProvider", Value("Horizon"));
    run([&] { core->addTimeProviderForKey(provider, "Horizon"); });
    // Read once, and every horizon below is set relative to it. The clock may move on a little
    // meanwhile, which is why the delay is compared with a tolerance of 1 s.
    const double now = onQueue([&] { return clock->coarseMonotonicTime(); });

    // Less than 300 s away: baseband time is wanted now; the activity that
    // counted as scheduled at start is removed, once.
    provider->horizon = now + 100;
    run([&] { core->checkActiveTimeSourceRequired(); });
    EXPECT_TRUE(onQueue([&] { return core->requiresActiveBBTime(); }));
    EXPECT_EQ(postedCount(kTMBBTimeActiveNotification), 1u);
    EXPECT_EQ(unregistered.size(), 1u);
    // Baseband time is already wanted, so a second check with the same horizon neither posts nor
    // unregisters again.
    run([&] { core->checkActiveTimeSourceRequired(); });
    EXPECT_EQ(postedCount(kTMBBTimeActiveNotification), 1u);
    EXPECT_EQ(unregistered.size(), 1u);

    // 1000 s away: scheduled after 1000 s with 5 minutes' grace.
    provider->horizon = now + 1000;
    run([&] { core->checkActiveTimeSourceRequired(); });
    // Moving the horizon out of the 300 s range also withdraws the wish for baseband time.
    EXPECT_FALSE(onQueue([&] { return core->requiresActiveBBTime(); }));
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].identifier, kTMCheckActiveActivity);
    EXPECT_NEAR(static_cast<double>(scheduled[0].delay), 1000, 1);
    EXPECT_EQ(scheduled[0].grace, 300);
    // Moved by less than 300 s: left as it is.
    provider->horizon = now + 1200;
    // The new horizon differs from the scheduled one by 1200 - 1000 = 200 s, under the 300 s that
    // would justify a new activity.
    run([&] { core->checkActiveTimeSourceRequired(); });
    EXPECT_EQ(scheduled.size(), 1u);
    EXPECT_TRUE(sink.contains("Not rescheduling proactive time check"));

    // When it runs, the check runs again on the core's queue.
    sink.clear();
    // The test plays the scheduler and calls the handler itself: true with status 0 for a normal
    // run, false with a status for a failed request. The handler passes its work to the queue, so
    // settle must come before the checks.
    activityHandler(true, 0);
    settle();
    EXPECT_TRUE(sink.contains("Handling proactive time check"));
    // Four direct calls above and the one made through the handler.
    EXPECT_EQ(recordCount(20), 5u);
    activityHandler(false, 5);
    EXPECT_TRUE(sink.contains("Error requesting proactive time check job with status 5"));

    // An infinite horizon schedules nothing; a horizon of a century is put
    // off only as long as the scheduler can take.
    provider->horizon = std::numeric_limits<double>::infinity();
    run([&] { core->checkActiveTimeSourceRequired(); });
    // Still the one activity from the 1000 s horizon; the infinite value must not be turned into a
    // delay.
    EXPECT_EQ(scheduled.size(), 1u);
    provider->horizon = now + 3.2e9;
    run([&] { core->checkActiveTimeSourceRequired(); });
    ASSERT_EQ(scheduled.size(), 2u);
    // The 3.2e9 s asked for are cut to the longest delay allowed.
    EXPECT_EQ(scheduled[1].delay, kTMMaximumActivityDelay);
}

TEST_F(ClaimsTest, WithoutTheNamedProviderTheCheckWantsTimeNow) {
    setPreference("TimeProvider", Value("Nobody"));
    run([&] { core->checkActiveTimeSourceRequired(); });
    EXPECT_TRUE(sink.contains("No provider found for 'Nobody'"));
    // With no provider to give a horizon, the check takes the cautious way and asks for time at
    // once, from the baseband and from NTP.
    EXPECT_TRUE(onQueue([&] { return core->requiresActiveBBTime(); }));
    const double wanted = onQueue([&] { return core->ntpSource()->wantedTime(); });
    // The wanted time is in reference-date seconds, not on the RTC scale used for the horizons.
    EXPECT_NEAR(wanted, platform::dispatch::currentDateSinceReferenceDate(), 1);
}

}  // namespace
