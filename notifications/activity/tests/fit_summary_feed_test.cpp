// The activity section's provider: its identity and migration, the fixed
// fields of its bulletins, routing to its subsection providers, and the
// complication question.

#include <atomic>

#include "notifications/activity/fl_subsection_providers.h"
#include "notifications/activity/tests/activity_fixture.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;

namespace {

// A subsection provider that records what reaches it and holds one bulletin.
class FakeSubsection : public platform::runtime::QFObject, public FLActivitySubsectionDataProvider {
  public:
    PLATFORM_RUNTIME_CLASS(FakeSubsection, platform::runtime::QFObject)
    void handleBulletinActionResponse(const bb::BBBulletinActionResponse &) override { ++actions; }
    // Returns one bulletin whatever the parameters are, so a caller that gets an empty list back
    // knows this provider was not asked at all.
    std::vector<bb::BBBulletinRequest> bulletinsWithRequestParametersLastCleared(
        const bb::BBDataProviderRequestParameters &, const std::optional<Value> &) override {
        bb::BBBulletinRequest b;
        b.setRecordID("FAKE");
        return {b};
    }
    std::optional<Value> clearedInfoForBulletinsLastClearedInfo(const std::vector<bb::BBBulletinRequest> &,
                                                                const std::optional<Value> &) override {
        ++cleared;
        // A recognisable value that the feed must not pass on: the clearing test expects an empty
        // result for an empty list although this was returned.
        return Value("ignored");
    }
    int64_t sectionSubtype() const override { return 9; }
    std::string subsectionIdentifier() const override { return "test.fake"; }
    // Alert requests are matched on this name, while dismissals and bulletin actions are matched
    // on subsectionIdentifier. The two differ here on purpose of the tests: mixing up the keys
    // would lose the call.
    std::optional<std::string> coachingSubmanagerIdentifier() const override { return "test.fake.manager"; }
    // The optional calls come in pairs. This says that the matching show method is implemented,
    // just as the one further down does for dismissals.
    bool respondsToShowCoachingAlertRequest() const override { return true; }
    void showCoachingAlertRequest(const VKCoachingAlertRequest &r) override {
        // The routing test polls the list while requests may still be arriving on another thread,
        // so both sides take the mutex.
        std::lock_guard lock(mutex);
        shown.push_back(r.UUID);
    }
    bool respondsToCoachingAlertDismissedWithAction() const override { return true; }
    void coachingAlertDismissedWithAction(const VKCoachingAlertDismissAction &) override { ++dismissed; }
    std::atomic<int> actions{0}, cleared{0}, dismissed{0};
    std::mutex mutex;
    std::vector<std::string> shown;
};
PLATFORM_RUNTIME_REGISTER(FakeSubsection) {}

// Each request gets a fresh random UUID, so two requests to the same submanager stay distinct.
// With experiment set it also carries an experiment instance, which the bulletin test pairs with
// the press-feedback flag.
VKCoachingAlertRequest request(const std::string &submanager, bool experiment = false) {
    VKCoachingAlertRequest r;
    r.UUID = Value::Uuid::random().string();
    r.submanagerIdentifier = submanager;
    if (experiment) r.experimentInstance = "E1";
    return r;
}

// Adds the fake beside the subsections that the feed registers itself. Counts taken from the whole
// feed therefore include it, while the fake's own counters show just what was routed to it.
class FeedTest : public FeedResponsesTest {
  protected:
    void SetUp() override {
        FeedResponsesTest::SetUp();
        fake_ = std::make_shared<FakeSubsection>();
        // The feed comes from the base fixture, so the base SetUp has to run before this.
        feed_->_addSubsectionProvider(fake_);
    }
    void TearDown() override {
        // The query hook is static and one test installs a lambda that captures its locals by
        // reference. Left in place, it could be called after those locals are gone.
        platform::shell::WHLSComplicationService::_setQueryForTesting(nullptr);
        FeedResponsesTest::TearDown();
    }
    std::shared_ptr<FakeSubsection> fake_;
};

TEST_F(FeedTest, KnowsItsSectionAndMigratesItsSettingsOnce) {
    EXPECT_EQ(feed_->sectionIdentifier(), "com.ovrin.FitRingsApp");
    ASSERT_EQ(feed_->sortDescriptors().size(), 1u);
    EXPECT_EQ(feed_->sortDescriptors()[0], (bb::BBSortDescriptor{"date", true}));
    auto info = feed_->defaultSectionInfo();
    EXPECT_EQ(info.pushSettings(), 54u);
    EXPECT_EQ(info.sectionType(), 0);
    EXPECT_EQ(info.sectionID(), "com.ovrin.FitRingsApp");

    bb::BBSectionInfo old = bb::BBSectionInfo::defaultSectionInfoForType(0);
    // The old settings hold 63 and the new ones 7, and migration must leave 54 in the new ones:
    // neither input survives, and the result equals the default checked above. The version goes
    // from 0 to 1 in the same step.
    old.setPushSettings(0x3f);
    bb::BBSectionInfo fresh = bb::BBSectionInfo::defaultSectionInfoForType(0);
    fresh.setPushSettings(7);
    EXPECT_TRUE(feed_->migrateSectionInfoOldSectionInfo(fresh, old));
    EXPECT_EQ(fresh.pushSettings(), 54u);
    EXPECT_EQ(fresh.version(), 1);
    // Version 1 on the old settings marks the migration as done. The call must then return false
    // and leave the new settings as they were, with 7 and version 0, so a user's later choices are
    // not overwritten.
    old.setVersion(1);
    bb::BBSectionInfo untouched = bb::BBSectionInfo::defaultSectionInfoForType(0);
    untouched.setPushSettings(7);
    EXPECT_FALSE(feed_->migrateSectionInfoOldSectionInfo(untouched, old));
    EXPECT_EQ(untouched.pushSettings(), 7u);
    EXPECT_EQ(untouched.version(), 0);
}

TEST_F(FeedTest, RegistersTheFiveSubsectionsInOrder) {
    const auto &classes = FLFitSummaryFeed::_subsectionProviderClasses();
    ASSERT_EQ(classes.size(), 5u);
    // The two ends of the list are compared by position. The three classes between them are
    // covered by the identifier lookups below, which prove presence but not order.
    EXPECT_EQ(classes[0], FLFirstGlanceSubsectionDataProvider::runtimeClass());
    EXPECT_EQ(classes[4], FLDailyGoalCompletionSubsectionDataProvider::runtimeClass());
    const auto &bySubsection = feed_->_subsectionProviders();
    // Looks up each identifier instead of comparing the map's size, because the fixture has added
    // the fake to the same map.
    for (const char *id : {health::VKCoachingFirstGlanceSubsectionIdentifier, health::VKCoachingAchievementSubsectionIdentifier,
                           health::VKCoachingAchievementDefinitionSubsectionIdentifier,
                           health::VKCoachingDailyGoalProgressSubsectionIdentifier,
                           health::VKCoachingDailyGoalCompletionSubsectionIdentifier})
        EXPECT_TRUE(bySubsection.count(id)) << id;
}

TEST_F(FeedTest, PullsOnlyForTheNotificationListAndTellsEverySubsectionOfClearing) {
    // The second field is 10 in both pulls, so the first one decides. 1 | 4 is 5, which lacks the
    // bit of value 2, and the feed returns nothing; with 2 it asks its subsections.
    EXPECT_TRUE(feed_->bulletinsWithRequestParametersLastCleared({1 | 4, 10}, std::nullopt).empty());
    auto pulled = feed_->bulletinsWithRequestParametersLastCleared({2, 10}, std::nullopt);
    // One bulletin in total also means that the built-in subsections have nothing to offer before
    // any alert was shown.
    ASSERT_EQ(pulled.size(), 1u);
    EXPECT_EQ(pulled[0].recordID(), "FAKE");

    // With no bulletins there is no date to report, so the result is empty. The subsections are
    // still told, which the fake's counter shows.
    EXPECT_FALSE(feed_->clearedInfoForBulletinsLastClearedInfo({}, std::nullopt).has_value());
    EXPECT_EQ(fake_->cleared, 1);
    bb::BBBulletinRequest a, b;
    a.setDate(Value::Date{100});
    b.setDate(Value::Date{300});
    // The new cleared info is the latest date among the bulletins: of 100 and 300 it must be 300.
    auto latest = feed_->clearedInfoForBulletinsLastClearedInfo({a, b}, std::nullopt);
    ASSERT_TRUE(latest && latest->asDate());
    EXPECT_EQ(latest->asDate()->secondsSinceReference, 300);
}

TEST_F(FeedTest, BulletinsStartWithTheSectionsFixedFields) {
    // Moves the clock to 23:59. 11 * 3600 + 59 * 60 is 43140 seconds after noon, 60 short of
    // midnight. kNoon counts from the reference date, so kUnixOffset is added before the value
    // becomes a system clock time.
    clock_->setCurrentDate(platform::dispatch::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(kNoon + 11 * 3600 + 59 * 60 + Value::Date::kUnixOffset))));
    // Without a request there is no UUID to take over, so the feed has to make up the record ID,
    // and press feedback stays off.
    auto plain = feed_->subsectionDataProviderPreConfiguredBulletinForAlertRequest(fake_.get(), std::nullopt);
    EXPECT_EQ(plain.sectionID(), "com.ovrin.FitRingsApp");
    EXPECT_EQ(plain.sectionSubtype(), 9);
    EXPECT_TRUE(Value::Uuid::fromString(plain.recordID())) << plain.recordID();
    EXPECT_TRUE(Value::Uuid::fromString(plain.publisherBulletinID()));
    EXPECT_EQ(plain.message(), "");
    EXPECT_EQ(plain.context().at(health::VKCoachingAllowPressFeedbackContextKey), Value(false));
    EXPECT_EQ(plain.context().at(health::VKCoachingSubsectionIdentifierContextKey), Value("test.fake"));
    // Both dates are optional and are dereferenced next, so a missing one has to stop the test
    // here.
    ASSERT_TRUE(plain.expirationDate() && plain.date());
    EXPECT_EQ(plain.expirationDate()->secondsSinceReference - plain.date()->secondsSinceReference, 60)
        << "made at 23:59, it expires at midnight";
    // A second bulletin without a request must get its own record ID. Sharing one would make the
    // two look like the same bulletin.
    auto second = feed_->subsectionDataProviderPreConfiguredBulletinForAlertRequest(fake_.get(), std::nullopt);
    EXPECT_NE(second.recordID(), plain.recordID());

    // This request names the fake's submanager and carries an experiment instance. The bulletin
    // takes the request's UUID as its record ID, which ties it to the later response, and press
    // feedback is now allowed.
    auto r = request("test.fake.manager", true);
    auto matched = feed_->subsectionDataProviderPreConfiguredBulletinForAlertRequest(fake_.get(), r);
    EXPECT_EQ(matched.recordID(), r.UUID);
    EXPECT_EQ(matched.context().at(health::VKCoachingAllowPressFeedbackContextKey), Value(true));
}

