/*
 * Turns named UI triggers into system notifications for testing. init registers the object with
 * the shell for each listed name; a later request is checked against the test hooks, mapped to a
 * notification name and posted. The list of names and the mapping have to be kept in step.
 */
#include "notifications/activity/fl_whirlen_ui_trigger_data_provider.h"

#include <cstdlib>

#include "notifications/activity/fl_activity_subsection_data_provider.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"

namespace notifications {

// The environment is read on each call, and only the exact text 1 turns the hooks on; an unset
// variable or "true" leaves them off.
bool fitSummaryFeedTestHooksEnabled() {
    const char *v = std::getenv("CORVEL_UI_TEST_HOOKS");
    return v && std::string(v) == "1";
}

const std::vector<std::string> &FLWhirlenUITriggerDataProvider::triggerNames() {
    static const auto *names = new std::vector<std::string>{
        "com.ovrin.TikoLifestyle.Friend.Workout",      "com.ovrin.TikoLifestyle.Friend.Achievement",
        "com.ovrin.TikoLifestyle.Friend.GoalCompletion", "com.ovrin.TikoLifestyle.Friend.Batch",
        kHeartRateStationaryDiscordanceTrigger,          kHeartRateStationaryDiscordanceWithDataTrigger};
    return *names;
}

// Needs an object already owned by a shared_ptr, as the registration is given a shared pointer to
// it.
platform::runtime::Id FLWhirlenUITriggerDataProvider::init() {
    auto self = std::static_pointer_cast<FLWhirlenUITriggerDataProvider>(shared_from_this());
    for (const auto &name : triggerNames())
        platform::shell::WHLSUITriggerRegistration::sharedInstance()->addUIProviderForUITriggerNameEnglishUsage(
            self, name, std::string("No parameters."));
    return self;
}

FLWhirlenUITriggerDataProvider::~FLWhirlenUITriggerDataProvider() = default;

// The friend triggers map to fixed notification names, while the two heart rate triggers are
// posted under their own name. An empty result means there is nothing to post.
std::string FLWhirlenUITriggerDataProvider::notificationForTrigger(const std::string &name) {
    if (name == "com.ovrin.TikoLifestyle.Friend.Workout") return "fakeFriendWorkout";
    if (name == "com.ovrin.TikoLifestyle.Friend.Achievement") return "fakeFriendAchievement";
    if (name == "com.ovrin.TikoLifestyle.Friend.GoalCompletion") return "fakeFriendGoalCompletion";
    if (name == "com.ovrin.TikoLifestyle.Friend.Batch") return "fakeFriendBatch";
    if (name == kHeartRateStationaryDiscordanceTrigger || name == kHeartRateStationaryDiscordanceWithDataTrigger)
        return name;
    return {};
}

void FLWhirlenUITriggerDataProvider::requestUITriggerWithRegistrationUITriggerNameWithDictionaryWithReasonWithCompletion(
    const std::shared_ptr<void> &, const std::string &name, const platform::Value &, int64_t,
    const Completion &completion) {
    // Posting these makes other processes act as if a friend or the sensor
    // had: only on a device set up for testing.
    if (!fitSummaryFeedTestHooksEnabled()) {
        if (completion) completion(false, "UI triggers are answered only while the test hooks are on");
        return;
    }
    const std::string notification = notificationForTrigger(name);
    // The local string must outlive the post, because _postNotification receives only a pointer to
    // its characters.
    if (!notification.empty()) _postNotification(notification.c_str());
    if (completion) completion(true, {});
}

void FLWhirlenUITriggerDataProvider::_postNotification(const char *name) {
    fitSummaryFeedLog().info("Posting %s", name);
    // Any nonzero status is a failure; it is logged and not passed back to the requester.
    if (uint32_t status = platform::notify::post(name))
        fitSummaryFeedLog().error("Cannot post %s: %u", name, static_cast<unsigned>(status));
}

PLATFORM_RUNTIME_REGISTER(FLWhirlenUITriggerDataProvider) {
    c.method<&FLWhirlenUITriggerDataProvider::init>("init");
    c.conformsTo("WHLSUIProvider");
}

}  // namespace notifications
