// Bytes as an engineer's trigger dictionary (a property list of any shape)
// for the triggers that read one: the award and new-challenge triggers,
// and the completion and progress parameters as the bulletins' texts take
// them, over a temporary root.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "notifications/activity/fl_achievement_definition_subsection_data_provider.h"
#include "notifications/activity/fl_achievement_subsection_data_provider.h"
#include "notifications/activity/fl_daily_goal_completion_subsection_data_provider.h"
#include "notifications/activity/fl_daily_goal_progress_subsection_data_provider.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/fuzz_folder.h"

namespace health = platform::health;
using platform::Value;

namespace {

// Every ring is partly filled, 320 of 500 kcal, 12 of 30 minutes and 6 of 12 hours (64, 40 and 50
// percent), so the texts have real amounts to work with even when the input sets none.
std::shared_ptr<health::VKActivitySummary> summary() {
    auto s = std::make_shared<health::VKActivitySummary>();
    auto q = [](const std::shared_ptr<health::VKUnit> &u, double v) { return health::VKQuantity::quantityWithUnitDoubleValue(u, v); };
    s->setActiveEnergyBurned(q(health::VKUnit::kilocalorieUnit(), 320));
    s->setActiveEnergyBurnedGoal(q(health::VKUnit::kilocalorieUnit(), 500));
    s->setOvrinExerciseTime(q(health::VKUnit::minuteUnit(), 12));
    s->setOvrinExerciseTimeGoal(q(health::VKUnit::minuteUnit(), 30));
    s->setOvrinStandHours(q(health::VKUnit::countUnit(), 6));
    s->setOvrinStandHoursGoal(q(health::VKUnit::countUnit(), 12));
    return s;
}

}  // namespace

// The input is played first as the dictionary of both triggers, then as the parameters of the two
// daily goal bulletins. No result is compared; a run fails only by crashing or by tripping a
// sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Static locals are initialised in the order control reaches them, so the folder and both
    // variables are in place before the first provider is built. Moving this below the providers
    // would let their init() run without them.
    static const bool ready = [] {
        platform::log::setStderrEnabled(false);
        static const corvel::testing::FuzzRoot folder("activity-trigger-dictionary-fuzz");
        setenv("CORVEL_RUNTIME_DIR", folder, 1);
        setenv("CORVEL_UI_TEST_HOOKS", "1", 1);
        return true;
    }();
    (void)ready;
    // No delegate: what a trigger would show goes nowhere, so nothing
    // outlives the input.
    static const auto award = [] {
        auto p = std::make_shared<notifications::FLAchievementSubsectionDataProvider>();
        p->init();
        return p;
    }();
    // Like the other providers, built on the first input and kept for the whole run, so anything
    // it stores carries over from one input to the next.
    static const auto challenge = [] {
        auto p = std::make_shared<notifications::FLAchievementDefinitionSubsectionDataProvider>();
        p->init();
        return p;
    }();
    static const auto completion = [] {
        auto p = std::make_shared<notifications::FLDailyGoalCompletionSubsectionDataProvider>();
        p->init();
        return p;
    }();
    static const auto progress = [] {
        auto p = std::make_shared<notifications::FLDailyGoalProgressSubsectionDataProvider>();
        p->init();
        return p;
    }();

    auto value = platform::plist::parse(std::span(data, size));
    if (!value) return 0;
    // One callback serves both triggers and drops the outcome, since a refused dictionary is as
    // valid a result as an accepted one.
    auto ignore = [](bool, const std::string &) {};
    award->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, notifications::FLAlertProviderUITriggerNameAchievement, *value, 0, ignore);
    challenge->requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
        nullptr, notifications::FLAlertProviderUITriggerNameNewAchievementAvailable, *value, 0, ignore);
    // The date parser is also called directly, but only with a string: a missing date or one of
    // another type skips it.
    if (const Value *d = value->get("date"); d && d->asString()) (void)notifications::FLAchievementTriggerDate(*d->asString());

    // Built anew for each input because the parameters are applied to it in place; a shared
    // summary would make a crash depend on earlier inputs.
    auto s = summary();
    bool wheelchair = false;
    notifications::applyTriggerParamsToActivitySummary(*value, *s, wheelchair);
    // Both calls fill the same request, so the progress provider meets fields the completion
    // provider has set. The first passes no event, no typical value, 0 minutes and no streak; the
    // second passes all four, covering the absent and the present case.
    platform::bulletin::BBBulletinRequest b;
    (void)completion->configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        b, s, {1, 3}, *value, wheelchair, std::nullopt, std::nullopt, 0, false);
    (void)progress->configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        b, s, {1, 2}, *value, wheelchair, health::VKCoachingProgressEventEveningUpdate, 250.0, 12, true);
    return 0;
}
