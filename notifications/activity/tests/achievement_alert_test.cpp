// Achievement alerts: the badge check, the shared time-out, one response
// per award returned when it leaves, the internal-install diagnostic, the
// demonstrations and the engineers' trigger.

#include <filesystem>
#include <set>

#include "notifications/activity/fl_achievement_subsection_data_provider.h"
#include "notifications/activity/tests/activity_fixture.h"
#include "platform/archive/keyed_archive.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/health/achievements.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;

namespace {

// Runs achievement alerts through the provider the feed itself holds, so that both ends show:
// bulletins arrive in the recording sink and answers in the feed's response handler. A case builds
// a request or fires the trigger, calls drain() to let the main and bulletin queues finish, and
// then reads the sink, the responses and the bulletins still held. Time-outs move with the test
// clock rather than real time. The provider also belongs to the feed, so both references must go
// before the base fixture checks that nothing outlives the case.
class AchievementAlertTest : public FeedResponsesTest {
  protected:
    void SetUp() override {
        FeedResponsesTest::SetUp();
        provider_ = std::dynamic_pointer_cast<FLAchievementSubsectionDataProvider>(
            feed_->_subsectionProviders().at(health::VKCoachingAchievementSubsectionIdentifier));
        ASSERT_TRUE(provider_);
        // A badge model of one byte is enough here. The three definitions named below get one; a
        // definition outside the list, such as "NoBadgeHere", has none, which the failing case
        // relies on.
        const uint8_t model[] = {1};
        for (const char *id : {health::VKAchievementTypePerfectWeekAll, health::VKAchievementTypeLifetimeMilestone,
                               health::VKAchievementTypeFirstSessionOfType})
            ASSERT_TRUE(health::VKAchievementBadgeCache::addBadgeModelForDefinitionIdentifier(id, model));
    }
    void TearDown() override {
        // The environment belongs to the whole process, so a case that turned the hooks on would
        // otherwise leave them on for the next one.
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        // Dropped before the base TearDown, which waits for the provider's weak pointer to expire
        // and would time out while this reference lived.
        provider_.reset();
        FeedResponsesTest::TearDown();
    }
    // Builds a request holding an award dated noon with the value 4 and activity type 0. The
    // random UUID later comes back as the bulletin's record identifier and as the UUID of the
    // response, which is how the cases pair them up.
    VKCoachingAlertRequest request(const std::string &identifier) {
        VKCoachingAlertRequest r;
        r.UUID = Value::Uuid::random().string();
        r.submanagerIdentifier = health::VKCoachingAchievementManagerIdentifier;
        auto a = health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
            identifier, kNoon, 4, 0);
        // The award travels as archived bytes, not as an object; the same key in the bulletin's
        // context is unarchived again by the demonstration case.
        r.userInfo.set(health::VKCoachingAchievementKey,
                       Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(a)));
        return r;
    }
    // The main queue and then the bulletin queue have done what was asked.
    void drain() {
        // Work may hop from one queue to the other and back, so one pass could return with a block
        // still waiting. Each pass runs a marker through the main queue and then an empty block
        // through the bulletin queue.
        for (int i = 0; i < 2; ++i) {
            bool ran = false;
            platform::dispatch::Queue::main()->async([&] { ran = true; });
            ASSERT_TRUE(settle([&] { return ran; }));
            provider_->bulletinQueue()->sync([] {});
        }
    }
    std::pair<bool, std::string> trigger(const Value &dictionary) {
        // The preset text tells a completion that never ran from one that refused: both give
        // false, but a refusal replaces the text.
        std::pair<bool, std::string> got{false, "not called"};
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, FLAlertProviderUITriggerNameAchievement, dictionary, 0,
            [&](bool ok, const std::string &t) { got = {ok, t}; });
        // The completion writes into a local by reference, so the queues are drained before the
        // result is copied out.
        drain();
        return got;
    }
    std::shared_ptr<FLAchievementSubsectionDataProvider> provider_;
};