TEST_F(FeedTest, ResponsesRecordTheDoNotDisturbFlagOfTheirArrival) {
    // A response reports on a request, so without one there is nothing to build and the result is
    // empty.
    EXPECT_FALSE(feed_->subsectionDataProviderPreConfiguredResponseForRequest(fake_.get(), std::nullopt));
    auto r = request("test.fake.manager");
    EXPECT_TRUE(feed_->subsectionDataProviderPreConfiguredResponseForRequest(fake_.get(), r)->doNotDisturb)
        << "on until the server says otherwise";
    // Passing 0 turns the flag off and 1 turns it on again. The flag is read when a response is
    // made, so the one built next must carry the new state.
    bb::BBObserver::_noteAlertBehaviorOverridesChanged(0);
    auto off = feed_->subsectionDataProviderPreConfiguredResponseForRequest(fake_.get(), r);
    EXPECT_FALSE(off->doNotDisturb);
    EXPECT_EQ(off->UUID, r.UUID);
    ASSERT_TRUE(off->startDate);
    // The start date comes from the test's clock, which nothing in this test has moved from noon.
    EXPECT_EQ(off->startDate->secondsSinceReference, kNoon);
    bb::BBObserver::_noteAlertBehaviorOverridesChanged(1);
    EXPECT_TRUE(feed_->isDoNotDisturb());
}

