// The activity section as it runs: the notification server loads
// FitSummaryFeed, which registers its section (migrating stored settings
// once), takes daily-goal requests from the coach through the health
// daemon's coaching service and answers them, and asks the shell whether
// the activity complication is on the face.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin_server.h"
#include "platform/launch/launch_description.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::occurrences;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
using platform::Value;

namespace {

// The bound passed to the waitUntil polls below. Child processes are waited for under limits of
// their own, 30 or 60 seconds.
constexpr auto kWait = 30s;
constexpr const char *kSection = "com.ovrin.FitRingsApp";
constexpr const char *kProgress = "com.ovrin.coaching.manager.daily-goal-progress";

// SetUp() prepares the root but launches nothing, so a test can first put a store, goals, samples
// or preferences in place and then call start(). The tests drive the daemons through their
// command-line tools and follow them through the launcher's log. That log grows across restarts,
// so the helpers compare counts of lines in it with `starts` instead of looking for a single line.
class FitSummaryFeedE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The final 1 overwrites a value already in the environment. Nothing here unsets it, so it
        // stays for later tests in the same process.
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // Policies are keyed by canonical path, with symbolic links resolved. fs::canonical throws
        // when a program does not exist, so a missing binary ends the test here and not in a later
        // time-out. The entitlements are read from the deliverables by name, so a change there
        // changes what the daemons may do in these tests.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{fs::canonical(BULLETIND_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-bulletind")},
                   {fs::canonical(SHELLD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-shelld")},
                   {fs::canonical(VIGORLITED_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-vigorlited")},
                   {fs::canonical(HEALTHCTL_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-healthctl")}}));
        corvel::testing::installBundle(root, FITSUMMARYFEED_BUNDLE,
                                       "/System/Library/BulletinBoardPlugins/FitSummaryFeed.bundle");
        // The first element spells out std::pair and thereby fixes the list's type; the bare
        // braces after it convert to that type.
        for (const auto &[name, path] : {std::pair{"corvel-bulletind", BULLETIND_PATH}, {"corvel-shelld", SHELLD_PATH},
                                         {"corvel-vigorlited", VIGORLITED_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", path));
        // The cases that end the server or the shell just after its start
        // wait 20 ms for its next start, not the launcher's second.
        for (const char *name : {"corvel-bulletind", "corvel-shelld"}) {
            // This edits the copy installed under the root by the loop above, so it has to come
            // after that loop. The deliverable's own launch.plist keeps its interval.
            const std::string description =
                root.resolve(std::string(platform::launch::kLaunchDescriptionFolder) + "/" + name + ".plist");
            ASSERT_TRUE(corvel::testing::setKeyInPropertyList(description, "ThrottleInterval", Value(0.02))) << description;
        }
        // A request whose day never loads ends within seconds, not minutes.
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.FitSummaryFeed", "FLDailyGoalLoadTimeout", Value(5)));
        // A progress alert leaves, and answers, after two seconds.
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.FitSummaryFeed", "FLProgressTimeoutInterval", Value(2.0)));
        // One path for the whole test: a second start() goes on with the same log, which is what
        // lets counts reach across restarts.
        launcherLog = root.path() + "/launcher.log";
    }
    // GoogleTest also runs this after a failed ASSERT in SetUp() or in the body, so `launcher` may
    // still be default-constructed here.
    void TearDown() override { stop(); }
    // Returns once the provider line stands in the log one time more than the starts counted so
    // far: the first call waits for 1, a call after stop() for 2. The match is exact, so after a
    // server has been killed and relaunched within one start (two lines, `starts` still 1),
    // another start() would wait for 2 only if no further line came.
    void start(bool testHooks = false) {
        launcher = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog,
                                                  {{"CORVEL_UI_TEST_HOOKS", testHooks ? "1" : "0"}});
        ASSERT_TRUE(waitUntil(
            [&] { return occurrences(readFile(launcherLog), "Provider of section \"com.ovrin.FitRingsApp\" added") == starts + 1; },
            kWait))
            << readFile(launcherLog);
        // Reached only when the wait succeeded. A failed ASSERT leaves this helper but not the
        // calling test, which goes on with the old count.
        ++starts;
    }
    // Leaves the log and `starts` as they are, since the next start() counts on from them.
    void stop() {
        corvel::testing::stopLauncher(launcher);
    }
    ToolRun run(const std::string &program, const std::vector<std::string> &args) {
        return corvel::testing::runTool(root, program, args, 60s);
    }
    // The feed has registered with the coaching service: a request sent
    // before reaches no one, and its tool waits for an answer in vain.
    void awaitFeed() {
        // At least `starts` lines, not exactly: other coaching clients log the same text, and a
        // relaunched server adds another line. A test that kills a daemon therefore waits for the
        // new registration itself before it sends.
        EXPECT_TRUE(waitUntil([&] { return occurrences(readFile(launcherLog), "Coaching observer registered") >= starts; }, kWait))
            << readFile(launcherLog);
    }
    // Runs the tool to its end and sends again while it reports no observers or gives a negative
    // status, so one call may send several requests. Another nonzero status ends the loop and is
    // left for the caller to check. A time-out is an EXPECT failure, and the last run is still
    // returned.
    ToolRun request(const std::vector<std::string> &args) {
        awaitFeed();
        ToolRun r;
        std::vector<std::string> all{"coach", "request"};
        all.insert(all.end(), args.begin(), args.end());
        EXPECT_TRUE(waitUntil([&] {
            r = run(HEALTHCTL_PATH, all);
            return r.output.find("to 0 observers") == std::string::npos && r.status >= 0;
        }, kWait)) << r.output << readFile(launcherLog);
        return r;
    }
    // The stored section information (a binary plist) with its row version.
    std::optional<std::pair<int64_t, Value>> storedInfo() {
        // Empty when the store cannot be opened, the section has no row or the blob does not
        // parse; a caller cannot tell these apart. The version returned is the row's column,
        // separate from the "version" key inside the plist.
        sqlite3 *db = nullptr;
        std::optional<std::pair<int64_t, Value>> out;
        // Opened read-only, so a missing store is a failure and not a new empty file, and the
        // server's data cannot be changed from here.
        if (sqlite3_open_v2(root.resolve(platform::bulletin::kStorePath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
            SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT version, info FROM section WHERE section_id = ?", -1, &s, nullptr) ==
                SQLITE_OK) {
                sqlite3_bind_text(s, 1, kSection, -1, SQLITE_STATIC);
                if (sqlite3_step(s) == SQLITE_ROW) {
                    // The blob's memory belongs to the statement and is gone after
                    // sqlite3_finalize, so it is parsed while the row is still current.
                    auto info = platform::plist::parse(std::span(static_cast<const uint8_t *>(sqlite3_column_blob(s, 1)),
                                                                 static_cast<size_t>(sqlite3_column_bytes(s, 1))));
                    if (info) out = std::pair{sqlite3_column_int64(s, 0), *info};
                }
            }
            // Finalizing comes before closing, because sqlite3_close refuses a connection with
            // open statements. Both calls accept null, which covers a failed prepare or open.
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return out;
    }

    // Sends a request in the background; the bulletin server's list once
    // it holds every text; clearing the request's record; the tool's one
    // response.
    struct Pending {
        // The tool still waiting for its response, and the file that collects its output.
        // clearAndAnswer() reads the request's record from that file and then waits for the tool
        // to end.
        ChildProcess tool;
        std::string out;
    };
    // Unlike request(), this returns at once and sends one time, with no retry. `name` becomes the
    // output file's name, so two requests in one test need different names.
    Pending send(const std::string &name, const std::vector<std::string> &args) {
        awaitFeed();
        Pending p;
        p.out = root.path() + "/" + name + ".txt";
        std::vector<std::string> all{"coach", "request"};
        all.insert(all.end(), args.begin(), args.end());
        // The tool must outlast the steps in between: listing, checking and clearing all happen
        // while it waits.
        all.insert(all.end(), {"--wait", "60"});
        p.tool = ChildProcess::startWithOutputIn(p.out, HEALTHCTL_PATH, all);
        return p;
    }
    // All the texts must stand in the same listing, so the returned string is one snapshot in
    // which the bulletins were present together. After a time-out it is the last listing read.
    std::string listedWith(const std::vector<std::string> &texts, const Pending &p) {
        ToolRun listed;
        EXPECT_TRUE(waitUntil([&] {
            listed = run(BULLETIND_PATH, {"list"});
            for (const auto &t : texts)
                if (listed.output.find(t) == std::string::npos) return false;
            return true;
        }, kWait)) << listed.output << readFile(p.out) << readFile(launcherLog);
        return listed.output;
    }
    std::string clearAndAnswer(Pending &p) {
        // The tool tells the request's record once the daemon has answered
        // it, which may be after the feed has shown the alert.
        std::string sent;
        size_t at = std::string::npos;
        EXPECT_TRUE(waitUntil([&] {
            sent = readFile(p.out);
            at = sent.find("sent ");
            // The newline shows that the line was written to its end; without it the file could be
            // read with the identifier half there.
            return at != std::string::npos && sent.find('\n', at) != std::string::npos;
        }, kWait)) << sent;
        // Going on would cut at the wrong place: npos + 5 wraps round to 4, a valid-looking
        // offset.
        if (at == std::string::npos) return {};
        // Five characters skip "sent ", and the next 36 are the record's identifier, the length of
        // a UUID written with its hyphens.
        EXPECT_EQ(run(BULLETIND_PATH, {"clear", sent.substr(at + 5, 36)}).status, 0);
        // Status 0 means a response came. A tool that waits in vain ends with 3, as the progress
        // test checks.
        auto status = p.tool.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(p.out);
        return readFile(p.out);
    }

    // Declared first and so destroyed last, after the launcher's handle that works inside it.
    TempRoot root;
    ChildProcess launcher;
    std::string launcherLog;
    // Successful start() calls in this test, not launches of the server: a relaunch after a kill
    // does not change it.
    size_t starts = 0;
};

TEST_F(FitSummaryFeedE2ETest, AnOlderStoredSectionInfoMigratesOnceAcrossARestart) {
    // What an older server stored: version 1 of the store, settings of version 0.
    const fs::path store = root.resolve(platform::bulletin::kStorePath);
    // No daemon has run yet, so the store's folder has to be made here.
    fs::create_directories(store.parent_path());
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE section (section_id TEXT PRIMARY KEY NOT NULL, version INTEGER NOT NULL,"
                           " info BLOB NOT NULL)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The dictionary has no "version" key; that is how settings of version 0 look.
    Value old = Value::dictionary();
    old.set("sectionID", kSection);
    old.set("sectionType", 0);
    // 63 is binary 111111 and the migrated 54 is 110110: the bits worth 1 and 8 are cleared, 63 -
    // 9 = 54.
    old.set("pushSettings", uint64_t{63});
    auto bytes = platform::plist::serialize(old, platform::plist::Format::Binary);
    ASSERT_TRUE(bytes);
    sqlite3_stmt *s = nullptr;
    // The literal 1 is the row's version and takes no parameter, so the identifier binds at 1 and
    // the blob at 2.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO section VALUES (?, 1, ?)", -1, &s, nullptr), SQLITE_OK);
    sqlite3_bind_text(s, 1, kSection, -1, SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
    // Closed before start(), so the server opens the store with no connection of the test's still
    // on it.
    sqlite3_close(db);

    start();
    auto info = storedInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->second.get("pushSettings")->asUInt(), 54u);
    // The key absent from the seeded settings is now there, which marks them as migrated.
    EXPECT_EQ(info->second.get("version")->intValue(), 1);
    EXPECT_EQ(occurrences(readFile(launcherLog), "Migrating data provider push settings 63 to 54"), 1u);
    stop();
    start();
    // The log still holds the first start's line, so a count of 1 means the second start added
    // none. The value alone would not show it: clearing the same two bits of 54 gives 54 again.
    EXPECT_EQ(occurrences(readFile(launcherLog), "Migrating data provider push settings"), 1u) << readFile(launcherLog);
    EXPECT_EQ(storedInfo()->second.get("pushSettings")->asUInt(), 54u);
}

TEST_F(FitSummaryFeedE2ETest, AProgressRequestComesBackAtItsTimeOutWithItsDatesAndDoNotDisturb) {
    // Nothing here is timed: the alerts only have to leave.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.FitSummaryFeed", "FLProgressTimeoutInterval", Value(0.1)));
    start();
    // Nobody has turned do not disturb on.
    ToolRun first = request({kProgress, "1,2"});
    EXPECT_EQ(first.status, 0) << first.output << readFile(launcherLog);
    EXPECT_NE(first.output.find("failed=NO doNotDisturb=NO"), std::string::npos) << first.output;
    EXPECT_EQ(first.output.find("start=none"), std::string::npos) << first.output;
    EXPECT_EQ(first.output.find("end=none"), std::string::npos) << first.output;

    // Nobody answers for a manager nobody is: any wait shows it, and half a
    // second is five times the progress time-out a wrong answer would come
    // at. The feed has just answered, so it hears this one; its wait runs
    // beside the requests below.
    const std::string unknownOut = root.path() + "/unknown.txt";
    // Started directly and not through send(), which would add a wait of 60 seconds.
    ChildProcess unknown = ChildProcess::startWithOutputIn(
        unknownOut, HEALTHCTL_PATH, {"coach", "request", "com.ovrin.coaching.manager.nobody", "--wait", "0.5"});

    ASSERT_EQ(run(BULLETIND_PATH, {"dnd", "on"}).status, 0);
    ToolRun second = request({kProgress, "1,2"});
    EXPECT_NE(second.output.find("failed=NO doNotDisturb=YES"), std::string::npos) << second.output;
    ASSERT_EQ(run(BULLETIND_PATH, {"dnd", "off"}).status, 0);
    // The third request goes to the same running server as the second, so the feed has to follow
    // the switch both ways and not just read it at its start.
    ToolRun third = request({kProgress, "1,2"});
    EXPECT_NE(third.output.find("failed=NO doNotDisturb=NO"), std::string::npos) << third.output;

    auto status = unknown.wait(60s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << readFile(unknownOut);
    EXPECT_EQ(WEXITSTATUS(*status), 3) << readFile(unknownOut);
    EXPECT_NE(readFile(unknownOut).find("sent "), std::string::npos) << readFile(unknownOut);
    // The request did reach an observer. Without this check, "no response" could simply mean that
    // nobody was there to hear it.
    EXPECT_EQ(readFile(unknownOut).find("to 0 observers"), std::string::npos) << readFile(unknownOut);
    EXPECT_NE(readFile(unknownOut).find("no response"), std::string::npos) << readFile(unknownOut);
}

// The server killed and started again while do not disturb is on: its
// feed hears it is still on, as the shell does.
TEST_F(FitSummaryFeedE2ETest, DoNotDisturbStaysOnForTheFeedAcrossTheServersRestart) {
    // Nothing here is timed: the alert only has to leave.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.FitSummaryFeed", "FLProgressTimeoutInterval", Value(0.1)));
    start();
    // The first registration must be in the log before the kill, so that the second line counted
    // below belongs to the new server.
    awaitFeed();
    ASSERT_EQ(run(BULLETIND_PATH, {"dnd", "on"}).status, 0);
    std::vector<pid_t> server = corvel::testing::processesUnder(BULLETIND_PATH, root.path());
    ASSERT_EQ(server.size(), 1u);
    // SIGKILL cannot be caught, so the server gets no chance to save anything on its way out.
    ASSERT_EQ(::kill(server[0], SIGKILL), 0);
    // Waits for 2 by hand: `starts` is still 1, so awaitFeed() inside request() would be content
    // with the killed server's line.
    ASSERT_TRUE(waitUntil([&] {
        return occurrences(readFile(launcherLog), "Coaching observer registered") >= 2 &&
               occurrences(readFile(launcherLog), "Provider of section \"com.ovrin.FitRingsApp\" added") >= 2;
    }, kWait)) << readFile(launcherLog);
    ToolRun answered = request({kProgress, "1,2"});
    EXPECT_EQ(answered.status, 0) << answered.output << readFile(launcherLog);
    EXPECT_NE(answered.output.find("failed=NO doNotDisturb=YES"), std::string::npos) << answered.output;
}

// Beside the feed, the stand reminder's plug-in in the shell is a coaching
// client too, without the shell's services; registered after the feed, it
// does not answer for it.
TEST_F(FitSummaryFeedE2ETest, TheComplicationAnswerFollowsTheShell) {
    // Installed before start(), so that the first shell already finds the plug-in.
    corvel::testing::installBundle(root, STANDALERTVIEW_BUNDLE, "/System/Library/ShellPlugins/StandAlertView.bundle");
    start();
    // A coaching client's registration, by its program's pid.
    auto registered = [&](pid_t pid) {
        // The space after the number ends it: without it, pid 12 would also match a line for pid
        // 123.
        return readFile(launcherLog).find("Coaching observer registered: <connection from client of "
                                          "com.ovrin.vigorlited.coaching, peer pid " +
                                          std::to_string(pid) + " ") != std::string::npos;
    };
    std::vector<pid_t> feed, shell;
    // Matched by pid because the shell's plug-in logs the same registration text, and a plain
    // count could be met by the wrong client.
    ASSERT_TRUE(waitUntil([&] {
        feed = corvel::testing::processesUnder(BULLETIND_PATH, root.path());
        return feed.size() == 1 && registered(feed[0]);
    }, kWait)) << readFile(launcherLog);
    // The shell started again (it is kept alive) registers after the feed.
    shell = corvel::testing::processesUnder(SHELLD_PATH, root.path());
    ASSERT_EQ(shell.size(), 1u);
    const pid_t before = shell[0];
    ASSERT_EQ(::kill(before, SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] {
        shell = corvel::testing::processesUnder(SHELLD_PATH, root.path());
        // The old pid is excluded because its process may still be listed, and its registration
        // line stays in the log.
        return shell.size() == 1 && shell[0] != before && registered(shell[0]);
    }, kWait)) << readFile(launcherLog);

    ToolRun answer;
    ASSERT_EQ(run(SHELLD_PATH, {"complication", kSection, "on"}).status, 0);
    ASSERT_TRUE(waitUntil([&] {
        answer = run(HEALTHCTL_PATH, {"coach", "complication"});
        // The whole output is compared, newline included, so an error text that merely contains ON
        // does not pass.
        return answer.output == "ON\n";
    }, kWait)) << answer.output << readFile(launcherLog);
    ASSERT_EQ(run(SHELLD_PATH, {"complication", kSection, "off"}).status, 0);
    answer = run(HEALTHCTL_PATH, {"coach", "complication"});
    EXPECT_EQ(answer.output, "OFF\n");
}

TEST_F(FitSummaryFeedE2ETest, AClosedRingIsCelebratedUntilClearedAndAnsweredOnce) {
    // Goal 100 and sample 150 close the Move ring, while no exercise is added, so that ring stays
    // open. Both are stored before the server starts.
    ASSERT_EQ(run(HEALTHCTL_PATH, {"set-goal", "move", "100"}).status, 0);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"add-sample", "energy", "150"}).status, 0);
    start();
    awaitFeed();
    const std::string out = root.path() + "/coach.txt";
    // Asks about two goal types, 1 and 2, though just one ring is closed; the answer must name
    // that one alone.
    auto coach = ChildProcess::startWithOutputIn(
        out, HEALTHCTL_PATH, {"coach", "request", "com.ovrin.coaching.manager.daily-goal-completion", "1,2", "--wait", "60"});
    ToolRun listed;
    ASSERT_TRUE(waitUntil([&] {
        listed = run(BULLETIND_PATH, {"list"});
        return listed.output.find("Activity Goal Reached") != std::string::npos;
    }, kWait)) << listed.output << readFile(out) << readFile(launcherLog);
    for (const char *field : {"Move Goal Completed", "You went past your Move goal", "MoveGoalCelebration.mov",
                              "TLAlertTopicActivityGoalAttained", "expirationDate"})
        EXPECT_NE(listed.output.find(field), std::string::npos) << field << "\n" << listed.output;
    EXPECT_EQ(listed.output.find("Exercise Goal"), std::string::npos) << "an open ring is not celebrated";
    const size_t at = listed.output.find("recordID");
    ASSERT_NE(at, std::string::npos);
    const std::string sent = readFile(out);
    const size_t uuid = sent.find("sent ");
    ASSERT_NE(uuid, std::string::npos) << sent;
    ToolRun cleared = run(BULLETIND_PATH, {"clear", sent.substr(uuid + 5, 36)});
    EXPECT_EQ(cleared.output, "1\n") << cleared.output;
    auto status = coach.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << readFile(out);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << readFile(out);
    EXPECT_NE(readFile(out).find("failed=NO"), std::string::npos) << readFile(out);
    // The trailing space ends the list: "goalTypes=1,2" would not match.
    EXPECT_NE(readFile(out).find("goalTypes=1 "), std::string::npos) << readFile(out);
    EXPECT_EQ(run(BULLETIND_PATH, {"list"}).output.find("Activity Goal Reached"), std::string::npos);
}

TEST_F(FitSummaryFeedE2ETest, MorningAndFirstGlanceRequestsShowTheirTextsAndAnswerOnceWhenCleared) {
    ASSERT_EQ(run(HEALTHCTL_PATH, {"set-goal", "move", "500"}).status, 0);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"add-sample", "energy", "200"}).status, 0);
    // Ten minutes is longer than any wait here, so the alert cannot leave at its time-out and the
    // answer must come from the clearing.
    ASSERT_TRUE(platform::prefs::setValue("com.ovrin.FitSummaryFeed", "FLProgressTimeoutInterval", Value(600.0)));
    start();

    // With goal 500 and 200 burned, the text says 40% (200 / 500). The typical 310.4 leaves 110.4
    // to go, shown rounded up as 111.
    auto morning = send("morning", {kProgress, "1", "--event", "morning", "--typical", "310.4"});
    const std::string shown = listedWith({"Good Morning", "111 CAL to go"}, morning);
    for (const char *field : {"You're at 200 CAL, 40% of your Move goal", "VKCoachingLowerText", "VKCoachingExtendedTitle",
                              "TLAlertTopicActivityGoalBehind"})
        EXPECT_NE(shown.find(field), std::string::npos) << field << "\n" << shown;
    std::string answer = clearAndAnswer(morning);
    // The tool has ended by now, so its output is complete and a second response would be counted.
    EXPECT_EQ(occurrences(answer, "response "), 1u) << answer;
    EXPECT_NE(answer.find("failed=NO"), std::string::npos) << answer;

    // One request that leads to two bulletins, the award and the weekly summary. Clearing its
    // single record below must remove both and still give one response.
    auto glance = send("glance", {"com.ovrin.coaching.manager.first-glance", "--first-glance", "2", "--weekly-summary",
                                  "--recommended-goal", "320", "--achievement",
                                  "VKAchievementTypeDailyGoalCompleteWeek_VKDailyGoalTypeAll"});
    const std::string both = listedWith({"You Earned an Award", "Your Weekly Summary"}, glance);
    EXPECT_NE(both.find("VKCoachingWeeklySummaryInfo"), std::string::npos) << both;
    answer = clearAndAnswer(glance);
    EXPECT_EQ(occurrences(answer, "response "), 1u) << answer;
    EXPECT_NE(answer.find("failed=NO"), std::string::npos) << answer;
    const std::string after = run(BULLETIND_PATH, {"list"}).output;
    EXPECT_EQ(after.find("You Earned an Award"), std::string::npos) << "both leave together\n" << after;
    EXPECT_EQ(after.find("Your Weekly Summary"), std::string::npos) << after;
}

TEST_F(FitSummaryFeedE2ETest, TheAchievementTriggerWorksOnlyWithTestHooks) {
    constexpr const char *kTrigger = "com.ovrin.TikoLifestyle.Trigger.Achievement";
    // Added while nothing runs, and kept for both rounds of the loop.
    ASSERT_EQ(run(HEALTHCTL_PATH, {"add-badge", "VKAchievementTypeDailyGoalCompleteWeek_VKDailyGoalTypeAll"}).status, 0);
    // The round without hooks goes first, so its check that no "Perfect Week" is listed cannot
    // meet a bulletin left by the other round.
    for (bool hooks : {false, true}) {
        if (hooks) stop();
        start(hooks);
        ToolRun listed;
        // The trigger is listed in both rounds; the difference lies in firing it, which is refused
        // without the hooks.
        ASSERT_TRUE(waitUntil([&] {
            listed = run(SHELLD_PATH, {"triggers"});
            return listed.output.find(kTrigger) != std::string::npos;
        }, kWait)) << listed.output << readFile(launcherLog);
        ToolRun fired = run(SHELLD_PATH, {"trigger", kTrigger});
        if (!hooks) {
            EXPECT_NE(fired.status, 0) << fired.output;
            EXPECT_NE(fired.output.find("test hooks"), std::string::npos) << fired.output;
            EXPECT_EQ(run(BULLETIND_PATH, {"list"}).output.find("Perfect Week"), std::string::npos);
            // Leaves the launcher running; the next round stops it before starting again with the
            // hooks on.
            continue;
        }
        EXPECT_EQ(fired.status, 0) << fired.output << readFile(launcherLog);
        ToolRun shown;
        EXPECT_TRUE(waitUntil([&] {
            shown = run(BULLETIND_PATH, {"list"});
            return shown.output.find("Perfect Week (All Activity)") != std::string::npos;
        }, kWait)) << shown.output << readFile(launcherLog);
        EXPECT_NE(shown.output.find("Achievements/VKAchievementTypeDailyGoalCompleteWeek_VKDailyGoalTypeAll.mov"),
                  std::string::npos)
            << shown.output;
    }
}

TEST_F(FitSummaryFeedE2ETest, ANewChallengeFromTheCoachIsOneBulletinReplacedByTheNext) {
    ASSERT_EQ(run(HEALTHCTL_PATH, {"add-definition", "JuneChallenge", "June Challenge", "--ends", "2030-06-30T00:00"}).status, 0);
    ASSERT_EQ(run(HEALTHCTL_PATH, {"add-definition", "JulyChallenge", "July Challenge"}).status, 0);
    start();
    awaitFeed();
    ToolRun listed;
    for (const char *id : {"JuneChallenge", "JulyChallenge"}) {
        // The first four letters are the month: "JuneChallenge" gives "June" and so "June
        // Challenge". This works for months of four letters.
        const std::string title = std::string(id).substr(0, 4) + " Challenge";
        ASSERT_TRUE(waitUntil([&] {
            // Sent anew at each poll, so the same challenge may arrive several times; the count of
            // 1 below covers such repeats as well as the replacement.
            run(HEALTHCTL_PATH, {"coach", "achievement-definition", id});
            listed = run(BULLETIND_PATH, {"list"});
            return listed.output.find(title) != std::string::npos;
        }, kWait)) << listed.output << readFile(launcherLog);
        EXPECT_EQ(occurrences(listed.output, "Activity Challenge"), 1u) << listed.output;
    }
    // `listed` is the listing that ended the July round.
    EXPECT_EQ(listed.output.find("June Challenge"), std::string::npos) << "replaced\n" << listed.output;
}

}  // namespace
