// An accessory asks for an app across the real daemons: accycarrierd,
// accylinkd, the alert service, the shell and the app registry run as
// processes; the accessory sends 0xEA02, the user is asked, and Allow makes
// the shell open the app; an accessory whose protocol no app declares makes
// the user an offer to look in the store.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "accessory/session/message.h"
#include "platform/alert/alert.h"
#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/value/plist.h"
#include "tests/e2e/eaprotocol/ea_fixtures.h"

namespace {

using namespace corvel::testing;
namespace alert = platform::alert;
namespace shell = platform::shell;
namespace reg = platform::appregistry;

constexpr const char *kAppID = "com.corvel.test.dashapp";

class AppLaunchEndToEndTest : public AppServicesEndToEndTest {
  protected:
    AppLaunchEndToEndTest() : AppServicesEndToEndTest(PortKind::ClientPort, "APPLAUNCH-1") {}

    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        return {{ACCYLINKD_PATH,
                 {{alert::kPostEntitlement, true}, {shell::kLaunchEntitlement, true}, {shell::kAssertionEntitlement, true}}},
                {CORVEL_ALERTD_PATH, {{shell::kLaunchEntitlement, true}}},
                {CORVEL_APPREGISTRYD_PATH, {{reg::kInstallEntitlement, true}}},
                {self,
                 {{alert::kRespondEntitlement, true}, {shell::kControlEntitlement, true}, {reg::kInstallEntitlement, true}}}};
    }
    // The accessory framework's texts, as the platform ships them.
    void beforeCarrier() override {
        ASSERT_TRUE(installAccessoryFrameworkTexts(
            root_, {{"ACC_LAUNCH_APP_DESCRIPTION", "%@ is asked for by %@ %@."},
                    {"ALLOW_STRING", "Allow"},
                    {"IGNORE_STRING", "Ignore"},
                    {"FIND_APP_FOR_ACCESSORY_TITLE", "No app installed"},
                    {"FIND_APP_FOR_ACCESSORY_MSG", "%@ needs an app."},
                    {"FIND_APP_STORE_STRING", "Find in Store"}}));
    }
    // The registry's control command, as a person installs an app.
    static int registry(const std::vector<std::string> &args) {
        auto tool = ChildProcess::start(CORVEL_APPREGISTRYD_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

};

TEST_F(AppLaunchEndToEndTest, TheUserIsAskedAndAllowMakesTheShellOpenTheApp) {
    ASSERT_EQ(registry({"install", kAppID, "Dash", "com.corvel.test.dash"}), 0);
    plugAccessory(1);
    authenticateThenIdentify(*clientPortDeclaration("Dash Box", messageIDs({0xEA02})));

    auto launch = Acp2Message::createMsgWithID(0xEA02);
    launch->createParamWithIDAndQFString(0, kAppID);
    send(*launch);
    std::vector<alert::ShownAlert> shown;
    ASSERT_TRUE(waitUntil([&] { return !(shown = alert::shownAlerts()).empty(); }, 20s));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].content.header, "Dash");
    EXPECT_EQ(shown[0].content.message, "Dash is asked for by Corvel Test Dash Box.");
    EXPECT_EQ(shown[0].content.defaultButton, "Allow");
    EXPECT_EQ(shown[0].content.alternateButton, "Ignore");
    EXPECT_TRUE(shell::launches().empty());

    ASSERT_TRUE(alert::respond(shown[0].identifier, alert::kResponseDefault));
    std::vector<shell::Launch> launches;
    ASSERT_TRUE(waitUntil([&] { return !(launches = shell::launches()).empty(); }, 20s));
    EXPECT_EQ(launches[0].bundleID, kAppID);
    EXPECT_TRUE(launches[0].options.unlockDevice);
    quit();
}

// An accessory speaking a protocol no installed app declares makes the user
// an offer to look in the store; the store button opens the store's look-up
// and the protocol is recorded as offered.
TEST_F(AppLaunchEndToEndTest, AProtocolNoAppDeclaresOffersTheStoreAndIsRecordedAsOffered) {
    ASSERT_EQ(registry({"install", kAppID, "Dash", "com.corvel.test.dash"}), 0);
    plugAccessory(1);
    authenticateThenIdentify(*appProtocolDeclaration("Orphan Box", "com.corvel.test.Orphan"));

    std::vector<alert::ShownAlert> shown;
    ASSERT_TRUE(waitUntil([&] { return !(shown = alert::shownAlerts()).empty(); }, 20s));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].content.header, "No app installed");
    EXPECT_EQ(shown[0].content.message, "Orphan Box needs an app.");
    EXPECT_EQ(shown[0].content.alternateButton, "Find in Store");
    ASSERT_TRUE(alert::respond(shown[0].identifier, alert::kResponseAlternate));

    std::vector<shell::Launch> opened;
    ASSERT_TRUE(waitUntil([&] { return !(opened = shell::launches()).empty(); }, 20s));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(opened[0].bundleID.empty());
    EXPECT_EQ(opened[0].url.rfind("corvel-store://lookup?action=accessory-lookup&id1=com.corvel.test.Orphan&bid=", 0),
              0u)
        << opened[0].url;
    EXPECT_NE(opened[0].url.find("&accessoryName=Orphan%20Box&"), std::string::npos) << opened[0].url;

    // The shown list is on disk once the answer is in.
    const std::string prefs = root_.resolve("/var/mobile/Library/Preferences/com.ovrin.acpd.plist");
    Value stored;
    ASSERT_TRUE(waitUntil([&] {
        auto v = platform::plist::readFile(prefs);
        if (!v) return false;
        stored = *v;
        return stored.get("OptionalSDKProtocolsShownKey") != nullptr;
    }, 20s));
    EXPECT_EQ(*stored.get("OptionalSDKProtocolsShownKey")->asArray(), (Value::Array{Value("com.corvel.test.orphan")}));
    quit();
}

// An app that may run in the background for accessories and declares the
// accessory's protocol is launched there when the accessory arrives, and
// accylinkd has the shell keep it running.
TEST_F(AppLaunchEndToEndTest, AnAccessoryArrivingLaunchesItsBackgroundAppAndKeepsItRunning) {
    ASSERT_TRUE(reg::installApplication(
        {kAppID, "Dash", {"com.corvel.test.dash"}, {reg::kBackgroundModeExternalAccessory}}));
    ASSERT_TRUE(shell::setApplicationState({kAppID, shell::kApplicationStateSuspended, 4242}));
    plugAccessory(1);
    authenticateThenIdentify(*appProtocolDeclaration("Dash Box", "com.corvel.test.dash"));

    ASSERT_TRUE(waitUntil([] {
        auto held = shell::processAssertions();
        return held.size() == 1 && held[0].pid == 4242 && held[0].name == "external-accessory.connect";
    }, 20s));
    auto launches = shell::launches();
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].bundleID, kAppID);
    EXPECT_TRUE(launches[0].options.activateSuspended);
    EXPECT_TRUE(alert::shownAlerts().empty());
    quit();
}

}  // namespace
