// First glances about yesterday: the bulletins of each type, one response
// per request returned when the first bulletin leaves (or at once, failed,
// when nothing was made), the time-out, the demonstration weekly summary
// and the engineers' triggers.

#include "notifications/activity/fl_first_glance_subsection_data_provider.h"
#include "notifications/activity/tests/activity_fixture.h"
#include "platform/archive/keyed_archive.h"
#include "platform/base/format.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/health/achievements.h"
#include "platform/health/fitness_week.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;
using platform::health::VKActivitySummary;

namespace {

// Achievements, summaries and workouts travel in a request's userInfo as archived data, so cases
// wrap them here before setting them.
Value archive(const platform::runtime::Id &object) {
    return Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(object));
}

// Move is closed at 600 of 500 and Stand at 12 of 12, while Exercise is open at 10 of 30. The
// closed rings are therefore 1 and 3, the goal types sent along with this summary.
std::shared_ptr<VKActivitySummary> yesterday() {
    auto s = std::make_shared<VKActivitySummary>();
    auto q = [](const std::shared_ptr<health::VKUnit> &u, double v) {
        return health::VKQuantity::quantityWithUnitDoubleValue(u, v);
    };
    s->setActiveEnergyBurned(q(health::VKUnit::kilocalorieUnit(), 600));
    s->setActiveEnergyBurnedGoal(q(health::VKUnit::kilocalorieUnit(), 500));
    s->setOvrinExerciseTime(q(health::VKUnit::minuteUnit(), 10));
    s->setOvrinExerciseTimeGoal(q(health::VKUnit::minuteUnit(), 30));
    s->setOvrinStandHours(q(health::VKUnit::countUnit(), 12));
    s->setOvrinStandHoursGoal(q(health::VKUnit::countUnit(), 12));
    return s;
}

class FirstGlanceTest : public FeedResponsesTest {
  protected:
    void SetUp() override {
        FeedResponsesTest::SetUp();
        // The feed's own: it alone hears the demonstration notification.
        provider_ = std::dynamic_pointer_cast<FLFirstGlanceSubsectionDataProvider>(
            feed_->_subsectionProviders().at(health::VKCoachingFirstGlanceSubsectionIdentifier));
        ASSERT_TRUE(provider_);
    }
    void TearDown() override {
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        provider_.reset();
        FeedResponsesTest::TearDown();
    }
    // Each request gets a fresh UUID, by which its bulletins and its response are recognised. Only
    // the type is filled in; a type that needs a summary, a workout or weekly numbers makes
    // nothing until the case adds them.
    VKCoachingAlertRequest request(int64_t type) {
        VKCoachingAlertRequest r;
        r.UUID = Value::Uuid::random().string();
        r.submanagerIdentifier = health::VKCoachingFirstGlanceManagerIdentifier;
        r.userInfo.set(health::VKCoachingFirstGlanceTypeKey, type);
        return r;
    }
    // Type 2 needs both payloads: the achievement goes into the first bulletin, and the weekly
    // numbers with the recommended goal into the second.
    VKCoachingAlertRequest typeTwo() {
        VKCoachingAlertRequest r = request(2);
        r.userInfo.set(health::VKCoachingAchievementKey,
                       archive(health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
                           health::VKAchievementTypePerfectWeekAll, kNoon, 4, 0)));
        r.userInfo.set(health::VKCoachingWeeklySummaryInfoKey, FLDemonstrationWeeklySummaryInfo());
        r.userInfo.set(health::VKCoachingWeeklySummaryRecommendedGoalKey, 350.0);
        return r;
    }
    void show(const VKCoachingAlertRequest &r) {
        provider_->showCoachingAlertRequest(r);
        // Waits behind the work the request put on the provider's queue, so the sink can be read
        // as soon as show returns.
        provider_->bulletinQueue()->sync([] {});
    }
    // Main-queue work (returned responses) has run.
    void drain() {
        bool ran = false;
        // The main queue runs its blocks in order, so once this one has run, those queued earlier
        // have too. Work that starts on the provider's queue has to be waited for there first, or
        // its response may not be queued yet.
        platform::dispatch::Queue::main()->async([&] { ran = true; });
        ASSERT_TRUE(settle([&] { return ran; }));
    }
    std::shared_ptr<FLFirstGlanceSubsectionDataProvider> provider_;
};

