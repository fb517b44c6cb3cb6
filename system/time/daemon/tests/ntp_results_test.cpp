// NTP samples and their correctness interval, and the one slot of the NTP
// service port across a process.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "system/time/common/time_utilities.h"
#include "system/time/daemon/ntp_results.h"
#include "tests/support/ntp_test_server.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

// Ticks are nanoseconds on this host's clock (timebase 1/1).
constexpr uint64_t kSecond = 1000000000ull;

// Each sample stands for the range time ± error, and the result is where enough ranges overlap. Of
// two or three samples all have to agree, while four can do with three.
TEST(NtpResultsTest, CorrectnessIntervals) {
    struct Sample {
        double time, error;
        // Ticks at which the sample was taken. A later sample has the elapsed time taken off
        // first: 102.001 at 2 s becomes 100.001 at 0.
        uint64_t mach;
    };
    struct Case {
        const char *name;
        std::vector<Sample> samples;
        bool found;
        // For the overlapping pair, 99.99 to 100.01 and 100.00 to 100.02 share 100.00 to 100.01.
        // For the four, the outlier at 100.5 is left out and the others share 99.99 to 100.02. A
        // single sample of ±0.0004 is widened to ±0.001.
        double lower, upper;
    } cases[] = {
        {"one sample, the half-width floor", {{100, 0.0004, 0}}, true, 99.999, 100.001},
        {"disjoint pair", {{100, 0.01, 0}, {100.05, 0.01, 0}}, false, 0, 0},
        {"overlapping pair", {{100, 0.01, 0}, {100.01, 0.01, 0}}, true, 100.0, 100.01},
        {"three with an outlier", {{100, 0.02, 0}, {100.01, 0.02, 0}, {100.5, 0.02, 0}}, false, 0, 0},
        {"four: one may disagree",
         {{100, 0.02, 0}, {100.01, 0.02, 0}, {100.5, 0.02, 0}, {100.005, 0.02, 0}},
         true,
         99.99,
         100.02},
        {"a sample 2 s later is referred back", {{100.001, 0.005, 0}, {102.001, 0.005, 2 * kSecond}}, true, 99.996,
         100.006},
        {"none", {}, false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TMNtpSample> samples;
        for (const auto &s : c.samples) samples.push_back({s.time, s.error, s.mach});
        double lower = 0, upper = 0;
        ASSERT_EQ(TMNtpCorrectnessInterval(samples, &lower, &upper), c.found);
        // Without an interval the bounds have no meaning, so they are not compared.
        if (c.found) {
            EXPECT_NEAR(lower, c.lower, 1e-9);
            EXPECT_NEAR(upper, c.upper, 1e-9);
        }
    }
}

TEST(NtpResultsTest, ASampleLaterThanTheFirstIsReferredToTheFirstsInstant) {
    TMNtpResults results(3);
    // The error is half the delay plus the dispersion, 0.005 here. The dispersion of -1 adds
    // nothing, as the 0 of the second sample does, and so both samples give the same range.
    ASSERT_TRUE(results.addTimestampTimeDelayDispersion(5 * kSecond, 100.001, 0.01, -1));
    ASSERT_TRUE(results.addTimestampTimeDelayDispersion(7 * kSecond, 102.001, 0.01, 0));
    uint64_t mach = 0;
    double lower = 0, upper = 0;
    ASSERT_TRUE(results.correctnessIntervalTimestampLowerBoundUpperBound(&mach, &lower, &upper));
    // The bounds hold at the first sample's moment, which is returned with them, so a caller must
    // carry them forward from there and not from the latest sample.
    EXPECT_EQ(mach, 5 * kSecond);
    EXPECT_NEAR(lower, 99.996, 1e-9);
    EXPECT_NEAR(upper, 100.006, 1e-9);
}

TEST(NtpResultsTest, SamplesTooUncertainOrOutOfOrderAreRefusedAndTheRoomGrows) {
    TMNtpResults results(1);
    // Half of 2.0 plus 0.6 is 1.6 and is refused, while 1.5 on the next line is still taken.
    EXPECT_FALSE(results.addTimestampTimeDelayDispersion(10, 100, 2.0, 0.6));  // 1.6 s
    EXPECT_TRUE(results.addTimestampTimeDelayDispersion(10, 100, 2.0, 0.5));   // 1.5 s
    EXPECT_FALSE(results.addTimestampTimeDelayDispersion(10, 100, -10.0, 0));  // stepped back 10 s
    // A delay below zero counts by its size: half of 2.0 plus 0.6 is again 1.6.
    EXPECT_FALSE(results.addTimestampTimeDelayDispersion(10, 100, -2.0, 0.6)); // 1.6 s
    EXPECT_FALSE(results.addTimestampTimeDelayDispersion(9, 100, 0.01, 0.01)); // before the first
    EXPECT_FALSE(results.addTimestampTimeDelayDispersion(11, NAN, 0.01, 0.01));
    EXPECT_TRUE(results.addTimestampTimeDelayDispersion(11, 100, 0.01, 0.01));
    EXPECT_TRUE(results.addTimestampTimeDelayDispersion(12, 100, 0.01, 0.01));
    // The samples at 10, 11 and 12 were accepted, although the room was made for one.
    EXPECT_EQ(results.count(), 3u);
    EXPECT_GE(results.capacity(), 3u);
    // Shrinking below the count discards samples as well as room.
    results.resize(2);
    EXPECT_EQ(results.count(), 2u);
    EXPECT_EQ(TMNtpResults().capacity(), 5u);
}

TEST(NtpResultsTest, ASecondServicePortQueryPastItsSlotWaitGetsOneCallWithResult8) {
    corvel::testing::TempRoot root;
    auto server = corvel::testing::NtpTestServer::start();
    ASSERT_NE(server, nullptr);
    corvel::testing::NtpReplySettings silent;
    silent.silent = true;
    server->setSettings(silent);
    // A service port this test may bind.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the system picks a free one. getsockname then reads
    // which it was, and the socket is closed so that the client can bind that port itself.
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&in), sizeof in), 0);
    socklen_t len = sizeof in;
    ::getsockname(probe, reinterpret_cast<sockaddr *>(&in), &len);
    ::close(probe);
    SntpEnvironment env;
    env.servicePort = ntohs(in.sin_port);
    // Set for the whole process, so the end of the test puts the default environment back for the
    // tests that follow.
    sntp_set_environment(env);

    std::mutex m;
    std::condition_variable cv;
    // Lists instead of single values, so that a handler called twice would show up as a second
    // entry.
    std::vector<int32_t> first, second;
    int32_t secondAttempts = -1;
    const std::string port = std::to_string(server->port());
    // The first holds the slot through four unanswered attempts, 320 ms,
    // well past the second's 50 ms wait for it.
    TMFetchNtpTime("127.0.0.1", port, true, 4, 5, 0, 80000,
                   [&](int32_t result, uint64_t, timeval, double, double, bool, const std::string &,
                       const std::string &, int32_t) {
                       std::lock_guard lock(m);
                       first.push_back(result);
                       cv.notify_all();
                       return true;
                   });
    // A request seen by the server proves that the first fetch is past taking the slot. Without
    // this wait the second could get there first and the results would change places.
    ASSERT_TRUE(server->waitForRequests(1, std::chrono::seconds(10)));
    // No packet is ever received for this one, so its handler gets placeholders: time 0, delay and
    // dispersion -1, and an empty address. more is false, as no further call follows.
    TMFetchNtpTime("127.0.0.1", port, true, 4, 0.05, 0, 150000,
                   [&](int32_t result, uint64_t, timeval tv, double delay, double dispersion, bool more,
                       const std::string &address, const std::string &, int32_t attempts) {
                       std::lock_guard lock(m);
                       second.push_back(result);
                       secondAttempts = attempts;
                       EXPECT_EQ(tv.tv_sec, 0);
                       EXPECT_EQ(delay, -1);
                       EXPECT_EQ(dispersion, -1);
                       EXPECT_FALSE(more);
                       EXPECT_EQ(address, "");
                       cv.notify_all();
                       return true;
                   });
    std::unique_lock lock(m);
    // The predicate also covers handlers that ran before the wait began, whose notification would
    // otherwise be missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return !first.empty() && !second.empty(); }));
    EXPECT_EQ(second, std::vector<int32_t>{kSntpServicePortUnusable});
    // The four attempts it was given come back unchanged, as none was spent waiting for the slot.
    EXPECT_EQ(secondAttempts, 4);
    EXPECT_EQ(first, std::vector<int32_t>{kSntpNoReply});
    // Lets go of the mutex so that the handler of the third fetch can take it, whichever thread it
    // runs on.
    lock.unlock();

    // The slot is free again: a later query binds the port.
    server->setSettings({});
    bool done = false;
    int32_t third = -1;
    TMFetchNtpTime("127.0.0.1", port, true, 2, 5, 0, 300000,
                   [&](int32_t result, uint64_t, timeval, double, double, bool, const std::string &,
                       const std::string &, int32_t) {
                       std::lock_guard l(m);
                       third = result;
                       done = true;
                       cv.notify_all();
                       return true;
                   });
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
    // The server answers again, so success shows that the port could be taken once more after both
    // earlier fetches had ended.
    EXPECT_EQ(third, kSntpSuccess);
    sntp_set_environment({});
}

}  // namespace
}  // namespace sys
