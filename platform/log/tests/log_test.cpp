#include "platform/log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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