TEST_F(AchievementAlertTest, AwardsShareOneTimeOutAndLeaveTogether) {
    ASSERT_TRUE(platform::prefs::setValue(kFitSummaryFeedPreferencesDomain, kAchievementTimeoutIntervalSetting, Value(120.0)));
    const auto a = request(health::VKAchievementTypePerfectWeekAll);
    provider_->showCoachingAlertRequest(a);
    drain();
    // The second award comes 60 s into the first one's 120 s, so the two would end at different
    // times if each had a time-out of its own.
    clock_->advance(std::chrono::seconds(60));
    const auto b = request(health::VKAchievementTypeLifetimeMilestone);
    provider_->showCoachingAlertRequest(b);
    drain();
    auto calls = sink_->calls();
    // Asserted rather than expected, since the next line indexes the second call.
    ASSERT_EQ(calls.size(), 2u);
    const auto &shown = calls[1].bulletin;
    EXPECT_EQ(shown.recordID(), b.UUID);
    EXPECT_EQ(shown.message(), "365 Move Goals");
    EXPECT_FALSE(shown.subtitle());
    EXPECT_EQ(*shown.sound(), (bb::BBSound{19, platform::fitness::kVUZOToneAlertTopicActivityGoalAttained}));
    EXPECT_EQ(shown.context().at(health::VKCoachingIntroMovieURLContextKey),
              Value(platform::fitness::VUZOCelebrationAssetLoader::movieURLForAchievementDefinitionIdentifier(
                  health::VKAchievementTypeLifetimeMilestone)));
    // Both awards are held at once: the second did not replace the first, unlike a daily goal,
    // where a newer request withdraws the older.
    EXPECT_EQ(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).size(), 2u);

    // Two minutes after the first, not after the second.
    clock_->advance(std::chrono::seconds(61 + 300));
    // The clock has gone from 60 s to 421 s after the first award, past the 120 s set above. Each
    // award is withdrawn by its own call and answered by its own response.
    ASSERT_TRUE(settle([&] { return responses().size() == 2; }));
    EXPECT_EQ(sink_->count(Call::Withdraw), 2u);
    for (const auto &r : responses()) {
        EXPECT_FALSE(r.failed);
        EXPECT_TRUE(r.endDate);
    }
    EXPECT_TRUE(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).empty());
}

TEST_F(AchievementAlertTest, ClearingOneReturnsOnlyItsResponse) {
    const auto a = request(health::VKAchievementTypePerfectWeekAll);
    const auto b = request(health::VKAchievementTypeLifetimeMilestone);
    provider_->showCoachingAlertRequest(a);
    provider_->showCoachingAlertRequest(b);
    drain();
    ASSERT_EQ(sink_->count(Call::Add), 2u);
    // Just the record identifier is filled in, so the provider has to find the award by that and
    // not by its title or context.
    bb::BBBulletinRequest cleared;
    cleared.setRecordID(a.UUID);
    provider_->clearedInfoForBulletinsLastClearedInfo({cleared}, std::nullopt);
    drain();
    ASSERT_EQ(responses().size(), 1u);
    EXPECT_EQ(responses()[0].UUID, a.UUID);
    EXPECT_EQ(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).size(), 1u);
}

TEST_F(AchievementAlertTest, WithoutItsBadgeAnAwardFailsAndOnlyInternalInstallsSeeWhy) {
    // Both passes run in one case against the same sink and feed, so the counts add up: two
    // responses and no bulletin after the first pass, four responses and two bulletins after the
    // second.
    for (bool internal : {false, true}) {
        if (internal) {
            // The facts file is written when the provider already exists and has refused two
            // awards, so the internal flag has to be looked up again for later requests.
            Value facts = Value::dictionary();
            facts.set("InternalBuild", true);
            const std::string path = platform::devicefacts::factsFilePath();
            ASSERT_TRUE(platform::paths::makeDirectories(std::filesystem::path(path).parent_path()));
            ASSERT_TRUE(platform::plist::writeFileAtomically(path, facts, platform::plist::Format::Xml));
        }
        const auto r = request("NoBadgeHere");
        // A second way to fail: the same request under a new UUID, with no award in its user info
        // at all.
        VKCoachingAlertRequest none = r;
        none.UUID = Value::Uuid::random().string();
        none.userInfo = Value::dictionary();
        provider_->showCoachingAlertRequest(r);
        provider_->showCoachingAlertRequest(none);
        drain();
        drain();
        EXPECT_EQ(responses().size(), internal ? 4u : 2u);
        for (const auto &back : responses()) EXPECT_TRUE(back.failed);
        EXPECT_TRUE(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).empty()) << "nothing held";
        EXPECT_EQ(sink_->count(Call::Add), internal ? 2u : 0u);
    }
    // The request naming a definition was sent before the empty one, so its diagnostic is the
    // first call recorded.
    const auto diagnostic = sink_->calls()[0].bulletin;
    EXPECT_EQ(diagnostic.title(), kInternalSuppressedTitle);
    EXPECT_EQ(diagnostic.message(), "Attempted to show alert for NoBadgeHere, but assets for it wasn't available on the phone");
    EXPECT_FALSE(diagnostic.context().count(health::VKCoachingSubsectionIdentifierContextKey));
}

