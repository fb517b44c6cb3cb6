/*
 * Exercises the blocking primitives a thread can wait on: a group of outstanding work, a counting
 * semaphore, a settable event and a run-once guard. Most cases start plain threads or queue blocks
 * that capture the test's locals by reference, then use joins or semaphore waits to order the
 * checks after the work. Absence of a wake-up is checked with short time-outs, and misuse with
 * death tests that expect an assertion. The event cases also go below the interface, reading
 * thread state from /proc and waking the futex directly.
 */
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/group.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/once.h"
#include "platform/dispatch/queue.h"

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Group;
using platform::dispatch::Once;
using platform::dispatch::Queue;
using platform::dispatch::Semaphore;
using Clock = std::chrono::steady_clock;

// Upper bound for waits that should succeed: a lost wake-up then shows as a failed expectation
// instead of a hang, and a passing run does not spend this time.
constexpr auto kLong = 10s;

TEST(Group, NotifyAndWaitComeAfterEveryMember) {
    auto work = Queue::createConcurrent("com.ovrin.test.groupwork");
    auto serial = Queue::createSerial("com.ovrin.test.groupnotify");
    Group group;
    std::atomic<int> finished{0};
    // Each member counts itself before it leaves, so an empty group implies the full count: 100
    // blocks here plus the outside thread make 101.
    for (int i = 0; i < 100; ++i) group.async(work, [&] { ++finished; });
    group.enter();  // a member that leaves from elsewhere
    std::thread outside([&] {
        ++finished;
        group.leave();
    });
    std::atomic<int> seenByNotify{-1};
    std::shared_ptr<Queue> notifyQueue;
    Semaphore notified(0);
    group.notify(serial, [&] {
        seenByNotify = finished.load();
        notifyQueue = Queue::current();
        notified.signal();
    });
    EXPECT_TRUE(group.wait());
    EXPECT_EQ(finished.load(), 101);
    ASSERT_TRUE(notified.wait(kLong));
    EXPECT_EQ(seenByNotify.load(), 101);
    // notifyQueue is a plain shared_ptr, so it may be read only after the wait on notified, which
    // the block signals after writing it.
    EXPECT_EQ(notifyQueue, serial);
    outside.join();

    // On an empty group a notify fires at once, and only once.
    std::atomic<int> fired{0};
    group.notify(serial, [&] {
        ++fired;
        notified.signal();
    });
    ASSERT_TRUE(notified.wait(kLong));
    group.enter();
    group.leave();
    // The queue is serial, so a second fire submitted by the leave above would run before this
    // empty block returns and would show in the count.
    serial->sync([] {});
    EXPECT_EQ(fired.load(), 1);
}

TEST(Group, WaitTimesOutWhileAMemberIsOutstanding) {
    Group group;
    group.enter();
    auto start = Clock::now();
    EXPECT_FALSE(group.wait(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);
    group.leave();
    EXPECT_TRUE(group.wait(0ms));
    EXPECT_TRUE(group.wait());
}

// A time-out past the clock's range waits for ever rather than ending at once.
TEST(Group, AndSemaphoreWaitThroughATimeOutPastTheClocksRange) {
    // Adding this to the current time overflows the clock's signed 64-bit count; a wrapped
    // deadline would lie in the past and make the waits return false.
    constexpr auto kEndless = std::chrono::nanoseconds::max();
    Group group;
    Semaphore sem(0);
    group.enter();
    std::thread leaver([&] {
        std::this_thread::sleep_for(20ms);
        group.leave();
        sem.signal();
    });
    EXPECT_TRUE(group.wait(kEndless));
    EXPECT_TRUE(sem.wait(kEndless));
    leaver.join();
}

TEST(GroupDeathTest, LeavingMoreThanEnteredStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Group group;
    // The statement runs in a child process, so this process's group stays balanced at zero.
    EXPECT_DEATH(group.leave(), "assertion failed");
}

TEST(Semaphore, WaitTakesAUnitOrTimesOut) {
    Semaphore sem(2);
    EXPECT_TRUE(sem.wait(0ms));
    EXPECT_TRUE(sem.wait());
    auto start = Clock::now();
    EXPECT_FALSE(sem.wait(30ms));
    EXPECT_GE(Clock::now() - start, 30ms);

    std::thread signaller([&] { sem.signal(); });
    EXPECT_TRUE(sem.wait(kLong));
    signaller.join();
    EXPECT_FALSE(sem.wait(0ms));  // the signal was used up
}

// A waiter may destroy the semaphore as soon as its wait returns: the
// signal that woke it touches nothing of it afterwards.
TEST(Semaphore, AWaiterMayDestroyItAsSoonAsItReturns) {
    // Many rounds vary the interleaving, so that in some the delete may overlap the tail of
    // signal().
    for (int round = 0; round < 500; ++round) {
        auto *sem = new Semaphore(0);
        std::atomic<bool> taken{false};
        std::thread waiter([&] {
            taken = sem->wait(kLong);
            delete sem;
        });
        sem->signal();
        waiter.join();
        ASSERT_TRUE(taken.load());
    }
}

TEST(Semaphore, ManyThreadsLoseAndDoubleNoUnit) {
    constexpr int kThreads = 6, kEach = 2000;
    Semaphore sem(0);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) sem.signal();
        });
        threads.emplace_back([&] {
            // Six signallers give 6 * 2000 = 12000 units and six waiters take 2000 each, so the
            // totals match exactly. Odd turns use the timed wait and even turns the untimed one,
            // mixing both kinds on one semaphore. The final zero wait after the joins would find
            // any surplus unit.
            for (int i = 0; i < kEach; ++i)
                if (sem.wait(i % 2 ? std::optional<std::chrono::nanoseconds>(kLong) : std::nullopt)) ++taken;
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(taken.load(), kThreads * kEach);
    EXPECT_FALSE(sem.wait(0ms));
}

TEST(Semaphore, WaitingBlocksOnEveryWorkerDoNotStarveThePool) {
    // More blocks wait than there are cores; the pool keeps other work going.
    const int waiters = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 4;
    // With 8 cores there are 12 waiters; when the core count is reported as 0 or 1, the minimum of
    // 2 gives 6.
    Semaphore gate(0), done(0);
    for (int i = 0; i < waiters; ++i)
        Queue::global()->async([&] {
            gate.wait(kLong);
            done.signal();
        });
    Semaphore other(0);
    Queue::createSerial("com.ovrin.test.starve")->async([&] { other.signal(); });
    EXPECT_TRUE(other.wait(kLong));
    for (int i = 0; i < waiters; ++i) gate.signal();
    // Collecting one unit per block also keeps the captured semaphores in scope until the blocks
    // have finished with the gate.
    for (int i = 0; i < waiters; ++i) ASSERT_TRUE(done.wait(kLong));
}

TEST(Event, TimedWaitEndsWhenSetOrAtTheDeadline) {
    using platform::dispatch::Event;
    Event unset;
    auto start = Clock::now();
    EXPECT_FALSE(unset.waitUntil(start + 30ms));
    EXPECT_GE(Clock::now() - start, 30ms);

    Event fromElsewhere;
    std::thread setter([&] { fromElsewhere.set(); });
    EXPECT_TRUE(fromElsewhere.waitUntil(Clock::now() + kLong));
    setter.join();

    Event already;
    already.set();
    EXPECT_TRUE(already.waitUntil(Clock::now() - 1s));  // set wins over a past deadline
    already.reset();
    EXPECT_FALSE(already.waitUntil(Clock::now() + 1ms));
}

// True once the thread sleeps in the kernel, false if `gone` came first.
bool asleep(pid_t tid, const std::atomic<bool> &gone) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    auto until = Clock::now() + kLong;
    // Also gives up and returns false after kLong, so a thread that never sleeps fails the
    // caller's assertion.
    while (!gone && Clock::now() < until) {
        std::ifstream in(path);
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The thread name sits in parentheses and may itself hold spaces or a closing parenthesis,
        // so the search runs from the end. In "12 (x) S 1" the last one is at index 5 and the
        // state letter at 7. An unreadable file gives an empty string and another try.
        auto close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S')
            return true;
        std::this_thread::yield();
    }
    return false;
}

