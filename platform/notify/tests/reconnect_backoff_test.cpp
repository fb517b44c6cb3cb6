// The broker clients' tries to connect again after their connection ended.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/notify/broker_launch.h"

using platform::notify::detail::ReconnectBackoff;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The tries made, each answering from a script of results.
struct Tries {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> script;
    std::vector<Clock::time_point> at;

    bool next() {
        std::lock_guard lock(mutex);
        at.push_back(platform::dispatch::monotonicNow());
        changed.notify_all();
        return at.size() <= script.size() ? script[at.size() - 1] : true;
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return at.size() >= count; });
    }
};

TEST(ReconnectBackoffTest, TriesAgainWithDoublingDelaysUntilConnected) {
    // Pending tries hold the backoff: it outlives the test. One for each
    // run: the last run's try may still be putting its delay back as the
    // next run begins.
    static std::deque<ReconnectBackoff> backoffs;
    ReconnectBackoff &backoff = backoffs.emplace_back();
    // The delays are waited on the dispatch clock: this one moves only when
    // told, so each try is due exactly when its delay says.
    auto clock = platform::dispatch::TestClock::install();
    auto tries = std::make_shared<Tries>();
    tries->script = {false, false, true};
    const auto start = clock->now();
    // When the next try is due, in milliseconds from the start, once it is
    // armed (the last one has failed); -1 when none is.
    auto nextTry = [&]() -> int64_t {
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            const auto next = clock->nextDeadline();
            if (next && *next > clock->now())
                return std::chrono::duration_cast<std::chrono::milliseconds>(*next - start).count();
            if (Clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(1ms);
        }
    };
    backoff.schedule([] { return true; }, [tries] { return tries->next(); });
    EXPECT_EQ(nextTry(), 50);
    clock->advance(50ms);
    ASSERT_TRUE(tries->waitFor(1));
    EXPECT_EQ(nextTry(), 150);
    clock->advance(100ms);
    ASSERT_TRUE(tries->waitFor(2));
    EXPECT_EQ(nextTry(), 350);
    clock->advance(200ms);
    ASSERT_TRUE(tries->waitFor(3));
    std::lock_guard lock(tries->mutex);
    EXPECT_GE(tries->at[0] - start, 50ms);
    EXPECT_GE(tries->at[1] - tries->at[0], 100ms);
    EXPECT_GE(tries->at[2] - tries->at[1], 200ms);
    EXPECT_FALSE(clock->nextDeadline()) << "tried again once connected";
}

TEST(ReconnectBackoffTest, OneTryIsPendingAtATime) {
    static ReconnectBackoff backoff;
    auto tries = std::make_shared<Tries>();
    backoff.schedule([] { return true; }, [tries] { return tries->next(); });
    // A second call while the first waits is dropped at once, its functions with it.
    auto probe = std::make_shared<int>(0);
    backoff.schedule([probe] { return true; }, [probe] { return true; });
    EXPECT_EQ(probe.use_count(), 1);
    ASSERT_TRUE(tries->waitFor(1));
}

}  // namespace
