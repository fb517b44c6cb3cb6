/*
 * Checks how the agent masks account names and how it lays out a log line. The masking cases are a
 * plain table run without a fixture. The line cases share a fixture that silences stderr and reads
 * back what was logged through an in-memory sink. Each log call returns 0 when the line was
 * written and 1 when the level filter dropped it, so the tests check both the return value and the
 * sink.
 */
#include "accounts/agent/agent_log.h"

#include <gtest/gtest.h>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"

namespace {

using accounts::__OvrinIDLog;
using accounts::__OvrinIDRedactedAccountName;

class AgentLogTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override { platform::log::setStderrEnabled(true); }
    // gtest builds a new fixture object for each test, so the checks that a text is missing look
    // at this test's own sink.
    platform::log::MemorySink sink;
};

// A local part of up to four characters becomes question marks, while five or more keep two at
// each end: "abcde" gives "ab...de". Domain characters turn into "?" but the dots stay. In
// "jö....b" three dots are the ellipsis and the fourth is the name's own, and the two-byte "ö"
// counts as one character.
TEST(AgentMaskedNameTest, MasksLocalPartAndDomain) {
    struct Case {
        std::optional<std::string> name;
        const char *masked;
    } cases[] = {
        {"abcdefghij@mail.example.com", "ab...ij@????.???????.???"},
        {"abc@example.com", "???@???????.???"},
        {"abcde@x.io", "ab...de@?.??"},
        {"abcd@x.io", "????@?.??"},
        {"a@b", "?@?"},
        {"abcd", "???"},
        {"abcdefg", "ab...fg"},
        {"@example.com", "@?...??"},
        {"", "???"},
        {std::nullopt, "NULL"},
        {"jöhnny.b@x.de", "jö....b@?.??"},
    };
    for (const auto &c : cases) EXPECT_EQ(__OvrinIDRedactedAccountName(c.name), c.masked) << c.name.value_or("-");
}

TEST_F(AgentLogTest, LineCarriesPositionAndQueue) {
    EXPECT_EQ(__OvrinIDLog(5, "/src/accounts/agent/db.cpp", "load", 42, "loaded"), 0);
    EXPECT_TRUE(sink.contains("SERVER loaded (load()/db.cpp #42) -")) << "no queue off any queue";

    auto queue = platform::dispatch::Queue::createSerial("OvrinIDDBQueue");
    // A null message prints as "-", and a null function leaves nothing before the "()".
    queue->sync([] { __OvrinIDLog(3, "x.cpp", nullptr, 7, nullptr); });
    EXPECT_TRUE(sink.contains("SERVER - (()/x.cpp #7) OvrinIDDBQueue"));

    // An empty queue label must read like no queue at all, so the line still ends in "-".
    auto unlabelled = platform::dispatch::Queue::createSerial("");
    unlabelled->sync([] { __OvrinIDLog(3, nullptr, "f", 1, "bare"); });
    EXPECT_TRUE(sink.contains("SERVER bare (f()/ #1) -"));

    bool done = false;
    platform::dispatch::Queue::main()->async([&] {
        __OvrinIDLog(5, "m.cpp", "onMain", 3, "hello");
        done = true;
    });
    // The block runs while this thread drives the main run loop. The wait is bounded at 500 turns
    // of 10 ms, about five seconds, so a lost block fails the test instead of hanging it.
    for (int i = 0; i < 500 && !done; ++i) platform::dispatch::RunLoop::main().runFor(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    EXPECT_TRUE(sink.contains("SERVER hello (onMain()/m.cpp #3) main"));
}

TEST_F(AgentLogTest, FilterPassesNoticeButNotInfoAndHidesBanner) {
    EXPECT_TRUE(accounts::__OvrinIDLogLevelEnabled(5));
    EXPECT_FALSE(accounts::__OvrinIDLogLevelEnabled(6));
    EXPECT_EQ(__OvrinIDLog(6, "a.cpp", "f", 1, "too chatty"), 1);
    EXPECT_EQ(__OvrinIDLog(5, "a.cpp", "f", 1, "worth noting"), 0);
    EXPECT_FALSE(sink.contains("too chatty"));
    EXPECT_TRUE(sink.contains("signinbroker[com.ovrin.coreservices.ovrinidauth]: SERVER worth noting"));
    EXPECT_FALSE(sink.contains("Starting logging"));
}

TEST(AgentLogHandleTest, HandleIsTheAgentsCore) {
    EXPECT_EQ(accounts::__OvrinIDLogHandle().subsystem(), "com.ovrin.OvrinIDAuth");
    EXPECT_EQ(accounts::__OvrinIDLogHandle().category(), "core");
    EXPECT_EQ(accounts::__OvrinIDKeychainStatusText(-25300), "?");
}

}  // namespace
