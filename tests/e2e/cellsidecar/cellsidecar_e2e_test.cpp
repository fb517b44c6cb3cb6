// cellsidecar as the system runs it: corvel-launchd starts it at the first
// connect of corvel-telephonyctl (playing the telephony daemon), which sets
// a preference value, reads it back as XML and removes it, and replaces a
// carrier link inside the carrier path policy while a link outside it is
// refused.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/service_address.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
using namespace std::chrono_literals;

constexpr const char *kService = "com.ovrin.telvane.mobile-helper";

std::string call(uint32_t routine, size_t size, const std::string &fields = "") {
    return "8683549+" + std::to_string(routine) + "/" + std::to_string(size) + fields;
}

class CellsidecarE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string ctl = fs::canonical(TELEPHONYCTL_PATH).string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ctl, {{"com.ovrin.Sondrix.TelvaneHelper.allow", Value(true)}}}}));
        fs::create_directories(root_.resolve("/var/mobile/Library/Preferences"));
        fs::create_directories(root_.resolve("/var/mobile/Library/Carrier Bundles/Overlay"));
        ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, "cellsidecar", CELLSIDECAR_LAUNCH_PLIST,
                                                              CELLSIDECAR_PATH));
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(kService)); }));
    }
    void TearDown() override {
        launcher_.signal(SIGKILL);
        launcher_.wait(5s);
    }
    std::string run(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/ctl-" + std::to_string(runs_++) + ".out";
        std::vector<std::string> all{"mobile"};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess p = ChildProcess::startWithOutputIn(out, TELEPHONYCTL_PATH, all);
        EXPECT_TRUE(p.wait(30s));
        return readFile(out);
    }
    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    int runs_ = 0;
};

TEST_F(CellsidecarE2E, APreferenceIsSetReadBackAsXmlAndRemoved) {
    const std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><string>on</string></plist>";
    // Domain and key: two 256-byte arrays (set in order, each string field
    // clears what follows it).
    const std::string set = call(6, 568, ",ool=" + plist + ",52=s:com.ovrin.carrier,308=s:Mode,564=" +
                                             std::to_string(plist.size()));
    const std::string copy = call(7, 544, ",32=s:com.ovrin.carrier,288=s:Mode");
    std::string out = run({set, copy});
    EXPECT_NE(out.find("connected"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 8683555 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("value <?xml"), std::string::npos) << out;
    EXPECT_NE(out.find("<string>on</string>"), std::string::npos) << out;
    EXPECT_EQ(platform::prefs::copyValue("com.ovrin.carrier", "Mode").stringValue(), "on");

    out = run({call(6, 568, ",ool=x,52=s:com.ovrin.carrier,308=s:Mode,564=1"), copy});
    EXPECT_NE(out.find("reply 8683555 0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("value <?xml"), std::string::npos) << out;
    EXPECT_TRUE(platform::prefs::copyValue("com.ovrin.carrier", "Mode").isNull());
}

TEST_F(CellsidecarE2E, ACarrierLinkIsReplacedInsideThePolicyOnly) {
    const std::string link = "/var/mobile/Library/Preferences/com.ovrin.carrier.plist";
    { std::ofstream(root_.resolve(link)) << "old"; }
    const std::string target = "/var/mobile/Library/Carrier Bundles/Overlay/carrier.plist";
    std::string out = run({call(9, 3104, ",32=s:" + target + ",1056=s:" + link + ",2080=s:com.ovrin.carrier"),
                           call(9, 3104, ",32=s:/x,1056=s:/var/mobile/Library/Preferences/other.plist")});
    EXPECT_NE(out.find("reply 8683558 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("reply 8683558 8\n"), std::string::npos) << out;
    EXPECT_EQ(fs::read_symlink(root_.resolve(link)), target);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_.resolve("/var/mobile/Library/Preferences/other.plist"))));
}

}  // namespace
