// Preferences shared by real processes: a change in one is seen in another
// once the change notification arrives, and concurrent writers of one
// domain lose nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/dispatch/group.h"
#include "platform/notify/named.h"
#include "platform/notify/tests/test_support.h"
#include "platform/prefs/prefs.h"

namespace nt = platform::notify::testing;
namespace prefs = platform::prefs;
using platform::Value;

namespace {

// The peer program is given this name on its command line, so both processes work on the same
// domain.
constexpr const char *kDomain = "com.ovrin.platform.test.shared";

// Each case runs in a root of its own, with the broker at NOTIFYD_PATH to carry change
// notifications between this process and its peers.
class PrefsCrossProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = nt::useFreshRoot("prefs-test", NOTIFYD_PATH);
        ASSERT_FALSE(root_.empty());
    }
    void TearDown() override {
        // The broker is ended first, and the root directory is deleted only after that.
        EXPECT_TRUE(nt::stopBroker());
        std::filesystem::remove_all(root_);
    }
    nt::SavedEnvironment savedEnvironment_;
    std::string root_;
};

TEST_F(PrefsCrossProcessTest, ValueSetInAnotherProcessIsSeenAfterTheChangeNotification) {
    EXPECT_EQ(prefs::changedNotificationName(kDomain), "com.ovrin.platform.test.shared.prefs-changed");
    ASSERT_TRUE(prefs::setValue(kDomain, "mode", "before"));
    EXPECT_EQ(prefs::copyValue(kDomain, "mode"), Value("before"));  // now cached here

    auto queue = platform::dispatch::Queue::createSerial("com.ovrin.platform.test.prefs");
    std::mutex mutex;
    Value seen;
    platform::dispatch::Semaphore changed(0);
    int token = 0;
    // Registered before the peer is started, since a notification posted earlier would be missed
    // and the wait below would time out.
    ASSERT_EQ(platform::notify::registerDispatch(prefs::changedNotificationName(kDomain), &token, queue,
                                                 [&](int) {
                                                     // The value is read inside the handler, so an answer
                                                     // still taken from the cached "before" would end up
                                                     // in seen and fail the case. It is stored before the
                                                     // signal, so it is in place once the wait returns.
                                                     Value v = prefs::copyValue(kDomain, "mode");
                                                     std::lock_guard lock(mutex);
                                                     seen = v;
                                                     changed.signal();
                                                 }),
              platform::notify::kStatusOK);

    ASSERT_EQ(nt::run({PREFS_TEST_PEER_PATH, "set", kDomain, "mode", "after"}).exitCode, 0);
    ASSERT_TRUE(changed.wait(std::chrono::seconds(5)));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, Value("after"));
    }
    platform::notify::cancel(token);
}

TEST_F(PrefsCrossProcessTest, ConcurrentWritersOfDifferentKeysLoseNothing) {
    constexpr int kKeys = 50;
    // Both peers are started before either is waited for, so their writes can overlap. Their keys
    // differ only by prefix, a0 to a49 and b0 to b49. If each rewrote the domain from a copy read
    // before the other's write, keys would vanish and the total would fall below 100.
    auto a = nt::start({PREFS_TEST_PEER_PATH, "set-many", kDomain, "a", std::to_string(kKeys)});
    auto b = nt::start({PREFS_TEST_PEER_PATH, "set-many", kDomain, "b", std::to_string(kKeys)});
    EXPECT_EQ(a.finish().exitCode, 0);
    EXPECT_EQ(b.finish().exitCode, 0);

    Value::Dictionary all = prefs::copyAll(kDomain);
    EXPECT_EQ(all.size(), size_t(2 * kKeys));
    for (int i = 0; i < kKeys; ++i)
        for (const char *prefix : {"a", "b"}) {
            auto it = all.find(prefix + std::to_string(i));
            ASSERT_NE(it, all.end()) << prefix << i << " was lost";
            // Each key holds its own index, so a7 and b7 are both 7.
            EXPECT_EQ(it->second, Value(i));
        }
}

}  // namespace
