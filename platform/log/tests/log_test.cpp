#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "tests/support/captured_stderr.h"

namespace {

using platform::log::Level;

struct Expensive {
    int *calls;
    std::string description() const {
        ++*calls;
        return "expensive";
    }
};

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::log::setStderrEnabled(false);
        platform::log::setDebugEnabled(false);
    }
    void TearDown() override {
        platform::log::setDebugEnabled(false);
        platform::log::setStderrEnabled(true);
    }
};

TEST_F(LogTest, RecordsCarryHandleLevelAndFormattedMessage) {
    platform::log::MemorySink sink;
    platform::log::Handle h("com.ovrin.test", "general");
    h.notice("hello %s %d", "world", 3);
    h.error("bad %@", std::string("thing"));
    h.fault("worst");
    auto records = sink.records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].subsystem, "com.ovrin.test");
    EXPECT_EQ(records[0].category, "general");
    EXPECT_EQ(records[0].level, Level::Default);
    EXPECT_EQ(records[0].message, "hello world 3");
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].priority, platform::log::kPriorityError);
    EXPECT_EQ(records[2].level, Level::Fault);
}

TEST_F(LogTest, DebugIsNeverFormattedWhenOff) {
    platform::log::MemorySink sink;
    platform::log::Handle h("com.ovrin.test", "debug");
    int calls = 0;
    h.debug("%@", Expensive{&calls});
    platform::log::syslog(platform::log::kPriorityDebug, "%@", Expensive{&calls});
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(sink.records().empty());

    platform::log::setDebugEnabled(true);
    h.debug("%@", Expensive{&calls});
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(sink.contains("expensive"));
}

TEST_F(LogTest, SystemLogKeepsPriority) {
    platform::log::MemorySink sink;
    platform::log::syslog(platform::log::kPriorityWarning, "%s:%s-%d warn", "a.cpp", "f", 9);
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, platform::log::kPriorityWarning);
    EXPECT_EQ(records[0].message, "a.cpp:f-9 warn");

    platform::log::syslog(platform::log::kPriorityNotice, "ends with a newline\n");
    EXPECT_EQ(sink.records().back().message, "ends with a newline");
    EXPECT_TRUE(records[0].subsystem.empty());
}

TEST_F(LogTest, SinksSeeOnlyWhatIsWrittenWhileTheyLive) {
    platform::log::Handle h("com.ovrin.test", "sinks");
    h.notice("before");
    platform::log::MemorySink outer;
    {
        platform::log::MemorySink inner;
        h.notice("both");
        EXPECT_EQ(inner.count("both"), 1u);
        EXPECT_FALSE(inner.contains("before"));
    }
    h.notice("after");
    EXPECT_EQ(outer.records().size(), 2u);
}

TEST_F(LogTest, ConcurrentWritersLoseNothing) {
    platform::log::MemorySink sink;
    platform::log::Handle h("com.ovrin.test", "threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) h.notice("line %d", i);
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(sink.records().size(), 4000u);
}

using corvel::testing::CapturedStderr;

// A record's line as standard error shows it, made the long way round.
std::string expectedLine(const platform::log::Record &r) {
    const std::time_t t = std::chrono::system_clock::to_time_t(r.time);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.time.time_since_epoch()).count() % 1000;
    struct tm local {};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char head[256];
    std::snprintf(head, sizeof head, "%s.%03d %s[%d] <%s> ", stamp, static_cast<int>(ms),
                  program_invocation_short_name, static_cast<int>(::getpid()), platform::log::levelName(r.level));
    std::string line = head;
    if (!r.subsystem.empty()) line += "[" + r.subsystem + ":" + r.category + "] ";
    return line + r.message + "\n";
}

TEST_F(LogTest, StandardErrorGetsEachRecordAsOneLineInOrder) {
    platform::log::setDebugEnabled(true);
    platform::log::MemorySink sink;
    platform::log::Handle h("com.ovrin.test.a-subsystem-name", "stderr");
    CapturedStderr captured;
    platform::log::setStderrEnabled(true);
    const std::string longText(3000, 'l');  // longer than a line put together on the stack
    h.debug("debug %d", -7);
    h.info("info %s", "text");
    h.notice("notice %@ of %u", std::string("thing"), 3u);
    h.error("error, ends with newlines\n\n");
    h.fault("%s", longText);
    h.notice("%s", "");
    platform::log::syslog(platform::log::kPriorityWarning, "system log %x", 255u);
    platform::log::setStderrEnabled(false);

    const auto records = sink.records();
    ASSERT_EQ(records.size(), 7u);
    std::string want;
    for (const auto &r : records) want += expectedLine(r);
    captured.restore();
    EXPECT_EQ(captured.text(), want);
    EXPECT_EQ(records[3].message, "error, ends with newlines");
    EXPECT_EQ(records[4].message, longText);
}

