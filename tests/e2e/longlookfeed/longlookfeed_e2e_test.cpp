// The notification server's bulletins reach the shell's long look: the
// launcher starts corvel-bulletind and corvel-shelld from their shipped
// descriptions, PassAlertSource posts a relevant pass's bulletin when
// corvel-passesctl reports it, and the shell's PassAlertView shows it until
// it is withdrawn or cleared.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <sstream>

#include "platform/bulletin/bulletin_server.h"
#include "platform/ipc/connection.h"
#include "platform/launch/launch_description.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class LongLookFeedE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-bulletind", BULLETIND_PATH}, {"corvel-shelld", SHELLD_PATH}},
             {{PASSALERTSOURCE_BUNDLE, "/System/Library/BulletinBoardPlugins/PassAlertSource.bundle"},
              {PASSALERTVIEW_BUNDLE, "/System/Library/LongLookPlugins/PassAlertView.bundle"}},
             {}}));
        ASSERT_EQ(run(PASSESCTL_PATH, {"add", "BOARD-1", "Flight CV 12", "type=pass.com.example.boarding",
                                       "logoText=Corvel Air", "style=1", "foreground=255,255,255",
                                       "background=0,0,255", "barcode=M1DOE"})
                      .status,
                  0);
        // The case that kills the server waits a tenth of a second for its
        // next start, not the launcher's second.
        const std::string server =
            root.resolve(std::string(platform::launch::kLaunchDescriptionFolder) + "/corvel-bulletind.plist");
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(server, "ThrottleInterval", platform::Value(0.1))) << server;
        launch(LAUNCHD_PATH);
        // Ready: the provider is in the server, and the shell's long look has
        // its plug-in and observes the server.
        for (const char *line : {"Provider of section \"com.ovrin.TicketFolderApp.Relevancy\" added",
                                 "The long look is ready with 1 content plug-ins", "An observer of feed 8 joined"})
            ASSERT_TRUE(launcherLogs(line, kWait)) << line << "\n" << readFile(launcherLog);
    }
    std::string state() { return run(SHELLD_PATH, {"longlook", "state"}).output; }
    // Reports the pass relevant until its look is up (the provider takes
    // reports once the passes library has loaded); the look's state.
    std::string makeRelevant(const std::string &text) {
        std::string s;
        waitUntil(
            [&] {
                if (run(PASSESCTL_PATH, {"relevant", "BOARD-1", text}).status != 0) return false;
                return waitUntil([&] { return (s = state()).find("kind=pass") != std::string::npos; }, 2s);
            },
            kWait);
        return s;
    }
};

TEST_F(LongLookFeedE2ETest, ARelevantPassShowsInTheLongLookUntilItIsWithdrawnOrCleared) {
    EXPECT_EQ(state(), "none\n");
    std::string s = makeRelevant("Gate 4");
    EXPECT_NE(s.find("factory=TTKNotificationUIViewControllerFactory bulletins=1 kind=pass title=Flight CV 12"),
              std::string::npos)
        << s << readFile(launcherLog);
    ToolRun dump = run(SHELLD_PATH, {"longlook", "dump"});
    EXPECT_EQ(dump.status, 0) << dump.output;
    EXPECT_NE(dump.output.find("Corvel Air"), std::string::npos) << dump.output;
    // The relevant pass's look offers no menu item but its close: asking for
    // one it lacks does nothing and says so.
    ToolRun lacking = run(SHELLD_PATH, {"longlook", "perform", "VIEW_PASS"});
    EXPECT_EQ(lacking.status, 1) << lacking.output;
    EXPECT_NE(lacking.output.find("the look's menu has no item VIEW_PASS"), std::string::npos) << lacking.output;

    // The pass stops being relevant: its bulletin is withdrawn and the look goes.
    ASSERT_EQ(run(PASSESCTL_PATH, {"irrelevant", "BOARD-1"}).status, 0);
    EXPECT_TRUE(waitUntil([&] { return (s = state()) == "none\n"; }, kWait)) << s << readFile(launcherLog);

    // Shown again, then cleared by the wearer through the server.
    s = makeRelevant("Boarding now");
    ASSERT_NE(s.find("kind=pass"), std::string::npos) << s << readFile(launcherLog);
    ToolRun cleared = run(BULLETIND_PATH, {"clear", "relevant:BOARD-1"});
    EXPECT_EQ(cleared.output, "1\n") << cleared.status << readFile(launcherLog);
    EXPECT_TRUE(waitUntil([&] { return (s = state()) == "none\n"; }, kWait)) << s;
    // Nothing is left to clear under that identifier: told, and a failure.
    ToolRun again = run(BULLETIND_PATH, {"clear", "relevant:BOARD-1"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.output, "corvel-bulletind: no bulletin has the record or publisher ID relevant:BOARD-1\n");

    // With no look shown, or no such prompt, the shell says what it could not do.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"longlook", "perform", "VIEW_PASS"}, "no item or no look"},
        {{"alert", "present", "NoSuchPrompt"}, "no remote alert of that name is installed"},
    };
    for (const auto &[args, why] : refused) {
        ToolRun r = run(SHELLD_PATH, args);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.output;
        EXPECT_NE(r.output.find(why), std::string::npos) << args[0] << ": " << r.output;
    }
}

