/*
 * Runs the monotonic clock against a simulated kernel whose time, sleep and RTC faults the tests
 * control, then checks the simulated kernel's own limits. The fixture installs the kernel and a
 * record sink for the whole process, and derived fixtures change only the kernel's options.
 * Synchronisations are counted through the records of type 21 that the clock writes.
 */
#include "system/time/common/monotonic_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/log/log.h"
#include "system/time/common/diagnostics.h"
#include "system/time/common/time_utilities.h"
#include "system/time/common/tm_simulated_kernel.h"

namespace {

using namespace sys;

class MonotonicClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel = std::make_shared<TMSimulatedKernel>(options());
        // Installed before the clock is made, because initWithSyncInterval already reads the tick
        // counter.
        TMCommonSetKernel(kernel);
        TMSetRecordSink([this](const platform::Value::Dictionary &r) {
            // The sink is called on the clock's work queue while the test thread reads the count,
            // hence the mutex.
            std::lock_guard lock(mutex);
            if (r.at("type").intValue() == 21) ++syncs;
        });
        clock = TMMonotonicClock::initWithSyncInterval(5.0);
    }
    void TearDown() override {
        // An answer can reach the test before the work block has finished. Draining the queue
        // first keeps that block from using a kernel or a sink that is already gone.
        clock->workQ()->sync([] {});
        TMSetRecordSink(nullptr);
        TMCommonSetKernel(nullptr);
    }
    // Called from SetUp and not from a constructor, so the derived fixtures' overrides take
    // effect.
    virtual TMSimulatedKernel::Options options() { return {}; }

    // Makes the asynchronous conversion synchronous by waiting for the handler, which answers on a
    // queue of its own and not on the work queue.
    std::pair<double, double> convert(uint64_t mach) {
        std::promise<std::pair<double, double>> answer;
        auto queue = platform::dispatch::Queue::createSerial("com.ovrin.test.clock");
        clock->montonicTimeForMachTimeToQueueWithCompletionHandler(
            mach, queue, [&](double rtc, double unc) { answer.set_value({rtc, unc}); });
        return answer.get_future().get();
    }
    int syncCount() {
        std::lock_guard lock(mutex);
        return syncs;
    }
    // The RTC at a tick count, from the simulated counters.
    double rtcNow() { return TMCommonGetMonotonicTime(); }

    std::shared_ptr<TMSimulatedKernel> kernel;
    std::shared_ptr<TMMonotonicClock> clock;
    std::mutex mutex;
    int syncs = 0;
};

TEST_F(MonotonicClockTest, TicksConvertAgainstOneSynchronisationWithinTheSyncInterval) {
    uint64_t early = clock->machTime();
    kernel->advance(0.5);
    uint64_t first = clock->machTime();
    double rtcAtFirst = rtcNow();
    auto [r1, u1] = convert(first);
    EXPECT_NEAR(r1, rtcAtFirst, 1e-4);
    EXPECT_NEAR(u1, 0.0005, 1e-5);
    EXPECT_EQ(syncCount(), 1);

    // 2 s is within the interval of 5, so the first pair is reused and only the drift is added:
    // 2.0 * 2e-5 = 0.00004.
    kernel->advance(2.0);
    uint64_t second = clock->machTime();
    auto [r2, u2] = convert(second);
    EXPECT_NEAR(r2 - r1, 2.0, 1e-5);
    EXPECT_NEAR(u2 - u1, 2.0 * 2e-5, 1e-7);
    // Earlier than the synchronisation: converted against it all the same.
    auto [r0, u0] = convert(early);
    EXPECT_NEAR(r1 - r0, 0.5, 1e-5);
    // Uncertainty grows with distance in either direction: half a second before the pair adds
    // 0.00001.
    EXPECT_NEAR(u0 - u1, 0.5 * 2e-5, 1e-7);
    EXPECT_EQ(syncCount(), 1);

    // Now 12 s past the pair, beyond the interval, so a second synchronisation is due.
    kernel->advance(10.0);
    convert(clock->machTime());
    EXPECT_EQ(syncCount(), 2);
}

