// New activity challenges: one bulletin for the newest definition, the
// challenge's end as its expiration, and the engineers' trigger; the
// achievement objects, definitions and badge paths they rest on.

#include <filesystem>

#include "notifications/activity/fl_achievement_definition_subsection_data_provider.h"
#include "notifications/activity/tests/activity_fixture.h"
#include "platform/archive/keyed_archive.h"
#include "platform/fitness/activity_alerts.h"
#include "platform/health/achievements.h"

using namespace activity_test;
using namespace notifications;
using platform::Value;

namespace {

// 2026-06-20 00:00:00 as a wall clock, seconds since the reference date.
constexpr double kChallengeEnd = 803606400;

// Drives one provider directly and reads what reached the sink as a growing list of add and
// withdraw calls. It builds its own feed and provider, both initialised before they are joined.
class NewChallengeTest : public ActivityTest {
  protected:
    void SetUp() override {
        ActivityTest::SetUp();
        feed_ = std::make_shared<FLFitSummaryFeed>();
        feed_->init();
        provider_ = std::make_shared<FLAchievementDefinitionSubsectionDataProvider>();
        provider_->init();
        feed_->_addSubsectionProvider(provider_);
        feedEndsWithCase(feed_);
        auto &loader = health::VKAchievementDefinitionLoader::sharedInstance();
        // One challenge has an end and the other has none, which gives the tests both ways of
        // choosing an expiration. The loader is a shared instance and not a fixture member, so the
        // definitions are put in during each SetUp.
        ASSERT_TRUE(loader.addDefinition({"ChallengeA", "June Challenge", false, kChallengeEnd}));
        ASSERT_TRUE(loader.addDefinition({"ChallengeB", "Open Challenge", false, std::nullopt}));
    }
    void TearDown() override {
        // One test turns the hooks on, and the environment outlives the test. Another test that
        // expects them off would otherwise depend on the running order.
        setenv("CORVEL_UI_TEST_HOOKS", "0", 1);
        provider_.reset();
        feed_.reset();
        ActivityTest::TearDown();
    }
    // Returns every call since the test began, not just those from this show. A test therefore
    // compares the total with the previous one and finds new calls at the end.
    std::vector<Call> show(const std::string &identifier) {
        provider_->showAlertForAchievementDefinitionIdentifier(identifier);
        // The provider does its work on this queue. The empty block runs after what was queued
        // earlier, so the sink is complete when sync returns.
        provider_->bulletinQueue()->sync([] {});
        return sink_->calls();
    }
    std::pair<bool, std::string> trigger(const Value &dictionary) {
        // Fresh for each call, so a completion that never ran is reported as "not called" and
        // cannot be mistaken for an earlier answer.
        std::pair<bool, std::string> got{false, "not called"};
        provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
            nullptr, FLAlertProviderUITriggerNameNewAchievementAvailable, dictionary, 0,
            [&](bool ok, const std::string &t) { got = {ok, t}; });
        provider_->bulletinQueue()->sync([] {});
        return got;
    }
    std::shared_ptr<FLFitSummaryFeed> feed_;
    std::shared_ptr<FLAchievementDefinitionSubsectionDataProvider> provider_;
};

