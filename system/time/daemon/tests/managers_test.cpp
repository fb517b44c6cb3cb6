// The source manager's availability and the tiered time manager's choice.

#include <gtest/gtest.h>

#include "platform/log/log.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/tm_simulated_kernel.h"
#include "system/time/daemon/tiered_time_manager.h"

namespace {

using namespace sys;
using platform::Value;

// Drives the managers directly, with no queue or core. Time moves when a test advances the kernel,
// and claims and notices are stamped with the moment they are built.
class ManagersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TMSimulatedKernel::Options o;
        // Reading the clock costs no simulated time, so the age of a claim is exactly what the
        // test advanced and the expected errors can be computed to the digit.
        o.readCostNanoseconds = 0;
        kernel = std::make_shared<TMSimulatedKernel>(o);
        TMCommonSetKernel(kernel);
        clock = TMMonotonicClock::initWithSyncInterval(5);
        manager = std::make_shared<TMTieredTimeManager>(Value(), clock);
        // Default alone carries both a timeout and a grace, so a source without a rule, such as
        // Sundial, gets 100 s and 30 s. NoTier has no tier for its unavailable state, and the
        // timeout of 0 for Forever means no end.
        manager->setRules(Value(Value::Dictionary{
            {"Default", rule(40, 60, 0, {{"AvailabilityTimeout", Value(100.0)}, {"UnavailableDelay", Value(30.0)}})},
            {"TMTimeSynthesizer", rule(1, 1, 0)},
            {"GPS", rule(1, 11, 0)},
            {"NITZ", rule(3, 13, 0.5)},
            {"NoTier", Value(Value::Dictionary{{"AvailableReliability", Value(2)}})},
            {"Forever", rule(5, 15, 0, {{"AvailabilityTimeout", Value(0.0)}})},
        }));
    }
    void TearDown() override { TMCommonSetKernel(nullptr); }
    // An initial of 0 leaves InitialUncertainty out instead of storing 0, so such a rule takes its
    // least error from Default. The two reliabilities overwrite entries of the same name in more.
    static Value rule(int64_t available, int64_t unavailable, double initial, Value::Dictionary more = {}) {
        more["AvailableReliability"] = Value(available);
        more["UnavailableReliability"] = Value(unavailable);
        if (initial > 0) more["InitialUncertainty"] = Value(initial);
        return Value(std::move(more));
    }
    double now() { return clock->coarseMonotonicTime(); }
    // The offset shifts the claimed time from the kernel's true time while the error is what the
    // source admits to, so a claim can be made wrong beyond its own bounds.
    Value claim(const char *source, double offset, double error, Value::Dictionary more = {}) {
        more["TMSource"] = Value(source);
        more["TMCurrentTime"] = Value(kernel->trueTime() + offset);
        more["TMTimeError"] = Value(error);
        more["TMRtcTime"] = Value(now());
        return Value(std::move(more));
    }
    Value notice(const char *source) {
        return Value(Value::Dictionary{{"TMSource", Value(source)}, {"TMRtcTime", Value(now())}});
    }

    std::shared_ptr<TMSimulatedKernel> kernel;
    std::shared_ptr<TMMonotonicClock> clock;
    std::shared_ptr<TMTieredTimeManager> manager;
};

TEST_F(ManagersTest, AvailabilityFollowsClaimsNoticesAndTheirGrace) {
    EXPECT_FALSE(manager->isSourceAvailable("Sundial"));  // never heard of
    manager->setSourceTime(claim("Sundial", 0, 1));
    EXPECT_TRUE(manager->isSourceAvailable("Sundial"));
    manager->setSourceUnavailable(notice("Sundial"));
    kernel->advance(20);
    manager->setSourceUnavailable(notice("Sundial"));  // does not restart the grace
    EXPECT_TRUE(manager->isSourceAvailable("Sundial"));
    // 31 s after the first notice, just past the grace of 30. Had the second notice at 20 s
    // restarted it, the source would stay available until 50 s.
    kernel->advance(11);
    EXPECT_FALSE(manager->isSourceAvailable("Sundial"));
    // A claim older than the timeout no longer makes a source available; a
    // timeout of 0 never ends.
    manager->setSourceTime(claim("Sundial", 0, 1));
    manager->setSourceTime(claim("Forever", 0, 1));
    // One second past the 100 s timeout that Sundial takes from Default.
    kernel->advance(101);
    EXPECT_FALSE(manager->isSourceAvailable("Sundial"));
    EXPECT_TRUE(manager->isSourceAvailable("Forever"));
    // A notice without its source or RTC time is not stored.
    manager->setSourceUnavailable(Value(Value::Dictionary{{"TMSource", Value("Forever")}}));
    // The rule for Forever has no grace, so a stored notice would have made it unavailable at
    // once.
    EXPECT_TRUE(manager->isSourceAvailable("Forever"));
    EXPECT_DOUBLE_EQ(manager->timeoutForSource("Sundial"), 100);
    EXPECT_DOUBLE_EQ(manager->unavailableDelayForSource("GPS"), 0);  // its own rule, without a delay
}

