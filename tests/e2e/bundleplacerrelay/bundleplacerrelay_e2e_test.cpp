// bundleplacerrelay as hostgated starts it: the launcher holds its service,
// the test hands over one end of a host connection with the check-in
// information and speaks the device-services protocol on the other, over
// the real corvel-appregistryd.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>

#include "platform/appregistry/app_registry.h"
#include "platform/devservices/devservices.h"
#include "platform/ipc/service_address.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::dict;
using platform::Value;
namespace fs = std::filesystem;
namespace ds = platform::devservices;

class BundleplacerrelayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", (std::string(CORVEL_BIN_DIR) + "/corvel-notifyd").c_str(), 1);
        for (const char *program : {"corvel-notifyd", "bundleplacerrelay", "corvel-appregistryd"}) {
            const std::string shipped = std::string(CORVEL_DELIVERABLES_DIR) + "/" + program + "/launch.plist";
            if (!fs::exists(shipped)) continue;
            ASSERT_TRUE(corvel::testing::installLaunchDescription(root_, program, shipped,
                                                                  std::string(CORVEL_BIN_DIR) + "/" + program));
        }
        grant(true);
        launcher_ = ChildProcess::start(LAUNCHD_PATH);
        fs::create_directories(platform::paths::resolve("/var/mobile/Media/PublicStaging/Road.app"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(
            platform::paths::resolve("/var/mobile/Media/PublicStaging/Road.app/Info.plist"),
            dict({{"CFBundleIdentifier", Value("com.example.road")}, {"CFBundleShortVersionString", Value("1.2")}}),
            platform::plist::Format::Xml));
    }
    void TearDown() override {
        host_.reset();
        corvel::testing::stopLauncher(launcher_, 20s);
    }
    void grant(bool handOff) {
        Value::Dictionary mine, relay;
        if (handOff) mine[ds::kHostgateServiceHandoffEntitlement] = Value(true);
        relay[platform::appregistry::kInstallEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(), mine},
                    {fs::canonical(std::string(CORVEL_BIN_DIR) + "/bundleplacerrelay").string(), relay}}));
    }
    // One host connection handed to the service, as hostgated hands it.
    bool connect() {
        host_ = corvel::testing::HostClient::handedTo("com.ovrin.mobile.installation_proxy", 20s);
        if (host_) host_->setTimeout(30s);
        return host_ != nullptr;
    }
    // The replies to one request, up to and with the final one.
    std::vector<Value> ask(const Value &request) {
        std::vector<Value> replies;
        if (!host_->send(request)) return replies;
        while (auto reply = host_->receive()) {
            replies.push_back(*reply);
            const Value *status = reply->get("Status");
            if (reply->get("Error") || (status && status->stringValue() == "Complete")) break;
        }
        return replies;
    }
    corvel::testing::TempRoot root_;
    ChildProcess launcher_;
    std::unique_ptr<corvel::testing::HostClient> host_;
};

TEST_F(BundleplacerrelayE2E, AHostInstallsLooksUpIsRefusedByPolicyAndUninstalls) {
    ASSERT_TRUE(connect());
    auto install = ask(dict({{"Command", Value("Install")}, {"PackagePath", Value("PublicStaging/Road.app")},
                             {"ClientOptions", dict({{"PackageType", Value("Developer")}})}}));
    ASSERT_GE(install.size(), 2u);
    EXPECT_TRUE(install.front().get("PercentComplete")) << install.front().description();
    EXPECT_EQ(install.back(), dict({{"Status", Value("Complete")}}));

    auto lookup = ask(dict({{"Command", Value("Lookup")},
                            {"ClientOptions", dict({{"BundleIDs", Value("com.example.road")},
                                                    {"ReturnAttributes", Value(Value::Array{Value("CFBundleShortVersionString")})}})}}));
    ASSERT_EQ(lookup.size(), 1u);
    EXPECT_EQ(lookup[0], dict({{"Status", Value("Complete")},
                               {"LookupResult", dict({{"com.example.road", dict({{"CFBundleShortVersionString", Value("1.2")}})}})}}));

    ASSERT_TRUE(platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureAppInstallationAllowed, false));
    auto refused = ask(dict({{"Command", Value("Install")}, {"PackagePath", Value("PublicStaging/Road.app")}}));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], dict({{"Error", Value("InstallProhibited")}}));

    auto removed = ask(dict({{"Command", Value("Uninstall")}, {"ApplicationIdentifier", Value("com.example.road")}}));
    ASSERT_FALSE(removed.empty());
    EXPECT_EQ(removed.back(), dict({{"Status", Value("Complete")}}));
    EXPECT_FALSE(platform::appregistry::applicationForBundleID("com.example.road"));

    // The connection stays open between commands; the host's close ends it.
    auto unknown = ask(dict({{"Command", Value("Frobnicate")}}));
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0], dict({{"Error", Value("UnknownCommand")}}));
}

TEST_F(BundleplacerrelayE2E, AFailedInstallLeavesTheConnectionAnsweringTheNextCommands) {
    ASSERT_TRUE(connect());
    auto mismatch = ask(dict({{"Command", Value("Install")}, {"PackagePath", Value("PublicStaging/Road.app")},
                              {"ClientOptions", dict({{"CFBundleIdentifier", Value("com.example.other")}})}}));
    ASSERT_FALSE(mismatch.empty());
    ASSERT_TRUE(mismatch.back().get("Error")) << mismatch.back().description();
    EXPECT_EQ(mismatch.back().get("Error")->stringValue(), "BundleIdentifierMismatch");
    auto missing = ask(dict({{"Command", Value("Uninstall")}, {"ApplicationIdentifier", Value("com.example.none")}}));
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0], dict({{"Error", Value("APIInternalError")}}));
}

TEST_F(BundleplacerrelayE2E, OnlyHostgatedMayHandOverAConnection) {
    ASSERT_TRUE(connect()) << "the service is up";
    grant(false);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    EXPECT_FALSE(ds::handOver("com.ovrin.mobile.installation_proxy", sv[1], Value::dictionary()));
    ::close(sv[1]);
    corvel::testing::HostClient refused(sv[0]);
    refused.setTimeout(5s);
    EXPECT_TRUE(refused.closedByPeer()) << "nobody serves the other end";
}

}  // namespace
