// The broker clients' tries to connect again after their connection ended.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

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
        at.push_back(Clock::now());
        changed.notify_all();
        return at.size() <= script.size() ? script[at.size() - 1] : true;
    }
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 20s, [&] { return at.size() >= count; });
    }
};

TEST(ReconnectBackoffTest, TriesAgainWithDoublingDelaysUntilConnected) {
    // Pending tries hold the backoff: it outlives the test.
    static ReconnectBackoff backoff;
    auto tries = std::make_shared<Tries>();
    tries->script = {false, false, true};
    const auto start = Clock::now();
    backoff.schedule([] { return true; }, [tries] { return tries->next(); });
    ASSERT_TRUE(tries->waitFor(3));
    std::lock_guard lock(tries->mutex);
    EXPECT_GE(tries->at[0] - start, 50ms);
    EXPECT_GE(tries->at[1] - tries->at[0], 100ms);
    EXPECT_GE(tries->at[2] - tries->at[1], 200ms);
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
