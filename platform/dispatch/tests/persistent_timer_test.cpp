/*
 * Exercises PersistentTimer on serial queues and the main run loop, mostly under a TestClock, so
 * that hours pass at once. Advancing the clock hands due fires to the timer's queue, and an empty
 * sync then waits for them before the counters are read. The sleep cases switch the process-wide
 * sleep view by hand, playing the part of the power layer, and look at which fires are held,
 * delivered or dropped.
 */
#include "platform/dispatch/persistent_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/system_sleep.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using platform::dispatch::PersistentTimer;
using platform::dispatch::Queue;
using platform::dispatch::RunLoop;
using platform::dispatch::TestClock;

namespace {

// The sleep view is process-wide: every case starts and ends awake with no
// wake request installed.
class PersistentTimerTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // The requester goes first. Going awake then also delivers any fire still held, so none is
        // carried over into the next case.
        platform::dispatch::setSystemWakeRequester(nullptr);
        platform::dispatch::setSystemAsleep(false);
    }
};

TEST_F(PersistentTimerTest, FiresOnceOnItsQueueAtItsIntervalAndKeepsItsParameters) {
    auto clock = TestClock::install();
    auto queue = Queue::createSerial("com.ovrin.test.persistent");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{false};
    PersistentTimer timer(64800, "IKE Lifetime", [&] {
        onQueue = queue->isCurrent();
        ++fired;
    });
    timer.setMinimumEarlyFireProportion(0.45);
    EXPECT_EQ(timer.serviceIdentifier(), "IKE Lifetime");
    EXPECT_EQ(timer.minimumEarlyFireProportion(), 0.45);
    EXPECT_EQ(timer.timeInterval(), 64800);
    EXPECT_EQ(timer.fireDate(), platform::dispatch::currentDate() + 64800s);
    timer.scheduleInQueue(queue);

    // One second short of the interval, nothing may have fired. The ten hours after it run far
    // past the due time and must still bring a single fire.
    clock->advance(64799s);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
    clock->advance(10h);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 1);
    EXPECT_TRUE(onQueue.load());
    EXPECT_FALSE(timer.isValid()) << "a one-shot is spent once fired";
}

TEST_F(PersistentTimerTest, ZeroNegativeAndInvalidatedTimers) {
    auto clock = TestClock::install();
    auto queue = Queue::createSerial("com.ovrin.test.persistent");
    std::atomic<int> zero{0}, negative{0}, invalidated{0};
    PersistentTimer a(0, "zero", [&] { ++zero; });
    PersistentTimer b(-5, "negative", [&] { ++negative; });
    PersistentTimer c(10, "invalidated", [&] { ++invalidated; });
    // A negative interval is taken as zero, so this timer fires once like the first one rather
    // than being refused.
    EXPECT_EQ(b.timeInterval(), 0);
    a.scheduleInQueue(queue);
    b.scheduleInQueue(queue);
    c.scheduleInQueue(queue);
    // Invalidated on the timer's own serial queue, so no fire can be running there at the same
    // moment.
    queue->sync([&] { c.invalidate(); });
    clock->advance(1min);
    queue->sync([] {});
    EXPECT_EQ(zero.load(), 1);
    EXPECT_EQ(negative.load(), 1);
    EXPECT_EQ(invalidated.load(), 0);
    EXPECT_FALSE(c.isValid());
}

// An interval from a configuration may lie past what the clock counts: the
// timer is due at the farthest date it keeps, never in the past.
TEST_F(PersistentTimerTest, AnIntervalPastTheClocksRangeIsDueAtTheFarthestDate) {
    auto clock = TestClock::install();
    const auto now = platform::dispatch::currentDate();
    PersistentTimer far(1e12, "IKE Lifetime", [] {});
    EXPECT_EQ(far.timeInterval(), 1e12);
    // 1e12 seconds is over 31,000 years. The fire date is held to 100 years of 365 days,
    // 3,153,600,000 seconds from now, while timeInterval still reports the value as given.
    EXPECT_EQ(far.fireDate(), now + std::chrono::seconds(100LL * 365 * 86400));
}

TEST_F(PersistentTimerTest, DestroyedBeforeItsFireRunsNothing) {
    auto clock = TestClock::install();
    auto queue = Queue::createSerial("com.ovrin.test.persistent");
    std::atomic<int> fired{0};
    auto timer = std::make_unique<PersistentTimer>(5, "gone", [&] { ++fired; });
    timer->scheduleInQueue(queue);
    // Destroyed on its own queue, so that the destructor cannot overlap a fire. The deadline
    // passes only afterwards, with the timer gone.
    queue->sync([&] { timer.reset(); });
    clock->advance(1min);
    queue->sync([] {});
    EXPECT_EQ(fired.load(), 0);
}

