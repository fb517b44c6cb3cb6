// The background NTP source on the test clock and the simulated kernel,
// with the fetches, jobs, assertions and reachability of the fixture's
// environment: scheduling, the samples of a fetch, retries and the
// service-port switch.

#include <cmath>
#include <limits>

#include "system/time/common/time_utilities.h"
#include "system/time/daemon/background_ntp_source.h"
#include "system/time/daemon/tests/core_fixture.h"

namespace sys::testing {
namespace {

using platform::Value;

// Tests the source without a core: makeCore is not called, and what the source would tell the core
// is caught from the local center in messages.
class NtpSourceTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // Puts the monotonic clock well past one 900 s interval, so that a last attempt at 0
        // counts as long ago and one 300 s back is still a positive time.
        kernel->advance(5000);
        // Added before the source exists, so that nothing it posts from its creation on is missed.
        localCenter.addObserver(std::string(kTMInternalMessageNotification), nullptr, nullptr,
                                [this](const platform::notify::Notification &n) {
                                    std::lock_guard lock(mutex);
                                    messages.push_back(n.userInfo);
                                });
        run([&] {
            source = TMBackgroundNtpSource::create(prefs, 0, clock, {queue, environment(), &localCenter});
            source->setSchedulingInterval(900);
        });
    }
    void TearDown() override {
        settle();
        // Released on its queue and before the base TearDown, which takes away the clock and the
        // kernel it works with.
        run([&] { source.reset(); });
        CoreFixture::TearDown();
    }
    // A date on the dispatch clock, as the wanted and needed times are. Last attempts are given in
    // the monotonic time of clock instead, and the two must not be mixed.
    double now() { return platform::dispatch::currentDateSinceReferenceDate(); }
    size_t fetches() {
        std::lock_guard lock(mutex);
        return ntpFetches.size();
    }
    // The time of day the kernel's true time gives.
    timeval trueTimeval(double offset = 0) {
        timeval tv{};
        TMCommonCFAbsoluteTimeToTimeval(kernel->trueTime() + offset, &tv);
        return tv;
    }
    // Answers the latest fetch's handler as the SNTP client would.
    bool answer(int32_t result, bool more, double offset = 0, double delay = 0.02, double dispersion = 0.001) {
        // Copied out so that it is called without the mutex: handling an answer can release an
        // assertion or write a record, and both callbacks lock it. A fetch must have been made
        // before, since back() needs an entry.
        CoreFixture::NtpHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = ntpFetches.back().handler;
        }
        // Called on the test's own thread, not on the source's queue. The result tells whether the
        // client should ask a further address.
        const bool goOn = handler(result, clock->machTime(), trueTimeval(offset), delay, dispersion, more,
                                  "127.0.0.1", "123", 0);
        // Lets the claims and notices that follow from the answer reach messages before the caller
        // looks.
        settle();
        return goOn;
    }
    std::vector<Value> commands(const char *name) {
        std::lock_guard lock(mutex);
        std::vector<Value> out;
        for (const Value &m : messages)
            if (m.get("TMCommand") && m.get("TMCommand")->stringValue() == name) out.push_back(m);
        return out;
    }
    std::optional<int64_t> jobDelay(const char *job) {
        std::lock_guard lock(mutex);
        auto it = ntpJobs.find(job);
        // No value means that the job is not scheduled, which differs from a delay of 0, a job due
        // at once.
        if (it == ntpJobs.end()) return std::nullopt;
        return it->second.delay;
    }

    std::shared_ptr<TMBackgroundNtpSource> source;
    std::vector<Value> messages;
};

TEST_F(NtpSourceTest, FetchTimeFetchesAtOnceEvenRightAfterAFetch) {
    run([&] { source->setLastFetchAttempt(clock->coarseMonotonicTime()); });
    // The attempt was just now, so nearly all of the 900 s remain; fetchTime below goes ahead
    // regardless.
    EXPECT_GT(onQueue([&] { return source->intervalRemaining(); }), 800);
    run([&] { source->fetchTime(); });
    settle();
    EXPECT_EQ(fetches(), 1u);
    EXPECT_EQ(onQueue([&] { return source->burstRetryCount(); }), 3);
    EXPECT_TRUE(onQueue([&] { return source->isFetchingTime(); }));
    EXPECT_EQ(ntpAssertions, 1);
    // A second ask while fetching starts nothing.
    run([&] { source->fetchTime(); });
    settle();
    EXPECT_EQ(fetches(), 1u);
    // Taken this late because fetches() and the environment's callbacks lock the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(ntpFetches[0].attempts, 5);
    EXPECT_TRUE(ntpFetches[0].servicePort);
}

