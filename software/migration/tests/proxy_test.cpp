// The request proxy on a real peer connection: each request holds one
// transaction until 10.5 seconds after it arrived (test clock), and an
// invalid number opens none.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/ipc/listener.h"
#include "platform/migration/migration_environment.h"
#include "software/migration/dm_migrator_proxy.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

TEST(ProxyTest, ARequestsTransactionEndsTenAndAHalfSecondsAfterItArrived) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::canonical("/proc/self/exe").string(),
                {{"com.ovrin.upgradeshiftd.client", Value(true)}, {"com.ovrin.upgradeshiftd.manager", Value(true)}}}}));
    auto clock = platform::dispatch::TestClock::install();
    std::atomic<int> exits{0};
    software::DMMigratorProxy::setExitWhenCleanHandler([&] { ++exits; });

    platform::dispatch::Semaphore accepted(0), greeted(0);
    std::shared_ptr<platform::ipc::Connection> peer;
    auto listener = platform::ipc::Listener::create("com.ovrin.test.upgradeshiftd", nullptr);
    listener->setEventHandler([&](const platform::ipc::ListenerEvent &event) {
        if (!event.peer) return;
        peer = event.peer;
        peer->setEventHandler([&](const Value &m) {
            if (m.get("hello")) greeted.signal();
        });
        peer->activate();
        accepted.signal();
    });
    listener->activate();
    auto client = platform::ipc::Connection::createForService("com.ovrin.test.upgradeshiftd", nullptr);
    client->setEventHandler([](const Value &) {});
    client->activate();
    client->send(Value(Value::Dictionary{{"hello", Value(true)}}));
    accepted.wait();
    // The greeting holds the process until its handler is done: counted
    // from after that, only the proxy's own transactions are left.
    ASSERT_TRUE(greeted.wait(std::chrono::seconds(10)));
    ASSERT_TRUE(corvel::testing::waitUntil([] { return platform::ipc::openTransactionCount() == 0; }));
    software::DMMigratorProxy proxy(peer);

    const int64_t before = platform::ipc::openTransactionCount();
    for (int64_t invalid : {int64_t(10), int64_t(-1)}) proxy.handleMessage(Value(Value::Dictionary{{"msgID", Value(invalid)}}));
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
    proxy.handleMessage(Value(Value::Dictionary{{"msgID", Value(int64_t(6))}}));
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    clock->advance(std::chrono::milliseconds(10400));
    EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
    EXPECT_EQ(exits, 0);
    clock->advance(std::chrono::milliseconds(200));
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
    EXPECT_EQ(exits, 1);

    software::DMMigratorProxy::setExitWhenCleanHandler(nullptr);
    client->cancel();
    peer->cancel();
    listener->cancel();
}

}  // namespace
