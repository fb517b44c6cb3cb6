#include "platform/dispatch/timer.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "tests/support/reused_thread_id.h"
#include "tests/support/sanitized.h"
#include "tests/support/test_support.h"

#if CORVEL_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
using platform::dispatch::TimerSource;
using Clock = std::chrono::steady_clock;

constexpr auto kLong = 10s;

class TimerSourceTest : public ::testing::Test {
  protected:
    std::shared_ptr<Queue> queue = Queue::createSerial("com.ovrin.test.timer");
    std::atomic<int> fires{0};
    Semaphore fired{0};
    std::shared_ptr<TimerSource> timer = TimerSource::create(queue, [this] {
        EXPECT_TRUE(queue->isCurrent());
        ++fires;
        fired.signal();
    });

    // A one-shot on the same queue, waited for: the timer thread fires in
    // deadline order and the queue runs deliveries in order, so every fire
    // due before it (a repeat, a deadline wrapped into the past) has been
    // delivered once it has.
    void passMarker(std::chrono::nanoseconds after = 5ms) {
        Semaphore marked(0);
        auto marker = TimerSource::create(queue, [&] { marked.signal(); });
        marker->schedule(after);
        marker->resume();
        ASSERT_TRUE(marked.wait(kLong));
        marker->cancel();
        queue->sync([] {});
    }
};

TEST_F(TimerSourceTest, OneShotFiresOnceOnItsQueueAfterTheStart) {
    auto start = Clock::now();
    timer->schedule(20ms);
    timer->resume();
    ASSERT_TRUE(fired.wait(kLong));
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_FALSE(fired.wait(50ms));
    EXPECT_EQ(fires.load(), 1);
}

TEST_F(TimerSourceTest, RepeatsUntilCancelledAndNeverFiresAfterCancelReturnsOnItsQueue) {
    std::atomic<bool> cancelReturned{false};
    std::atomic<bool> lateFire{false};
    auto source = TimerSource::create(queue, [&] {
        if (cancelReturned.load()) lateFire = true;
        ++fires;
        fired.signal();
    });
    Semaphore cancelled(0);
    source->setCancelHandler([&] {
        EXPECT_TRUE(queue->isCurrent());
        cancelled.signal();
    });
    source->schedule(1ms, 1ms);
    source->resume();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(fired.wait(kLong));
    queue->sync([&] {
        source->cancel();
        cancelReturned = true;
    });
    EXPECT_TRUE(source->isCancelled());
    ASSERT_TRUE(cancelled.wait(kLong));
    int atCancel = fires.load();
    passMarker();  // five periods
    EXPECT_EQ(fires.load(), atCancel);
    EXPECT_FALSE(lateFire.load());

    // Cancelling again, or scheduling a cancelled source, does nothing.
    source->cancel();
    source->schedule(1ms);
    passMarker();
    EXPECT_FALSE(cancelled.wait(0ms));
}

TEST_F(TimerSourceTest, SchedulingAgainReplacesTheSchedule) {
    // Far, then near: the near one fires.
    auto start = Clock::now();
    timer->schedule(1h);
    timer->resume();
    timer->schedule(10ms);
    ASSERT_TRUE(fired.wait(kLong));
    EXPECT_LT(Clock::now() - start, 5s);

    // Near, then far: nothing fires soon, not even the near one (on the
    // queue, so a fire of the near one cannot be delivered in between).
    queue->sync([&] {
        timer->schedule(5ms);
        std::this_thread::sleep_for(10ms);
        timer->schedule(1h);
    });
    passMarker();
    EXPECT_FALSE(fired.wait(0ms));

    // Repeating, then one-shot: it stops repeating.
    timer->schedule(1ms, 1ms);
    ASSERT_TRUE(fired.wait(kLong));
    ASSERT_TRUE(fired.wait(kLong));
    queue->sync([&] {
        timer->schedule(5ms);
        while (fired.wait(0ms)) {
        }
    });
    ASSERT_TRUE(fired.wait(kLong));
    passMarker();
    EXPECT_FALSE(fired.wait(0ms));
}