// A disk that fails the removal: the wearer's clear is refused and says
// why, the bulletin stays shown, and once the store lets it go it goes.
TEST_F(LongLookFeedE2ETest, AClearTheStoreCannotTakeIsRefusedWithTheReason) {
    std::string s = makeRelevant("Gate 4");
    ASSERT_NE(s.find("kind=pass"), std::string::npos) << s << readFile(launcherLog);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(root.resolve(platform::bulletin::kStorePath).c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TRIGGER kept BEFORE DELETE ON bulletin BEGIN SELECT RAISE(ABORT, 'kept'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);

    ToolRun refused = run(BULLETIND_PATH, {"clear", "relevant:BOARD-1"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.output,
              "corvel-bulletind: The notification server refused: the store could not remove 1 of the bulletins with "
              "the ID relevant:BOARD-1\n");
    ToolRun listed = run(BULLETIND_PATH, {"list"});
    EXPECT_NE(listed.output.find("relevant:BOARD-1\t"), std::string::npos) << listed.output;
    EXPECT_NE(state().find("kind=pass"), std::string::npos);

    ASSERT_EQ(sqlite3_exec(db, "DROP TRIGGER kept", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
    ToolRun cleared = run(BULLETIND_PATH, {"clear", "relevant:BOARD-1"});
    EXPECT_EQ(cleared.output, "1\n") << cleared.status << readFile(launcherLog);
    EXPECT_TRUE(waitUntil([&] { return (s = state()) == "none\n"; }, kWait)) << s;
}

// The launcher's child running the program, or -1.
pid_t childRunning(pid_t parent, const std::string &program) {
    std::istringstream children(readFile("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                                         "/children"));
    for (pid_t pid; children >> pid;)
        if (readFile("/proc/" + std::to_string(pid) + "/cmdline").find(program) != std::string::npos) return pid;
    return -1;
}

// The server ends unexpectedly: the shell observes the one the launcher
// starts in its place, and is shown what that one adds.
TEST_F(LongLookFeedE2ETest, TheShellFollowsAServerStartedAnew) {
    const pid_t server = childRunning(launcher.pid(), "corvel-bulletind");
    ASSERT_GT(server, 0) << readFile(launcherLog);
    ASSERT_EQ(::kill(server, SIGKILL), 0);
    ASSERT_TRUE(waitUntil([&] { return occurrences(readFile(launcherLog), "An observer of feed 8 joined") == 2; }, kWait))
        << readFile(launcherLog);
    std::string s = makeRelevant("Gate 9");
    EXPECT_NE(s.find("kind=pass title=Flight CV 12"), std::string::npos) << s << readFile(launcherLog);
}

// The server's bulletins are for entitled observers only (this test is none).
TEST_F(LongLookFeedE2ETest, APeerWithoutTheObserverEntitlementIsRefused) {
    auto connection = platform::ipc::Connection::createForService("com.ovrin.corvel-bulletind", nullptr);
    ASSERT_TRUE(connection);
    connection->setEventHandler([](const platform::Value &) {});
    connection->activate();
    platform::Value request = platform::Value::dictionary();
    request.set("requestType", "observe");
    request.set("feed", uint64_t{8});
    platform::Value reply = connection->sendWithReplySync(request, kWait);
    connection->cancel();
    ASSERT_TRUE(reply.isDictionary()) << reply.description();
    EXPECT_FALSE(reply.get("result") && reply.get("result")->boolValue()) << reply.description();
    ASSERT_TRUE(reply.get("reason")) << reply.description();
    EXPECT_NE(reply.get("reason")->stringValue().find("com.ovrin.corvel-bulletind.observe"), std::string::npos);
}

}  // namespace
