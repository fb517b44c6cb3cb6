// corvel-networkd publishes the simulated network into its configuration
// store: a session in this process watches the global and link-quality
// entities while the daemon's control verbs (as another process) turn
// Wi-Fi off, set the link quality, write a key and take the network away.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "platform/ipc/peer_set.h"
#include "platform/ipc/service_address.h"
#include "platform/sysconfig/dynamic_store.h"
#include "platform/sysconfig/sysconfig.h"
#include "platform/wifi/wifi.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform;
using namespace platform::sysconfig;
using corvel::testing::ChildProcess;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;

const std::string kIPv4 = SCDynamicStoreKeyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetIPv4);
const std::string kIPv6 = SCDynamicStoreKeyCreateNetworkGlobalEntity(kSCDynamicStoreDomainState, kSCEntNetIPv6);
const std::string kAnyLinkQuality =
    SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, kSCCompAnyRegex, kSCEntNetLinkQuality);

class NetworkdStoreE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string networkd = std::filesystem::canonical(NETWORKD_PATH).string();
        // The daemon and its verbs may write; this test's own process may not.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{networkd,
                     {{"com.ovrin.corvel-networkd.control", Value(true)}, {kDynamicStoreWriteEntitlement, Value(true)}}}}));
        networkd_ = ChildProcess::start(NETWORKD_PATH);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kDynamicStoreService)); }));
        session_ = DynamicStore::create("e2e", [this](DynamicStore &, const std::vector<std::string> &keys) {
            std::lock_guard lock(mutex_);
            heard_.insert(keys.begin(), keys.end());
        });
        ASSERT_TRUE(session_);
        ASSERT_TRUE(session_->setNotificationKeys({kIPv4, kIPv6}, {kAnyLinkQuality}));
    }
    void TearDown() override {
        if (session_) session_->invalidate();
    }

    int verb(const std::vector<std::string> &args) {
        ChildProcess tool = ChildProcess::start(NETWORKD_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    bool heard(const std::string &key) {
        std::lock_guard lock(mutex_);
        return heard_.erase(key) > 0;
    }
    std::string primaryInterface() {
        Value global = session_->copyValue(kIPv4);
        const Value *p = global.get(kSCDynamicStorePropNetPrimaryInterface);
        return p && p->isString() ? p->stringValue() : "";
    }
    int64_t quality(const std::string &ifname) {
        Value v = session_->copyValue(
            SCDynamicStoreKeyCreateNetworkInterfaceEntity(kSCDynamicStoreDomainState, ifname, kSCEntNetLinkQuality));
        const Value *q = v.get(kSCPropNetLinkQuality);
        return q && q->isInt() ? q->intValue() : -100;
    }

    corvel::testing::TempRoot root_;
    ChildProcess networkd_;
    std::shared_ptr<DynamicStore> session_;
    std::mutex mutex_;
    std::set<std::string> heard_;
};

TEST_F(NetworkdStoreE2E, TheStoreFollowsTheSimulatedNetworkAndItsControls) {
    // At start: reachable over Wi-Fi, at full quality.
    ASSERT_TRUE(waitUntil([&] { return primaryInterface() == "en0"; }));
    EXPECT_EQ(quality("en0"), 100);
    const Value wifiGlobal = session_->copyValue(kIPv4);
    const Value *service = wifiGlobal.get(kSCDynamicStorePropNetPrimaryService);
    ASSERT_TRUE(service && service->isString());

    // Wi-Fi off: the cellular interface is primary, its service has a cellular entity.
    ASSERT_EQ(verb({"wifi", "off"}), 0);
    ASSERT_TRUE(waitUntil([&] { return heard(kIPv4); }));
    EXPECT_EQ(primaryInterface(), "pdp_ip0");
    const std::string cellularService = session_->copyValue(kIPv4).get(kSCDynamicStorePropNetPrimaryService)->stringValue();
    EXPECT_NE(cellularService, service->stringValue());
    EXPECT_TRUE(session_->copyValue(SCDynamicStoreKeyCreateNetworkServiceEntity(kSCDynamicStoreDomainState,
                                                                                 cellularService, kSCEntNetCellular))
                    .isDictionary());

    ASSERT_EQ(verb({"link-quality", "40"}), 0);
    ASSERT_TRUE(waitUntil([&] { return quality("pdp_ip0") == 40; }));
    EXPECT_EQ(verb({"link-quality", "101"}), 2);

    // A key written through the control, and one this process may not write.
    ASSERT_EQ(verb({"store-set", kIPv6,
                    "<plist version=\"1.0\"><dict><key>PrimaryInterface</key><string>en1</string></dict></plist>"}),
              0);
    ASSERT_TRUE(waitUntil([&] { return heard(kIPv6); }));
    EXPECT_EQ(*session_->copyValue(kIPv6).get(kSCDynamicStorePropNetPrimaryInterface), Value("en1"));
    EXPECT_NE(verb({"store-set", kIPv6, "not a plist"}), 0);
    EXPECT_FALSE(session_->setValue(kIPv6, Value(1))) << "no write entitlement";

    ASSERT_EQ(verb({"reachable", "off"}), 0);
    ASSERT_TRUE(waitUntil([&] { return session_->copyValue(kIPv4).isNull(); }));
    EXPECT_EQ(quality("pdp_ip0"), -100);
}

// Airplane mode is the radio preference: set as the settings service sets
// it, it outlasts the daemon's restart and is what the radios' store holds.
TEST(NetworkdAirplaneMode, ItOutlastsARestartInTheRadiosStore) {
    TempRoot root;
    const std::string networkd = std::filesystem::canonical(NETWORKD_PATH).string();
    const Value::Dictionary control{{"com.ovrin.corvel-networkd.control", Value(true)}};
    Value::Dictionary daemon = control;
    daemon[kDynamicStoreWriteEntitlement] = Value(true);
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{networkd, daemon}, {std::filesystem::canonical("/proc/self/exe").string(), control}}));
    auto start = [] {
        ChildProcess child = ChildProcess::start(NETWORKD_PATH);
        EXPECT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-networkd")); }));
        return child;
    };
    auto ask = [](const Value::Dictionary &request) {
        const Value reply = ipc::requestOnce("e2e", "com.ovrin.corvel-networkd", Value(request), 30s);
        const Value *on = reply.get("airplaneMode");
        return on && on->isBool() ? std::optional<bool>(on->boolValue()) : std::nullopt;
    };
    auto stop = [](ChildProcess &child) {
        child.signal(SIGTERM);
        auto status = child.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status)) << (status ? *status : -1);
    };
    for (const bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ChildProcess first = start();
        ASSERT_EQ(ask({{"request", Value("set")}, {"airplaneMode", Value(on)}}), on);
        stop(first);
        auto radios = Preferences::create("e2e", wifi::kRadiosStoreFile);
        ASSERT_TRUE(radios);
        const Value stored = radios->getValue(wifi::kAirplaneModeKey);
        EXPECT_TRUE(stored.isBool() && stored.boolValue() == on);
        ChildProcess second = start();
        EXPECT_EQ(ask({{"request", Value("status")}}), on);
        stop(second);
    }
}

}  // namespace