// Due while the system sleeps: a waking timer asks for the wake and fires;
// one with waking disabled waits for the wake, and one invalidated in the
// meantime never fires.
TEST_F(PersistentTimerTest, InSleepWakingTimersWakeTheSystemAndTheOthersWaitForTheWake) {
    auto clock = TestClock::install();
    auto queue = Queue::createSerial("com.ovrin.test.persistent");
    std::atomic<int> wakeRequests{0}, waking{0}, quiet{0}, dropped{0};
    platform::dispatch::setSystemWakeRequester([&] { ++wakeRequests; });

    PersistentTimer wakingTimer(30, "BTA-deadline", [&] { ++waking; });
    PersistentTimer quietTimer(20, "BTA-soft", [&] { ++quiet; });
    // Without this the timer would ask for a wake as the first one does, and the request count
    // below would not stay at one.
    quietTimer.setDisableSystemWaking(true);
    PersistentTimer droppedTimer(20, "BTA-dropped", [&] { ++dropped; });
    droppedTimer.setDisableSystemWaking(true);
    wakingTimer.scheduleInQueue(queue);
    quietTimer.scheduleInQueue(queue);
    droppedTimer.scheduleInQueue(queue);

    platform::dispatch::setSystemAsleep(true);
    // At 25 s both 20 s timers are past due and held, while the waking timer still has 5 s to go.
    clock->advance(25s);
    queue->sync([] {});
    EXPECT_EQ(quiet.load(), 0) << "waits for the wake";
    // Its fire is already held by now, so this shows that invalidating also reaches a fire that
    // has come due but has not been delivered.
    queue->sync([&] { droppedTimer.invalidate(); });

    clock->advance(10s);
    queue->sync([] {});
    EXPECT_EQ(waking.load(), 1) << "time counts through sleep";
    EXPECT_EQ(wakeRequests.load(), 1);

    // The held fires are handed back during this call; the sync after it lets those that go on to
    // the queue finish.
    platform::dispatch::setSystemAsleep(false);
    queue->sync([] {});
    EXPECT_EQ(quiet.load(), 1);
    EXPECT_EQ(dropped.load(), 0);
    EXPECT_EQ(wakeRequests.load(), 1) << "a held fire asks for no wake";
}

// A fire due in sleep looks at the sleep view and then holds itself for the
// wake; a wake that comes in between hands the fire back at once, and it
// must be delivered, not wait on the timer's own lock for good.
TEST_F(PersistentTimerTest, AWakeJustAsAFireIsHeldDeliversIt) {
    // No test clock here: the race needs real threads. Many timers of zero interval come due while
    // the view flips without pause, to make a wake between the look and the hold likely.
    constexpr int kTimers = 300;
    std::atomic<bool> toggling{true};
    std::thread toggler([&] {
        while (toggling.load()) {
            platform::dispatch::setSystemAsleep(true);
            // Each round ends awake, so a fire held during the round is released by this call, and
            // the view is awake once the thread has been joined.
            platform::dispatch::setSystemAsleep(false);
        }
    });
    auto queue = Queue::createSerial("com.ovrin.test.persistent");
    platform::dispatch::Semaphore fired(0);
    std::vector<std::unique_ptr<PersistentTimer>> timers;
    for (int i = 0; i < kTimers; ++i) {
        timers.push_back(std::make_unique<PersistentTimer>(0, "toggled", [&] { fired.signal(); }));
        timers.back()->setDisableSystemWaking(true);
        timers.back()->scheduleInQueue(queue);
    }
    // Each wait allows 10 s for the next fire, and the first one to time out ends the count, so a
    // lost fire fails the case instead of hanging it.
    int delivered = 0;
    while (delivered < kTimers && fired.wait(10s)) ++delivered;
    toggling = false;
    toggler.join();
    EXPECT_EQ(delivered, kTimers);
    // A timer stuck on its own lock could not be taken apart.
    if (delivered != kTimers)
        for (auto &t : timers) (void)t.release();
}

TEST_F(PersistentTimerTest, OnTheMainRunLoopAHeldFireComesBackToTheLoop) {
    auto clock = TestClock::install();
    int fired = 0;
    bool onMain = false;
    PersistentTimer timer(60, "loop", [&] {
        onMain = RunLoop::main().isCurrent();
        ++fired;
    });
    timer.setDisableSystemWaking(true);
    timer.scheduleInRunLoop(RunLoop::main());
    platform::dispatch::setSystemAsleep(true);
    // Two simulated minutes take the loop past the 60 s deadline while asleep, so the fire is held
    // instead of run.
    RunLoop::main().runFor(2min);
    EXPECT_EQ(fired, 0);
    platform::dispatch::setSystemAsleep(false);
    // The loop has to run again before the fire is checked, since its delivery goes through the
    // loop and not straight from the call that announced the wake.
    RunLoop::main().runFor(1s);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(onMain);
}

TEST_F(PersistentTimerTest, LastSystemWakeDateIsTheWakeThePowerManagerRecorded) {
    corvel::testing::TempRoot root;
    EXPECT_FALSE(PersistentTimer::lastSystemWakeDate()) << "no wake on a fresh root";
    // Taken before the wake is recorded, so that the recorded date can be checked from both sides,
    // with a second's allowance on each.
    auto before = platform::clock::now();
    ASSERT_TRUE(platform::clock::recordWake());
    auto date = PersistentTimer::lastSystemWakeDate();
    ASSERT_TRUE(date);
    EXPECT_GE(*date, before - 1s);
    EXPECT_LE(*date, platform::clock::now() + 1s);
}

}  // namespace
