// Observing a key: its value at once, then each change, by this process
// or another; nothing after removal.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <mutex>

#include "platform/notify/tests/test_support.h"
#include "platform/prefs/prefs.h"
#include "platform/prefs/prefs_observer.h"
#include "tests/support/test_support.h"

namespace platform::prefs {
namespace {

using corvel::testing::waitUntil;

class Seen {
  public:
    KeyObserver observer() {
        return [this](const Value &v) {
            std::lock_guard lock(mutex_);
            values_.push_back(v);
        };
    }
    std::vector<Value> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Value> values_;
};

// Other cases of this program end their broker and unset where it is
// found; each case ends the broker of its own root, so the next one's
// clients, this process's among them, meet their root's broker.
class PrefsObserverTest : public ::testing::Test {
  protected:
    void SetUp() override { setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1); }
    void TearDown() override { EXPECT_TRUE(platform::notify::testing::stopBroker()); }
    corvel::testing::TempRoot root;
};

TEST_F(PrefsObserverTest, TheValueNowThenEachChangeUntilRemoved) {
    ASSERT_TRUE(setValue("com.test.observe", "k", Value(1)));
    auto queue = dispatch::Queue::createSerial("test.observe");
    Seen seen;
    const uint64_t h = addKeyObserver("com.test.observe", "k", queue, seen.observer());
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(waitUntil([&] { return seen.values().size() == 1; }));
    EXPECT_EQ(seen.values()[0], Value(1));
    // A write of another key, or of the same value, is no change of this one.
    ASSERT_TRUE(setValue("com.test.observe", "other", Value(5)));
    ASSERT_TRUE(setValue("com.test.observe", "k", Value(2)));
    ASSERT_TRUE(waitUntil([&] { return seen.values().size() == 2; }));
    EXPECT_EQ(seen.values()[1], Value(2));
    ASSERT_TRUE(removeValue("com.test.observe", "k"));
    ASSERT_TRUE(waitUntil([&] { return seen.values().size() == 3; }));
    EXPECT_TRUE(seen.values()[2].isNull());
    removeKeyObserver(h);
    queue->sync([] {});
    ASSERT_TRUE(setValue("com.test.observe", "k", Value(3)));
    // A second observer hears the write; the removed one does not.
    Seen later;
    const uint64_t second = addKeyObserver("com.test.observe", "k", queue, later.observer());
    EXPECT_TRUE(waitUntil([&] { return later.values().size() == 1; }));
    removeKeyObserver(second);
    queue->sync([] {});
    EXPECT_EQ(seen.values().size(), 3u);
}

TEST_F(PrefsObserverTest, AnotherProcesssWriteIsHeard) {
    auto queue = dispatch::Queue::createSerial("test.observe");
    Seen seen;
    const uint64_t h = addKeyObserver("com.test.observe", "mode", queue, seen.observer());
    ASSERT_TRUE(waitUntil([&] { return seen.values().size() == 1; }));
    auto peer = corvel::testing::ChildProcess::start(PREFS_TEST_PEER_PATH, {"set", "com.test.observe", "mode", "after"});
    auto status = peer.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_TRUE(waitUntil([&] { return seen.values().size() == 2; }));
    EXPECT_EQ(seen.values()[1], Value("after"));
    removeKeyObserver(h);
}

TEST_F(PrefsObserverTest, BadArgumentsAreRefused) {
    auto queue = dispatch::Queue::createSerial("test.observe");
    EXPECT_EQ(addKeyObserver("../x", "k", queue, [](const Value &) {}), 0u);
    EXPECT_EQ(addKeyObserver("com.test.observe", "", queue, [](const Value &) {}), 0u);
    EXPECT_EQ(addKeyObserver("com.test.observe", "k", nullptr, [](const Value &) {}), 0u);
    EXPECT_EQ(addKeyObserver("com.test.observe", "k", queue, nullptr), 0u);
}

}  // namespace
}  // namespace platform::prefs
