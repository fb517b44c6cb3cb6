// Identifier locks: order, exclusion between identifier and all-identifier
// holders, and no deadlock under overlapping requests.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "software/containers/locks.h"

namespace software {
namespace {

using namespace std::chrono_literals;
using platform::Value;

// A lock taken on a thread of its own and given back on that thread when
// asked, as the daemon's holders do: an identifier lock is released by the
// thread that took it.
class Holder {
  public:
    Holder(std::function<void()> take, std::function<void()> release)
        : taken_(takenPromise_.get_future()), released_(releasedPromise_.get_future()), thread_([this, take, release] {
              take();
              takenPromise_.set_value();
              released_.wait();
              release();
          }) {}
    ~Holder() { release(); }
    // Whether it got the lock within a short wait (it blocks while excluded).
    bool takenPromptly() { return taken_.wait_for(100ms) == std::future_status::ready; }
    // Whether it has the lock already: after another holder's prompt wait,
    // one started before it had the same time.
    bool takenAlready() { return taken_.wait_for(0ms) == std::future_status::ready; }
    bool takenWithin(std::chrono::seconds wait) { return taken_.wait_for(wait) == std::future_status::ready; }
    // Gives the lock back once it has it.
    void release() {
        if (!thread_.joinable()) return;
        releasedPromise_.set_value();
        thread_.join();
    }

  private:
    std::promise<void> takenPromise_, releasedPromise_;
    std::future<void> taken_, released_;
    std::thread thread_;
};

TEST(Locks, ArraysLockEachIdentifierOnceAndRecordsGoAway) {
    _lock_identifier(Value(Value::Array{"b", "a", "b"}), true);
    auto counts = HSMLockCountsNow();
    EXPECT_EQ(counts.identifierWriterCount, 2u);
    EXPECT_EQ(counts.liveRecords, 2u);
    unlock_identifier(Value(Value::Array{"b", "a", "b"}));
    counts = HSMLockCountsNow();
    EXPECT_EQ(counts.identifierWriterCount, 0u);
    EXPECT_EQ(counts.liveRecords, 0u);
}

TEST(Locks, AllIdentifiersWriterExcludesEveryone) {
    _lock_all_identifiers(true);
    Holder reader([] { take_one_lock("x", false); }, [] { unlock_one_lock("x"); });
    Holder writer([] { take_one_lock("y", true); }, [] { unlock_one_lock("y"); });
    EXPECT_FALSE(reader.takenPromptly());
    EXPECT_FALSE(writer.takenAlready());
    unlock_all_identifiers();
    reader.release();
    writer.release();
}

TEST(Locks, AllIdentifiersReaderAdmitsIdentifierReadersOnly) {
    _lock_all_identifiers(false);
    Holder reader([] { take_one_lock("x", false); }, [] { unlock_one_lock("x"); });
    EXPECT_TRUE(reader.takenPromptly());
    Holder writer([] { take_one_lock("y", true); }, [] { unlock_one_lock("y"); });
    EXPECT_FALSE(writer.takenPromptly());
    reader.release();
    unlock_all_identifiers();
    ASSERT_TRUE(writer.takenWithin(10s));
    // An identifier writer keeps an all-identifiers writer and reader out.
    Holder allWriter([] { _lock_all_identifiers(true); }, [] { unlock_all_identifiers(); });
    EXPECT_FALSE(allWriter.takenPromptly());
    writer.release();
    allWriter.release();
    EXPECT_EQ(HSMLockCountsNow().allReaderWriterState, 0);
}

TEST(Locks, ANonIdentifierArgumentStopsTheDaemon) {
    EXPECT_DEATH(_lock_identifier(Value(int64_t{5}), true), "Unknown parameter type!");
}

TEST(Locks, OverlappingRequestsInOppositeOrdersNeverDeadlock) {
    const std::vector<std::string> ids{"a", "b", "c", "d", "e"};
    std::atomic<int> inside{0};
    std::atomic<bool> allHeldAlone{true};
    auto worker = [&](unsigned seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 300; ++i) {
            const int kind = static_cast<int>(rng() % 6);
            if (kind == 0 || kind == 1) {
                const bool write = kind == 0;
                _lock_all_identifiers(write);
                if (write && inside.load() != 0) allHeldAlone = false;
                unlock_all_identifiers();
                continue;
            }
            std::vector<std::string> mine(ids.begin(), ids.end());
            std::shuffle(mine.begin(), mine.end(), rng);
            mine.resize(1 + rng() % mine.size());
            const bool write = rng() % 2;
            _lock_identifier(mine, write);
            ++inside;
            std::this_thread::yield();
            --inside;
            unlock_identifier(mine);
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker, t + 1);
    auto done = std::async(std::launch::async, [&] {
        for (auto &t : threads) t.join();
    });
    if (done.wait_for(60s) != std::future_status::ready) {
        ADD_FAILURE() << "deadlock";
        std::abort();  // the threads cannot be joined
    }
    EXPECT_TRUE(allHeldAlone.load());
    const auto counts = HSMLockCountsNow();
    EXPECT_EQ(counts.liveRecords, 0u);
    EXPECT_EQ(counts.allReaderWriterState, 0);
}

}  // namespace
}  // namespace software
