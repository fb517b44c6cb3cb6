// Identifier locks: order, exclusion between identifier and all-identifier
// holders, and no deadlock under overlapping requests.

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "software/containers/locks.h"

namespace software {
namespace {

using namespace std::chrono_literals;
using platform::Value;

// Whether f finishes within a short wait (it blocks while excluded).
template <class F>
bool runsPromptly(F f, std::future<void> *out) {
    *out = std::async(std::launch::async, f);
    return out->wait_for(100ms) == std::future_status::ready;
}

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
    std::future<void> reader, writer;
    EXPECT_FALSE(runsPromptly([] { take_one_lock("x", false); }, &reader));
    EXPECT_FALSE(runsPromptly([] { take_one_lock("y", true); }, &writer));
    unlock_all_identifiers();
    reader.get();
    writer.get();
    unlock_one_lock("x");
    unlock_one_lock("y");
}

TEST(Locks, AllIdentifiersReaderAdmitsIdentifierReadersOnly) {
    _lock_all_identifiers(false);
    std::future<void> reader, writer;
    EXPECT_TRUE(runsPromptly([] { take_one_lock("x", false); }, &reader));
    reader.get();
    EXPECT_FALSE(runsPromptly([] { take_one_lock("y", true); }, &writer));
    unlock_one_lock("x");
    unlock_all_identifiers();
    writer.get();
    // An identifier writer keeps an all-identifiers writer and reader out.
    std::future<void> allWriter;
    EXPECT_FALSE(runsPromptly([] { _lock_all_identifiers(true); }, &allWriter));
    unlock_one_lock("y");
    allWriter.get();
    unlock_all_identifiers();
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
