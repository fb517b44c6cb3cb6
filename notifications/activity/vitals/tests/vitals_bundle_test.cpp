// The activity plug-in made by a daemon in process: the wiring it records,
// the stand-reminder gate, and its answers to the daemon's calls.

#include <gtest/gtest.h>

#include <mutex>

#include "notifications/activity/vitals/vitals_bundle_plugin.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

using namespace platform::runtime::literals;

// Runs the plug-in against an in-process daemon and watches two things: the objects that the
// daemon recorded as made, and the stand reminders that reached its sink.
class VitalsBundleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon_ = health::VKHealthDaemon::create();
        // Keeps one number per message: the alert type, or -1 for an empty request, which is how a
        // hide arrives. The lock is needed because a reminder can arrive from another thread after
        // the suppression answer.
        daemon_->_setSedentarySink([this](const std::optional<health::VKSedentaryAlertRequest> &r) {
            std::lock_guard lock(mutex_);
            sink_.push_back(r ? r->alertType : -1);
        });
        // Reminders are held back while the goal is zero, so a goal has to be set for a plain
        // reminder to get through.
        daemon_->primaryProfile()->currentActivitySummaryHelper()->_setGoal(500);
        plugin_ = std::make_shared<FLVitalsBundlePlugin>();
        ASSERT_TRUE(plugin_->initWithHealthDaemon(daemon_));
    }
    // The sink captures the fixture, so it is removed before the list and mutex it uses are
    // destroyed.
    void TearDown() override { daemon_->_setSedentarySink(nullptr); }
    std::vector<int64_t> sink() {
        std::lock_guard lock(mutex_);
        return sink_;
    }
    // Varies just the alert type. The other arguments are fixed, as the gate is tested through the
    // daemon's and the suppression manager's state.
    void fire(int64_t type) {
        plugin_->showSedentaryAlertOfTypeWithTimeoutDateWithActiveHourCountWithTotalCountWheelchairUserExperimentInstance(
            type, 540, 1, 2, false, std::nullopt);
    }
    // Waits for the suppression service's answer to have been acted on.
    void drain() {
        // Shared with the completion, because a wait that times out returns from this method while
        // the answer may still come.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // Asks the same service that the reminder asked. Its answers come in order, so once this
        // one is in, the earlier one has been dealt with.
        plugin_->alertSuppressionManager->fetchActivityAlertSuppressionStateWithCompletion([done](bool) { *done = true; });
        ASSERT_TRUE(corvel::testing::waitUntil([&] { return done->load(); }));
    }

    // Declared first, so the temporary directory exists before the daemon is made and is removed
    // after the daemon has gone.
    corvel::testing::TempRoot root_;
    std::shared_ptr<health::VKHealthDaemon> daemon_;
    std::shared_ptr<FLVitalsBundlePlugin> plugin_;
    std::mutex mutex_;
    std::vector<int64_t> sink_;
};

TEST_F(VitalsBundleTest, BuildsTheManagersInOrderWithTheirCollaborators) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> with;
    // The daemon lists objects in the order they were made, each with its role and the names of
    // what it was given. That lets the test check the wiring without reaching into the managers.
    for (const auto &o : daemon_->_madeObjects()) {
        order.push_back(o->role());
        with[o->role()] = o->collaborators();
    }
    // The order matters because an object must exist before it is handed to another.
    // sedentaryTimer, for one, takes trestloSettings, dataLogger and quibWristEventManager, which
    // all stand ahead of it, and coachingManager comes near the end because it takes so many of
    // the others.
    const std::vector<std::string> expected{
        "trestloSettings", "vigorliteDataCollector", "activityCacheManager", "dailyHeartRateManager",
        "coachingAlertNotifier", "alertSuppressionManager", "dataLogger", "onWristMonitor", "quibWristEventManager",
        "sedentaryTimer", "actionConditionMonitor", "firstGlanceManager", "deepBreathingWeeklySummarySubmanager",
        "dailyGoalCompletionManager", "achievementManager", "dailyGoalProgressManager",
        "achievementDefinitionAlertSuppressor", "achievementDefinitionAlertNotifier", "achievementDefinitionAlertManager",
        "deepBreathingCoachingSubmanager", "achievementStore", "coachingManager", "heartRateNotificationManager"};
    EXPECT_EQ(order, expected);
    using V = std::vector<std::string>;
    EXPECT_EQ(with["trestloSettings"], V{"VKHealthDaemon"});
    EXPECT_EQ(with["sedentaryTimer"], (V{"primaryProfile", "trestloSettings", "quibWristEventManager", "dataLogger"}));
    EXPECT_EQ(with["achievementManager"], (V{"primaryProfile", "dailyGoalCompletionManager", "trestloSettings"}));
    EXPECT_EQ(with["achievementDefinitionAlertSuppressor"],
              (V{"currentActivitySummaryHelper", "quibWristEventManager", "backgroundTaskScheduler", "trestloSettings"}));
    EXPECT_EQ(with["coachingManager"],
              (V{"firstGlanceManager", "dailyGoalProgressManager", "dailyGoalCompletionManager", "achievementManager",
                 "deepBreathingCoachingSubmanager", "deepBreathingWeeklySummarySubmanager", "primaryProfile",
                 "coachingAlertNotifier", "currentActivitySummaryHelper", "backgroundTaskScheduler",
                 "quibWristEventManager", "achievementStore", "trestloSettings", "dataLogger"}));
    // The daemon must hold the very same objects as the plug-in. A second instance would keep its
    // own state, so suppression set on one would not reach the other.
    EXPECT_EQ(daemon_->alertSuppressionService(), plugin_->alertSuppressionManager);
    EXPECT_EQ(daemon_->achievementDefinitionAlertManager(), plugin_->achievementDefinitionAlertManager);
    EXPECT_EQ(plugin_->sedentaryTimer->delegate(), plugin_);
    EXPECT_EQ(plugin_->pluginIdentifier(), "com.ovrin.VitalsBundlePlugin");
}