TEST_F(FeedTest, RoutesRequestsByTheirSubmanagerAndDropsTheRest) {
    // Two of the three requests name the fake's submanager. The unknown one sits between them, so
    // dropping it must not end the loop early.
    feed_->showCoachingAlertRequests({request("test.fake.manager"), request("nobody"), request("test.fake.manager")});
    // Delivery may finish after the call returns, so the test waits for the count and takes the
    // fake's mutex for each look.
    ASSERT_TRUE(settle([&] {
        std::lock_guard lock(fake_->mutex);
        return fake_->shown.size() == 2;
    }));
    // A provider with nothing to show yet answers at once, failed.
    feed_->showCoachingAlertRequests({request(health::VKCoachingFirstGlanceManagerIdentifier)});
    // The total is one, so the unknown submanager's request was dropped without a failure response
    // being sent for it.
    ASSERT_TRUE(settle([&] { return responses().size() == 1; }));
    EXPECT_TRUE(responses().at(0).failed);

    // A dismissal arrives as a posted notification. The action is encoded into the user info and
    // names its subsection, which is the key the feed uses to find the provider.
    VKCoachingAlertDismissAction action;
    action.recordIdentifier = "R";
    action.subsectionIdentifier = "test.fake";
    Value userInfo = Value::dictionary();
    userInfo.set(health::VKCoachingAlertActionKey, action.encode());
    platform::notify::Center::defaultCenter().post(health::VKCoachingResponseNotification, nullptr, userInfo);
    action.subsectionIdentifier = "unknown";
    // The encoded copy has to be stored again, since changing the action alone does not alter what
    // the user info already holds.
    userInfo.set(health::VKCoachingAlertActionKey, action.encode());
    platform::notify::Center::defaultCenter().post(health::VKCoachingResponseNotification, nullptr, userInfo);
    // Read straight after the posts with no wait, so this counts on the notification being handled
    // before post returns. One of the two named a known subsection.
    EXPECT_EQ(fake_->dismissed, 1);

    bb::BBBulletinActionResponse response;
    // Here the routing key is inside the bulletin's own context, where the feed put it when the
    // bulletin was made.
    response.bulletin.setContextValueForKey(Value("test.fake"), health::VKCoachingSubsectionIdentifierContextKey);
    feed_->handleBulletinActionResponse(response);
    // A response whose bulletin has no subsection in its context belongs to nobody and must be
    // dropped without a failure.
    feed_->handleBulletinActionResponse({});
    EXPECT_EQ(fake_->actions, 1);
}