TEST_F(FirstGlanceTest, TypeTwoIsTwoBulletinsOfOneRecordThatLeaveTogetherAnsweringOnce) {
    const auto r = typeTwo();
    show(r);
    auto calls = sink_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].recordID, r.UUID);
    EXPECT_EQ(calls[1].recordID, r.UUID);
    // The context carries each bulletin's own type, not the requested 2: 1 for the achievement and
    // 0 for the weekly summary.
    EXPECT_EQ(calls[0].bulletin.context().at(health::VKCoachingFirstGlanceTypeKey), Value(1));
    EXPECT_TRUE(calls[0].bulletin.context().count(health::VKCoachingAchievementKey));
    const auto &weekly = calls[1].bulletin;
    EXPECT_EQ(weekly.context().at(health::VKCoachingFirstGlanceTypeKey), Value(int64_t{0}));
    EXPECT_EQ(weekly.context().at(health::VKCoachingWeeklySummaryRecommendedGoalKey), Value(350.0));
    EXPECT_EQ(weekly.context().at(health::VKCoachingExtendedTitleContextKey), Value(weekly.title()));
    EXPECT_EQ(*weekly.sound(), (bb::BBSound{19, platform::fitness::kVUZOToneAlertTopicActivityGoalBehind}));
    EXPECT_EQ(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).size(), 2u);

    // Only the first bulletin is cleared, yet both go with a single withdrawal, because they share
    // one record.
    provider_->clearedInfoForBulletinsLastClearedInfo({calls[0].bulletin}, std::nullopt);
    provider_->bulletinQueue()->sync([] {});
    drain();
    EXPECT_EQ(sink_->count(Call::Withdraw), 1u);
    EXPECT_TRUE(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).empty()) << "both left";
    auto back = responses();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].UUID, r.UUID);
    EXPECT_FALSE(back[0].failed);
    EXPECT_TRUE(back[0].endDate);
    // The request was answered when the first bulletin left, so clearing the second must add no
    // other response. The sync and the drain give a second answer time to appear before the count
    // is read.
    provider_->clearedInfoForBulletinsLastClearedInfo({calls[1].bulletin}, std::nullopt);
    provider_->bulletinQueue()->sync([] {});
    drain();
    EXPECT_EQ(responses().size(), 1u);
}

TEST_F(FirstGlanceTest, ARequestThatMakesNothingWithdrawsTheOldAndFailsAtOnce) {
    const auto first = typeTwo();
    show(first);
    // The sink has to exist before the requests are shown, since the message is logged while they
    // are handled.
    platform::log::MemorySink log;
    auto weeklyWithoutInfo = request(0);
    auto ringsWithoutSummary = request(6);
    auto workoutWithNonsense = request(8);
    workoutWithNonsense.userInfo.set(health::VKCoachingFirstGlanceWorkoutKey, Value(platform::Bytes{1, 2, 3}));
    // Each request fails in its own way: nothing is made for type 11, type 6 has no summary, type
    // 0 has neither weekly numbers nor a goal, and the workout's three bytes are no archive.
    for (const auto &r : {request(11), ringsWithoutSummary, weeklyWithoutInfo, workoutWithNonsense}) show(r);
    drain();
    EXPECT_TRUE(log.contains("FLFirstGlanceSubsectionDataProvider. Error in _createWeeklySummaryFirstGlanceWithAlertRequest:forUITrigger:: newCalorieGoal returned 0"));
    // Both additions are from the first request. Its record is withdrawn once, when the first of
    // the four arrives, and the other three find nothing left to withdraw.
    EXPECT_EQ(sink_->count(Call::Add), 2u);
    EXPECT_EQ(sink_->count(Call::Withdraw), 1u);
    auto back = responses();
    // One answer for the request that was showing and four for those that made nothing. The old
    // one's comes first because it is withdrawn before the new request has failed.
    ASSERT_EQ(back.size(), 5u);
    EXPECT_EQ(back[0].UUID, first.UUID);
    EXPECT_FALSE(back[0].failed) << "the old one left when the next came";
    for (size_t i = 1; i < back.size(); ++i) EXPECT_TRUE(back[i].failed) << i;
}