// A start past the clock's range is a wait for ever, not a wrap into the past.
TEST_F(TimerSourceTest, AStartPastTheClocksRangeNeverFires) {
    // Both starts armed at once, so one interval shows that neither fires.
    std::atomic<int> nearEndFires{0};
    auto nearEnd = TimerSource::create(queue, [&] {
        ++nearEndFires;
        fired.signal();
    });
    timer->resume();
    nearEnd->resume();
    constexpr auto kEndless = std::chrono::nanoseconds::max();
    timer->schedule(kEndless);
    nearEnd->schedule(kEndless - std::chrono::nanoseconds(1h));
    passMarker();
    EXPECT_FALSE(fired.wait(0ms));
    EXPECT_EQ(fires.load(), 0) << "the clock's end";
    EXPECT_EQ(nearEndFires.load(), 0) << "an hour before the clock's end";
    nearEnd->cancel();
    timer->schedule(1ms);
    EXPECT_TRUE(fired.wait(kLong));
    queue->sync([] {});
}

// So is an interval past it: the first fire, then no more.
TEST_F(TimerSourceTest, AnIntervalPastTheClocksRangeFiresOnce) {
    timer->resume();
    timer->schedule(0ms, std::chrono::nanoseconds::max());
    ASSERT_TRUE(fired.wait(kLong));
    passMarker();
    EXPECT_FALSE(fired.wait(0ms));
    EXPECT_EQ(fires.load(), 1);
}

TEST_F(TimerSourceTest, DeliversNothingWhileSuspendedAndOneMergedFireOnResume) {
    timer->schedule(0ms, 1ms);  // created suspended: not resumed yet
    passMarker();
    EXPECT_FALSE(fired.wait(0ms));
    timer->resume();
    ASSERT_TRUE(fired.wait(kLong));
    queue->sync([&] {
        timer->suspend();
        while (fired.wait(0ms)) {
        }
    });
    int atSuspend = fires.load();
    passMarker();
    EXPECT_EQ(fires.load(), atSuspend);
    timer->resume();
    ASSERT_TRUE(fired.wait(kLong));
    timer->cancel();
}

TEST_F(TimerSourceTest, CancelFromItsOwnHandlerStopsIt) {
    Semaphore cancelled(0);
    std::shared_ptr<TimerSource> source;
    source = TimerSource::create(queue, [&] {
        ++fires;
        source->cancel();
    });
    source->setCancelHandler([&] { cancelled.signal(); });
    source->schedule(1ms, 1ms);
    source->resume();
    ASSERT_TRUE(cancelled.wait(kLong));
    passMarker();
    EXPECT_EQ(fires.load(), 1);
}

TEST_F(TimerSourceTest, CancelBeforeEverResumedStillRunsTheCancelHandler) {
    Semaphore cancelled(0);
    timer->setCancelHandler([&] { cancelled.signal(); });
    timer->schedule(1ms);
    timer->cancel();
    ASSERT_TRUE(cancelled.wait(kLong));
    EXPECT_EQ(fires.load(), 0);
}

TEST(TimerSource, DroppingTheLastReferenceStopsIt) {
    auto queue = Queue::createSerial("com.ovrin.test.droptimer");
    auto fires = std::make_shared<std::atomic<int>>(0);
    queue->sync([&] {  // nothing is delivered before the source is gone
        auto timer = TimerSource::create(queue, [fires] { ++*fires; });
        timer->schedule(0ms, 1ms);
        timer->resume();
        std::this_thread::sleep_for(5ms);
    });
    std::this_thread::sleep_for(20ms);
    queue->sync([] {});
    EXPECT_EQ(fires->load(), 0);
}

// The timer thread's id, or 0 before it exists.
pid_t timerThread() {
    pid_t found = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "dispatch-timer") found = std::stoi(e->d_name);
        }
        closedir(d);
    }
    return found;
}

// How often the thread has gone to sleep, and whether it sleeps now.
long sleepsOf(pid_t tid, bool *asleep) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    std::ifstream status(task + "/status");
    long sleeps = -1;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("State:", 0) == 0) {
            const size_t state = line.find_first_not_of(" \t", 6);
            *asleep = state != std::string::npos && line[state] == 'S';
        }
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps = std::stol(line.substr(24));
    }
    return sleeps;
}