// Lines written under a batch reach standard error together at its end, as
// they would have one by one; an error or fault line, or a run that would
// not fit in one pipe write, goes out at once with what came before it.
TEST_F(LogTest, ABatchHoldsItsThreadsLinesUntilItEnds) {
    platform::log::Handle h("com.ovrin.test", "batch");
    const std::string longText(PIPE_BUF - 400, 'x');  // two of these pass a pipe write
    struct Step {
        const char *name;
        Level level;
        std::string text;
        size_t outAfter;  // records on standard error once the line is written
    };
    const Step steps[] = {
        {"first held", Level::Info, "one", 0},
        {"second held", Level::Default, "two", 0},
        {"an error takes the held ones with it", Level::Error, "three", 3},
        {"held again", Level::Info, longText, 3},
        {"the run would pass a pipe write", Level::Info, longText, 4},
        {"last held", Level::Info, "six", 4},
    };
    platform::log::MemorySink sink;
    CapturedStderr captured;
    platform::log::setStderrEnabled(true);
    std::vector<size_t> seen;
    std::string otherThread;
    {
        platform::log::LineBatch batch;
        for (const Step &step : steps) {
            h.log(step.level, "%s", step.text);
            // Standard error as a file: what it holds by now.
            struct stat st {};
            ASSERT_EQ(::fstat(STDERR_FILENO, &st), 0);
            seen.push_back(static_cast<size_t>(st.st_size));
        }
        // Another thread's lines are its own, never held by this batch.
        std::thread([&] {
            struct stat before {}, after {};
            ::fstat(STDERR_FILENO, &before);
            h.info("other thread");
            ::fstat(STDERR_FILENO, &after);
            otherThread = after.st_size > before.st_size ? "written" : "held";
        }).join();
        // Every record reached the sink as it was made.
        EXPECT_EQ(sink.records().size(), std::size(steps) + 1);
    }
    platform::log::setStderrEnabled(false);
    EXPECT_EQ(otherThread, "written");

    const auto records = sink.records();
    ASSERT_EQ(records.size(), std::size(steps) + 1);
    // Written in the order made: the other thread's line after the batch's
    // fourth, the only ones out when it wrote.
    std::vector<std::string> lines;
    for (const auto &r : records) lines.push_back(expectedLine(r));
    std::string want;
    for (size_t i : {0, 1, 2, 3, 6, 4, 5}) want += lines[i];
    captured.restore();
    EXPECT_EQ(captured.text(), want);
    size_t prefix = 0;
    std::vector<size_t> prefixes{0};
    for (size_t i = 0; i < std::size(steps); ++i) prefixes.push_back(prefix += lines[i].size());
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(steps[i].name);
        EXPECT_EQ(seen[i], prefixes[steps[i].outAfter]);
    }
}

// The line carries the id of the process that writes it, also in a child
// forked after the parent wrote its own.
TEST_F(LogTest, AForkedChildWritesItsOwnProcessId) {
    platform::log::Handle h("com.ovrin.test", "fork");
    {
        CapturedStderr parent;
        platform::log::setStderrEnabled(true);
        h.notice("parent");
        platform::log::setStderrEnabled(false);
        parent.restore();
        EXPECT_NE(parent.text().find("[" + std::to_string(::getpid()) + "] <Notice> [com.ovrin.test:fork] parent\n"),
                  std::string::npos);
    }
    CapturedStderr child;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        platform::log::setStderrEnabled(true);
        h.notice("child");
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    child.restore();
    const std::string text = child.text();
    EXPECT_NE(text.find("[" + std::to_string(pid) + "] <Notice> [com.ovrin.test:fork] child\n"), std::string::npos)
        << text;
}

// Under the journal a line starts with its priority, not a time stamp. Run
// in a fresh process, as whether standard error is the journal's is asked once.
TEST(LogUnderJournal, ALineStartsWithItsPriority) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct stat st {};
            ::fstat(STDERR_FILENO, &st);
            const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
            ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
            platform::log::setStderrEnabled(true);
            platform::log::Handle("com.ovrin.test", "journal").error("first %d", 1);
            platform::log::syslog(platform::log::kPriorityInfo, "second");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^<3><Error> \\[com.ovrin.test:journal\\] first 1\n<6><Info> second\n$");
}

// Standard error on the null device takes nothing, so a line for it alone
// is never made; a sink still gets it, and a descriptor put in the null
// device's place is written again. Run in a fresh process, as a standard
// error once found elsewhere is not looked at again.
TEST(LogToTheNullDevice, ALineOnlyItWouldTakeIsNeverMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int saved = ::dup(STDERR_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            if (saved < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) std::exit(10);
            platform::log::setStderrEnabled(true);
            const platform::log::Handle h("com.ovrin.test", "null");
            int calls = 0;
            h.info("alone %@", Expensive{&calls});
            {
                platform::log::LineBatch batch;
                h.info("batched %@", Expensive{&calls});
                h.error("batched error %@", Expensive{&calls});
            }
            if (h.writes(Level::Info) || calls != 0) std::exit(11);
            {
                platform::log::MemorySink sink;
                h.notice("to a sink %@", Expensive{&calls});
                if (calls != 1 || !sink.contains("to a sink expensive")) std::exit(12);
            }
            ::dup2(saved, STDERR_FILENO);
            h.notice("back on %s", "standard error");
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^[^\n]*<Notice> \\[com.ovrin.test:null\\] back on standard error\n$");
}

// A daemon's threads may still log through a static handle while the
// process runs its exit handlers, after that handle's destructor has run.
const platform::log::Handle &exitLogger() {
    // Names long enough to live on the heap, where a freed one shows.
    static const platform::log::Handle h("com.ovrin.test.logging-at-exit", "after-the-destructors");
    return h;
}

TEST(LogAtExit, AStaticHandleStillLogsAfterItsDestructorRan) {
    EXPECT_EXIT(
        {
            platform::log::setStderrEnabled(true);
            // Registered first, so it runs after the handle below is destroyed.
            std::atexit([] { exitLogger().notice("still %s", "here"); });
            exitLogger();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "\\[com.ovrin.test.logging-at-exit:after-the-destructors\\] still here");
}

}  // namespace