TEST_F(MonotonicClockTest, TicksFromBeforeTheLastWakeOrNotYetComeDoNotConvert) {
    uint64_t beforeSleep = clock->machTime();
    EXPECT_TRUE(clock->isMachTimeValid(beforeSleep));
    kernel->sleep(60);
    kernel->wake();
    EXPECT_FALSE(clock->isMachTimeValid(beforeSleep));
    EXPECT_EQ(convert(beforeSleep), std::make_pair(-1.0, -1.0));
    uint64_t now = clock->machTime();
    EXPECT_NEAR(convert(now).first, rtcNow(), 1e-4);
    // This tick is later than the wake, so it is the check for future ticks that refuses it.
    EXPECT_EQ(convert(now + 1000000000), std::make_pair(-1.0, -1.0));
}

// The RTC itself can still be read here; conversions fail because an unreadable wake time counts
// as later than every tick.
class UnreadableWakeTest : public MonotonicClockTest {
    TMSimulatedKernel::Options options() override {
        TMSimulatedKernel::Options o;
        o.wakeReadable = false;
        return o;
    }
};

TEST_F(UnreadableWakeTest, EveryConversionFails) {
    platform::log::MemorySink sink;
    EXPECT_EQ(convert(clock->machTime()), std::make_pair(-1.0, -1.0));
    EXPECT_EQ(clock->lastWake(), ~uint64_t{0});
    EXPECT_TRUE(sink.contains("Could not get machdep.wake_abstime"));
}

// No kernel counter: the continuous ticks are the RTC, read with no error
// of their own.
class NoCounterTest : public MonotonicClockTest {
    TMSimulatedKernel::Options options() override {
        TMSimulatedKernel::Options o;
        o.hasMonotonicClock = false;
        return o;
    }
};

TEST_F(NoCounterTest, AConversionIsNeverLessCertainThanNothing) {
    kernel->advance(0.5);
    const uint64_t first = clock->machTime();
    const double rtcAtFirst = rtcNow();
    auto [r1, u1] = convert(first);
    EXPECT_NEAR(r1, rtcAtFirst, 1e-4);
    // Guards the choice to start the reading's error at 0: a -1 left in place would come out as a
    // negative uncertainty.
    EXPECT_GE(u1, 0);
    // With no reading error, what remains is the drift between taking the tick and synchronising,
    // well under the 0.0005 seen with the counter.
    EXPECT_LT(u1, 1e-4);
    kernel->advance(2.0);
    auto [r2, u2] = convert(clock->machTime());
    EXPECT_NEAR(r2 - r1, 2.0, 1e-5);
    EXPECT_NEAR(u2 - u1, 2.0 * 2e-5, 1e-7);
}

// A resolution of 1 ms, so reads microseconds apart count as the same tick.
class CoarseRtcTest : public MonotonicClockTest {
    TMSimulatedKernel::Options options() override {
        TMSimulatedKernel::Options o;
        // Puts the limits for backward and stalled at half a millisecond, and asks for more than 2
        // ms of ticks before a reading is remembered.
        o.rateMicroseconds = 1000;
        return o;
    }
};

TEST_F(CoarseRtcTest, AnRtcThatGoesBackOrStallsIsReportedAndStillAnswered) {
    platform::log::MemorySink sink;
    kernel->advance(1.0);
    double first = clock->coarseMonotonicTime();  // remembered: ticks moved on
    kernel->shiftRtc(-0.5);
    double back = clock->coarseMonotonicTime();
    EXPECT_NEAR(back, first - 0.5, 1e-5);
    EXPECT_TRUE(sink.contains("PMU RTC went backward"));
    // The backward reading is not remembered, so the next step is still measured from first.
    EXPECT_FALSE(sink.contains("appears stalled"));

    sink.clear();
    kernel->advance(1.0);
    // Net RTC movement since first is -0.5 + 1.0 - 0.5 = 0, while the ticks have gained at least a
    // second.
    kernel->shiftRtc(-0.5);  // the ticks moved a second, the RTC not past the remembered reading
    clock->coarseMonotonicTime();
    EXPECT_TRUE(sink.contains("PMU RTC appears stalled"));
}

}  // namespace

