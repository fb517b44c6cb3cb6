// Sync signals coalescing on their queue, and the retry throttler's back-off
// under the test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "companion/agents/appregistry/tar_sync_signal_source.h"
#include "companion/agents/appregistry/tar_sync_throttler.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using corvel::testing::waitUntil;
using platform::dispatch::Queue;

// One object stands in as delegate of both the signal source and the throttler, so a test sees the
// two kinds of callback side by side. Callbacks may arrive on a dispatch queue while the test
// thread reads, so the mutex covers both lists.
struct Recorder : TARSyncSignalSourceDelegate, TARSyncThrottlerDelegate {
    std::mutex mutex;
    std::vector<std::string> signals;
    std::vector<double> timeouts;
    void syncSignalSourceHasChanges(const std::shared_ptr<TARSyncSignalSource> &) override {
        std::lock_guard lock(mutex);
        signals.push_back("changes");
    }
    void syncSignalSourceNeedsReset(const std::shared_ptr<TARSyncSignalSource> &) override {
        std::lock_guard lock(mutex);
        signals.push_back("reset");
    }
    void syncThrottlerDidScheduleRetryWithTimeout(const std::shared_ptr<TARSyncThrottler> &, double t) override {
        std::lock_guard lock(mutex);
        timeouts.push_back(t);
    }
    // Swaps in an empty list under the lock, so a check sees just what arrived since the last
    // take. A polling predicate that takes a list it did not expect has thrown it away, and later
    // polls cannot add to it.
    std::vector<std::string> takeSignals() {
        std::lock_guard lock(mutex);
        return std::exchange(signals, {});
    }
    std::vector<double> takeTimeouts() {
        std::lock_guard lock(mutex);
        return std::exchange(timeouts, {});
    }
};

