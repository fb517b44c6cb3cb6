// Progress alerts: which rings they are about, the walk and how far behind
// a typical day, the texts, sound and time-out, the first alert of each
// day counted, and the engineers' triggers.

#include "notifications/activity/fl_daily_goal_progress_subsection_data_provider.h"
#include "notifications/activity/tests/activity_fixture.h"
#include "platform/analytics/analytics.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/prefs/prefs.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;
namespace fitness = platform::fitness;

namespace {

// The goals are fixed at 500 kcal, 30 minutes and 12 hours, so the arguments set how full each
// ring is: day(200, 10, 6) has Move at 40%, Exercise at a third and Stand at half. The index tells
// one day from another, which the count of each day's first alert goes by.
std::shared_ptr<VKActivitySummary> day(double moveKcal, double exerciseMin, double standHours, int64_t index = 1) {
    auto s = std::make_shared<VKActivitySummary>();
    auto q = [](const std::shared_ptr<health::VKUnit> &u, double v) {
        return health::VKQuantity::quantityWithUnitDoubleValue(u, v);
    };
    s->setActiveEnergyBurned(q(health::VKUnit::kilocalorieUnit(), moveKcal));
    s->setActiveEnergyBurnedGoal(q(health::VKUnit::kilocalorieUnit(), 500));
    s->setOvrinExerciseTime(q(health::VKUnit::minuteUnit(), exerciseMin));
    s->setOvrinExerciseTimeGoal(q(health::VKUnit::minuteUnit(), 30));
    s->setOvrinStandHours(q(health::VKUnit::countUnit(), standHours));
    s->setOvrinStandHoursGoal(q(health::VKUnit::countUnit(), 12));
    s->_setActivitySummaryIndex(index);
    return s;
}

class ProgressTest : public ActivityTest {
  protected:
    void SetUp() override {
        ActivityTest::SetUp();
        provider_ = std::make_shared<FLDailyGoalProgressSubsectionDataProvider>();
        provider_->init();
        endsWithCase(provider_);
        auto units = std::make_shared<platform::fitness::VUZOUnitManager>();
        auto formatting = std::make_shared<platform::fitness::VUZOFormattingManager>();
        formatting->initWithUnitManager(units);
        provider_->setFormattingManager(formatting);
    }
    void TearDown() override {
        // The environment belongs to the whole process and outlives a case. A case that turned the
        // hooks on would otherwise leave them on for the next one, whose first check may be that a
        // trigger is refused.
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        provider_.reset();
        ActivityTest::TearDown();
    }
    struct Made {
        bool ok = false;
        bb::BBBulletinRequest bulletin;
        // A bulletin without the lower text gives an empty string, so a search for words fails as
        // an ordinary expectation instead of throwing from the map.
        std::string body() const {
            auto it = bulletin.context().find(health::VKCoachingLowerTextContextKey);
            return it == bulletin.context().end() ? std::string() : it->second.stringValue();
        }
    };
    // The subtitle is filled in beforehand so that a case can see the provider clear it. The
    // optional arguments come here in the order cases need them, not the provider's, which takes
    // params, event, typical value and then walk. The two fixed false values are the wheelchair
    // user and the current Move streak.
    Made configure(const std::shared_ptr<VKActivitySummary> &s, std::vector<uint64_t> types, double walk = 0,
                   std::optional<double> typical = std::nullopt, std::optional<Value> params = std::nullopt,
                   std::optional<std::string> event = std::nullopt) {
        Made m;
        m.bulletin.setSubtitle("Activity");
        m.ok = provider_->configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
            m.bulletin, s, types, params, false, event, typical, walk, false);
        return m;
    }
    std::pair<bool, std::string> trigger(const std::string &name) {
        // The starting text tells a completion that never ran from a refusal. The result is
        // returned straight after the call, so this helper suits only triggers that complete
        // before the call returns.
        std::pair<bool, std::string> got{false, "not called"};
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, name, Value::dictionary(), 0, [&](bool ok, const std::string &t) { got = {ok, t}; });
        return got;
    }
    std::shared_ptr<FLDailyGoalProgressSubsectionDataProvider> provider_;
};