TEST_F(NewChallengeTest, OneBulletinForTheNewestDefinitionUntilCleared) {
    auto calls = show("ChallengeA");
    ASSERT_EQ(calls.size(), 1u);
    // A copy, because calls is assigned again below and the record ID is still needed to check the
    // withdrawal.
    const bb::BBBulletinRequest first = calls[0].bulletin;
    EXPECT_EQ(first.message(), "June Challenge");
    EXPECT_EQ(first.sectionSubtype(), 2);
    EXPECT_FALSE(first.subtitle());
    EXPECT_EQ(*first.sound(), (bb::BBSound{19, platform::fitness::kVUZOToneAlertTopicActivityGoalBehind}));
    EXPECT_EQ(first.expirationDate()->secondsSinceReference, kChallengeEnd) << "the wall clock here is UTC";
    // The achievement travels in the context as archived bytes, so it has to be decoded before it
    // can be checked. It names the definition but has no completed date, since the challenge is
    // merely on offer.
    auto archived = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKAchievement>(
        *first.context().at(health::VKCoachingAchievementKey).asData());
    ASSERT_TRUE(archived);
    EXPECT_EQ(archived->definitionIdentifier(), "ChallengeA");
    EXPECT_FALSE(archived->completedDate());

    EXPECT_EQ(show("ChallengeA").size(), 1u) << "the same one twice posts once";
    calls = show("ChallengeB");
    // Three calls in all: the add of A, its withdrawal, then the add of B. The withdrawal must
    // come first and use A's record ID, or two challenges would be listed for a moment or A would
    // stay behind.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].kind, Call::Withdraw);
    EXPECT_EQ(calls[1].recordID, first.recordID());
    EXPECT_EQ(calls[2].kind, Call::Add);
    // B has no end of its own, so it falls back to the next midnight, the start of the day after
    // the one containing noon.
    const double midnight = platform::runtime::QFCalendar::startOfDayByAddingDays(1, kNoon);
    EXPECT_EQ(calls[2].bulletin.expirationDate()->secondsSinceReference, midnight);
    EXPECT_EQ(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).size(), 1u);

    // Clearing makes the provider forget the bulletin it holds. That work may still be on the
    // queue, so the sync has to come before the pull.
    provider_->clearedInfoForBulletinsLastClearedInfo({calls[2].bulletin}, std::nullopt);
    provider_->bulletinQueue()->sync([] {});
    EXPECT_TRUE(provider_->bulletinsWithRequestParametersLastCleared({}, std::nullopt).empty());
    calls = show("ChallengeB");
    // The total goes from three to four: a single add with no withdrawal before it, because
    // nothing was held any more. Without the clearing, the repeat of B would have been ignored.
    ASSERT_EQ(calls.size(), 4u) << "cleared, it can be shown again";
    EXPECT_EQ(calls[3].kind, Call::Add);
    // An empty identifier names no definition, so the total stays at four.
    EXPECT_EQ(show("").size(), 4u);
}

TEST_F(NewChallengeTest, TheEndIsTheChallengesWallClockHere) {
    // The stored end is midnight as read off a clock, not a fixed instant. New York is four hours
    // behind UTC in June, so its midnight comes 4 * 3600 = 14400 seconds later, at 803620800.
    corvel::testing::ScopedTimeZone zone("America/New_York");
    auto calls = show("ChallengeA");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bulletin.expirationDate()->secondsSinceReference, kChallengeEnd + 4 * 3600);
}

TEST_F(NewChallengeTest, TheTriggerShowsLoadedDefinitionsOnly) {
    Value d = Value::dictionary();
    d.set("type", "ChallengeA");
    EXPECT_FALSE(trigger(d).first) << "the test hooks are off";
    setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
    EXPECT_EQ(trigger(d), (std::pair<bool, std::string>{true, ""}));
    // One add in total, so the refused attempt before the hooks were turned on posted nothing.
    EXPECT_EQ(sink_->count(Call::Add), 1u);
    // The text repeats the identifier that was asked for. A missing type and one that is not a
    // string both count as empty, so their texts end after the colon.
    struct {
        std::optional<Value> type;
        std::string text;
    } refused[] = {
        {Value("Nobody"), "Invalid, unspecified, or not-yet-loaded achievement definition identifier: Nobody"},
        {std::nullopt, "Invalid, unspecified, or not-yet-loaded achievement definition identifier: "},
        {Value(int64_t{7}), "Invalid, unspecified, or not-yet-loaded achievement definition identifier: "},
        {Value("../../etc/passwd"), "Invalid, unspecified, or not-yet-loaded achievement definition identifier: ../../etc/passwd"},
    };
    for (const auto &c : refused) {
        Value t = Value::dictionary();
        // Leaves the key out altogether for the empty case, which is different from storing an
        // empty value under it.
        if (c.type) t.set("type", *c.type);
        EXPECT_EQ(trigger(t), (std::pair<bool, std::string>{false, c.text}));
    }
    // An end beyond the calendar is never stored, so never shown.
    EXPECT_FALSE(health::VKAchievementDefinitionLoader::sharedInstance().addDefinition({"Forever", "Forever", false, 3e11}));
    // 3e11 seconds is about 9,500 years after the reference date. The loader refused the
    // definition, so the trigger treats its name like any unknown one.
    d.set("type", "Forever");
    EXPECT_FALSE(trigger(d).first);
    // Still the single add from the accepted trigger, so none of the refusals posted a bulletin.
    EXPECT_EQ(sink_->count(Call::Add), 1u);
    // A trigger name that this provider does not serve is refused with an empty text, unlike a bad
    // definition. The flag starts as false, so a completion that never ran fails the test too.
    bool refusedOther = false;
    provider_->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, "other", d, 0, [&](bool ok, const std::string &t) { refusedOther = !ok && t.empty(); });
    EXPECT_TRUE(refusedOther);
}