TEST(TARSyncSignalSourceTest, SignalsCoalesceAndAResetOutranksChanges) {
    struct Case {
        const char *name;
        std::vector<std::string> steps;
        std::vector<std::string> delivered;
    };
    // A delivered list has at most one entry, however many steps were made. In the last case the
    // extra suspend and resume cancel out, which leaves the suspension from creation in force
    // until the final resume.
    const std::vector<Case> cases = {
        {"three changes", {"changes", "changes", "changes"}, {"changes"}},
        {"reset then changes", {"reset", "changes"}, {"reset"}},
        {"changes then reset", {"changes", "reset", "changes"}, {"reset"}},
        {"changes then clear", {"changes", "clear"}, {}},
        {"nested suspension", {"suspend", "changes", "resume"}, {"changes"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto queue = Queue::createSerial("test.signals");
        auto recorder = std::make_shared<Recorder>();
        auto source = TARSyncSignalSource::initWithQueue(queue);
        source->setDelegate(recorder);
        // Created suspended: nothing is delivered until the owner's resume.
        int extra = 0;
        // The count in extra follows the suspensions added by the steps. A row that left one open
        // would keep the source held after the final resume, so the check for zero guards the
        // table itself.
        for (const auto &step : c.steps) {
            if (step == "changes") source->setHasChanges();
            else if (step == "reset") source->setNeedsReset();
            else if (step == "clear") source->clear();
            else if (step == "suspend") ++extra, source->suspend();
            else if (step == "resume") --extra, source->resume();
        }
        // An empty block run synchronously on a serial queue returns after the blocks queued
        // earlier have finished. That gives the check for no signals its meaning: a delivery
        // already queued would have been recorded.
        queue->sync([] {});
        EXPECT_TRUE(recorder->takeSignals().empty());
        source->resume();
        queue->sync([] {});
        EXPECT_EQ(recorder->takeSignals(), c.delivered);
        // Delivery must also use up the pending state, or the same signal could go out again at a
        // later resume.
        EXPECT_EQ(source->state(), TARSyncSignalSource::kNothingPending);
        EXPECT_EQ(extra, 0);
    }
}

// Suspensions are counted. Creation holds one, the first resume brings the count to 0, two
// suspends raise it to 2, and the next resume leaves 1, so the change stays held until the last
// resume.
TEST(TARSyncSignalSourceTest, ASuspensionHoldsSignalsUntilEveryResume) {
    auto queue = Queue::createSerial("test.signals");
    auto recorder = std::make_shared<Recorder>();
    auto source = TARSyncSignalSource::initWithQueue(queue);
    source->setDelegate(recorder);
    source->resume();
    source->suspend();
    source->suspend();
    source->setHasChanges();
    source->resume();
    queue->sync([] {});
    EXPECT_TRUE(recorder->takeSignals().empty());
    source->resume();
    ASSERT_TRUE(waitUntil([&] { return recorder->takeSignals() == std::vector<std::string>{"changes"}; }));
    // Delivered at once while running.
    source->setNeedsReset();
    ASSERT_TRUE(waitUntil([&] { return recorder->takeSignals() == std::vector<std::string>{"reset"}; }));
}

TEST(TARThrottlingPolicyTest, TimeoutsDoubleUpToTheirStepsAndRetriesStopPastTheMaximum) {
    TARExponentialThrottlingPolicy p;
    // The wait is 30 s times two to the error count, up to nine doublings: 30 * 512 = 15360. A
    // count of 25 gives the same 15360.
    for (auto [n, t] : std::vector<std::pair<uint32_t, double>>{{0, 30}, {1, 60}, {9, 15360}, {25, 15360}})
        EXPECT_EQ(p.timeoutForErrorCount(n), t) << n;
    // Until a maximum is set, even the largest count may retry.
    for (uint32_t n : {0u, 11u, UINT32_MAX}) EXPECT_TRUE(p.canRetryAfterErrorCount(n)) << n;
    // The maximum is inclusive: with 10, a count of 10 may still retry and 11 may not.
    p.setMaximumRetryCount(10);
    EXPECT_TRUE(p.canRetryAfterErrorCount(10));
    EXPECT_FALSE(p.canRetryAfterErrorCount(11));
    // The base policy refuses a retry even at count 0 and reports a wait of zero.
    TARThrottlingPolicy never;
    EXPECT_FALSE(never.canRetryAfterErrorCount(0));
    EXPECT_EQ(never.timeoutForErrorCount(3), 0.0);
}

class TARSyncThrottlerTest : public ::testing::Test {
  protected:
    // The test clock goes in before the queue and the throttler are made. Resuming the source here
    // undoes its suspension from creation, so a signal held back later in a test is held by the
    // throttler.
    void SetUp() override {
        clock_ = platform::dispatch::TestClock::install();
        queue_ = Queue::createSerial("test.throttler.delivery");
        recorder_ = std::make_shared<Recorder>();
        source_ = TARSyncSignalSource::initWithQueue(queue_);
        source_->setDelegate(recorder_);
        source_->resume();
        policy_ = std::make_shared<TARExponentialThrottlingPolicy>();
        policy_->setMaximumRetryCount(10);
        throttler_ = TARSyncThrottler::initWithSyncSignalSourceThrottlingPolicy(source_, policy_);
        throttler_->setDelegate(recorder_);
    }
    // Everything queued on the throttler and the delivery queue has run.
    void settle() {
        // Work on one queue may post to the other, so a single pass could return with a later hop
        // still waiting. Alternating three times follows such a chain before a test checks that
        // nothing arrived.
        for (int i = 0; i < 3; ++i) {
            throttler_->timerQueue()->sync([] {});
            queue_->sync([] {});
        }
    }
    // A failed session as the coordinator reports it.
    void failedSession() {
        // The retry is scheduled inside the session, before its completion is reported. With true
        // passed here, the signal that the tests see when the timer fires is a reset.
        throttler_->syncDidBegin();
        throttler_->scheduleRetry(true);
        throttler_->syncDidComplete(false);
        settle();
    }
    bool pendingTimer() {
        bool pending = false;
        // Reads the timer state on the throttler's own queue, after the work already queued there.
        throttler_->timerQueue()->sync([&] { pending = throttler_->hasPendingTimer(); });
        return pending;
    }

    // Members are destroyed in reverse order, so the fixture lets go of the throttler and the
    // queue before the clock.
    std::unique_ptr<platform::dispatch::TestClock> clock_;
    std::shared_ptr<Queue> queue_;
    std::shared_ptr<Recorder> recorder_;
    std::shared_ptr<TARSyncSignalSource> source_;
    std::shared_ptr<TARExponentialThrottlingPolicy> policy_;
    std::shared_ptr<TARSyncThrottler> throttler_;
};

TEST_F(TARSyncThrottlerTest, RetriesBackOffFromThirtySecondsAndStopAfterTheEleventhFailure) {
    // Failure k + 1 uses error count k, so the ninth doubling is reached at the tenth failure and
    // the eleventh repeats 15360. The eleventh has count 10, which the maximum of 10 still allows.
    const std::vector<double> waits = {30, 60, 120, 240, 480, 960, 1920, 3840, 7680, 15360, 15360};
    for (size_t k = 0; k < waits.size(); ++k) {
        SCOPED_TRACE(k + 1);
        failedSession();
        EXPECT_EQ(recorder_->takeTimeouts(), std::vector<double>{waits[k]});
        // Stops one second short of the deadline, then moves 3 s on: for the first wait that is 29
        // s and 32 s. The cast is explicit because a floating-point duration does not convert
        // implicitly to whole nanoseconds.
        clock_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(waits[k] - 1)));
        settle();
        EXPECT_TRUE(recorder_->takeSignals().empty());
        clock_->advance(3s);
        ASSERT_TRUE(waitUntil([&] { return recorder_->takeSignals() == std::vector<std::string>{"reset"}; }));
        EXPECT_FALSE(pendingTimer());
    }
    // The twelfth failure in a row: no retry, and the source runs as before.
    failedSession();
    EXPECT_TRUE(recorder_->takeTimeouts().empty());
    EXPECT_FALSE(pendingTimer());
    // Far more than the longest wait of 15360 s, so a timer left behind would have fired by now.
    clock_->advance(100000s);
    settle();
    EXPECT_TRUE(recorder_->takeSignals().empty());
    // Shows that the refused retry left no suspension on the source.
    source_->setHasChanges();
    ASSERT_TRUE(waitUntil([&] { return recorder_->takeSignals() == std::vector<std::string>{"changes"}; }));
    // The refused failure is counted too, hence 12 and not 11.
    throttler_->timerQueue()->sync([&] { EXPECT_EQ(throttler_->failureCount(), 12u); });

    // A success starts the count again.
    throttler_->syncDidBegin();
    throttler_->syncDidComplete(true);
    failedSession();
    EXPECT_EQ(recorder_->takeTimeouts(), std::vector<double>{30});
}

