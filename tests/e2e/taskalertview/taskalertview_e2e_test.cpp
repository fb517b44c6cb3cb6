// A reminder's long look in the running shell: the launcher starts the shell
// from its shipped description, the shell loads the installed TaskAlertView,
// and its control shows a reminder, whose look offers snooze and completed
// and hands off to the phone.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;

namespace {

// Bounds the launch and the later polling separately, so the two together can take longer than 30
// seconds.
constexpr auto kWait = 30s;

class TaskAlertViewE2ETest : public corvel::testing::LaunchedSystemTest {};

TEST_F(TaskAlertViewE2ETest, AReminderOffersSnoozeAndCompletedAndHandsOff) {
    // Has to come before the launch, because a process gets its environment when it starts. The
    // final 1 replaces a value already set.
    setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
    // A fatal assertion inside a helper returns only from that helper. The wrapper makes it end
    // this test too, so nothing below runs against a shell that failed to start.
    ASSERT_NO_FATAL_FAILURE(
        launchShellWithLongLook(DELIVERABLES_DIR, SHELLD_PATH, LAUNCHD_PATH, TASKALERTVIEW_BUNDLE, "TaskAlertView", kWait));
    auto run = [&](const std::vector<std::string> &args) {
        const auto r = corvel::testing::runTool(root, SHELLD_PATH, args);
        return std::pair{r.status, r.output};
    };

    Value actions = Value::array();
    for (const char *id : {"snooze-15", "CALNBulletinMarkCompletedAction"}) {
        Value a = Value::dictionary();
        a.set("identifier", id);
        actions.push(a);
    }
    Value context = Value::dictionary();
    context.set("supplementaryActions", actions);
    // Refers to the first action by its identifier, so this string and the one in the array above
    // must change together.
    context.set("CALNDefaultReminderSnoozeActionKey", "snooze-15");
    Value b = Value::dictionary();
    b.set("sectionID", "com.ovrin.reminders");
    b.set("publisherBulletinID", "water");
    b.set("recordID", "water");
    b.set("title", "Water the plants");
    b.set("context", context);
    const std::string file = root.path() + "/reminder.plist";
    ASSERT_TRUE(platform::plist::writeFileAtomically(file, b, platform::plist::Format::Xml));
    ASSERT_EQ(run({"longlook", "present", file}).first, 0);
    std::string state;
    // A zero status from present doesn't show that the look is up, so its state is polled. The
    // last output stays in state, and the checks below read the same text that ended the wait.
    ASSERT_TRUE(waitUntil([&] {
        state = run({"longlook", "state"}).second;
        return state.find("TREMBulletinClientFactory") != std::string::npos;
    }, kWait)) << state << readFile(launcherLog);
    // Compares offsets in the printed state: snooze has to come before completed, the order of the
    // array.
    EXPECT_LT(state.find("snooze-15"), state.find("CALNBulletinMarkCompletedAction")) << state;
    EXPECT_NE(state.find("com.ovrin.reminders.continuity.list_selection"), std::string::npos) << state;
    EXPECT_NE(state.find("Water the plants"), std::string::npos) << state;
    corvel::testing::stopLauncher(launcher);
}

}  // namespace
