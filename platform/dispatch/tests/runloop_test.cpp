#include "platform/dispatch/runloop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "platform/dispatch/group.h"
#include "platform/dispatch/notification_queue.h"
#include "platform/dispatch/queue.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::dispatch::Semaphore;
using Result = RunLoop::RunResult;
using Clock = std::chrono::steady_clock;

constexpr auto kLong = 10s;

// gtest runs the cases on the process's main thread, so RunLoop::main() is
// this thread's loop.

TEST(RunLoop, RunForTimesOut) {
    auto start = Clock::now();
    EXPECT_EQ(RunLoop::main().runFor(20ms), Result::TimedOut);
    EXPECT_GE(Clock::now() - start, 20ms);
    EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
    EXPECT_TRUE(RunLoop::main().isCurrent());
}

TEST(RunLoop, MainLoopDrainsTheMainQueueOnTheMainThread) {
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> ran{0};
    bool onMain = false, current = false;
    std::thread poster([&] {
        Queue::main()->async([&] {
            ++ran;
            onMain = std::this_thread::get_id() == mainThread;
            current = Queue::main()->isCurrent() && Queue::current() == Queue::main();
        });
    });
    poster.join();
    EXPECT_EQ(ran.load(), 0);  // nothing runs it until the loop does
    EXPECT_EQ(RunLoop::main().runFor(kLong, true), Result::HandledSource);
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(current);

    // A queue targeting the main queue runs there too.
    auto child = Queue::createSerial("com.ovrin.test.onmain", Queue::main());
    child->after(5ms, [&] {
        onMain = std::this_thread::get_id() == mainThread;
        RunLoop::main().stop();
    });
    onMain = false;
    RunLoop::main().run();
    EXPECT_TRUE(onMain);
}