TEST_F(NtpSourceTest, TheJobsKeepTheIntervalAndOnlyTheNeededOneWhenTheyCoincide) {
    // 600 s of the interval remain.
    run([&] { source->setLastFetchAttempt(clock->coarseMonotonicTime() - 300); });
    const double t = now();
    run([&] { source->setWantedTimeNeededTime(t - 10, t + 1000); });
    settle();
    EXPECT_EQ(fetches(), 0u);
    // The wanted moment has passed, but 300 of the 900 s are over, so the job waits for the other
    // 600. The needed moment at 1000 s lies beyond the interval and is kept.
    EXPECT_NEAR(static_cast<double>(jobDelay(kTMNtpWantedJob).value_or(-1)), 600, 1);
    EXPECT_NEAR(static_cast<double>(jobDelay(kTMNtpNeededJob).value_or(-1)), 1000, 1);

    // The needed moment inside the interval: both at its end, so only the
    // needed job.
    run([&] { source->setWantedTimeNeededTime(t - 10, t + 100); });
    EXPECT_FALSE(jobDelay(kTMNtpWantedJob));
    // 100 s is too early and is moved to the end of the interval, where the wanted job falls as
    // well.
    EXPECT_NEAR(static_cast<double>(jobDelay(kTMNtpNeededJob).value_or(-1)), 600, 1);

    // W = N, no interval left.
    run([&] { source->setLastFetchAttempt(0); });
    run([&] { source->setWantedTimeNeededTime(t + 50, t + 50); });
    EXPECT_FALSE(jobDelay(kTMNtpWantedJob));
    EXPECT_NEAR(static_cast<double>(jobDelay(kTMNtpNeededJob).value_or(-1)), 50, 1);

    // Moments no delay can hold are bounded.
    run([&] { source->setWantedTimeNeededTime(t + 1e300, std::numeric_limits<double>::infinity()); });
    // Turning infinity or 1e300 into an integer is undefined in C++, so the bound has to apply
    // before the conversion. It is 2592000 s, 30 days.
    EXPECT_EQ(jobDelay(kTMNtpNeededJob), int64_t{30 * 86400});
    // Unknown moments count as the end of the interval.
    run([&] { source->setWantedTimeNeededTime(NAN, NAN); });
    // The last attempt was set to 0 above, so the interval has long ended and its end gives no
    // delay.
    EXPECT_EQ(jobDelay(kTMNtpNeededJob), int64_t{0});
    // Even a job with delay 0 starts no fetch here, because the fixture stores job handlers and
    // leaves calling them to the test.
    EXPECT_EQ(fetches(), 0u);
    // A wanted time after the needed one is logged, not rejected by an assertion.
    run([&] { source->setWantedTimeNeededTime(t + 20, t + 10); });
    EXPECT_TRUE(sink.contains("Wanted time ("));
}

