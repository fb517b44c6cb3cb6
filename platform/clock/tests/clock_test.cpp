/*
 * Checks the platform clock through its public calls, with each test opening on its own TempRoot
 * and expecting unset values there. Times, frequencies and named values are written through the
 * clock's calls or by hand as plists at the resolved record paths, then read back in the same
 * process or across a fork. Since real time runs on during a test, results are compared with
 * tolerances, with readings taken before and after a call, or by polling with waitUntil. The
 * host's clock and the boot-time clock are the yardsticks.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>

#include "platform/clock/clock.h"
#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace std::chrono;
namespace clk = platform::clock;

// Reads the host's clock directly, without the recorded offset, so it stays put when a test moves
// the system time.
int64_t hostMicros() { return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count(); }

// Widens tv_sec before multiplying, so the product is 64-bit. The microseconds count forward also
// before the epoch: -100 s with 500000 µs gives -99500000.
int64_t micros(const timeval &tv) { return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec; }

TEST(ClockTest, SetTimeMovesTheSystemTimeOfEveryProcessButNotTheHostClock) {
    corvel::testing::TempRoot root;
    timeval target{};
    target.tv_sec = 2000000000;  // 2033
    target.tv_usec = 250000;
    ASSERT_EQ(clk::setTimeOfDay(&target), 0);

    timeval tv{};
    ASSERT_EQ(clk::getTimeOfDay(&tv), 0);
    // 2e6 µs allows two seconds for the system time to run on between the setting and the read.
    EXPECT_NEAR(static_cast<double>(micros(tv) - micros(target)), 0.0, 2e6);
    // The same instant counted from 2001: 2000000000.25 - 978307200 = 1021692800.25.
    EXPECT_NEAR(clk::absoluteTime(), 2000000000.25 - clk::kReferenceDateUnixSeconds, 2.0);
    // The host's clock is where it was.
    EXPECT_LT(hostMicros(), 1900000000ll * 1000000);
    // The date queues and the toolkit read is the system time too.
    EXPECT_NEAR(duration<double>(platform::dispatch::currentDate().time_since_epoch()).count(), 2000000000.25, 2.0);

    // Another process reads the same system time.
    int fds[2];
    // The pipe must exist before the fork so that both processes hold its ends.
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        timeval seen{};
        clk::getTimeOfDay(&seen);
        int64_t us = micros(seen);
        (void)!write(fds[1], &us, sizeof(us));
        // _exit ends the child without running the destructors and exit handlers it inherited, so
        // the parent's test state is not torn down twice.
        _exit(0);
    }
    // The parent drops its write end so that a child that dies early gives end of file at the read
    // below, not a wait without end.
    close(fds[1]);
    int64_t seen = 0;
    ASSERT_EQ(read(fds[0], &seen, sizeof(seen)), static_cast<ssize_t>(sizeof(seen)));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_NEAR(static_cast<double>(seen - micros(target)), 0.0, 2e6);
}

// A process that has read the time already sees another's setting at its
// next read; a record rewritten by hand, around the setting calls, shows soon.
TEST(ClockTest, AReaderSeesAnotherProcesssSettingAtOnceAndARecordWrittenByHandSoon) {
    corvel::testing::TempRoot root;
    // Reading first matters: this process has to have seen the unset offset before another one
    // changes it, or the test would show nothing about a later setting being noticed.
    EXPECT_EQ(clk::systemTimeOffsetNanoseconds(), 0);
    pid_t child = fork();
    if (child == 0) {
        timeval target{};
        target.tv_sec = 2000000000;
        // The result travels in the exit status, because an assertion failing in the child would
        // not be counted in the parent.
        _exit(clk::setTimeOfDay(&target) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    timeval tv{};
    ASSERT_EQ(clk::getTimeOfDay(&tv), 0);
    EXPECT_NEAR(static_cast<double>(tv.tv_sec), 2000000000.0, 2.0);

    Error error;
    // This write goes around setTimeOfDay and leaves the generation counter alone, so the new
    // offset is waited for and not expected at the next read. With no discipline in the record
    // nothing drifts, and the offset can be compared for exactly 5000.
    ASSERT_TRUE(plist::writeFileAtomically(paths::resolve(clk::kSystemTimeOffsetFile),
                                           Value(Value::Dictionary{{"OffsetNanoseconds", Value(int64_t{5000})}}),
                                           plist::Format::Binary, &error));
    EXPECT_TRUE(corvel::testing::waitUntil([] { return clk::systemTimeOffsetNanoseconds() == 5000; }));
}

// The target is -99.5 s, kept as -100 s plus 500000 µs. Splitting nanoseconds with plain
// truncating division would give -99 s and -500000 µs, which the range checks on tv_usec catch.
TEST(ClockTest, TimesBeforeTheUnixEpochKeepMicrosecondsInRange) {
    corvel::testing::TempRoot root;
    timeval target{};
    target.tv_sec = -100;
    target.tv_usec = 500000;
    ASSERT_EQ(clk::setTimeOfDay(&target), 0);
    timeval tv{};
    ASSERT_EQ(clk::getTimeOfDay(&tv), 0);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_NEAR(static_cast<double>(micros(tv) - micros(target)), 0.0, 2e6);
}

TEST(ClockTest, BadTimesAndBrokenRecordsAreRefusedOrIgnored) {
    corvel::testing::TempRoot root;
    struct Case {
        time_t sec;
        // Microseconds must lie in 0 to 999999. 2^40 seconds is far past the roughly 9.22e9 s that
        // 64-bit nanoseconds can hold. -9000000000 s would fit by itself, but its offset from a
        // host time of about 1.7e9 s would be near -10.7e9 s, which does not.
        suseconds_t usec;
    } cases[] = {{0, -1}, {0, 1000000}, {static_cast<time_t>(1) << 40, 0}, {-9000000000ll, 0}};
    for (const auto &c : cases) {
        timeval tv{};
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        errno = 0;
        EXPECT_EQ(clk::setTimeOfDay(&tv), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(clk::setTimeOfDay(nullptr), -1);
    // A refused setting must leave no offset behind.
    EXPECT_EQ(clk::systemTimeOffsetNanoseconds(), 0);

    // A record that does not parse is the same as none.
    paths::makeDirectories(paths::resolve(clk::kClockFolder));
    // The folder is made first because ofstream does not create directories. The temporary stream
    // is closed at the end of this statement, so the text is in the file before the next read.
    std::ofstream(paths::resolve(clk::kSystemTimeOffsetFile)) << "garbage";
    EXPECT_EQ(clk::systemTimeOffsetNanoseconds(), 0);
    timeval tv{};
    ASSERT_EQ(clk::getTimeOfDay(&tv), 0);
    EXPECT_NEAR(static_cast<double>(micros(tv) - hostMicros()), 0.0, 2e6);
}

TEST(ClockTest, NamedCountersAnswerWithTheSizesTheyHave) {
    corvel::testing::TempRoot root;
    uint64_t value = 0;
    // The size works both ways: the buffer's capacity going in, the value's size coming back. It
    // therefore has to be set again before a call with a different buffer.
    size_t size = sizeof(value);
    ASSERT_EQ(clk::sysctlbyname("kern.monotonicclock_usecs", &value, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 8u);
    EXPECT_NEAR(static_cast<double>(value), static_cast<double>(clk::machContinuousTime() / 1000), 1e6);

    // Asked for 16 bytes the counter comes with the tick count of the read.
    uint64_t pair[2] = {};
    size = sizeof(pair);
    // The tick count returned must lie between two readings taken around the call, which proves it
    // belongs to this read without any tolerance.
    uint64_t before = clk::machAbsoluteTime();
    ASSERT_EQ(clk::sysctlbyname("kern.monotonicclock_usecs", pair, &size, nullptr, 0), 0);
    uint64_t after = clk::machAbsoluteTime();
    EXPECT_EQ(size, 16u);
    EXPECT_GE(pair[1], before);
    EXPECT_LE(pair[1], after);

    size = sizeof(value);
    ASSERT_EQ(clk::sysctlbyname("kern.monotonicclock_rate_usecs", &value, &size, nullptr, 0), 0);
    EXPECT_EQ(value, 1u);

    uint32_t seconds = 0;
    size = sizeof(seconds);
    ASSERT_EQ(clk::sysctlbyname("kern.monotonicclock", &seconds, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 4u);

    // The size alone when no buffer is given; a short buffer, an unknown
    // name and a write to a read-only value fail with the kernel's errors.
    size = 0;
    // With a null buffer the size going in does not matter: 0 here brings back 8 and not ENOMEM.
    ASSERT_EQ(clk::sysctlbyname("kern.wake_abs_time", nullptr, &size, nullptr, 0), 0);
    EXPECT_EQ(size, 8u);
    uint32_t small = 0;
    // Four bytes offered for an eight-byte counter.
    size = sizeof(small);
    errno = 0;
    EXPECT_EQ(clk::sysctlbyname("kern.monotonicclock_usecs", &small, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    size = sizeof(value);
    EXPECT_EQ(clk::sysctlbyname("kern.no_such_clock", &value, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(clk::sysctlbyname("kern.monotonicclock_usecs", nullptr, nullptr, &value, sizeof(value)), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST(ClockTest, TheMonotonicOffsetIsKeptAndTheOldOneGivenBack) {
    corvel::testing::TempRoot root;
    int mib[4];
    // Goes in as the room in mib, four numbers, and comes back as the count used, two.
    size_t mibSize = 4;
    ASSERT_EQ(clk::sysctlnametomib("kern.monotoniclock_offset_usecs", mib, &mibSize), 0);
    ASSERT_EQ(mibSize, 2u);

    // Starts at -1 so that the 0 expected for an unwritten offset must have come from the call.
    int64_t previous = -1, next = -123456789;
    size_t size = sizeof(previous);
    // One call reads and writes: the value from before the write is handed out while the new one
    // is stored. The later calls by name see what was written by number, so both ways reach the
    // same value.
    ASSERT_EQ(clk::sysctl(mib, 2, &previous, &size, &next, sizeof(next)), 0);
    EXPECT_EQ(previous, 0);
    next = 42;
    ASSERT_EQ(clk::sysctlbyname("kern.monotoniclock_offset_usecs", &previous, &size, &next, sizeof(next)), 0);
    EXPECT_EQ(previous, -123456789);
    ASSERT_EQ(clk::sysctlbyname("kern.monotoniclock_offset_usecs", &previous, &size, nullptr, 0), 0);
    EXPECT_EQ(previous, 42);

    uint32_t shortValue = 1;
    // The new value must have the exact width of the setting; four bytes for a 64-bit offset are
    // refused.
    EXPECT_EQ(clk::sysctl(mib, 2, nullptr, nullptr, &shortValue, sizeof(shortValue)), -1);
    EXPECT_EQ(errno, EINVAL);
    int foreign[2] = {1, 2};
    EXPECT_EQ(clk::sysctl(foreign, 2, &previous, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(ClockTest, WakeTimeIsTheRecordedWakeOfThisHostBoot) {
    corvel::testing::TempRoot root;
    // A nonzero start shows that the 0 is really written out when no wake is recorded.
    uint64_t wake = 1;
    size_t size = sizeof(wake);
    ASSERT_EQ(clk::sysctlbyname("machdep.wake_abstime", &wake, &size, nullptr, 0), 0);
    EXPECT_EQ(wake, 0u);

    uint64_t before = clk::machAbsoluteTime();
    ASSERT_TRUE(clk::recordWake());
    uint64_t after = clk::machAbsoluteTime();
    ASSERT_EQ(clk::sysctlbyname("kern.wake_abs_time", &wake, &size, nullptr, 0), 0);
    EXPECT_GE(wake, before);
    EXPECT_LE(wake, after);

    // A wake recorded in an earlier host boot says nothing about these ticks.
    Value::Dictionary stale{{"MachTime", Value(uint64_t{1} << 60)}, {"BootID", Value("another-boot")}};
    // Replaces the wake just recorded, so the 0 expected next can come only from the boot identity
    // not matching. The tick value itself, 2^60 ns, is about 36 years.
    ASSERT_TRUE(plist::writeFileAtomically(paths::resolve(clk::kLastWakeFile),
                                           Value(Value::Dictionary{{"Wake", Value(stale)}}),
                                           plist::Format::Binary));
    ASSERT_EQ(clk::sysctlbyname("machdep.wake_abstime", &wake, &size, nullptr, 0), 0);
    EXPECT_EQ(wake, 0u);
}

// The boot-time clock is not moved by setting the time, so it can measure how long a slew or a
// frequency has really been running.
int64_t bootNanos() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Builds a zeroed request. The status is filled in each time but is taken only when the modes hold
// MOD_STATUS, and with modes 0 the call just reads.
timex adjust(unsigned modes, long offset = 0, long freq = 0, long maxerror = 0) {
    timex tx{};
    tx.modes = modes;
    tx.offset = offset;
    tx.freq = freq;
    tx.maxerror = maxerror;
    tx.status = STA_PLL;
    return tx;
}

TEST(ClockTest, ASlewWorksTheOffsetOffAtTheBoundedRateAndANewOneReplacesIt) {
    corvel::testing::TempRoot root;
    // 50 us slew off in 100 ms at the bounded rate.
    timex tx = adjust(MOD_OFFSET | MOD_STATUS | MOD_NANO | MOD_MAXERROR, 50000, 0, 1500);
    int64_t start = bootNanos();
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);
    // The 2000 ns of tolerance are what 500 ppm works off in 4 ms, the time allowed between
    // recording the offset and reporting it.
    EXPECT_NEAR(static_cast<double>(tx.offset), 50000.0, 2000.0);  // nothing slewed yet
    EXPECT_EQ(tx.maxerror, 1500);
    EXPECT_EQ(tx.status, STA_PLL | STA_NANO);
    // Never faster than the bounded rate, and all of it in the end.
    EXPECT_LE(clk::systemTimeOffsetNanoseconds(), (bootNanos() - start) * 5 / 10000 + 1);
    ASSERT_TRUE(corvel::testing::waitUntil([] { return clk::systemTimeOffsetNanoseconds() == 50000; }));
    // At 500 ppm each nanosecond of offset takes 2000 ns of elapsed time: 50000 * 2000 = 100000000
    // ns, less 1 ms of slack.
    EXPECT_GE(bootNanos() - start, 50000 * 2000 - 1000000);
    timex read = adjust(0);
    ASSERT_EQ(clk::ntpAdjtime(&read), TIME_OK);
    EXPECT_EQ(read.offset, 0);
    EXPECT_EQ(read.maxerror, 1500);

    // A phase offset beyond the bound is cut to it; the next one replaces
    // what is left; microseconds without MOD_NANO once MOD_MICRO is asked.
    tx = adjust(MOD_OFFSET | MOD_NANO, -2000000000);
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);
    // -2 s is cut to -0.5 s. The 1e6 ns of tolerance would take two seconds to slew.
    EXPECT_NEAR(static_cast<double>(tx.offset), -500000000.0, 1e6);
    tx = adjust(MOD_OFFSET | MOD_MICRO, 50);
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.offset, 50);
    EXPECT_EQ(tx.status & STA_NANO, 0);
    // Taken before the remaining offset is read, so the amount slewed from here on is at least
    // what that read reports as left.
    int64_t before = clk::systemTimeOffsetNanoseconds();
    timex left = adjust(0);
    ASSERT_EQ(clk::ntpAdjtime(&left), TIME_OK);
    EXPECT_GE(left.offset, 0);
    EXPECT_LE(left.offset, 50);
    ASSERT_TRUE(corvel::testing::waitUntil([] {
        timex now = adjust(0);
        return clk::ntpAdjtime(&now) == TIME_OK && now.offset == 0;
    }));
    // From the first read on, what was left of the 50 us slews, and no more
    // (however long the reads took).
    const int64_t slewed = clk::systemTimeOffsetNanoseconds() - before;
    // The offset is reported in whole microseconds here, so both bounds give way by 1000 ns. If
    // the replaced -0.5 s slew were still running, the change would fall outside them.
    EXPECT_LE(slewed, 50000 + 1000);
    EXPECT_GE(slewed, int64_t{left.offset} * 1000 - 1000);

    // Setting the time ends the slew.
    tx = adjust(MOD_OFFSET | MOD_NANO, 100000000);
    // 100 ms would need 200 s to slew at 500 ppm, so the zero read straight after setTimeOfDay
    // cannot come from the slew having finished.
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);
    timeval target{};
    target.tv_sec = 1900000000;
    ASSERT_EQ(clk::setTimeOfDay(&target), 0);
    read = adjust(0);
    ASSERT_EQ(clk::ntpAdjtime(&read), TIME_OK);
    EXPECT_EQ(read.offset, 0);
}

TEST(ClockTest, AFrequencyRunsTheSystemTimeAtItsRateAndBadModesAreRefused) {
    corvel::testing::TempRoot root;
    // 400 ppm, and 1000 ppm cut to the bound.
    int64_t start = bootNanos();
    // The frequency has 16 fraction bits, so 400 ppm is 400 * 65536 = 26214400.
    timex tx = adjust(MOD_FREQUENCY, 0, 400 * 65536);
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.freq, 400 * 65536);
    // 10000 ns at 400 ppm take about 25 ms.
    ASSERT_TRUE(corvel::testing::waitUntil([] { return clk::systemTimeOffsetNanoseconds() >= 10000; }));
    // The offset is read before the elapsed time, and start was taken before the frequency was
    // set, so elapsed is never shorter than the time the offset grew. The 1 ns added below covers
    // the integer division.
    int64_t offset = clk::systemTimeOffsetNanoseconds();
    int64_t elapsed = bootNanos() - start;
    EXPECT_LE(offset, elapsed * 4 / 10000 + 1);
    tx = adjust(MOD_FREQUENCY, 0, 1000 * 65536);
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);
    EXPECT_EQ(tx.freq, 500 * 65536);

    int64_t recorded = clk::systemTimeOffsetNanoseconds();
    // In turn a mode that is not taken, two units asked for at once, and a negative error.
    for (timex bad : {adjust(ADJ_TICK), adjust(MOD_NANO | MOD_MICRO), adjust(MOD_MAXERROR, 0, 0, -1)}) {
        errno = 0;
        EXPECT_EQ(clk::ntpAdjtime(&bad), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(clk::ntpAdjtime(nullptr), -1);
    // The positive frequency goes on running after the refusals, so the offset may have grown but
    // must not have dropped.
    EXPECT_GE(clk::systemTimeOffsetNanoseconds(), recorded);
}

// Tells every reader that the record changed, as a process that records a
// time does, so that a hand edit shows at the next read and not only at the
// next check of the record's stamp.
void bumpGeneration() {
    // Opens without creating: the counter file must already be there from an earlier setting call.
    // A failed ASSERT here leaves just this helper, and the calling test goes on.
    const int fd = ::open(paths::resolve(clk::kSystemTimeGenerationFile).c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    uint64_t generation = 0;
    // The counter is one 64-bit integer in host byte order at the start of the file.
    EXPECT_EQ(::pread(fd, &generation, sizeof generation, 0), static_cast<ssize_t>(sizeof generation));
    ++generation;
    EXPECT_EQ(::pwrite(fd, &generation, sizeof generation, 0), static_cast<ssize_t>(sizeof generation));
    ::close(fd);
}

// Every process reads the record: fields past what the setting calls write
// (a record changed by hand, or damaged) give a time in range, not one
// wrapped round.
TEST(ClockTest, ARecordOfFieldsPastTheirBoundsGivesATimeInRange) {
    corvel::testing::TempRoot root;
    timex tx = adjust(MOD_FREQUENCY, 0, 65536);
    // Also makes the generation file that bumpGeneration opens. The written record serves as the
    // template, so the cases change its numbers and keep its other fields.
    ASSERT_EQ(clk::ntpAdjtime(&tx), TIME_OK);  // a record of this host boot
    const std::string path = paths::resolve(clk::kSystemTimeOffsetFile);
    auto written = plist::readFile(path);
    ASSERT_TRUE(written && written->get("Discipline"));

    constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
    // 9e9 s in nanoseconds, just under the 64-bit limit of about 9.22e18; a larger recorded offset
    // is expected to be cut to this.
    constexpr int64_t kFarOffset = 9000000000ll * 1000000000ll;
    // The most a frequency at its bound can add since boot: 500 ppm is 1/2000 of the elapsed time,
    // plus one second of slack for the time the test takes.
    const int64_t drift = bootNanos() / 2000 + 1000000000;  // 500 ppm since the host started
    // The offset and the system time have separate bounds because each has its own limit. Far
    // ahead, the offset is exactly 9e9 s, but adding a host time near 1.7e9 s passes what 64-bit
    // nanoseconds hold, so the time stops near 9.22e9 s, about 7.5e9 s from the host's. Far
    // behind, the sum of about -7.3e9 s fits and the full distance shows.
    struct Case {
        const char *what;
        int64_t base, slew, slewStart, frequency, frequencyStart;
        int64_t low, high;  // the offset
        double seenLow, seenHigh;  // seconds of the system time from the host's
    } cases[] = {
        {"frequency", 0, 0, 0, kMax, 0, 0, drift, -2, drift / 1e9 + 2},
        {"negative frequency", 0, 0, 0, kMin, 0, -drift, 0, -drift / 1e9 - 2, 2},
        {"slew", 0, kMin, 0, 0, 0, -clk::kMaxSlewNanoseconds, 0, -2, 2},
        {"starts", 0, 1000, kMin, 65536, kMin, 0, 1000 + drift, -2, drift / 1e9 + 2},
        {"far ahead", kMax, 0, 0, 0, 0, kFarOffset, kFarOffset, 7e9, 9.3e9},
        {"far behind", kMin, 0, 0, 0, 0, -kFarOffset, -kFarOffset, -9.1e9, -8.9e9},
    };
    int64_t marker = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Value record = *written;
        Value discipline = *written->get("Discipline");
        discipline.set("SlewNanoseconds", Value(c.slew));
        discipline.set("SlewStart", Value(c.slewStart));
        discipline.set("FrequencyScaled", Value(c.frequency));
        discipline.set("FrequencyStart", Value(c.frequencyStart));
        // A different estimated error for each case marks its record, so the wait below can tell
        // it from the one before.
        discipline.set("EstErrorMicroseconds", Value(++marker));
        record.set("Discipline", discipline);
        record.set("OffsetNanoseconds", Value(c.base));
        ASSERT_TRUE(plist::writeFileAtomically(path, record, plist::Format::Binary));
        // The bump must follow the write: a reader that saw the new count first could load the old
        // record and take it as current.
        bumpGeneration();
        // Waits until this case's marker is reported; checking the offset earlier might test the
        // previous record.
        ASSERT_TRUE(corvel::testing::waitUntil([&] {
            timex read = adjust(0);
            return clk::ntpAdjtime(&read) == TIME_OK && read.esterror == marker;
        }));
        const int64_t offset = clk::systemTimeOffsetNanoseconds();
        EXPECT_GE(offset, c.low);
        EXPECT_LE(offset, c.high);
        timeval tv{};
        ASSERT_EQ(clk::getTimeOfDay(&tv), 0);
        EXPECT_GE(tv.tv_usec, 0);
        EXPECT_LT(tv.tv_usec, 1000000);
        const double seen = static_cast<double>(tv.tv_sec) - static_cast<double>(hostMicros() / 1000000);
        EXPECT_GE(seen, c.seenLow);
        EXPECT_LE(seen, c.seenHigh);
    }
}

}  // namespace

TEST(ClockTest, TheMultiUserWordAndTheBackgroundReceiveSettingAreKeptAcrossReads) {
    corvel::testing::TempRoot root;
    for (const char *name : {clk::kMultiUserConfigName, clk::kBackgroundReceiveName}) {
        // A nonzero start shows that the unwritten setting really answers 0.
        uint32_t value = 7;
        size_t size = sizeof(value);
        ASSERT_EQ(clk::sysctlbyname(name, &value, &size, nullptr, 0), 0) << name;
        EXPECT_EQ(value, 0u) << name;
        // The top bit with uid 503 below it, 0x800001F7, which also checks that bit 31 survives
        // being stored.
        uint32_t next = clk::kMultiUserModeBit | 503;
        ASSERT_EQ(clk::sysctlbyname(name, nullptr, nullptr, &next, sizeof(next)), 0) << name;
        ASSERT_EQ(clk::sysctlbyname(name, &value, &size, nullptr, 0), 0) << name;
        EXPECT_EQ(value, next) << name;
        uint64_t wide = 1;
        // Eight bytes for a 32-bit word are refused, even though the number would fit.
        EXPECT_EQ(clk::sysctlbyname(name, nullptr, nullptr, &wide, sizeof(wide)), -1) << name;
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(ClockTest, MemoryErrorEventsAreReadOldestFirstUntilNoneIsLeft) {
    corvel::testing::TempRoot root;
    uint8_t event[clk::kECCEventSize] = {};
    size_t size = sizeof(event);
    EXPECT_EQ(clk::sysctlbyname(clk::kNextECCEventName, event, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
    for (uint8_t id : {1, 2}) {
        event[0] = id;
        ASSERT_TRUE(clk::queueECCEvent(event, sizeof(event)));
    }
    // An event of another length than 72 bytes is not queued, so the reads below find just the
    // two.
    EXPECT_FALSE(clk::queueECCEvent(event, 10));
    uint8_t small[8];
    size = sizeof(small);
    // A read that fails for lack of room must not use up the event: the loop below still gets
    // identifier 1 first.
    EXPECT_EQ(clk::sysctlbyname(clk::kNextECCEventName, small, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    for (uint8_t id : {1, 2}) {
        // Set anew on each pass, since the call writes the size back.
        size = sizeof(event);
        ASSERT_EQ(clk::sysctlbyname(clk::kNextECCEventName, event, &size, nullptr, 0), 0);
        EXPECT_EQ(event[0], id);
        EXPECT_EQ(size, clk::kECCEventSize);
    }
    EXPECT_EQ(clk::sysctlbyname(clk::kNextECCEventName, event, &size, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}