TEST(RunLoop, SyncOntoTheMainQueue) {
    const auto mainThread = std::this_thread::get_id();
    // From another thread: waits for the main loop, runs on the main thread.
    std::atomic<bool> onMain{false};
    std::thread caller([&] {
        Queue::main()->sync([&] { onMain = std::this_thread::get_id() == mainThread; });
        RunLoop::main().stop();
    });
    RunLoop::main().run();
    caller.join();
    EXPECT_TRUE(onMain.load());

    // From the main thread outside the loop: inline, after earlier blocks.
    std::vector<int> order;
    Queue::main()->async([&] { order.push_back(1); });
    Queue::main()->sync([&] { order.push_back(2); });
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(RunLoop, StopFromAnotherThreadEndsRunAndAnEarlyStopIsNotLost) {
    EXPECT_EQ(RunLoop::main().runFor(0ms), Result::TimedOut);
    std::thread stopper;
    RunLoop::main().perform([&] {  // the loop is running once this runs
        stopper = std::thread([] { RunLoop::main().stop(); });
    });
    RunLoop::main().run();
    stopper.join();

    RunLoop::main().stop();
    EXPECT_EQ(RunLoop::main().runFor(kLong), Result::Stopped);
    EXPECT_EQ(RunLoop::main().runFor(0ms), Result::TimedOut);
}

TEST(RunLoop, PerformedBlocksRunInOrderOnTheLoopThread) {
    const auto mainThread = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnMain = true;
    std::thread performer([&] {
        for (int i = 0; i < 50; ++i)
            RunLoop::main().perform([&, i] {
                order.push_back(i);
                allOnMain = allOnMain && std::this_thread::get_id() == mainThread;
                if (i == 49) RunLoop::main().stop();
            });
    });
    RunLoop::main().run();
    performer.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST(RunLoop, CustomSourceSignalledFromAnyThreadIsHandledOnTheLoop) {
    RunLoop &loop = RunLoop::main();
    const auto mainThread = std::this_thread::get_id();
    int handled = 0;
    bool onMain = false;
    auto source = loop.addSource([&] {
        ++handled;
        onMain = std::this_thread::get_id() == mainThread;
    });
    std::thread signaller([&] { source->signal(); });
    EXPECT_EQ(loop.runFor(kLong, true), Result::HandledSource);
    signaller.join();
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(onMain);

    // Signals before the loop gets to the source make one call.
    source->signal();
    source->signal();
    source->signal();
    EXPECT_EQ(loop.runFor(kLong, true), Result::HandledSource);
    EXPECT_EQ(handled, 2);

    source->invalidate();
    EXPECT_FALSE(source->isValid());
    source->signal();
    EXPECT_EQ(loop.runFor(20ms, true), Result::TimedOut);
    EXPECT_EQ(handled, 2);
}

TEST(RunLoop, TimersFireOnTheLoopAndDoNotCountAsSources) {
    RunLoop &loop = RunLoop::main();
    int repeats = 0, once = 0;
    auto start = Clock::now();
    Clock::time_point onceAt;
    auto single = loop.addTimer(10ms, std::nullopt, [&] {
        ++once;
        onceAt = Clock::now();
    });
    auto repeating = loop.addTimer(1ms, 2ms, [&] {
        if (++repeats == 10) loop.stop();
    });
    loop.run();
    EXPECT_EQ(repeats, 10);
    EXPECT_EQ(once, 1);
    EXPECT_GE(onceAt - start, 10ms);
    EXPECT_FALSE(single->isValid());

    repeating->invalidate();
    EXPECT_EQ(loop.runFor(20ms, true), Result::TimedOut);  // timers are not sources
    EXPECT_EQ(repeats, 10);
}

// Times past the clock's range never come: a timer's delay or interval, and
// the end of a run.
TEST(RunLoop, TimesPastTheClocksRangeNeverCome) {
    RunLoop &loop = RunLoop::main();
    constexpr auto kEndless = std::chrono::nanoseconds::max();
    int late = 0, repeats = 0;
    auto far = loop.addTimer(kEndless, std::nullopt, [&] { ++late; });
    auto farther = loop.addTimer(kEndless - std::chrono::nanoseconds(1h), kEndless, [&] { ++late; });
    auto once = loop.addTimer(0ms, kEndless, [&] { ++repeats; });
    // A time wrapped into the past would be due before the run first waits.
    EXPECT_EQ(loop.runFor(10ms), Result::TimedOut);
    EXPECT_EQ(late, 0);
    EXPECT_EQ(repeats, 1);

    std::thread stopper;
    loop.perform([&] { stopper = std::thread([&] { loop.stop(); }); });
    EXPECT_EQ(loop.runFor(kEndless), Result::Stopped);
    stopper.join();
}

TEST(RunLoop, EachThreadHasItsOwnLoop) {
    RunLoop *threadLoop = nullptr;
    std::thread::id loopThread;
    Semaphore ready(0), handled(0), go(0);
    std::shared_ptr<platform::dispatch::RunLoopSource> source;
    std::atomic<bool> handledOnThread{false};
    Result empty = Result::Stopped, signalled = Result::Stopped, stopped = Result::TimedOut;
    std::thread worker([&] {
        RunLoop &loop = RunLoop::current();
        threadLoop = &loop;
        loopThread = std::this_thread::get_id();
        empty = loop.runFor(kLong);  // nothing to wait for
        source = loop.addSource([&] {
            handledOnThread = std::this_thread::get_id() == loopThread;
            handled.signal();
        });
        ready.signal();
        signalled = loop.runFor(kLong, true);
        stopped = loop.runFor(kLong);
        go.wait(kLong);
    });
    ASSERT_TRUE(ready.wait(kLong));
    EXPECT_NE(threadLoop, &RunLoop::main());
    EXPECT_FALSE(threadLoop->isCurrent());
    source->signal();
    ASSERT_TRUE(handled.wait(kLong));
    threadLoop->stop();
    go.signal();
    worker.join();
    EXPECT_EQ(empty, Result::Finished);
    EXPECT_EQ(signalled, Result::HandledSource);
    EXPECT_EQ(stopped, Result::Stopped);
    EXPECT_TRUE(handledOnThread.load());
}

// A thread's loop goes with the thread, which may end the moment the loop
// is stopped: the stopping call must touch nothing of it afterwards (the
// sanitizers see it when it does).
TEST(RunLoop, AThreadMayEndAsSoonAsAnotherStopsItsLoop) {
    const std::function<void(RunLoop &)> ways[] = {
        [](RunLoop &loop) { loop.stop(); },
        [](RunLoop &loop) { loop.perform([&loop] { loop.stop(); }); },
        [](RunLoop &loop) { loop.performWhenIdle([&loop] { loop.stop(); }); },
    };
    for (const auto &end : ways) {
        for (int i = 0; i < 200; ++i) {
            RunLoop *threadLoop = nullptr;
            Semaphore ready(0);
            std::thread worker([&] {
                RunLoop &loop = RunLoop::current();
                auto keepsRunning = loop.addSource([] {});
                threadLoop = &loop;
                ready.signal();
                loop.run();
            });
            ASSERT_TRUE(ready.wait(kLong));
            end(*threadLoop);
            worker.join();
        }
    }
}

// A loop with no timers or sources that run() keeps waiting wakes for idle
// work as for performed blocks.
TEST(RunLoop, RunWithNothingToWaitForStillRunsIdleWork) {
    for (int i = 0; i < 20; ++i) {
        RunLoop *threadLoop = nullptr;
        Semaphore ready(0), ended(0);
        std::atomic<bool> ranIdle{false};
        std::thread worker([&] {
            RunLoop &loop = RunLoop::current();
            threadLoop = &loop;
            // Signalled from inside the run, so the idle block comes once
            // the loop has found nothing to wait for.
            loop.perform([&] { ready.signal(); });
            loop.run();
            ended.signal();
        });
        ASSERT_TRUE(ready.wait(kLong));
        threadLoop->performWhenIdle([&] {
            ranIdle = true;
            threadLoop->stop();
        });
        const bool stoppedByIdle = ended.wait(kLong);
        if (!stoppedByIdle) threadLoop->stop();
        worker.join();
        ASSERT_TRUE(stoppedByIdle) << "round " << i;
        EXPECT_TRUE(ranIdle.load());
    }
}

TEST(RunLoopDeathTest, RunningAnotherThreadsLoopStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread t([] { RunLoop::main().runFor(0ms); });
            t.join();
        },
        "assertion failed");
}