TEST_F(NtpSourceTest, AFetchStopsAfterThreeSamplesOrWhenTheAddressesEnd) {
    run([&] { source->fetchTime(); });
    settle();
    ASSERT_EQ(fetches(), 1u);
    EXPECT_TRUE(answer(0, true, 0.004));
    EXPECT_TRUE(answer(0, true, 0.006));
    EXPECT_FALSE(answer(0, true, 0.005));  // the third: no fourth address asked
    ASSERT_EQ(commands("TMReceiveNtpPacket").size(), 3u);
    auto claims = commands("TMSetSourceTime");
    // Three packets make one claim. Each has an error of 0.02 / 2 + 0.001 = 0.011 s around offsets
    // of 4, 6 and 5 ms, so the ranges overlap from about -5 to 15 ms, well within the limits
    // checked below.
    ASSERT_EQ(claims.size(), 1u);
    const Value &claim = claims[0];
    EXPECT_EQ(claim.get("TMSource")->stringValue(), "NTP");
    EXPECT_NEAR(claim.get("TMCurrentTime")->realValue(), kernel->trueTime(), 0.1);
    EXPECT_GT(claim.get("TMTimeError")->realValue(), 0);
    EXPECT_LT(claim.get("TMTimeError")->realValue(), 0.05);
    EXPECT_TRUE(claim.get("TMMachTime")->asUInt());
    EXPECT_GT(claim.get("TMRtcTime")->realValue(), 0);
    EXPECT_FALSE(onQueue([&] { return source->isFetchingTime(); }));
    // A fetch that gave a claim ends the burst, so no retry remains to be made.
    EXPECT_EQ(onQueue([&] { return source->burstRetryCount(); }), 0);
    EXPECT_EQ(releasedNtpAssertions, 1);
    EXPECT_EQ(recordCount(2), 3u);

    // Two addresses: the second ends the fetch.
    run([&] { source->fetchTime(); });
    settle();
    ASSERT_EQ(fetches(), 2u);
    EXPECT_TRUE(answer(0, true));
    // The sample comes with no more addresses to follow, so the fetch ends with two, which is
    // enough for a claim.
    EXPECT_FALSE(answer(0, false));
    EXPECT_EQ(commands("TMSetSourceTime").size(), 2u);
}