// Arming a deadline after the first one armed leaves the timer thread
// asleep; one before it is still the first to fire, at its time.
TEST(TimerThread, ArmingALaterDeadlineWakesNobodyAndAnEarlierOneStillFiresFirst) {
    auto queue = Queue::createSerial("com.ovrin.test.timerthread");
    std::vector<std::shared_ptr<TimerSource>> later;
    std::atomic<int> laterFires{0};
    auto arm = [&](std::chrono::nanoseconds start) {
        auto t = TimerSource::create(queue, [&] { ++laterFires; });
        t->schedule(start);
        t->resume();
        later.push_back(t);
    };
    arm(1h);
    pid_t tid = 0;
    long before = -1;
    bool asleep = false;
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        if (!tid) tid = timerThread();
        if (!tid) return false;
        before = sleepsOf(tid, &asleep);
        return asleep && before >= 0;
    }));
    constexpr int kArmed = 20;
    for (int i = 1; i <= kArmed; ++i) {
        const long now = sleepsOf(tid, &asleep);
        arm(1h + std::chrono::seconds(i));
        // A wake by the arming would come within the call: a thread still
        // asleep in the same sleep was not woken; one woken gets time to
        // sleep again.
        corvel::testing::waitUntil([&] {
            const long sleeps = sleepsOf(tid, &asleep);
            return sleeps > now || (asleep && sleeps == now);
        }, 20ms);
    }
    const long after = sleepsOf(tid, &asleep);
    // Other timers of the process may come due meanwhile: a few wake-ups, not one per arming.
    EXPECT_LT(after - before, kArmed / 4);

    Semaphore fired(0);
    const auto start = Clock::now();
    auto first = TimerSource::create(queue, [&] { fired.signal(); });
    first->schedule(20ms);
    first->resume();
    ASSERT_TRUE(fired.wait(kLong));
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_EQ(laterFires.load(), 0);
    for (auto &t : later) t->cancel();
    first->cancel();
    queue->sync([] {});
}

// A deadline disarmed before it comes wakes nobody, even when it was the
// first one armed: held and let go again at each piece of work, it would
// otherwise wake the timer thread each time.
TEST(TimerThread, DisarmingTheFirstDeadlineWakesNobody) {
    auto queue = Queue::createSerial("com.ovrin.test.timerthread.disarm");
    std::atomic<int> fires{0};
    auto timer = TimerSource::create(queue, [&] { ++fires; });
    timer->resume();
    pid_t tid = 0;
    long before = -1;
    bool asleep = false;
    timer->schedule(1h);
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        if (!tid) tid = timerThread();
        if (!tid) return false;
        before = sleepsOf(tid, &asleep);
        return asleep && before >= 0;
    }));
    constexpr int kHeld = 20;
    for (int i = 0; i < kHeld; ++i) {
        const long now = sleepsOf(tid, &asleep);
        const auto held = Clock::now();
        timer->schedule(2ms);
        timer->schedule(std::chrono::nanoseconds::max());
        // Well past the deadline and still asleep in the same sleep, or
        // woken and given time to sleep again.
        corvel::testing::waitUntil([&] {
            const long sleeps = sleepsOf(tid, &asleep);
            return sleeps > now || (Clock::now() - held >= 6ms && asleep && sleeps == now);
        }, 20ms);
    }
    const long after = sleepsOf(tid, &asleep);
    // Other timers of the process may come due meanwhile: a few wake-ups, not one per deadline.
    EXPECT_LT(after - before, kHeld / 4);
    EXPECT_EQ(fires.load(), 0);
    timer->cancel();
    queue->sync([] {});
}

// The timer thread runs through exit. What it keeps between firings must be
// found from the process's own objects when the leak check at exit cannot
// see the thread (reused_thread_id.h says when that is).
TEST(TimerThreadAtExit, WhatItKeepsIsFoundWhenTheLeakCheckCannotSeeIt) {
    CORVEL_RUN_CASE_IN_OWN_PID_NAMESPACE("TimerThreadAtExit.*");
    ASSERT_EQ(timerThread(), 0);  // the first timer starts it
    const pid_t reused = corvel::testing::nextThreadTakesAnEndedThreadsId();
    ASSERT_NE(reused, 0);
    auto queue = Queue::createSerial("com.ovrin.test.timerthread.exit");
    Semaphore fired(0);
    for (int i = 0; i < 3; ++i) queue->after(1ms, [&] { fired.signal(); });
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fired.wait(kLong));
    ASSERT_EQ(timerThread(), reused);
#if CORVEL_SANITIZED
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