TEST_F(ProgressTest, RequestedRingsOrTheRecommendersOne) {
    // Move is at 400 of 500 (80%), Exercise at 5 of 30 (17%) and Stand at 10 of 12 (83%), so the
    // recommender answers 2.
    auto s = day(400, 5, 10);  // exercise is furthest behind
    const uint64_t recommended =
        fitness::VUZODailyGoalProgressGoalRecommender::goalTypeForActivitySummaryFirstWristOnDateCurrentDate(
            s, std::nullopt, kNoon);
    EXPECT_EQ(recommended, 2u);
    struct {
        // A request for 4 means all three rings, and a list of rings is kept as it is. An empty
        // list or one holding 0 goes to the recommender, even when 0 comes with a named ring, as
        // in {0, 3}.
        std::vector<uint64_t> requested, shown;
    } cases[] = {{{4}, {1, 2, 3}}, {{2, 3}, {2, 3}}, {{}, {recommended}}, {{0}, {recommended}}, {{0, 3}, {recommended}}};
    for (const auto &c : cases)
        EXPECT_EQ(provider_->goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(c.requested, s,
                                                                                                       std::nullopt),
                  c.shown);
    // Just put on, only Move can say much yet.
    EXPECT_EQ(fitness::VUZODailyGoalProgressGoalRecommender::goalTypeForActivitySummaryFirstWristOnDateCurrentDate(
                  s, kNoon - 600, kNoon),
              1u);
}

TEST_F(ProgressTest, WalksRemainingAndTexts) {
    // Exercise 10 of 30: 20 minutes left.
    auto s = day(200, 10, 6);
    // Given 12 minutes for Move and 20 left for Exercise, the text names the 20.
    EXPECT_NE(configure(s, {1, 2}, 12).body().find("20-minute walk"), std::string::npos) << configure(s, {1, 2}, 12).body();
    // With Move first and no walk given, no walk is offered, although Exercise still has 20
    // minutes left. The next check shows that zero alone doesn't rule a walk out: Exercise on its
    // own takes its minutes from the summary.
    EXPECT_EQ(configure(s, {1, 2}, 0).body().find("-minute"), std::string::npos) << configure(s, {1, 2}, 0).body();
    EXPECT_NE(configure(s, {2}, 0).body().find("20-minute walk"), std::string::npos);
    EXPECT_NE(configure(s, {1}, 7).body().find("7-minute walk"), std::string::npos);

    // Behind a typical day by 310.4 - 200, rounded up.
    auto m = configure(s, {1}, 0, 310.4, std::nullopt, health::VKCoachingProgressEventMorningUpdate);
    ASSERT_TRUE(m.ok);
    EXPECT_NE(m.body().find("111 CAL to go"), std::string::npos) << m.body();
    EXPECT_NE(m.body().find("You're at 200 CAL, 40% of your Move goal"), std::string::npos) << m.body();
    // The distance is now 500 - 200 = 300, where the typical day above gave 110.4, shown as 111.
    // The percentage is of the goal in both cases: 200 of 500 is 40%.
    EXPECT_NE(configure(s, {1}).body().find("300 CAL to go"), std::string::npos) << "to the goal without a typical day";
    EXPECT_FALSE(m.bulletin.subtitle());
    EXPECT_EQ(*m.bulletin.sound(), (bb::BBSound{19, fitness::kVUZOToneAlertTopicActivityGoalBehind}));
    EXPECT_EQ(m.bulletin.title(), "Good Morning");
    // The title goes out twice, as the bulletin's own and in the context, and the two must agree.
    EXPECT_EQ(m.bulletin.context().at(health::VKCoachingExtendedTitleContextKey), Value("Good Morning"));

    // Engineers' numbers: held to a day and a ring, nonsense ignored.
    Value params = Value::dictionary();
    params.set("percent", 90);
    params.set("count", 42);
    params.set("hour", 99);
    params.set("name", "Ada");
    const std::string body = configure(s, {1}, 0, std::nullopt, params).body();
    // 90 and 42 replace the computed 40% and 300, and hour 99 reads as the end of the day,
    // "tonight".
    EXPECT_NE(body.find("90% of your Move goal tonight, Ada. 42 CAL to go."), std::string::npos) << body;
    // Numbers that aren't finite are dropped, so 40% and 300 come back from the summary. An hour
    // out of range is still used, moved to the nearest end of the day: -5 gives "this morning".
    // The name stays because the same dictionary is reused.
    params.set("percent", std::nan(""));
    params.set("count", std::numeric_limits<double>::infinity());
    params.set("hour", -5);
    const std::string held = configure(s, {1}, 0, std::nullopt, params).body();
    EXPECT_NE(held.find("40% of your Move goal this morning, Ada. 300 CAL to go."), std::string::npos) << held;

    EXPECT_FALSE(configure(s, {9}).ok) << "nothing it can name";
}

// The rings after the first are told as one ring or as several.
TEST_F(ProgressTest, TheOtherRingsAreToldInTheirNumber) {
    auto s = day(200, 10, 6);
    const struct {
        std::vector<uint64_t> types;
        const char *told;  // null: none is
    } cases[] = {{{1}, nullptr},
                 {{1, 2}, "Your Exercise ring is waiting too."},
                 {{1, 2, 3}, "Your Exercise and Stand rings are waiting too."}};
    for (const auto &c : cases) {
        const std::string body = configure(s, c.types).body();
        SCOPED_TRACE(body);
        // Both the singular and the plural sentence end in "waiting too", so looking for those
        // words alone rules out either form.
        if (c.told) EXPECT_NE(body.find(c.told), std::string::npos);
        else EXPECT_EQ(body.find("waiting too"), std::string::npos);
    }
}

