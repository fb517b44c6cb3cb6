// The carrier path policy: the link list, the two carrier trees decided on
// canonical paths, the ".ipcc" rule in the temporary folder, and the lines
// a refusal writes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/log/log.h"
#include "telephony/cellhelpers/carrier_path_policy.h"
#include "telephony/cellhelpers/helper_server_utils.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace telephony;

class CarrierPathPolicyTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root_.resolve("/var/mobile/Library/Preferences"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Carrier Bundles2"));
        fs::create_directories(root_.resolve("/tmp/pkg.ipcc.d"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Carrier Bundle.bundle"));
    }
    corvel::testing::TempRoot root_;
};

TEST_F(CarrierPathPolicyTest, TheLinkListHoldsTwentyPathsInItsOrder) {
    std::vector<std::string> list = AllowedLinkPaths();
    ASSERT_EQ(list.size(), 20u);
    EXPECT_EQ(list[0], _GetMobileUserDirectory() + "/Library/Preferences/com.ovrin.carrier.plist");
    EXPECT_EQ(list[9], _GetMobileUserDirectory() + "/Library/CarrierBootstrap.bundle");
    EXPECT_EQ(list[11], root_.resolve("/var/mobile") + "/Library/Preferences/com.ovrin.carrier_2.plist");
}

TEST_F(CarrierPathPolicyTest, PathsAreAllowedOrRefusedByTheirRule) {
    struct Case {
        const char *path;
        bool link;
        bool carrier;
    } cases[] = {
        {"/private/var/mobile/Library/Preferences/com.ovrin.carrier_2.plist", true, true},
        {"/var/mobile/Library/Preferences/com.ovrin.operator.plist", true, true},
        {"/private/var/mobile/Library/Preferences/com.ovrin.springboard.plist", false, false},
        // On the list, but a folder is there.
        {"/var/mobile/Library/Carrier Bundle.bundle", false, false},
        {"/var/mobile/Library/Carrier2Bundle.bundle", true, true},
        {"/private/var/mobile/Library/Carrier Bundles/Overlay/carrier.plist", false, true},
        {"/private/var/mobile/Library/Carrier Bundles/new/deeper/file", false, true},
        // The root itself is not inside it.
        {"/private/var/mobile/Library/Carrier Bundles", false, false},
        {"/private/var/mobile/Library/Carrier Bundles/Overlay/../../Preferences/x.plist", false, false},
        {"/private/var/mobile/Library/Carrier Bundles/../Carrier Bundles/Overlay", false, true},
        {"/private/var/mobile/Library/Carrier Bundles2/file", false, false},
        {"/tmp/update.ipcc", false, true},
        {"/tmp/deep/down/update.ipcc", false, true},
        {"/tmp/update.ipcc.bak", false, false},
        {"/tmp/pkg.ipcc.d/update.ipcc", false, false},
        {"/var/mobile/update.ipcc", false, false},
        {"/tmp/../var/mobile/update.ipcc", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(IsAllowedLinkPath(c.path), c.link) << c.path;
        EXPECT_EQ(IsAllowedCarrierPath(c.path), c.carrier) << c.path;
    }
}

TEST_F(CarrierPathPolicyTest, ALinkInAFolderIsFollowedBeforeTheTreeIsDecided) {
    // A link inside the tree that leads out of it, and one outside that
    // leads in.
    fs::create_symlink(root_.resolve("/var/mobile/Library/Preferences"),
                       root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay/out"));
    fs::create_symlink(root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay"), root_.resolve("/tmp/in"));
    EXPECT_FALSE(IsAllowedCarrierPath("/var/mobile/Library/Carrier Bundles/Overlay/out/com.x.plist"));
    EXPECT_TRUE(IsAllowedCarrierPath("/tmp/in/carrier.plist"));
    // The last component is the item itself: a link there is judged where it is.
    EXPECT_TRUE(IsAllowedCarrierPath("/var/mobile/Library/Carrier Bundles/Overlay/out"));
    EXPECT_FALSE(IsAllowedCarrierPath("/tmp/in"));
    fs::create_symlink(root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay"),
                       root_.resolve("/tmp/link.ipcc"));
    EXPECT_TRUE(IsAllowedCarrierPath("/tmp/link.ipcc"));
    EXPECT_FALSE(IsAllowedCarrierPath("/tmp/link.ipcc/../../../../var/mobile/x.ipcc"));
}

TEST_F(CarrierPathPolicyTest, ARefusalWritesThreeErrorLines) {
    platform::log::MemorySink sink;
    EXPECT_FALSE(IsAllowedCarrierPath("/var/mobile/Documents/x"));
    size_t errors = 0;
    for (const auto &r : sink.records())
        if (r.level == platform::log::Level::Error) ++errors;
    EXPECT_EQ(errors, 3u);
    EXPECT_TRUE(sink.contains("NOT Allowing path /var/mobile/Documents/x as it isn't within the wild card directories:"));
    EXPECT_EQ(sink.count("/Library/Carrier Bundles"), 2u);
    sink.clear();
    EXPECT_TRUE(IsAllowedCarrierPath("/var/mobile/Library/Carrier Bundles/Overlay/a"));
    EXPECT_TRUE(sink.contains("Allowing path /var/mobile/Library/Carrier Bundles/Overlay/a within "));
    sink.clear();
    EXPECT_TRUE(IsAllowedLinkPath("/var/mobile/Library/CarrierDefault.bundle"));
    EXPECT_TRUE(sink.contains("/var/mobile/Library/CarrierDefault.bundle is within allowed path "));
}

}  // namespace