TEST_F(TARSyncThrottlerTest, ANewerRetryReplacesThePendingTimer) {
    // The clock does not move between the two failures, so both waits start from the same moment.
    // The second is 60 s, which shows that beginning a session does not reset the failure count.
    failedSession();
    failedSession();
    EXPECT_EQ(recorder_->takeTimeouts(), (std::vector<double>{30, 60}));
    EXPECT_TRUE(pendingTimer());
    // The first timer's cancel handler ran and resumed the source, but the
    // second still holds it: nothing at 30 s, the retry at 60 s.
    clock_->advance(45s);
    settle();
    EXPECT_TRUE(recorder_->takeSignals().empty());
    EXPECT_TRUE(pendingTimer());
    // 45 + 20 = 65 s, past the second deadline.
    clock_->advance(20s);
    ASSERT_TRUE(waitUntil([&] { return recorder_->takeSignals() == std::vector<std::string>{"reset"}; }));
}

TEST_F(TARSyncThrottlerTest, AFirstWaitOfAgesIsHeldAndNeverFiresAtOnce) {
    // Past the nanoseconds' range, the wait must not wrap into the past.
    policy_->setInitialThrottlingTime(1e15);
    failedSession();
    EXPECT_EQ(recorder_->takeTimeouts(), std::vector<double>{1e15});
    clock_->advance(std::chrono::hours(24 * 365));
    settle();
    EXPECT_TRUE(recorder_->takeSignals().empty());
    EXPECT_TRUE(pendingTimer());
}

TEST_F(TARSyncThrottlerTest, ASessionBeginningCancelsThePendingRetryAndItsSignal) {
    failedSession();
    EXPECT_TRUE(pendingTimer());
    throttler_->syncDidBegin();
    settle();
    EXPECT_FALSE(pendingTimer());
    // Past the 30 s wait of the cancelled retry, so neither its timer nor a reset held for it may
    // show up.
    clock_->advance(100s);
    settle();
    EXPECT_TRUE(recorder_->takeSignals().empty());
    // The session ends well: the source runs again, with nothing pending.
    throttler_->syncDidComplete(true);
    settle();
    EXPECT_TRUE(recorder_->takeSignals().empty());
    // A delivered change proves that the holds taken by the retry and by the session were all
    // released.
    source_->setHasChanges();
    ASSERT_TRUE(waitUntil([&] { return recorder_->takeSignals() == std::vector<std::string>{"changes"}; }));
}

}  // namespace
}  // namespace companion