TEST_F(ProgressTest, TimeOutFromTheSetting) {
    struct {
        std::optional<Value> setting;
        // The leeway is a thirtieth of the interval: 1800 gives 60, 600 gives 20 and 300 gives 10.
        // Zero and NaN fall back to 1800, and an integer setting works like a double. The case
        // without a setting must stay first, since a value written by one turn of the loop is
        // still there in the next.
        double interval, leeway;
    } cases[] = {{std::nullopt, 1800, 60}, {Value(600.0), 600, 20}, {Value(0.0), 1800, 60}, {Value(int64_t{300}), 300, 10},
                 {Value(std::nan("")), 1800, 60}};
    for (const auto &c : cases) {
        if (c.setting) {
            ASSERT_TRUE(platform::prefs::setValue(kFitSummaryFeedPreferencesDomain, kProgressTimeoutIntervalSetting,
                                                  *c.setting));
        }
        double interval = 0, leeway = 0;
        std::string service;
        ASSERT_TRUE(provider_->getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(&interval, &leeway, &service));
        EXPECT_EQ(interval, c.interval);
        EXPECT_EQ(leeway, c.leeway);
        EXPECT_EQ(service, health::VKCoachingDailyGoalCompletionManagerIdentifier);
    }
}

TEST_F(ProgressTest, TheFirstAlertOfEachDayIsCounted) {
    // Flushing first makes values already recorded readable. A scalar that was never set reads as
    // -1, which no expected value matches.
    auto scalar = [] {
        EXPECT_TRUE(platform::analytics::flush());
        return platform::analytics::scalarValue(kFirstGoalProgressOfDayScalar).value_or(-1);
    };
    // Each ring adds one bit, 1 for Move, 2 for Exercise and 4 for Stand, so all three make 7.
    provider_->willShowBulletinRequestWithActivitySummaryGoalTypes({}, day(1, 1, 1, 20), {1, 2, 3});
    EXPECT_EQ(scalar(), 7);
    // The same day comes with other rings on purpose: had it been counted again, the scalar would
    // have changed from 7.
    provider_->willShowBulletinRequestWithActivitySummaryGoalTypes({}, day(1, 1, 1, 20), {2});
    EXPECT_EQ(scalar(), 7) << "the same day counts once";
    EXPECT_EQ(*platform::prefs::copyValue(kFitSummaryFeedPreferencesDomain, kDailyProgressActivitySummaryIndexSetting).asInt(), 20);
    // Index 21 differs from the stored 20, so this is a new day. The scalar is replaced, not added
    // to, and reads 2 instead of 9.
    provider_->willShowBulletinRequestWithActivitySummaryGoalTypes({}, day(1, 1, 1, 21), {2});
    EXPECT_EQ(scalar(), 2);
}

TEST_F(ProgressTest, TriggersShowTheMoveRingOnlyWithTestHooks) {
    EXPECT_FALSE(trigger(kMorningUpdateTrigger).first) << "the test hooks are off";
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    EXPECT_EQ(trigger("other"), (std::pair<bool, std::string>{false, "Unsupported trigger name"}));
    struct {
        const char *name, *event;
        bool percent;
    } cases[] = {{kMorningUpdateTrigger, health::VKCoachingProgressEventMorningUpdate, false},
                 {kEveningUpdateTrigger, health::VKCoachingProgressEventEveningUpdate, false},
                 {kAlmostThereTrigger, health::VKCoachingProgressEventAlmostThere, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(trigger(c.name), (std::pair<bool, std::string>{true, ""}));
        // The empty block waits its turn behind the work the trigger put on the queue. Without it
        // the request could be read before it was stored.
        provider_->bulletinQueue()->sync([] {});
        auto state = provider_->_currentRequest();
        ASSERT_TRUE(state);
        EXPECT_EQ(state->specifiedGoalTypes, std::vector<uint64_t>{1});
        EXPECT_TRUE(state->overrideRecommendation);
        EXPECT_EQ(state->progressEventIdentifier, std::optional<std::string>(c.event));
        // Only the almost-there trigger brings parameters. The other two must have none, so that
        // their texts use the summary's own numbers.
        EXPECT_EQ(state->triggerParams.has_value(), c.percent) << c.name;
        if (c.percent) {
            EXPECT_EQ(*state->triggerParams->get("percent")->asInt(), 90);
        }
    }
}

}  // namespace
