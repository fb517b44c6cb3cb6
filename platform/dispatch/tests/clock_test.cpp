#include "platform/dispatch/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/runloop.h"
#include "platform/dispatch/timer.h"

using namespace std::chrono_literals;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::dispatch::TestClock;
using platform::dispatch::TimerSource;

namespace {

// gtest runs the cases on the process's main thread, whose loop drains the
// main queue.
TEST(TestClock, AdvanceDeliversEveryKindOfDeadlineInOrderAtItsTime) {
    auto clock = TestClock::install();
    const auto t0 = clock->now();
    std::vector<std::pair<std::string, std::chrono::milliseconds>> fired;
    auto at = [&](const char *what) {
        fired.emplace_back(what, std::chrono::duration_cast<std::chrono::milliseconds>(
                                     platform::dispatch::monotonicNow() - t0));
    };

    Queue::main()->after(20s, [&] { at("after 20s"); });
    auto loopTimer = RunLoop::main().addTimer(5s, 10s, [&] { at("loop timer"); });
    auto source = TimerSource::create(Queue::main(), [&] { at("source"); });
    source->schedule(12s);
    source->resume();
    Queue::main()->after(3s, [&] {
        at("after 3s");
        // Work scheduled from a delivered block counts from its own moment.
        Queue::main()->after(1s, [&] { at("after 3s + 1s"); });
    });

    auto realStart = std::chrono::steady_clock::now();
    clock->advance(30s);
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, 5s) << "the test clock never waits";

    std::vector<std::pair<std::string, std::chrono::milliseconds>> expected = {
        {"after 3s", 3000ms},    {"after 3s + 1s", 4000ms}, {"loop timer", 5000ms}, {"source", 12000ms},
        {"loop timer", 15000ms}, {"after 20s", 20000ms},    {"loop timer", 25000ms}};
    EXPECT_EQ(fired, expected);
    EXPECT_EQ(clock->now() - t0, 30s);
    loopTimer->invalidate();
}

TEST(TestClock, DateFollowsTheClockAndCanBeSet) {
    using platform::dispatch::Date;
    // 2021-06-01T12:00:00Z
    Date start{std::chrono::seconds(1622548800)};
    auto clock = TestClock::install(start);
    EXPECT_EQ(platform::dispatch::currentDate(), start);
    EXPECT_DOUBLE_EQ(platform::dispatch::currentDateSinceReferenceDate(), 1622548800.0 - 978307200.0);

    bool fired = false;
    Queue::main()->after(90s, [&] { fired = true; });
    clock->advance(60s);
    EXPECT_EQ(platform::dispatch::currentDate(), start + 60s);
    // A clock change moves the date, not the deadlines.
    clock->setCurrentDate(start + 24h);
    EXPECT_FALSE(fired);
    clock->advance(30s);
    EXPECT_TRUE(fired);
    EXPECT_EQ(platform::dispatch::currentDate(), start + 24h + 30s);
}

TEST(TestClock, RunForUnderTheClockIsSimulatedAndStopsAtItsEnd) {
    auto clock = TestClock::install();
    const auto t0 = clock->now();
    int ticks = 0;
    auto timer = RunLoop::main().addTimer(1s, 1s, [&] { ++ticks; });
    EXPECT_EQ(RunLoop::main().runFor(10s), RunLoop::RunResult::TimedOut);
    EXPECT_EQ(ticks, 10);
    EXPECT_EQ(clock->now() - t0, 10s);
    timer->invalidate();
    // With nothing pending, a run still ends at its end, at once.
    EXPECT_EQ(RunLoop::main().runFor(1h), RunLoop::RunResult::TimedOut);
    EXPECT_EQ(clock->now() - t0, 1h + 10s);
}

TEST(TestClock, TimeMovesEvenWhenAStopIsWaitingForARun) {
    auto clock = TestClock::install();
    const auto t0 = clock->now();
    RunLoop::main().stop();
    clock->advance(5s);
    EXPECT_EQ(clock->now() - t0, 5s);
    EXPECT_EQ(RunLoop::main().runFor(1h), RunLoop::RunResult::Stopped) << "the stop is still there";
}