TEST_F(VitalsBundleTest, TheGateForwardsOnlyWhenSetUpAndNotSuppressed) {
    auto summary = daemon_->primaryProfile()->currentActivitySummaryHelper();
    // Starts from a row where everything allows the reminder, then changes one condition per row,
    // so a failing row points at the condition that was missed.
    struct Case {
        const char *name;
        bool loading;
        double goal;
        bool suppressed;
        bool forwarded;
    } cases[] = {{"set up", false, 500, false, true},
                 {"goal zero", false, 0, false, false},
                 {"loading", true, 500, false, false},
                 {"suppressed", false, 500, true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every row sets all three conditions, so nothing carries over from the row before.
        summary->_setLoading(c.loading);
        summary->_setGoal(c.goal);
        plugin_->alertSuppressionManager->_setSuppressed(c.suppressed);
        // The sink keeps growing across the rows, so each one is judged by the difference from
        // this count.
        const size_t before = sink().size();
        fire(2);
        // The gate decides after the suppression answer arrives. Without this wait, a row that
        // should forward could be read too early, and one that should not could pass by chance.
        drain();
        EXPECT_EQ(sink().size(), before + (c.forwarded ? 1 : 0));
        // The hide goes on in every case.
        plugin_->hideSedentaryActivityAlert();
        // A hide skips the gate and reaches the sink before the call returns, so -1 is the last
        // entry even when the reminder was held back. Otherwise a reminder already on screen could
        // not be taken down.
        EXPECT_EQ(sink().back(), -1);
    }
}

TEST_F(VitalsBundleTest, AnswersTheDaemonsCalls) {
    // Every receiver hears a notification, even after one took it.
    plugin_->quibWristEventManager->_setHandledNames({"com.ovrin.wrist"});
    // The result is true when a receiver handled the name and false when none did.
    EXPECT_TRUE(plugin_->daemonDidReceiveNotification("com.ovrin.wrist"));
    EXPECT_FALSE(plugin_->daemonDidReceiveNotification("com.ovrin.other"));
    for (const auto &r : std::vector<std::shared_ptr<health::FLNotificationReceiver>>{
             plugin_->quibWristEventManager, plugin_->sedentaryTimer, plugin_->trestloSettings})
        EXPECT_EQ(r->calls().back(), "daemonDidReceiveNotification:com.ovrin.other");

    // hidHandler and workoutAutopauseManager are missing from the list of objects made at set-up;
    // they are looked for once the daemon reports that it is ready.
    daemon_->_becomeReady();
    auto hid = plugin_->hidHandler;
    auto pause = plugin_->workoutAutopauseManager;
    ASSERT_TRUE(hid && pause);
    EXPECT_EQ(pause->collaborators(), (std::vector<std::string>{"VKHealthDaemon", "hidHandler"}));
    // Being told twice must keep the first pair. Replacing them would leave the autopause manager
    // and anyone else holding the old handler.
    daemon_->_becomeReady();
    EXPECT_EQ(plugin_->hidHandler, hid);
    EXPECT_EQ(plugin_->workoutAutopauseManager, pause);

    const Id client = std::make_shared<platform::runtime::QFObject>();
    // Each call asks for a new query server, so a change in the daemon's state shows in the next
    // result.
    auto query = [&] {
        return plugin_->queryServerForUUIDServerDataObjectQueryClassClientProxyClientProfileQueryDelegate(
            "q", nullptr, "VKCurrentActivityCacheQuery", nullptr, client, daemon_->primaryProfile(), nullptr);
    };
    EXPECT_EQ(query()->role(), "currentActivityCacheQueryServer");
    EXPECT_EQ(query()->collaborators().back(), "activityCacheManager");
    // The demo setting is read for each query and not at set-up, so switching it on is enough to
    // get the demo server next time.
    daemon_->_setShowDemoData(true);
    EXPECT_EQ(query()->role(), "demoCurrentActivityCacheQueryServer");
    // A query class that the plug-in does not serve gives null, which leaves it for others to
    // answer.
    EXPECT_FALSE(plugin_->queryServerForUUIDServerDataObjectQueryClassClientProxyClientProfileQueryDelegate(
        "q", nullptr, "VKWorkoutQuery", nullptr, client, nullptr, nullptr));

    std::vector<std::string> families;
    for (const auto &c : plugin_->dataCollectors()) families.push_back(c->role());
    EXPECT_EQ(families, (std::vector<std::string>{"calorimetryCollectors", "odometerCollectors", "exerciseTimeCollectors",
                                                  "swimmingCollectors"}));

    plugin_->wristStateChangedToOnWrist();
    plugin_->wristStateDetectionDisabled();
    // One copy is kept because the two iterators below must belong to the same vector. Just the
    // last two entries are compared, since the timer has already recorded the notifications from
    // above.
    const auto calls = plugin_->sedentaryTimer->calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
              (std::vector<std::string>{"startSedentaryTimerIfPossible", "stopSedentaryTimer"}));

    // The same object is used for both calls, as the notifier has to recognise the server to
    // remove it.
    const Id server = std::make_shared<platform::runtime::QFObject>();
    plugin_->registerServerNotificationTypes(server, 3);
    EXPECT_EQ(plugin_->coachingAlertNotifier->_registeredServers(), 1u);
    plugin_->unregisterServerForNotifications(server);
    EXPECT_EQ(plugin_->coachingAlertNotifier->_registeredServers(), 0u);
}

