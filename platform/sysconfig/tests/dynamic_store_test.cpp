// The network-configuration store over its real IPC service, served in
// this process: watches by key and pattern, reads, writes and their
// refusals, a session that outlives a restart of the store, and the
// sessions of peers that went.

#include "platform/sysconfig/dynamic_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/sysconfig/dynamic_store_server.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform;
using namespace platform::sysconfig;
using corvel::testing::waitUntil;

const std::string kIPv4 = SCDynamicStoreKeyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetIPv4);
const std::string kAnyLinkQuality =
    SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, kSCCompAnyRegex, kSCEntNetLinkQuality);

std::string linkQualityKey(const std::string &ifname) {
    return SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, ifname, kSCEntNetLinkQuality);
}

class DynamicStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { serve(true); }
    void TearDown() override {
        sessions.clear();
        if (service) service->end();
    }
    void serve(bool mayWrite) {
        Value::Dictionary entitlements;
        if (mayWrite) entitlements[kDynamicStoreWriteEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root, {{std::filesystem::read_symlink("/proc/self/exe").string(), entitlements}}));
        Error error;
        service = serveDynamicStore(&error);
        ASSERT_TRUE(service) << error.description();
    }

    // A session recording what it hears.
    struct Heard {
        std::mutex mutex;
        std::vector<std::vector<std::string>> changes;
        std::vector<std::vector<std::string>> all() {
            std::lock_guard lock(mutex);
            return changes;
        }
    };
    std::shared_ptr<DynamicStore> session(const std::shared_ptr<Heard> &heard) {
        auto store = DynamicStore::create("test", [heard](DynamicStore &, const std::vector<std::string> &keys) {
            std::lock_guard lock(heard->mutex);
            heard->changes.push_back(keys);
        });
        sessions.push_back(store);
        return store;
    }

    corvel::testing::TempRoot root;
    std::unique_ptr<DynamicStoreService> service;
    std::vector<std::shared_ptr<DynamicStore>> sessions;
};

TEST_F(DynamicStoreTest, ASessionHearsTheKeysAndPatternsItWatchesOnly) {
    auto heard = std::make_shared<Heard>();
    auto watcher = session(heard);
    ASSERT_TRUE(watcher->setNotificationKeys({kIPv4}, {kAnyLinkQuality}));
    auto writer = session(std::make_shared<Heard>());

    Value primary = Value::Dictionary{{kSCDynamicStorePropNetPrimaryInterface, Value("en0")},
                                      {kSCDynamicStorePropNetPrimaryService, Value("wifi")}};
    ASSERT_TRUE(writer->setValue(kIPv4, primary));
    ASSERT_TRUE(writer->setValue(linkQualityKey("en0"), Value::Dictionary{{kSCPropNetLinkQuality, Value(100)}}));
    ASSERT_TRUE(writer->setValue("State:/Network/Interface/en0/IPv4", primary)) << "not watched";
    ASSERT_TRUE(writer->setValue(kIPv4, primary)) << "unchanged: not announced";
    ASSERT_TRUE(writer->notifyValue(kIPv4));
    ASSERT_TRUE(writer->removeValue(linkQualityKey("en0")));
    ASSERT_TRUE(writer->removeValue(linkQualityKey("en9"))) << "absent: nothing to announce";

    using Keys = std::vector<std::string>;
    ASSERT_TRUE(waitUntil([&] { return heard->all().size() == 4; }));
    EXPECT_EQ(heard->all(), (std::vector<Keys>{{kIPv4}, {linkQualityKey("en0")}, {kIPv4}, {linkQualityKey("en0")}}));
    EXPECT_EQ(watcher->copyValue(kIPv4), primary);
    EXPECT_TRUE(watcher->copyValue(linkQualityKey("en0")).isNull());
}

TEST_F(DynamicStoreTest, CopiesByKeysAndPatternsAndListsKeys) {
    auto store = session(nullptr);
    ASSERT_TRUE(store->setValue(kIPv4, Value::Dictionary{{kSCDynamicStorePropNetPrimaryInterface, Value("pdp_ip0")}}));
    ASSERT_TRUE(store->setValue(linkQualityKey("en0"), Value::Dictionary{{kSCPropNetLinkQuality, Value(10)}}));
    ASSERT_TRUE(store->setValue(linkQualityKey("pdp_ip0"), Value::Dictionary{{kSCPropNetLinkQuality, Value(60)}}));
    const std::string cellular =
        SCDynamicStoreKeyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, "svc-1", kSCEntNetCellular);
    ASSERT_TRUE(store->setValue(cellular, Value::Dictionary{}));

    Value::Dictionary values = store->copyMultiple(
        {kIPv4, SCDynamicStoreKeyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetIPv6)},
        {kAnyLinkQuality, SCDynamicStoreKeyCreateNetworkServiceEntity(kSCDynamicStoreDomainState, kSCCompAnyRegex,
                                                                      kSCEntNetCellular)});
    std::vector<std::string> keys;
    for (const auto &entry : values) keys.push_back(entry.first);
    EXPECT_EQ(keys, (std::vector<std::string>{kIPv4, linkQualityKey("en0"), linkQualityKey("pdp_ip0"), cellular}));
    EXPECT_EQ(store->copyKeyList(kAnyLinkQuality),
              (std::vector<std::string>{linkQualityKey("en0"), linkQualityKey("pdp_ip0")}));
    // A pattern matches whole keys only.
    EXPECT_TRUE(store->copyKeyList("Interface").empty());
}

