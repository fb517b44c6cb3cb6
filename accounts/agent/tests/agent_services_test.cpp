/*
 * Exercises three process-wide services of the agent: the per-account token throttle, the
 * scheduler's semaphore and the client description. The throttle and the semaphore outlive a
 * single test, so the cases clear them at the start or the end. The throttle's log lines are
 * checked too, since they must carry masked names.
 */
#include "accounts/agent/agent_services.h"

#include <gtest/gtest.h>

#include "platform/authkit/authkit.h"

#include "platform/analytics/analytics.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/lifecycle.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using namespace accounts;

class AgentServicesTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::log::setStderrEnabled(false); }
    void TearDown() override { platform::log::setStderrEnabled(true); }
};

TEST_F(AgentServicesTest, ThrottleDoublesUpToADayAndResets) {
    platform::log::MemorySink sink;
    // Passing no name clears the throttle of every account, which gives the sequence below a known
    // start.
    resetTokenThrottle(std::nullopt);
    const std::string name = "throttled@example.com";
    int64_t expected[] = {1, 2, 4, 8};
    for (int64_t seconds : expected) {
        bumpTokenThrottle(name);
        EXPECT_EQ(tokenThrottleCounter(name), seconds);
    }
    EXPECT_TRUE(sink.contains("Updated throttle for 'th...ed@"));
    // The backslashes keep the question marks and the quote after them from being read as a
    // trigraph.
    EXPECT_TRUE(sink.contains(".\?\?\?': 4 -> 8 seconds"));
    // From 8 seconds, thirteen more doublings reach 65536 and the fourteenth would give 131072, so
    // the counter stops at 86400, the seconds in a day.
    for (int i = 0; i < 20; ++i) bumpTokenThrottle(name);
    EXPECT_EQ(tokenThrottleCounter(name), 86400);
    EXPECT_TRUE(copyTokenThrottleTime(name).has_value());

    bumpTokenThrottle(std::nullopt);
    EXPECT_TRUE(sink.contains("### Updated throttle with NULL OvrinID?"));

    bumpTokenThrottle("other@example.com");
    resetTokenThrottle(name);
    // Resetting one name drops its counter to 0 and leaves the other account at 1.
    EXPECT_EQ(tokenThrottleCounter(name), 0);
    EXPECT_EQ(tokenThrottleCounter("other@example.com"), 1);
    resetTokenThrottle(std::nullopt);
    EXPECT_EQ(tokenThrottleCounter("other@example.com"), 0);
    EXPECT_FALSE(sink.contains("throttled@example.com")) << "names are masked";
}

TEST_F(AgentServicesTest, SchedulerSemaphoreWakesOnlyOnceMade) {
    signalSchedulerSemaphore();  // none made yet: nothing happens
    // The count starts at 0, so try_acquire can succeed only if the signal reached this semaphore.
    auto semaphore = std::make_shared<SchedulerSemaphore>(0);
    setSchedulerSemaphore(semaphore);
    signalSchedulerSemaphore();
    EXPECT_TRUE(semaphore->try_acquire());
    // Takes the semaphore out of the shared slot so that later signals in this process do not
    // reach it.
    setSchedulerSemaphore(nullptr);
}

TEST_F(AgentServicesTest, ClientInfoNamesTheAgent) {
    corvel::testing::TempRoot kitRoot;
    auto info = copyClientInfo();
    ASSERT_TRUE(info);
    EXPECT_NE(info->find("com.ovrin.coreservices.ovrinidauthenticationagent"), std::string::npos) << *info;
    // A leftover "$(" would mean a build placeholder was never filled in.
    EXPECT_EQ(info->find("$("), std::string::npos) << *info;
}

}  // namespace