TEST_F(VitalsBundleTest, TheCacheOverrideReachesEveryOwnerAndInternalCallsNeedAnInternalBuild) {
    bool answered = false;
    plugin_->setCurrentActivityCacheOverrideDateTimeZoneCompletion(
        86400, std::nullopt, [&](bool ok, const platform::Error &) { answered = ok; });
    // Checked with no wait, so the completion has to run before the call returns.
    EXPECT_TRUE(answered);
    EXPECT_EQ(plugin_->coachingManager()->calls(),
              (std::vector<std::string>{"setCurrentDateOverride:86400", "setCalendar:gregorian"}));
    // The summary helper must get the same date as the coaching manager. If one were skipped, the
    // two would disagree about which day it is.
    EXPECT_EQ(daemon_->primaryProfile()->currentActivitySummaryHelper()->calls().front(), "setDateOverride:86400");

    // Outside an internal build both calls must leave the collector alone, so the number of
    // recorded calls may not change.
    const size_t before = plugin_->vigorliteDataCollector->calls().size();
    plugin_->_setPluginTholvaneFeeder(std::make_shared<platform::runtime::QFObject>());
    plugin_->_setPluginHeartRateEnable(true);
    EXPECT_EQ(plugin_->vigorliteDataCollector->calls().size(), before);
    daemon_->_setInternalBuild(true);
    plugin_->_setPluginTholvaneFeeder(std::make_shared<platform::runtime::QFObject>());
    plugin_->_setPluginHeartRateEnable(true);
    plugin_->_setPluginHeartRateEnable(false);
    // Compares the whole list, so the earlier refused calls left no trace. The three calls after
    // the switch give two entries: one for the feeder and one for the two heart rate calls
    // together.
    EXPECT_EQ(plugin_->vigorliteDataCollector->calls(),
              (std::vector<std::string>{"_setTholvaneFeeder:feeder", "_setTrestloSettings:mockTrestloSettings"}));
}

}  // namespace
}  // namespace notifications