// Idle blocks run one per idle moment, after whatever else was ready, and
// equal posts that wait on the notification queue are one.
TEST(RunLoop, IdleWorkWaitsForNothingElseToDo) {
    auto &loop = RunLoop::main();
    auto &queue = platform::dispatch::NotificationQueue::defaultQueue();
    std::vector<std::string> order;
    loop.performWhenIdle([&] {
        order.push_back("idle 1");
        loop.perform([&] { order.push_back("performed"); });
        Queue::main()->async([&] { order.push_back("main queue"); });
    });
    loop.performWhenIdle([&] { order.push_back("idle 2"); });
    for (int i = 0; i < 3; ++i)
        queue.enqueueNotificationPostingStyle("tick", platform::dispatch::PostingStyle::WhenIdle,
                                              [&] { order.push_back("tick"); });
    queue.enqueueNotificationPostingStyle("asap", platform::dispatch::PostingStyle::ASAP,
                                          [&] { order.push_back("asap"); });
    EXPECT_TRUE(queue.isPending("tick"));
    loop.performWhenIdle([&] { loop.stop(); });
    EXPECT_EQ(loop.runFor(kLong), Result::Stopped);
    EXPECT_EQ(order, (std::vector<std::string>{"asap", "idle 1", "performed", "main queue", "idle 2", "tick"}));
    EXPECT_FALSE(queue.isPending("tick"));
    queue.enqueueNotificationPostingStyle("tick", platform::dispatch::PostingStyle::Now, [&] { order.push_back("now"); });
    EXPECT_EQ(order.back(), "now");
}

}  // namespace
