// Ring-closed celebrations: which rings count as closed, the texts, sound,
// movie and midnight time-out, and the engineers' trigger.

#include "notifications/activity/fl_daily_goal_completion_subsection_data_provider.h"
#include "notifications/activity/tests/activity_fixture.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/log/log.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;
namespace fitness = platform::fitness;

namespace {

// Builds day summaries from ring fractions and checks what the completion provider makes of them:
// which rings it picks, how it words them, when the bulletin ends and which movie plays. Fractions
// are multiplied by fixed goals of 500 kcal, 30 minutes and 12 hours, so 1.2, 0.8 and 1.0 become
// 600 kcal, 24 minutes and 12 hours. Wording is tested by calling the configuring method directly,
// the trigger by looking at the request the provider then holds. The last case alone adds a feed,
// since it needs the response.
std::shared_ptr<VKActivitySummary> rings(double move, double exercise, double stand) {
    auto s = std::make_shared<VKActivitySummary>();
    auto q = [](const std::shared_ptr<health::VKUnit> &u, double v) {
        return health::VKQuantity::quantityWithUnitDoubleValue(u, v);
    };
    s->setActiveEnergyBurned(q(health::VKUnit::kilocalorieUnit(), move * 500));
    s->setActiveEnergyBurnedGoal(q(health::VKUnit::kilocalorieUnit(), 500));
    s->setOvrinExerciseTime(q(health::VKUnit::minuteUnit(), exercise * 30));
    s->setOvrinExerciseTimeGoal(q(health::VKUnit::minuteUnit(), 30));
    s->setOvrinStandHours(q(health::VKUnit::countUnit(), stand * 12));
    s->setOvrinStandHoursGoal(q(health::VKUnit::countUnit(), 12));
    return s;
}

// The provider stands alone here, with no feed behind it, so the cases look at its return values
// and its current request rather than at posted bulletins.
class CompletionTest : public ActivityTest {
  protected:
    void SetUp() override {
        ActivityTest::SetUp();
        provider_ = std::make_shared<FLDailyGoalCompletionSubsectionDataProvider>();
        provider_->init();
        endsWithCase(provider_);
    }
    void TearDown() override {
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        provider_.reset();
        ActivityTest::TearDown();
    }
    // Configures a fresh bulletin and returns its lower text. "(declined)" stands for a false
    // result, so a refusal can be compared like any other text and the context is not read when
    // nothing was written to it.
    std::string body(const std::shared_ptr<VKActivitySummary> &s, std::vector<uint64_t> types,
                     std::optional<Value> params = std::nullopt) {
        bb::BBBulletinRequest b;
        if (!provider_->configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
                b, s, types, params, false, std::nullopt, std::nullopt, 0, false))
            return "(declined)";
        return b.context().at(health::VKCoachingLowerTextContextKey).stringValue();
    }
    // Nothing is waited for, so the completion has to run before the call returns; if it did not,
    // the preset "not called" would be seen.
    std::pair<bool, std::string> trigger(const Value &dictionary) {
        std::pair<bool, std::string> got{false, "not called"};
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, kDailyGoalCompletionTrigger, dictionary, 0, [&](bool ok, const std::string &t) { got = {ok, t}; });
        return got;
    }
    std::vector<uint64_t> shownRequest() {
        // The empty block returns once the work queued by the trigger has run; without it the
        // request read next could still be the previous one.
        provider_->bulletinQueue()->sync([] {});
        auto state = provider_->_currentRequest();
        return state ? state->specifiedGoalTypes : std::vector<uint64_t>{};
    }
    std::shared_ptr<FLDailyGoalCompletionSubsectionDataProvider> provider_;
};

TEST_F(CompletionTest, OnlyClosedRingsShowAndASingleRingCountsExceededPastOnePointZeroOne) {
    // Move at 1.2 and stand at exactly 1.0 count as closed, exercise at 0.8 does not, and type 4
    // is dropped although it was asked for.
    EXPECT_EQ(provider_->goalTypesToShowFromRequestedGoalTypesActivitySummaryFirstWristOnDateToday(
                  {1, 2, 3, 4}, rings(1.2, 0.8, 1.0), std::nullopt),
              (std::vector<uint64_t>{1, 3}));
    // The limit itself does not count: 510 of 500 kcal is worded as going past the goal, 505 of
    // 500 is not.
    EXPECT_NE(body(rings(1.02, 0, 0), {1}).find("went past"), std::string::npos) << body(rings(1.02, 0, 0), {1});
    EXPECT_EQ(body(rings(1.01, 0, 0), {1}).find("went past"), std::string::npos);
    Value single = Value::dictionary();
    // The "single" parameter asks for the going-past wording even at exactly 1.0, where the
    // fraction alone would not give it.
    single.set("single", true);
    single.set("name", "Ada");
    EXPECT_NE(body(rings(1.0, 0, 0), {1}, single).find("went past your Move goal this afternoon, Ada."), std::string::npos)
        << body(rings(1.0, 0, 0), {1}, single);
    // The three rings are closed here, so the refusal comes from the type, which has no text.
    EXPECT_EQ(body(rings(1, 1, 1), {9}), "(declined)") << "nothing it can name";

    bb::BBBulletinRequest b;
    // Filled in beforehand to show that configuring clears an old subtitle rather than leaving it
    // in place.
    b.setSubtitle("Activity");
    ASSERT_TRUE(provider_->configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        b, rings(1, 1, 1), {1, 2, 3}, std::nullopt, false, std::nullopt, std::nullopt, 0, false));
    EXPECT_FALSE(b.subtitle());
    // With the three rings closed the title is the one for an empty list of types; the rings are
    // summed up in the extended title instead.
    EXPECT_EQ(b.title(), fitness::VUZOActivityBulletinContentLocalizer::titleForCompletedGoalTypes({}, false));
    EXPECT_EQ(b.context().at(health::VKCoachingExtendedTitleContextKey), Value("All Rings Closed"));
    EXPECT_EQ(*b.sound(), (bb::BBSound{19, fitness::kVUZOToneAlertTopicActivityGoalAttained}));
}