TEST_F(FeedTest, TheComplicationAnswerIsTheShellsOrOffWhenItIsSilent) {
    feed_->fetchWellnessComplicationOnCurrentClockFaceWithCompletion(nullptr);  // asks nothing
    std::atomic<int> asked{0};
    platform::shell::WHLSComplicationService::_setQueryForTesting(
        [&](const std::string &bundle, const platform::shell::WHLSComplicationService::Completion &done) {
            ++asked;
            EXPECT_EQ(bundle, "com.ovrin.FitRingsApp");
            done(true);
        });
    // An optional, so that "no answer yet" can be told apart from an answer of false.
    std::optional<bool> answer;
    feed_->fetchWellnessComplicationOnCurrentClockFaceWithCompletion([&](bool on) { answer = on; });
    ASSERT_TRUE(settle([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_EQ(asked, 1);

    // This query never calls its completion, so the timeout is the one thing left that can produce
    // an answer.
    platform::shell::WHLSComplicationService::_setQueryForTesting([](const std::string &, const auto &) {});
    // Without the reset, the value from the first question would satisfy the wait below at once.
    answer.reset();
    feed_->fetchWellnessComplicationOnCurrentClockFaceWithCompletion([&](bool on) { answer = on; });
    // Steps the test's clock one second past the limit, so the timeout fires without a real wait.
    clock_->advance(kComplicationQueryTimeout + std::chrono::seconds(1));
    ASSERT_TRUE(settle([&] { return answer.has_value(); }));
    EXPECT_FALSE(*answer);
}

TEST_F(FeedTest, FriendTriggersPostOnlyWithTheTestHooks) {
    FLWhirlenUITriggerDataProvider provider;
    // The starting value shows up in a failure message if the completion did not run.
    std::pair<bool, std::string> got{false, "not called"};
    // Returns the pair right after the request, so the completion has to run before the request
    // returns. The pair is shared between calls, so a call that never answered would show the
    // previous result.
    auto ask = [&](const std::string &name) {
        provider.requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, name, Value(), 0, [&](bool ok, const std::string &m) { got = {ok, m}; });
        return got;
    };
    // The environment belongs to the whole process, and the last argument overwrites any earlier
    // value. Each step therefore sets the switch explicitly, and it ends at 0 for the tests that
    // follow.
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    EXPECT_FALSE(ask("com.ovrin.TikoLifestyle.Friend.Workout").first);
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    // With the hooks on, even an unknown name is answered with success; the result says that the
    // request was accepted, not that the name was recognised.
    EXPECT_TRUE(ask("no such trigger").first);
    setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
    // Pairs each trigger with the notification it posts. The heart rate trigger posts under its
    // own name, and an unknown trigger maps to an empty string.
    struct {
        const char *trigger, *posted;
    } table[] = {{"com.ovrin.TikoLifestyle.Friend.Workout", "fakeFriendWorkout"},
                 {"com.ovrin.TikoLifestyle.Friend.Achievement", "fakeFriendAchievement"},
                 {"com.ovrin.TikoLifestyle.Friend.GoalCompletion", "fakeFriendGoalCompletion"},
                 {"com.ovrin.TikoLifestyle.Friend.Batch", "fakeFriendBatch"},
                 {kHeartRateStationaryDiscordanceTrigger, kHeartRateStationaryDiscordanceTrigger},
                 {"other", ""}};
    for (const auto &row : table)
        EXPECT_EQ(FLWhirlenUITriggerDataProvider::notificationForTrigger(row.trigger), row.posted) << row.trigger;
    // Counted apart from the table, so adding a trigger means updating this number as well as
    // adding a row.
    EXPECT_EQ(FLWhirlenUITriggerDataProvider::triggerNames().size(), 6u);
}

}  // namespace