// A fuzzer or a long test may let centuries pass: the simulated clocks stop
// at the end of their range instead of wrapping back into the past.
TEST(SimulatedKernelTest, TimeThatPassesBeyondTheClocksRangeStopsAtItsEnd) {
    TMSimulatedKernel kernel;
    const double start = kernel.trueTime();
    // INT64_MAX nanoseconds are about 9.2e9 seconds, so one such step is already longer than the
    // whole positive range.
    for (int i = 0; i < 4; ++i) kernel.advance(1e11);  // about 3,000 years each
    const double late = kernel.trueTime();
    EXPECT_GT(late, start);
    EXPECT_DOUBLE_EQ(late, static_cast<double>(INT64_MAX) / 1e9);
    kernel.sleep(1e11);
    // This step would fit the range by itself; it overflows only when added to a clock already at
    // its end.
    kernel.advance(8.5e9);
    EXPECT_DOUBLE_EQ(kernel.trueTime(), late);
}

// The wall clock over saturated clocks, a step or a slew far out of range:
// it reads the end of its range, or a date centuries back, never a date
// wrapped round to the other side.
TEST(SimulatedKernelTest, TheWallClockStopsAtTheEndOfItsRangeToo) {
    struct Case {
        const char *what;
        std::function<void(TMSimulatedKernel &)> act;
        bool future;
    };
    const std::vector<Case> cases = {
        {"clocks past their end with the wall clock ahead",
         [](TMSimulatedKernel &k) {
             for (int i = 0; i < 4; ++i) k.advance(1e11);
             // The clocks are at their end first, so adding the error is what would wrap.
             k.setWallClockError(1e9);
         },
         true},
        {"a step to the end of time_t",
         [](TMSimulatedKernel &k) {
             // The seconds alone exceed the range once expressed in nanoseconds, and the
             // microseconds are at their maximum.
             struct timeval tv {INT64_MAX, 999999};
             ASSERT_EQ(k.setTimeOfDay(&tv), 0);
         },
         true},
        {"a slew far ahead",
         [](TMSimulatedKernel &k) {
             struct timex tx {};
             tx.modes = MOD_OFFSET;
             tx.offset = INT64_MAX / 2;
             // Two offsets of half the range nearly fill an int64_t; the third takes the sum past
             // it.
             for (int i = 0; i < 3; ++i) ASSERT_EQ(k.ntpAdjtime(&tx), TIME_OK);
         },
         true},
        {"a step to the beginning of time_t",
         [](TMSimulatedKernel &k) {
             struct timeval tv {INT64_MIN, 0};
             ASSERT_EQ(k.setTimeOfDay(&tv), 0);
         },
         false},
        {"clocks before their beginning with the wall clock behind",
         [](TMSimulatedKernel &k) {
             for (int i = 0; i < 4; ++i) k.advance(-1e11);
             k.setWallClockError(-1e18);
         },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new kernel for every case, so that saturation does not carry over.
        TMSimulatedKernel kernel;
        c.act(kernel);
        struct timeval tv {};
        ASSERT_EQ(kernel.getTimeOfDay(&tv), 0);
        if (c.future) {
            // The end in numbers: 9223372036 seconds and 854775 microseconds.
            EXPECT_EQ(tv.tv_sec, INT64_MAX / 1000000000);  // the clocks' last microsecond
            EXPECT_EQ(tv.tv_usec, INT64_MAX / 1000 % 1000000);
        } else {
            EXPECT_LT(tv.tv_sec, -5'000'000'000);  // before 1812
        }
        // Also holds for dates before 1970, where a plain remainder of a negative count would be
        // negative: the seconds must be rounded down and the microseconds kept from 0 to 999999.
        EXPECT_GE(tv.tv_usec, 0);
        EXPECT_LT(tv.tv_usec, 1000000);
    }
}