TEST_F(CompletionTest, LastsUntilMidnightAndCelebratesWithTheRightMovie) {
    // Noon plus nine hours is 21:00 in the fixture's UTC, which leaves three hours, or 10800 s,
    // until midnight. The offset turns seconds since the reference date into Unix time.
    clock_->setCurrentDate(platform::dispatch::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(kNoon + 9 * 3600 + Value::Date::kUnixOffset))));
    double interval = 0, leeway = 0;
    std::string service;
    ASSERT_TRUE(provider_->getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(&interval, &leeway, &service));
    EXPECT_EQ(interval, 3 * 3600);
    EXPECT_EQ(leeway, 360);
    EXPECT_EQ(service, health::VKCoachingDailyGoalCompletionManagerIdentifier);
    // Each out parameter is optional; a caller may pass null and still learn that the bulletin
    // expires.
    EXPECT_TRUE(provider_->getBulletinExpirationIntervalLeewayIntervalServiceIdentifier(nullptr, nullptr, nullptr));
    // Three closed rings have a movie of their own, under type 4. Exercise and stand together do
    // not, and take the movie of type 2.
    EXPECT_EQ(FLDailyGoalCompletionSubsectionDataProvider::_introMovieURLForGoalTypes({1, 2, 3}),
              fitness::VUZOCelebrationAssetLoader::movieURLForGoalType(4));
    EXPECT_EQ(FLDailyGoalCompletionSubsectionDataProvider::_introMovieURLForGoalTypes({2, 3}),
              fitness::VUZOCelebrationAssetLoader::movieURLForGoalType(2));
}

TEST_F(CompletionTest, TheTriggerTakesNamesOrBitsAndRefusesNonsense) {
    Value d = Value::dictionary();
    EXPECT_FALSE(trigger(d).first) << "the test hooks are off";
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    // A null name or an empty number leaves that key out of the dictionary, so the last entry
    // tests the defaults.
    struct {
        const char *names;
        std::optional<int64_t> bits;
        std::vector<uint64_t> shown;
        std::string text;
    } cases[] = {
        {"move,bogus", std::nullopt, {1}, kInvalidDailyGoalTypeText},
        {"move", 6, {2, 3}, ""},
        {nullptr, std::nullopt, {1, 2, 3}, ""},
    };
    for (const auto &c : cases) {
        Value t = Value::dictionary();
        if (c.names) t.set("goalTypes", c.names);
        if (c.bits) t.set("goals", *c.bits);
        auto got = trigger(t);
        EXPECT_TRUE(got.first);
        EXPECT_EQ(got.second, c.text);
        EXPECT_EQ(shownRequest(), c.shown) << (c.names ? c.names : "(none)");
    }
    // Hours run from 0 to 23, so 24 and -1 lie just outside either end.
    for (auto [key, value] : {std::pair{"hour", Value(24)}, {"hour", Value(-1)}, {"percent", Value(std::nan(""))}}) {
        Value t = Value::dictionary();
        t.set(key, value);
        EXPECT_FALSE(trigger(t).first) << key;
    }
    bool called = false;
    // The empty dictionary was accepted above under the right name, so here the name must be what
    // is refused. The flag turns true just when the completion runs and reports failure, which
    // covers both at once.
    provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, "other", d, 0, [&](bool ok, const std::string &) { called = !ok; });
    EXPECT_TRUE(called);
}

TEST_F(CompletionTest, ARequestItCannotWordEndsFailed) {
    auto feed = std::make_shared<FLFitSummaryFeed>();
    feed->init();
    // The handler may run on another thread than the test's, so the list is locked for writing and
    // again while waiting.
    std::mutex mutex;
    std::vector<VKCoachingAlertResponse> responses;
    feed->_setResponseHandlerForTesting([&](const VKCoachingAlertResponse &r) {
        std::lock_guard lock(mutex);
        responses.push_back(r);
    });
    feed->_addSubsectionProvider(provider_);
    // Gives the health store totals to load, so that the request gets as far as being worded.
    setDay(100);
    platform::log::MemorySink log;
    VKCoachingAlertRequest r;
    r.UUID = Value::Uuid::random().string();
    r.submanagerIdentifier = health::VKCoachingDailyGoalCompletionManagerIdentifier;
    r.forced = true;
    // Type 9 is the one the configuring method declined above; here that refusal has to travel
    // through the whole request and come out as a failed response.
    r.userInfo.set(health::VKCoachingGoalTypesKey, Value(Value::Array{Value(9)}));
    provider_->showCoachingAlertRequest(r);
    ASSERT_TRUE(settle([&] {
        std::lock_guard lock(mutex);
        return responses.size() == 1;
    }));
    EXPECT_TRUE(responses[0].failed);
    EXPECT_TRUE(log.contains("Trying to add or update a bulletin that we can't localize! PLEASE FILE A RADIX."));
    EXPECT_EQ(sink_->count(Call::Add), 0u);
}

}  // namespace