TEST_F(NtpSourceTest, ASleepDuringAFetchDropsItAndRetries) {
    run([&] { source->fetchTime(); });
    settle();
    kernel->sleep(30);
    kernel->wake();
    // The answer itself is a success, but the sleep makes its timing unusable, so it yields no
    // claim and costs one of the three retries.
    EXPECT_FALSE(answer(0, true));
    EXPECT_TRUE(sink.contains("Slept during NTP request"));
    EXPECT_FALSE(onQueue([&] { return source->isFetchingTime(); }));
    EXPECT_EQ(onQueue([&] { return source->burstRetryCount(); }), 2);
    EXPECT_EQ(releasedNtpAssertions, 1);
    EXPECT_TRUE(commands("TMSetSourceTime").empty());
    // The retry comes about 2 s after the failure: not yet at 1.9 s, but by 2.1 s. Delayed blocks
    // follow the test clock, so advancing the kernel would not release it.
    testClock->advance(std::chrono::milliseconds(1900));
    settle();
    EXPECT_EQ(fetches(), 1u);
    testClock->advance(std::chrono::milliseconds(200));
    settle();
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(NtpSourceTest, RetriesUsedUpMakeTheSourceUnavailable) {
    // Stored before the fetch begins, since the number of retries is set when a burst starts.
    setPreference("NtpBurstRetryAttempts", Value(int64_t{1}));
    run([&] { source->fetchTime(); });
    settle();
    EXPECT_FALSE(answer(3, false));  // no interval: one retry left
    EXPECT_TRUE(commands("TMSetSourceUnavailable").empty());
    testClock->advance(std::chrono::seconds(3));
    settle();
    ASSERT_EQ(fetches(), 2u);
    // The single retry has failed as well, and it is this that posts the notice. The first failure
    // posted none.
    EXPECT_FALSE(answer(3, false));
    auto unavailable = commands("TMSetSourceUnavailable");
    ASSERT_EQ(unavailable.size(), 1u);
    EXPECT_EQ(unavailable[0].get("TMSource")->stringValue(), "NTP");
    EXPECT_NEAR(unavailable[0].get("TMRtcTime")->realValue(), clock->coarseMonotonicTime(), 1);

    // The needed job still allows one retry.
    run([&] { source->setWantedTimeNeededTime(now() + 100, now() + 200); });
    std::function<void(bool, uint64_t)> needed;
    {
        std::lock_guard lock(mutex);
        // Copied out under the mutex and called without it, because the fetch it starts goes
        // through callbacks that lock it. at() throws if the job was not scheduled.
        needed = ntpJobHandlers.at(kTMNtpNeededJob);
    }
    needed(true, 4);
    settle();
    ASSERT_EQ(fetches(), 3u);
    EXPECT_FALSE(answer(3, false));
    // The job began a new burst with a retry of its own, so its first failure adds no second
    // notice.
    EXPECT_EQ(commands("TMSetSourceUnavailable").size(), 1u);
    testClock->advance(std::chrono::seconds(3));
    settle();
    EXPECT_EQ(fetches(), 4u);
    // A job that did not run fetches nothing.
    needed(false, 7);
    settle();
    EXPECT_TRUE(sink.contains("Received unknown job status 7"));
    EXPECT_EQ(fetches(), 4u);
}

// The retry interval is a setting of the daemon's domain, which others may
// write: a real that is no number waits no time, as a value of another type.
TEST_F(NtpSourceTest, ARetryIntervalThatIsNoNumberRetriesAtOnce) {
    setPreference("NtpBurstRetryInterval", Value(std::numeric_limits<double>::quiet_NaN()));
    run([&] { source->fetchTime(); });
    settle();
    EXPECT_FALSE(answer(3, false));
    // Moves the clock by nothing but runs what is already due, which a retry without a wait is.
    testClock->advance(std::chrono::milliseconds(0));
    settle();
    EXPECT_EQ(fetches(), 2u);
}

TEST_F(NtpSourceTest, PortTroubleSwitchesTheServicePortOffAndOnAgain) {
    EXPECT_TRUE(prefs->NTPUseServicePort());
    int results = 0;
    // Failed fetches leave a delayed retry behind, but the test clock stands still here, so each
    // call makes exactly one fetch and one answer.
    auto fail = [&](int32_t code) {
        run([&] { source->fetchTime(); });
        settle();
        answer(code, false);
        ++results;
    };
    fail(3);
    fail(0);  // a success does not reset the count
    fail(5);
    fail(8);
    EXPECT_TRUE(prefs->NTPUseServicePort());
    // Results 3, 5, 8 and 3 make four; the 0 between them neither counts nor clears the count.
    fail(3);  // the fourth port-related failure
    EXPECT_FALSE(prefs->NTPUseServicePort());
    EXPECT_TRUE(sink.contains("switching off of low source port"));
    // Counting starts afresh after the switch, so three failures change nothing and the 8 that
    // follows is the fourth.
    for (int i = 0; i < 3; ++i) fail(3);
    EXPECT_FALSE(prefs->NTPUseServicePort());
    fail(8);
    EXPECT_TRUE(prefs->NTPUseServicePort());
    EXPECT_TRUE(sink.contains("switching off of high source port"));
    std::lock_guard lock(mutex);
    // The port is chosen when a fetch starts. The last one began before its own failure switched
    // the service port back on.
    EXPECT_FALSE(ntpFetches.back().servicePort);
}

TEST_F(NtpSourceTest, WithoutNetworkItWaitsHoldingOnAndFetchesWhenItComes) {
    {
        std::lock_guard lock(mutex);
        reachabilityFlags = 0x2 | 0x4;  // a connection would have to be set up first
    }
    run([&] { source->fetchTime(); });
    settle();
    EXPECT_EQ(fetches(), 0u);
    // The ask is remembered while no network is there, so the fetch later starts without another
    // call to fetchTime.
    EXPECT_TRUE(onQueue([&] { return source->waitingForNetwork(); }));
    EXPECT_TRUE(sink.contains("We want time and don't have network!"));
    ReachabilityWatcher watcher;
    {
        std::lock_guard lock(mutex);
        watcher = reachabilityWatcher;
    }
    ASSERT_TRUE(watcher.handler);
    // Run on the queue the source registered, as a real change would be. Flags of 0 mean still no
    // network, so the source goes on waiting.
    watcher.queue->sync([&] { watcher.handler(0); });
    settle();
    EXPECT_EQ(fetches(), 0u);
    watcher.queue->sync([&] { watcher.handler(0x2); });
    settle();
    EXPECT_EQ(fetches(), 1u);
    EXPECT_FALSE(onQueue([&] { return source->waitingForNetwork(); }));
    std::lock_guard lock(mutex);
    // Watching stops once the network has come, so later changes don't start further fetches.
    EXPECT_FALSE(reachabilityWatcher.handler);
}

TEST_F(NtpSourceTest, NoPowerAssertionNoFetch) {
    refuseNtpAssertions = true;
    run([&] { source->fetchTime(); });
    settle();
    EXPECT_EQ(fetches(), 0u);
    // The refused attempt leaves the source idle and not stuck in a fetch that no answer would
    // end.
    EXPECT_FALSE(onQueue([&] { return source->isFetchingTime(); }));
    EXPECT_TRUE(sink.contains("IOPMAssertionCreate failed"));
}

}  // namespace
}  // namespace sys::testing