TEST_F(ManagersTest, TheLeastErrorOfASourceComesFromItsRuleOrTheDefault) {
    // The larger of the claimed error and the rule's InitialUncertainty of 0.5 counts: 0.1 is
    // raised to 0.5, while 0.9 stays.
    EXPECT_DOUBLE_EQ(manager->correctedErrorForSource(claim("NITZ", 0, 0.1)), 0.5);
    EXPECT_DOUBLE_EQ(manager->correctedErrorForSource(claim("NITZ", 0, 0.9)), 0.9);
    Value rules = manager->rules();
    rules.set("Default", rule(40, 60, 2.0));
    manager->setRules(rules);
    // GPS has a rule, but one without InitialUncertainty, so this value alone comes from Default.
    // The delay in the availability test is looked up differently: there, having a rule of its own
    // keeps GPS from taking Default's.
    EXPECT_DOUBLE_EQ(manager->minimumErrorForSource(claim("GPS", 0, 0)), 2.0);  // per value, not per rule
}

TEST_F(ManagersTest, AMoreReliableTierSetsTheFrame) {
    struct Case {
        double nitzOffset, nitzError;
        const char *winner;
    } cases[] = {
        {0.0, 0.5, "GPS"},    // not a smaller error
        {0.05, 0.5, "GPS"},
    };
    for (const auto &c : cases) {
        // A new manager for each case keeps claims of the earlier case out of the choice. The one
        // from the last case is used on below.
        manager = std::make_shared<TMTieredTimeManager>(Value(), clock);
        manager->setRules(Value(Value::Dictionary{{"GPS", rule(1, 11, 0)}, {"NITZ", rule(3, 13, 0)}}));
        manager->setSourceTime(claim("GPS", 0, 0.5));
        manager->setSourceTime(claim("NITZ", c.nitzOffset, c.nitzError));
        EXPECT_EQ(manager->getTime().get("TMSource")->stringValue(), c.winner);
    }
    // A smaller error inside the frame wins; outside it does not.
    manager->setSourceTime(claim("NITZ", 0.2, 0.1));
    // NITZ spans 0.1 to 0.3, inside the GPS frame of -0.5 to 0.5, and its error of 0.1 beats 0.5.
    EXPECT_EQ(manager->getTime().get("TMSource")->stringValue(), "NITZ");
    manager->setSourceTime(claim("NITZ", 0.7, 0.1));
    // Now NITZ spans 0.6 to 0.8, wholly outside the frame, so its smaller error doesn't help.
    EXPECT_EQ(manager->getTime().get("TMSource")->stringValue(), "GPS");
    // Tiers sort as numbers: 11 after 3.
    manager->setSourceUnavailable(notice("GPS"));
    // The GPS rule has no grace, so a second after the notice GPS has moved from tier 1 to tier
    // 11.
    kernel->advance(1);
    EXPECT_EQ(manager->sparseTiers().count("11"), 1u);
    // Compared as text, "11" would come before "3" and GPS would still set the frame.
    EXPECT_EQ(manager->getTime().get("TMSource")->stringValue(), "NITZ");
}

TEST_F(ManagersTest, TheFiltersClaimAgesByItsRateError) {
    Value filtered = claim("TMTimeSynthesizer", 0, 0.01, {{"TMScaleFactorError", Value(1e-6)}, {"TMScaleFactor", Value(1.0)}});
    Value other = claim("NTPLowConfidence", 0, 0.01);
    kernel->advance(7200);
    const double t = now();
    // One of the two hours grows at the claim's own 1e-6 and the other at the general 2e-5: 0.01 +
    // 0.0036 + 0.072 = 0.0856 s.
    EXPECT_NEAR(manager->propagatedErrorForSourceWithTime(filtered, t), 0.01 + 3600 * 1e-6 + 3600 * 2e-5, 1e-9);
    // Without a rate error of its own the claim grows at 2e-5 throughout: 0.01 + 0.144 = 0.154 s.
    EXPECT_NEAR(manager->propagatedErrorForSourceWithTime(other, t), 0.01 + 7200 * 2e-5, 1e-9);
}