// Bad requests are refused and change nothing.
TEST_F(DynamicStoreTest, BadKeysPatternsAndListsAreRefused) {
    auto store = session(nullptr);
    struct Case {
        std::vector<std::string> keys, patterns;
    } cases[] = {
        {{}, {"("}},
        {{}, {std::string(kMaxKeyLength + 1, 'a')}},
        {{std::string(kMaxKeyLength + 1, 'k')}, {}},
        {{""}, {}},
        {std::vector<std::string>(kMaxWatchedKeys + 1, "k"), {}},
        {{}, std::vector<std::string>(kMaxWatchedPatterns + 1, "k")},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(store->setNotificationKeys(c.keys, c.patterns));
        EXPECT_TRUE(store->copyMultiple(c.keys, c.patterns).empty());
    }
    EXPECT_TRUE(store->copyKeyList("[").empty());
    EXPECT_FALSE(store->setValue("", Value(1)));
    EXPECT_FALSE(store->setValue(std::string(kMaxKeyLength + 1, 'k'), Value(1)));
    EXPECT_TRUE(store->setNotificationKeys({kIPv4}, {kAnyLinkQuality})) << "a good watch still goes";
}

// Patterns whose matching grows without bound in time or memory are
// refused, however short: each session's work is the whole store's.
TEST_F(DynamicStoreTest, PatternsThatRepeatRepetitionsAreRefused) {
    auto store = session(nullptr);
    service->queue->sync([&] { service->server->setValue(linkQualityKey("en0"), Value(1)); });
    for (const char *unbounded : {"(a*)*", "(x|(en[0-9]+)+)*", "a**", "[^/]+*", "a{2}", "(a)\\1", "a)*(b",
                                  "[[:alpha:]]*+"}) {
        EXPECT_FALSE(store->setNotificationKeys({}, {unbounded})) << unbounded;
        EXPECT_TRUE(store->copyMultiple({}, {unbounded}).empty()) << unbounded;
        EXPECT_TRUE(store->copyKeyList(unbounded).empty()) << unbounded;
    }
    const std::string any(kSCCompAnyRegex);
    for (const std::string &bounded : std::vector<std::string>{kAnyLinkQuality, "State:/Network/Interface/(en|pdp_ip)[0-9]+/LinkQuality",
          "State:/Network/(Interface|Service)/" + any + "/(LinkQuality)?", "State:/Network/Interface/[[:alnum:]]+/" + any,
          "State:/Network/Interface/[]{}]*" + any + "/" + any, "State:/Network/Interface/en\\{?0/LinkQuality"}) {
        EXPECT_TRUE(store->setNotificationKeys({}, {bounded})) << bounded;
        EXPECT_EQ(store->copyKeyList(bounded), std::vector<std::string>{linkQualityKey("en0")}) << bounded;
    }
}

TEST_F(DynamicStoreTest, WritesNeedTheEntitlement) {
    service->end();
    service.reset();
    serve(false);
    auto store = session(nullptr);
    EXPECT_FALSE(store->setValue(kIPv4, Value(1)));
    EXPECT_FALSE(store->notifyValue(kIPv4));
    EXPECT_FALSE(store->removeValue(kIPv4));
    service->server->setValue(kIPv4, Value(2));
    EXPECT_EQ(store->copyValue(kIPv4), Value(2)) << "reading needs nothing";
}

TEST_F(DynamicStoreTest, AfterTheStoreRestartsASessionWatchesAgainAndHearsItsKeys) {
    auto heard = std::make_shared<Heard>();
    auto watcher = session(heard);
    ASSERT_TRUE(watcher->setNotificationKeys({kIPv4}, {kAnyLinkQuality}));
    service->end();
    service.reset();
    serve(true);
    service->queue->sync([&] { service->server->setValue(linkQualityKey("en1"), Value(5)); });
    // The restart is told as every watched key; later changes come again.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto &keys : heard->all())
            if (keys == std::vector<std::string>{kIPv4, linkQualityKey("en1")}) return true;
        return false;
    })) << "heard " << heard->all().size();
    size_t before = heard->all().size();
    service->queue->sync([&] { service->server->setValue(kIPv4, Value(7)); });
    ASSERT_TRUE(waitUntil([&] { return heard->all().size() == before + 1; }));
    EXPECT_EQ(heard->all().back(), std::vector<std::string>{kIPv4});
}

// Peers that come, watch and go again and again, with no change in the
// store meanwhile, leave no sessions behind.
TEST_F(DynamicStoreTest, TheSessionsOfPeersThatWentAreDropped) {
    for (int i = 0; i < 20; ++i) {
        auto passing = DynamicStore::create("passing", nullptr);
        ASSERT_TRUE(passing->setNotificationKeys({kIPv4}, {kAnyLinkQuality}));
    }
    auto watcher = session(std::make_shared<Heard>());
    auto kept = [&] {
        size_t n = 0;
        service->queue->sync([&] { n = service->server->sessionCount(); });
        return n;
    };
    // Each watch drops the sessions whose peers' ends the store has seen.
    EXPECT_TRUE(waitUntil([&] { return watcher->setNotificationKeys({kIPv4}, {}) && kept() == 1; }))
        << kept() << " sessions kept";
}

}  // namespace