TEST(AchievementObjects, DefinitionsBadgesAndArchivesTakeOnlyWhatTheyShould) {
    // Has to exist before the badge model is added, since the file is expected below this
    // temporary directory.
    corvel::testing::TempRoot root;
    auto &loader = health::VKAchievementDefinitionLoader::sharedInstance();
    EXPECT_TRUE(loader.definitionForIdentifier(health::VKAchievementTypePerfectWeekAll)) << "built in";
    EXPECT_TRUE(loader.definitionForIdentifier(health::VKAchievementTypeFirstSessionOfType)->workout);
    // Identifiers also select files in the badge cache, so the loader and the cache must both
    // refuse the empty one and those with a path separator, a leading dot or a space.
    for (const char *bad : {"", "../x", "a/b", ".hidden", "sp ace"}) {
        EXPECT_FALSE(health::VKAchievementBadgeCache::badgeModelPathForDefinitionIdentifier(bad)) << bad;
        EXPECT_FALSE(loader.addDefinition({bad, "t", false, std::nullopt})) << bad;
    }
    EXPECT_FALSE(loader.definitionForIdentifier(std::string(300, 'a')));
    const uint8_t model[] = {1, 2, 3};
    ASSERT_TRUE(health::VKAchievementBadgeCache::addBadgeModelForDefinitionIdentifier("Badge-1", model));
    auto path = health::VKAchievementBadgeCache::badgeModelPathForDefinitionIdentifier("Badge-1");
    ASSERT_TRUE(path);
    // rfind starting at position 0 finds a match at the front or nowhere, so a result of 0 means
    // the path begins with the temporary root.
    EXPECT_EQ(path->rfind(root.path(), 0), 0u) << *path;
    EXPECT_TRUE(std::filesystem::exists(*path));

    EXPECT_EQ(health::VKWorkoutActivityTypeForName("running"), 37);
    // An unknown activity name gives 0 and not an error, so callers have to treat 0 as "no such
    // type".
    EXPECT_EQ(health::VKWorkoutActivityTypeForName("sofa"), 0);
    // Neither value can be shifted: one is not a number and the other lies far outside the
    // calendar. The result is empty, and callers must check it before use.
    EXPECT_FALSE(health::VKDateShiftedFromUTCToLocal(std::nan("")));
    EXPECT_FALSE(health::VKDateShiftedFromUTCToLocal(-1e15));

    auto a = health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
        health::VKAchievementTypeLifetimeMilestone, kNoon, 365, 0);
    // The milestone's title is built from the value, so 365 appears in the text.
    EXPECT_EQ(a->localizedTitle(), "365 Move Goals");
    // A round trip through the archive must keep the identifier, the completed date and the value,
    // because bulletins carry the achievement in this form.
    auto bytes = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(a);
    ASSERT_TRUE(bytes);
    auto back = platform::archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<health::VKAchievement>(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->definitionIdentifier(), a->definitionIdentifier());
    EXPECT_EQ(back->completedDate(), kNoon);
    EXPECT_EQ(back->value(), 365);
    EXPECT_EQ(a->description().find("365 "), std::string::npos) << "values stay out of logs";
}

}  // namespace