TEST_F(FirstGlanceTest, RingsAndWorkoutsCarryTheirArchives) {
    auto rings = request(5);
    rings.userInfo.set(health::VKCoachingActivitySummaryDataContextKey, archive(yesterday()));
    rings.userInfo.set(health::VKCoachingGoalTypesKey, Value(Value::Array{Value(1), Value(3)}));
    show(rings);
    auto calls = sink_->calls();
    ASSERT_EQ(calls.size(), 1u);
    const auto &context = calls[0].bulletin.context();
    // The position is checked as well as the words: exactly fourteen characters must come before
    // them. Missing words give npos, which fails the same comparison.
    EXPECT_EQ(context.at(health::VKCoachingLowerTextContextKey).stringValue().find("closed your Move and Stand rings"), 0u + 14)
        << context.at(health::VKCoachingLowerTextContextKey).stringValue();
    EXPECT_EQ(context.at(health::VKCoachingGoalTypesKey), Value(Value::Array{Value(1), Value(3)}));
    // The request held no graph data, so the provider must have made it from the summary.
    EXPECT_TRUE(context.count(health::VKCoachingGraphDataContextKey));

    health::Workout w;
    w.activityType = 37;
    w.start = kNoon - 86400;
    w.end = w.start + 1800;
    auto workout = request(8);
    workout.userInfo.set(health::VKCoachingFirstGlanceWorkoutKey, archive(health::VKWorkout::workoutWithRecord(w)));
    show(workout);
    calls = sink_->calls();
    // The three calls are the rings added, the rings withdrawn when the next request came, and the
    // workout added, which is why the workout is at index 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].bulletin.context().at(health::VKCoachingFirstGlanceTypeKey), Value(8));
    // Decoding the data again shows that the context holds an archive the receiver can open, not
    // merely some bytes under the key.
    auto back = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKWorkout>(
        *calls[2].bulletin.context().at(health::VKCoachingFirstGlanceWorkoutKey).asData());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->workoutActivityType(), 37);
}

TEST_F(FirstGlanceTest, TimesOutAtMidnightOrAfterTheSetting) {
    platform::log::MemorySink log;
    show(typeTwo());
    // With no setting, the alert lasts until the start of the day after kNoon's. Only the logged
    // time is checked here, as the clock hasn't moved.
    const double midnight = platform::runtime::QFCalendar::startOfDayByAddingDays(1, kNoon);
    EXPECT_TRUE(log.contains(platform::format("setting an alert timeout for %.0f", midnight)));

    // The setting is read for each request, so the same provider picks it up without being made
    // again.
    ASSERT_TRUE(platform::prefs::setValue(kFitSummaryFeedPreferencesDomain, kFirstGlanceTimeoutIntervalSetting, Value(60.0)));
    const auto r = typeTwo();
    show(r);
    EXPECT_TRUE(log.contains(platform::format("setting an alert timeout for %.0f", kNoon + 60)));
    // Counted after the second request, whose arrival already withdrew the first. From here on,
    // one more withdrawal can only be the time-out.
    const size_t withdrawn = sink_->count(Call::Withdraw);
    // At 59 seconds the 60 aren't over and the bulletin must stay. The next step brings the clock
    // to 361 seconds, well past them.
    clock_->advance(std::chrono::seconds(59));
    provider_->bulletinQueue()->sync([] {});
    EXPECT_EQ(sink_->count(Call::Withdraw), withdrawn);
    clock_->advance(std::chrono::seconds(2 + 300));
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Withdraw) == withdrawn + 1; }));
    // The first response is for the request that was replaced and the second for the one that
    // timed out.
    ASSERT_TRUE(settle([&] { return responses().size() == 2; }));
    EXPECT_EQ(responses()[1].UUID, r.UUID);
}

TEST_F(FirstGlanceTest, DemonstrationsAndTriggersOnlyWithTestHooks) {
    auto weekly = [&] {
        std::pair<bool, std::string> got{false, "not called"};
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, kWeeklyGoalTrigger, Value::dictionary(), 0, [&](bool ok, const std::string &t) { got = {ok, t}; });
        // The completion is called before the bulletin reaches the sink, so the queue is waited
        // for too, and callers can count additions right away.
        provider_->bulletinQueue()->sync([] {});
        return got;
    };
    EXPECT_FALSE(weekly().first);
    platform::log::MemorySink log;
    ASSERT_EQ(platform::notify::post(kShowWeeklyGoalBulletinNotification), platform::notify::kStatusOK);
    // The notification is delivered later, on its own. Waiting for the message proves it was
    // handled; without that, zero additions could just mean it hadn't arrived.
    ASSERT_TRUE(settle([&] { return log.contains("Ignoring ShowWeeklyGoalBulletinNotification: the test hooks are off"); }));
    EXPECT_EQ(sink_->count(Call::Add), 0u);

    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    ASSERT_EQ(platform::notify::post(kShowWeeklyGoalBulletinNotification), platform::notify::kStatusOK);
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Add) == 1; }));
    const auto demo = sink_->calls()[0].bulletin;
    EXPECT_EQ(demo.context().at(health::VKCoachingWeeklySummaryInfoKey), FLDemonstrationWeeklySummaryInfo());
    // The demonstration brings its own goal of 300, not the 350 that typeTwo sends.
    EXPECT_EQ(demo.context().at(health::VKCoachingWeeklySummaryRecommendedGoalKey), Value(300.0));
    EXPECT_EQ(weekly(), (std::pair<bool, std::string>{true, ""}));
    EXPECT_EQ(sink_->count(Call::Add), 2u);

    bool refused = false;
    provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, "other", Value::dictionary(), 0,
        [&](bool ok, const std::string &t) { refused = !ok && t == "Unsupported trigger type"; });
    EXPECT_TRUE(refused);
}

