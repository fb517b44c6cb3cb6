// A process following the network the store publishes, with the store
// served in this process.
#include "platform/urlload/published_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/sysconfig/dynamic_store.h"
#include "platform/sysconfig/dynamic_store_server.h"
#include "platform/urlload/network_paths.h"
#include "tests/support/test_support.h"

namespace platform::urlload {
namespace {

TEST(PublishedPathsTest, TheProcessFollowsWhatIsPublished) {
    auto &root = corvel::testing::processTempRoot();
    // Writing to the store takes an entitlement, granted here to this test's own executable by the
    // path /proc/self/exe leads to. The policy is in place before the store is served and the
    // writer made.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{std::filesystem::read_symlink("/proc/self/exe").string(),
                {{sysconfig::kDynamicStoreWriteEntitlement, Value(true)}}}}));
    Error error;
    auto service = sysconfig::serveDynamicStore(&error);
    ASSERT_TRUE(service) << error.description();
    ASSERT_TRUE(followPublishedNetwork());
    EXPECT_TRUE(networkInterfaceNamed("lo"));  // nothing published: the kernel's

    // Index 9 is what the default path below names as its Interface.
    Value interface = Value::Dictionary{{"Index", 9}, {"Name", "pdp_ip0"}, {"Type", "Cellular"}, {"MTU", 1400}};
    Value network = Value::Dictionary{
        {"Interfaces", Value::Array{interface}},
        {"DefaultPath", Value::Dictionary{{"Status", 1}, {"Interface", 9}, {"IPv6", true}, {"SynthesisEligible", true}}}};
    auto writer = sysconfig::DynamicStore::create("test writer", nullptr);
    ASSERT_TRUE(writer && writer->setValue(kNetworkPathsStoreKey, network));
    // setValue returning does not mean that the follower has taken the value in, so the test polls
    // until the lookup changes.
    ASSERT_TRUE(corvel::testing::waitUntil([] { return networkInterfaceNamed("pdp_ip0").has_value(); }));
    // What is published stands in place of the kernel's interfaces, not beside them.
    EXPECT_FALSE(networkInterfaceNamed("lo"));
    EXPECT_TRUE(evaluateDefaultPath().synthesisEligible);

    // Malformed, or taken away: the kernel's again.
    ASSERT_TRUE(writer->setValue(kNetworkPathsStoreKey, Value::Dictionary{{"Interfaces", "pdp_ip0"}}));
    ASSERT_TRUE(corvel::testing::waitUntil([] { return networkInterfaceNamed("lo").has_value(); }));
    // Published again first, because after the malformed value lo is already visible and the
    // removal would have nothing to change.
    ASSERT_TRUE(writer->setValue(kNetworkPathsStoreKey, network));
    ASSERT_TRUE(corvel::testing::waitUntil([] { return networkInterfaceNamed("pdp_ip0").has_value(); }));
    ASSERT_TRUE(writer->removeValue(kNetworkPathsStoreKey));
    ASSERT_TRUE(corvel::testing::waitUntil([] { return networkInterfaceNamed("lo").has_value(); }));
    // The writer is a client of the service, so it is closed first.
    writer->invalidate();
    service->end();
}

}  // namespace
}  // namespace platform::urlload