TEST_F(ManagersTest, AnUnreliableReferenceWantsAnActiveSourceUntilTheNextClaim) {
    EXPECT_TRUE(manager->requiresActiveSource());  // nothing at all
    manager->setSourceTime(claim("GPS", 0, 0.01));
    EXPECT_FALSE(manager->requiresActiveSource());
    manager->setTimeUnreliable(Value());
    // The reference is still returned after being marked, so a caller has to look at TMReliability
    // and not just at whether there is a time.
    EXPECT_FALSE(manager->getTime().get("TMReliability")->boolValue());
    EXPECT_TRUE(manager->requiresActiveSource());
    manager->setSourceTime(claim("GPS", 0, 0.01));
    EXPECT_FALSE(manager->requiresActiveSource());
    // And so does one whose error has grown past 10 s.
    kernel->advance(600000);
    // 600000 s at 2e-5 add 12 s to the error, past the limit of 10.
    EXPECT_TRUE(manager->requiresActiveSource());
}

TEST_F(ManagersTest, ASourceWithoutATierForItsStateTakesNoPart) {
    platform::log::MemorySink sink;
    manager->setSourceTime(claim("NoTier", 0, 0.01));
    manager->setSourceUnavailable(notice("NoTier"));
    // Once the notice has taken effect the rule offers no UnavailableReliability, and with no
    // other source there is no time to give.
    kernel->advance(40);
    EXPECT_TRUE(manager->getTime().isNull());
    EXPECT_TRUE(sink.contains("No rule for NoTier when not available. Skipping."));
}

TEST_F(ManagersTest, TimesAtAnRtcCarryTheClaimsRateOrNone) {
    platform::log::MemorySink sink;
    EXPECT_FALSE(manager->timeAtRtc(now()));
    // Without a reference there is no moment to name, and -1 stands for that.
    EXPECT_EQ(manager->rtcWhenBeyondUncertainty(1), -1);
    manager->setSourceTime(claim("GPS", 0, 0.01));
    auto t = manager->timeAtRtc(now() + 20);
    ASSERT_TRUE(t);
    // Asking 20 s ahead is over the 10 s limit, yet it is logged and answered, not refused.
    EXPECT_TRUE(sink.contains("is more than 10.000000s away from current rtc"));
    EXPECT_NEAR(t->utc_s(), kernel->trueTime() + 20, 1e-6);
    EXPECT_DOUBLE_EQ(t->sf(), 1.0);  // the claim gave none
    // The error has to grow by 0.01 to reach 0.02, which at 2e-5 per second takes 500 s.
    EXPECT_NEAR(manager->rtcWhenBeyondUncertainty(0.02), now() + 0.01 / 2e-5, 1e-3);
}

TEST_F(ManagersTest, StateComesBackFromWhatGetSourcesGave) {
    manager->setSourceTime(claim("GPS", 0, 0.01));
    manager->setSourceUnavailable(notice("NITZ"));
    Value state = manager->getSources();
    TMTieredTimeManager restored(state, clock);
    // The state holds claims and notices but not the rules, so these are set again before the
    // restored manager can choose as the first one did.
    restored.setRules(manager->rules());
    EXPECT_EQ(restored.getSources(), state);
    EXPECT_EQ(restored.getTime().get("TMIdentifier")->stringValue(),
              manager->getTime().get("TMIdentifier")->stringValue());

    NaiveTimeManager naive(Value(), clock);
    // The naive manager is given no rules here and still yields a time once it has a claim.
    EXPECT_TRUE(naive.getTime().isNull());
    naive.setSourceTime(claim("NITZ", 0, 0.5));
    naive.setSourceTime(claim("GPS", 0, 0.1));
    EXPECT_EQ(naive.getTime().get("TMSource")->stringValue(), "GPS");
    EXPECT_TRUE(naive.getSources().get("NITZ"));
    EXPECT_FALSE(naive.requiresActiveSource());
}

}  // namespace