TEST_F(AchievementAlertTest, TheTriggerAndDemonstrationsOnlyWithTestHooks) {
    EXPECT_FALSE(trigger(Value::dictionary()).first) << "the test hooks are off";
    {
        platform::log::MemorySink log;
        ASSERT_EQ(platform::notify::post(FLAlertProviderShowDemoAchievementNotification), platform::notify::kStatusOK);
        ASSERT_TRUE(settle([&] { return log.contains("Ignoring FLAlertProviderShowDemoAchievementNotification"); }));
    }
    // Set long after the provider was made: the hooks are consulted when a trigger arrives, not
    // once at the start.
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);

    EXPECT_EQ(trigger(Value::dictionary()), (std::pair<bool, std::string>{true, ""}));
    ASSERT_EQ(sink_->count(Call::Add), 1u) << "the earlier demonstration was ignored";
    // Indexes the recorded calls of whatever kind, so it fits just while the sink has seen nothing
    // but additions. It reads the award back from the bulletin's context.
    auto award = [&](size_t i) {
        return platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKAchievement>(
            *sink_->calls()[i].bulletin.context().at(health::VKCoachingAchievementKey).asData());
    };
    // An empty dictionary takes the defaults: the perfect week, the value 4 and the test clock's
    // present time.
    EXPECT_EQ(award(0)->definitionIdentifier(), health::VKAchievementTypePerfectWeekAll);
    EXPECT_EQ(award(0)->value(), 4);
    EXPECT_EQ(award(0)->completedDate(), kNoon);

    Value dated = Value::dictionary();
    dated.set("type", health::VKAchievementTypeLifetimeMilestone);
    // The quotes inside the string are deliberate input; the parser strips them.
    dated.set("date", "'2017-05-01 08:30:00'");
    dated.set("value", 365);
    EXPECT_EQ(trigger(dated), (std::pair<bool, std::string>{true, ""}));
    // 1 May 2017 08:30 here (UTC).
    EXPECT_EQ(award(1)->completedDate(), 515320200);

    Value workout = Value::dictionary();
    workout.set("type", health::VKAchievementTypeFirstSessionOfType);
    EXPECT_EQ(trigger(workout), (std::pair<bool, std::string>{false, kMustSpecifyActivityTypeText}));
    workout.set("activityType", "other");
    EXPECT_FALSE(trigger(workout).first);
    workout.set("activityType", "running");
    EXPECT_TRUE(trigger(workout).first);
    EXPECT_EQ(award(2)->workoutActivityType(), 37);

    // Each entry spoils one key of a dictionary that is otherwise empty, and an empty one was
    // accepted above, so the refusal must come from that key: a day February lacks, a word, a
    // number in place of text, not-a-number and an unknown definition.
    struct {
        const char *key;
        Value value;
    } refused[] = {{"date", Value("2017-02-30 08:30:00")}, {"date", Value("yesterday")}, {"date", Value(int64_t{5})},
                   {"value", Value(std::nan(""))},        {"type", Value("Nobody")}};
    for (const auto &c : refused) {
        Value d = Value::dictionary();
        d.set(c.key, c.value);
        EXPECT_FALSE(trigger(d).first) << c.key;
    }
    EXPECT_EQ(sink_->count(Call::Add), 3u);

    for (const char *demo : {FLAlertProviderShowDemoAchievementNotification, FLAlertProviderShowDemoAchievementNotification2})
        ASSERT_EQ(platform::notify::post(demo), platform::notify::kStatusOK);
    ASSERT_TRUE(settle([&] { return sink_->count(Call::Add) == 5; }));
    drain();
    // A set, because the case does not depend on which of the two posts is handled first. They are
    // calls 3 and 4, after the three that the trigger added.
    std::set<std::pair<std::string, double>> demos;
    for (size_t i = 3; i < 5; ++i) demos.insert({award(i)->definitionIdentifier(), *award(i)->value()});
    EXPECT_EQ(demos, (std::set<std::pair<std::string, double>>{{health::VKAchievementTypePerfectWeekAll, 4},
                                                              {health::VKAchievementTypeLifetimeMilestone, 365}}));
}

TEST(AchievementTriggerDate, ParsesOnlyRealDates) {
    // This test has no fixture to fix the time zone, and the text is read as local time.
    corvel::testing::ScopedTimeZone zone("UTC");
    EXPECT_EQ(FLAchievementTriggerDate(" \"2017-05-01 08:30:00\" "), 515320200);
    for (const char *bad : {"", "2017-05-01", "2017-13-01 00:00:00", "2017-05-01 24:00:00", "2017-05-01 08:30:00 x",
                            "0000-01-01 00:00:00", "+2017-05-01 08:30:00"})
        EXPECT_FALSE(FLAchievementTriggerDate(bad)) << bad;
}

}  // namespace