TEST_F(FirstGlanceTest, TheFirstGlanceTriggerShowsTodayAsYesterdayWithTwoRingsClosed) {
    setDay(200, 10, 400);
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    // The completion writes the result on another thread while the case polls it, so every access
    // to it takes this lock.
    std::mutex m;
    std::optional<std::pair<bool, std::string>> got;
    provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, kFirstGlanceTrigger, Value::dictionary(), 0, [&](bool ok, const std::string &t) {
            std::lock_guard lock(m);
            got = {ok, t};
        });
    // The completion comes from the query's thread, after the bulletin is
    // handed over.
    ASSERT_TRUE(settle([&] {
        std::lock_guard lock(m);
        return got && sink_->count(Call::Add) == 1;
    }));
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(got->first);
    }
    const auto b = sink_->calls()[0].bulletin;
    EXPECT_EQ(b.context().at(health::VKCoachingFirstGlanceTypeKey), Value(5));
    auto s = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<VKActivitySummary>(
        *b.context().at(health::VKCoachingActivitySummaryDataContextKey).asData());
    ASSERT_TRUE(s);
    const double startOfYesterday = platform::runtime::QFCalendar::startOfDayByAddingDays(-1, kNoon);
    EXPECT_EQ(s->_dayStart(), startOfYesterday);
    // The day's start and its index must move together; otherwise the summary would name two
    // different days.
    EXPECT_EQ(s->_activitySummaryIndex(), platform::runtime::QFCalendar::dayIndex(startOfYesterday));
    // Move becomes 1.3 times the 400 given to setDay, which is 520. With Stand at exactly 1.0 and
    // Exercise at 0.85, two rings are closed and one is open.
    EXPECT_NEAR(health::valueIn(s->activeEnergyBurned(), health::VKUnit::kilocalorieUnit()), 1.3 * 400, 1e-6);
    EXPECT_NEAR(s->_exerciseTimeCompletionPercentage(), 0.85, 1e-9);
    EXPECT_NEAR(s->_standHoursCompletionPercentage(), 1.0, 1e-9);
}

TEST(WeeklySummaryInfo, KeepsOnlyUsableEntries) {
    Value info = Value::dictionary();
    // NaN, a negative count, text in place of a number and an unknown key are each dropped without
    // spoiling the rest: the energy of 10.5 is kept.
    info.set(health::kVKWeeklySummaryInfoMostRecentGoalKey, std::nan(""));
    info.set(health::kVKWeeklySummaryInfoTotalStepsKey, int64_t{-4});
    info.set(health::kVKWeeklySummaryInfoGoalAchievedCountKey, "five");
    info.set(health::kVKWeeklySummaryInfoTotalEnergyBurnKey, 10.5);
    info.set("Other", 1);
    // Nine days are cut to seven. The text at index 1 turns into 0.0 instead of being removed, so
    // that the days after it keep their places.
    Value::Array days(9, Value(1.0));
    days[1] = Value("x");
    info.set(health::kVKWeeklySummaryInfoDailyTotalsKey, Value(days));
    auto clean = FLSanitizedWeeklySummaryInfo(info);
    ASSERT_TRUE(clean);
    Value expected = Value::dictionary();
    expected.set(health::kVKWeeklySummaryInfoTotalEnergyBurnKey, 10.5);
    expected.set(health::kVKWeeklySummaryInfoDailyTotalsKey,
                 Value(Value::Array{Value(1.0), Value(0.0), Value(1.0), Value(1.0), Value(1.0), Value(1.0), Value(1.0)}));
    EXPECT_EQ(*clean, expected);
    // A value that isn't a dictionary gives no result at all, not an empty dictionary.
    EXPECT_FALSE(FLSanitizedWeeklySummaryInfo(Value("no")));
}

}  // namespace
