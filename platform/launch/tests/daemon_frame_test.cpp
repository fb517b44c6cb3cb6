/*
 * Runs the test daemon as a real child process and judges the daemon frame by what can be seen
 * from outside: exit statuses, printed text, the log and a mark file. The daemon appends a line to
 * the mark file at each stage, so a test waits for a line, sends a signal and then compares the
 * whole file, which proves order as well as presence. The tests cover verbs and bad use, help,
 * stops while serving and while starting, and failed starts.
 */
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ipc/listener.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kService = "com.ovrin.test.frame";

// The exit status of the test daemon run with these arguments, or -1.
int exitStatus(ChildProcess &child) {
    auto status = child.wait(10s);
    // A child still running after ten seconds and one ended by a signal both give -1, which no
    // real exit status (0 to 255) can equal.
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

int run(const std::vector<std::string> &args) {
    auto child = ChildProcess::start(DAEMON_FRAME_TEST_DAEMON_PATH, args);
    return exitStatus(child);
}

TEST(DaemonFrameTest, AVerbRunsWithItsArgumentsAndBadUseExitsTwo) {
    TempRoot root;
    const std::string file = root.path() + "/written";
    // The verb itself returns 3, so this shows its result passed through as the exit status, apart
    // from 0, 1 and 2, which the other tests expect of the frame.
    EXPECT_EQ(run({"write", file, "hello"}), 3);
    EXPECT_EQ(readFile(file), "hello\n");
    struct Case {
        std::vector<std::string> args;
        const char *why;
    };
    // The verb takes one or two arguments: none is too few, and the file with "a" and "b" makes
    // three.
    for (const Case &c : {Case{{"write"}, "too few arguments"},
                          Case{{"write", file, "a", "b"}, "too many arguments"},
                          Case{{"read", file}, "no such verb"},
                          Case{{"--mark"}, "an option without its value"},
                          Case{{"--unknown", "x"}, "an option the daemon does not take"}})
        EXPECT_EQ(run(c.args), 2) << c.why;
    // The verb appends, so a refused run that had still called it would show as a second line.
    EXPECT_EQ(readFile(file), "hello\n") << "bad use runs nothing";
}

// Bad use a verb finds in its words is told on standard error with the
// verb's usage line, once.
TEST(DaemonFrameTest, AVerbThatFindsBadUseShowsHowItIsUsed) {
    TempRoot root;
    const std::string output = root.path() + "/output";
    const std::string line = "usage: daemon_frame_test_daemon check <word>\n";
    // The whole usage, which a verb may show itself, begins with the serving form.
    const std::string whole = "usage: daemon_frame_test_daemon --log";
    struct Case {
        const char *word;
        int status;
        bool lineShown, wholeShown;
    };
    for (const Case &c : {Case{"good", 0, false, false}, Case{"bad", 2, true, false}, Case{"usage", 2, false, true}}) {
        // The same output file serves all three runs, and the counts rely on each run starting it
        // anew: the line shown for "bad" must not be there for "usage".
        auto child = ChildProcess::startWithOutputIn(output, DAEMON_FRAME_TEST_DAEMON_PATH, {"check", c.word});
        EXPECT_EQ(exitStatus(child), c.status) << c.word;
        const std::string text = readFile(output);
        EXPECT_EQ(corvel::testing::occurrences(text, line), c.lineShown ? 1u : 0u) << c.word << ": " << text;
        EXPECT_EQ(corvel::testing::occurrences(text, whole), c.wholeShown ? 1u : 0u) << c.word << ": " << text;
    }
}

// Asked for, the whole usage goes to standard output and is no bad use; the
// same word among others, or given to a verb, is.
TEST(DaemonFrameTest, HelpPrintsTheUsageOnStandardOutputAndExitsZero) {
    TempRoot root;
    const std::string printed = root.path() + "/printed";
    // Standard error is thrown away, so text found in the file can only have come by standard
    // output.
    const std::string command = std::string(DAEMON_FRAME_TEST_DAEMON_PATH) + " --help 2>/dev/null >" + printed;
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = readFile(printed);
    // Searching backwards from position 0 matches only at the very start, so nothing may be
    // printed before the usage.
    EXPECT_EQ(text.rfind("usage: daemon_frame_test_daemon --log", 0), 0u) << text;
    EXPECT_NE(text.find("daemon_frame_test_daemon watch <mark file>\n"), std::string::npos) << text;
    EXPECT_EQ(run({"--help", "--log", printed}), 2);
    // Here --help is just a word for the verb, and with "x" it makes two where check takes one.
    EXPECT_EQ(run({"check", "--help", "x"}), 2);
}

TEST(DaemonFrameTest, AStopSignalRunsTheStopActionsLastAddedFirst) {
    for (int sig : {SIGTERM, SIGINT}) {
        TempRoot root;
        const std::string mark = root.path() + "/mark", log = root.path() + "/log";
        auto daemon =
            ChildProcess::start(DAEMON_FRAME_TEST_DAEMON_PATH, {"--log", log, "--mark", mark, "--service", kService});
        // The daemon writes "up" after adding both stop actions, so a signal sent once it is seen
        // finds them in place.
        ASSERT_TRUE(waitUntil([&] { return readFile(mark) == "up\n"; })) << readFile(log);
        daemon.signal(sig);
        EXPECT_EQ(exitStatus(daemon), 0);
        EXPECT_EQ(readFile(mark), "up\nadded last\nadded first\n");
        EXPECT_NE(readFile(log).find("Stopped"), std::string::npos) << readFile(log);
    }
}

// A start that takes long (keys made at a first start) hears of the stop and
// gives up: the process ends as stopped, not as a start that failed.
TEST(DaemonFrameTest, AStopSignalDuringTheStartEndsItAsAStop) {
    TempRoot root;
    const std::string mark = root.path() + "/mark", log = root.path() + "/log";
    auto daemon = ChildProcess::start(DAEMON_FRAME_TEST_DAEMON_PATH,
                                      {"--log", log, "--mark", mark, "--service", kService, "--start-until-stopped"});
    // The stop action is added before "starting" is written, so the signal cannot come ahead of
    // it.
    ASSERT_TRUE(waitUntil([&] { return readFile(mark) == "starting\n"; })) << readFile(log);
    daemon.signal(SIGTERM);
    EXPECT_EQ(exitStatus(daemon), 0);
    // The start writes "gave up" before it returns false, and the stop action still runs after
    // that, although the start never succeeded.
    EXPECT_EQ(readFile(mark), "starting\ngave up\nstopped\n");
    const std::string text = readFile(log);
    EXPECT_NE(text.find("Asked to stop while starting"), std::string::npos) << text;
    EXPECT_NE(text.find("Stopped"), std::string::npos) << text;
    EXPECT_EQ(text.find("Cannot start"), std::string::npos) << text;
}

TEST(DaemonFrameTest, AServingVerbServesUntilStoppedAndRefusesArgumentsItCannotTake) {
    TempRoot root;
    const std::string mark = root.path() + "/mark";
    auto watch = ChildProcess::start(DAEMON_FRAME_TEST_DAEMON_PATH, {"watch", mark});
    ASSERT_TRUE(waitUntil([&] { return readFile(mark) == "watching\n"; }));
    watch.signal(SIGINT);
    EXPECT_EQ(exitStatus(watch), 0);
    EXPECT_EQ(readFile(mark), "watching\nunwatched\n");
    // One argument passes the count, so it is the verb's own parse that returns false; the next
    // run has none and fails by the count.
    EXPECT_EQ(run({"watch", ""}), 2) << "its parse refuses an empty mark";
    EXPECT_EQ(run({"watch"}), 2);
}

TEST(DaemonFrameTest, AStartThatFailsExitsOneUnlessTheServiceIsTakenAndThatIsExpected) {
    TempRoot root;
    const std::string mark = root.path() + "/mark", log = root.path() + "/log";
    // The daemon opens the log for appending, so the lines of all the runs in this test gather in
    // one file.
    EXPECT_EQ(run({"--log", log, "--mark", mark, "--service", kService, "--fail"}), 1);
    EXPECT_NE(readFile(log).find("Cannot start: "), std::string::npos) << readFile(log);
    EXPECT_NE(readFile(log).find("asked to fail"), std::string::npos) << readFile(log);

    platform::Error error;
    // The test process holds the service name itself, so the two runs below fail at listening,
    // before they add stop actions or write "up".
    auto taken = platform::ipc::Listener::create(kService, nullptr, &error);
    ASSERT_TRUE(taken) << error.localizedDescription();
    EXPECT_EQ(run({"--log", log, "--mark", mark, "--service", kService}), 1);
    // The same failure gives 0 here only because the option told the frame that a service in use
    // is expected.
    EXPECT_EQ(run({"--log", log, "--mark", mark, "--service", kService, "--quiet-in-use"}), 0);
    EXPECT_NE(readFile(log).find("Another one is running"), std::string::npos) << readFile(log);
    EXPECT_EQ(readFile(mark), "") << "neither copy started";
    taken->cancel();
}

}  // namespace