TEST(Event, AWakeUpWithoutSetKeepsTheWaiterWaiting) {
    // What a set() meant for an earlier waiter at the same address does
    // when its wake comes late: the waiter must go back to sleep.
    for (bool timed : {false, true}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        platform::dispatch::Event event;
        static_assert(sizeof event == sizeof(uint32_t), "the event is its futex word");
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        std::thread waiter([&] {
            // The kernel's thread id is what /proc lists. It is never 0 for a running thread, so
            // storing it also tells the test that the waiter has started.
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            if (timed)
                EXPECT_TRUE(event.waitUntil(Clock::now() + kLong));
            else
                event.wait();
            returned = true;
        });
        while (tid == 0) std::this_thread::yield();
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(asleep(tid, returned));
            // The wake call returns how many waiters it woke. Exactly 1 shows the thread was
            // sleeping on this event's word and not somewhere else. The word itself is left
            // unchanged, so the waiter has to look at it again and sleep.
            EXPECT_EQ(syscall(SYS_futex, reinterpret_cast<uint32_t *>(&event), FUTEX_WAKE_PRIVATE,
                              1, nullptr, nullptr, 0),
                      1);
        }
        // Seeing it asleep again after the last wake gives the check below its meaning; without
        // this, the flag might only be read before the waiter had time to return.
        ASSERT_TRUE(asleep(tid, returned));
        EXPECT_FALSE(returned.load());
        event.set();
        waiter.join();
        EXPECT_TRUE(returned.load());
    }
}

TEST(Once, RunsOnceUnderContentionAndEveryCallerSeesTheResult) {
    Once once;
    std::atomic<int> runs{0};
    int value = 0;  // written by the block, read by every caller after call()
    // Holds the threads back until all 16 exist, so that they reach call() close together.
    std::atomic<bool> start{false};
    std::atomic<int> sawValue{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            while (!start.load()) std::this_thread::yield();
            once.call([&] {
                ++runs;
                std::this_thread::sleep_for(10ms);  // keep the others waiting inside call()
                value = 42;
            });
            // value is not atomic: this read is sound only if call() orders the block's write
            // before its return, for callers that waited as well as for the one that ran it.
            if (value == 42) ++sawValue;
        });
    }
    start = true;
    for (auto &t : threads) t.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(sawValue.load(), 16);
    EXPECT_TRUE(once.done());
}

TEST(OnceDeathTest, CallingItselfFromItsBlockStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Once once;
    // The inner call would wait for the outer one, which cannot finish until the inner returns; an
    // assertion is expected in place of that deadlock.
    EXPECT_DEATH(once.call([&] { once.call([] {}); }), "assertion failed");
}

}  // namespace