TEST(TestClock, AdvanceFromAnotherThreadHandsDueWorkToItsQueue) {
    auto clock = TestClock::install();
    auto queue = Queue::createSerial("com.ovrin.test.clock");
    std::atomic<int> ran{0};
    queue->after(2s, [&] { ran = 1; });
    auto cancelled = TimerSource::create(queue, [&] { ran = 99; });
    cancelled->schedule(1s);
    cancelled->resume();
    cancelled->cancel();
    EXPECT_EQ(clock->pendingDeadlines(), 1u);

    std::thread([&] { clock->advance(5s); }).join();
    queue->sync([] {});
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(clock->pendingDeadlines(), 0u);
}

TEST(TestClock, ADeadlineAlreadyPastFiresAtOnceWithoutAMoveInOrderWithTheRest) {
    auto clock = TestClock::install();
    const auto t0 = clock->now();
    auto queue = Queue::createSerial("com.ovrin.test.clock.due");
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<int, std::chrono::nanoseconds>> fired;
    auto record = [&](int which) {
        std::lock_guard lock(mutex);
        fired.emplace_back(which, platform::dispatch::monotonicNow() - t0);
        cv.notify_all();
    };
    auto waitFor = [&](size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 30s, [&] { return fired.size() >= n; });
    };

    // Nobody moves the clock: a timer armed for now is due all the same.
    auto now = TimerSource::create(queue, [&] { record(0); });
    now->schedule(0s);
    now->resume();
    ASSERT_TRUE(waitFor(1));
    EXPECT_EQ(clock->now(), t0);

    // A periodic timer starting now and a move racing its first fire: each
    // period fires once, at its own moment.
    auto periodic = TimerSource::create(Queue::main(), [&] { record(1); });
    periodic->schedule(0s, 10s);
    periodic->resume();
    clock->advance(25s);
    std::vector<std::pair<int, std::chrono::nanoseconds>> expected = {{0, 0s}, {1, 0s}, {1, 10s}, {1, 20s}};
    std::lock_guard lock(mutex);
    EXPECT_EQ(fired, expected);
    periodic->cancel();
}

// Another thread's async to the main queue marks a drain as outstanding
// before it tells the main loop; the main thread's own work due meanwhile
// still runs before time moves past it. A chain of ticks re-armed from the
// main queue, as a player's clock is, must keep up with every step.
TEST(TestClock, MainQueueWorkRunsAtItsTimeWhileAnotherThreadPostsToIt) {
    auto clock = TestClock::install();
    int ticks = 0;
    std::function<void()> tick = [&] {
        ++ticks;
        Queue::main()->after(10ms, tick);
    };
    Queue::main()->after(10ms, tick);

    // One post at a time, so the main queue never holds more than a drain runs.
    std::atomic<bool> done{false};
    std::atomic<int> posts{0};
    std::thread poster([&] {
        for (int sent = 1; !done.load(); ++sent) {
            Queue::main()->async([&] { ++posts; });
            while (posts.load() < sent && !done.load()) std::this_thread::yield();
        }
    });
    int missed = 0;
    for (int step = 1; step <= 20000 && missed == 0; ++step) {
        clock->advance(10ms);
        if (ticks != step) missed = step;
    }
    done = true;
    poster.join();
    EXPECT_EQ(missed, 0) << "the tick due at that step had not run (" << ticks << " ran)";
    tick = [] {};  // the armed one finds nothing to re-arm
    clock->advance(10ms);
}

TEST(TestClock, WithoutOneTimeIsTheSystemsAndPendingWorkDiesWithTheClock) {
    EXPECT_EQ(TestClock::current(), nullptr);
    auto before = std::chrono::system_clock::now();
    auto date = platform::dispatch::currentDate();
    EXPECT_GE(date, before);
    EXPECT_LE(date, std::chrono::system_clock::now());

    bool fired = false;
    {
        auto clock = TestClock::install();
        Queue::main()->after(1s, [&] { fired = true; });
    }
    RunLoop::main().runFor(20ms);
    EXPECT_FALSE(fired);
}

}  // namespace
