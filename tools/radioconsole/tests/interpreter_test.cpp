#include "tools/radioconsole/interpreter.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/transport.h"

namespace {

using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;

struct LineRun {
    int status;
    std::string err;
};

LineRun run(const std::string &line, std::string *capture = nullptr) {
    fflush(stderr);
    testing::internal::CaptureStderr();
    const int status = tools::execute_line(line, capture);
    fflush(stderr);
    return {status, testing::internal::GetCapturedStderr()};
}

std::string words(int count) {
    std::string line = "echo";
    for (int i = 1; i < count; ++i) line += " w";
    return line;
}

TEST(RadioConsoleInterpreter, LinesAndTheirStatus) {
    struct Case {
        std::string line;
        int status;
        std::string err;
    };
    const Case cases[] = {
        {"", 0, ""},
        {" \t  ", 0, ""},
        {"# a comment", 0, ""},
        {"#echo x", 0, ""},
        {"bogus word", 0, "bogus - unknown command.\n"},
        {"echo a  \t b", 0, " a b\n"},
        {"false", 1, "false returned 1\n"},
        {"true ignored words", 0, ""},
        {"if false ? echo yes : echo no", 0, " yes\n"},
        {"if true ? echo yes : echo no", 0, " no\n"},
        {"if a b ? c", 1, "usage: if <test> ? a : bif returned 1\n"},
        {"if nothing here at all", 1, "usage: if <test> ? a : bif returned 1\n"},
        {"if true x ? echo yes :", 0, ""},
        {"if false ? : echo no x", 1, "if returned 1\n"},
        {"if bogus x ? echo yes : echo no", 0, " yes\n"},
        {"msleep", 1, "usage: msleep <msec>\nmsleep returned 1\n"},
        {"msleep 1 2", 1, "usage: msleep <msec>\nmsleep returned 1\n"},
        {"msleep 0", 0, ""},
        {words(256), 0, ""},
        {words(257), 1, "Too many arguments.\n"},
    };
    for (const Case &c : cases) {
        const LineRun result = run(c.line);
        EXPECT_EQ(result.status, c.status) << c.line.substr(0, 40);
        if (c.line.size() < 100) {
            EXPECT_EQ(result.err, c.err) << c.line;
        } else {
            EXPECT_EQ(result.err.find("Too many") != std::string::npos, c.status == 1);
        }
    }
}

TEST(RadioConsoleInterpreter, EchoCapturesWordsWithTrailingBlanks) {
    std::string captured;
    EXPECT_EQ(run("echo a b", &captured).status, 0);
    EXPECT_EQ(captured, "a b ");
    // The chosen part of `if` writes to the caller's capture; the test does not.
    captured.clear();
    EXPECT_EQ(run("if echo t ? echo a : echo b", &captured).status, 0);
    EXPECT_EQ(captured, "b ");
}

TEST(RadioConsoleInterpreter, MsleepReadsBasePrefixes) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("msleep 0x1e").status, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST(RadioConsoleInterpreter, MsleepOnTheTestClockMovesItWithoutWaiting) {
    const auto clock = platform::dispatch::TestClock::install();
    const auto before = clock->now();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run("msleep 60000").status, 0);
    EXPECT_EQ(clock->now() - before, std::chrono::seconds(60));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The argument is read as an unsigned number; one that is not a number, or
// negative, pauses nothing, and one past the farthest wait the clock takes
// pauses that wait (converting more would overflow or wrap into the past).
TEST(RadioConsoleInterpreter, MsleepOfOddOrHugeArgumentsOnTheTestClock) {
    using std::chrono::milliseconds;
    const std::chrono::nanoseconds farthest = platform::dispatch::waitOfSeconds(HUGE_VAL);
    ASSERT_EQ(farthest, std::chrono::hours(24 * 365 * 100));
    struct Case {
        const char *argument;
        std::chrono::nanoseconds pause;
    };
    const Case cases[] = {
        {"010", milliseconds(8)},
        {"abc", milliseconds(0)},
        {"-1", milliseconds(0)},
        {"-100", milliseconds(0)},
        {"-0x10", milliseconds(0)},
        {"3153599999999", milliseconds(3153599999999)},
        {"3153600000001", farthest},
        {"9223372036855", farthest},  // past the clock's nanoseconds
        {"9223372036854775807", farthest},
        {"9223372036854775808", farthest},  // past a signed count of milliseconds
        {"0xFFFFFFFFFFFFFFFF", farthest},
        {"99999999999999999999999", farthest},  // past an unsigned long
    };
    for (const Case &c : cases) {
        const auto clock = platform::dispatch::TestClock::install();
        const auto before = clock->now();
        const LineRun result = run(std::string("msleep ") + c.argument);
        EXPECT_EQ(result.status, 0) << c.argument;
        EXPECT_EQ(result.err, "") << c.argument;
        EXPECT_EQ(clock->now() - before, c.pause) << c.argument;
    }
}

TEST(RadioConsoleInterpreter, HelpListsTheTableInOrder) {
    const LineRun result = run("?");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err.rfind("RadioConsole Help\n  ?                : Print out all commands and some help.\n", 0), 0u);
    size_t at = 0;
    for (const tools::Command &command : tools::kCommandTable) {
        const size_t found = result.err.find(platform::format("  %-16s : %s\n", command.word, command.help), at);
        ASSERT_NE(found, std::string::npos) << command.word;
        at = found;
    }
    EXPECT_NE(result.err.find("Give any commands '-h' for more details.\n"), std::string::npos);
    EXPECT_EQ(result.err.find("quit"), std::string::npos);
}

TEST(RadioConsoleInterpreter, ServingQuitReturnsToTheCaller) {
    tools::set_serving(true);
    EXPECT_EQ(run("quit").status, 0);
    EXPECT_EQ(run("exit").status, 0);
    tools::set_serving(false);
}

TEST(RadioConsoleInterpreter, ScriptFileRunsEveryLine) {
    TempRoot root;
    const std::string path = root.path() + "/script.txt";
    std::ofstream(path) << "echo one\nfalse\n\n# note\necho two\n";
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tools::run_script_file(path.c_str()), 0);
    EXPECT_EQ(tools::run_script_file((root.path() + "/missing").c_str()), 3);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Running " + path + ".\n one\nfalse returned 1\n two\n"), std::string::npos) << err;
    EXPECT_NE(err.find("Unable to open file " + root.path() + "/missing.\n"), std::string::npos);
}

// The program's modes, run as the process a person or a script starts.
struct ProgramRun {
    int status;
    std::string output;
};

ProgramRun program(const TempRoot &root, const std::vector<std::string> &args) {
    const std::string out = root.path() + "/out.txt";
    ChildProcess child = ChildProcess::startWithOutputIn(out, RADIOCONSOLE_PATH, args);
    const auto status = child.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status.has_value());
    return {status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1, readFile(out)};
}

TEST(RadioConsoleProgram, Options) {
    TempRoot root;
    ProgramRun commands = program(root, {"-c", "false\necho b\nbogus"});
    EXPECT_EQ(commands.status, 0);
    EXPECT_NE(commands.output.find("false returned 1\n b\nbogus - unknown command.\n"), std::string::npos)
        << commands.output;

    EXPECT_EQ(program(root, {"-F", "foo"}).status, 1);
    EXPECT_EQ(program(root, {"-F", "Boot"}).status, 1);
    EXPECT_EQ(program(root, {"-F", "boot"}).status, 0);  // no product hash: the sequence fails, the program does not
    EXPECT_EQ(program(root, {"-f", root.path() + "/none"}).status, 3);

    ProgramRun usage = program(root, {"-h"});
    EXPECT_EQ(usage.status, 0);
    EXPECT_EQ(usage.output,
              "RadioConsole -- A Bluetooth Config/Control Tool\n\nOptions:\n"
              "\t-h              This message.\n"
              "\t-f <filename>   Read commands from file at startup.\n"
              "\t-F sequence\t\truns the default script for a given sequence.\n"
              "\t-c <commands>   Execute commands from string at startup.\n\n");
    // Only the first option acts.
    EXPECT_EQ(program(root, {"-h", "-F", "foo"}).status, 0);
}

TEST(RadioConsoleProgram, ConsoleRunsLinesUntilEndOfInput) {
    TempRoot root;
    const std::string in = root.path() + "/in.txt";
    std::ofstream(in) << "echo hello\nquit\necho never\n";
    const std::string out = root.path() + "/out.txt";
    ChildProcess child = ChildProcess::startWithOutputIn(
        out, "/bin/sh", {"-c", std::string("exec \"$0\" < \"$1\""), RADIOCONSOLE_PATH, in});
    const auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string text = readFile(out);
    EXPECT_NE(text.find("Welcome to RadioConsole... Rev 6.0"), std::string::npos) << text;
    EXPECT_NE(text.find(" hello\n"), std::string::npos);
    EXPECT_EQ(text.find("never"), std::string::npos);
}

}  // namespace
