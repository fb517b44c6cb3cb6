// The passes app as the system runs it: signed into its installed bundle and
// known to the app registry, started headless beside the launcher's
// notification server, shell and registry. It holds its launch assertion
// while the pass store is held unavailable, lists the passes once it is
// released, and shows the card that a performed payment-card bulletin opens
// through corvel-shelld, without the change view; its list follows the
// pass set changed outside, and one scrolled down, driven through the app's
// screen control, keeps passes on screen when passes go.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/codesign/code_signature.h"
#include "platform/ipc/service_address.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/trust/trust.h"
#include "platform/value/plist.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_signing.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::TempRoot;
using corvel::testing::waitUntil;
namespace fs = std::filesystem;
namespace reg = platform::appregistry;
namespace trust = platform::trust;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

class TicketFolderAppE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(trust::testing::installAnchor("codesigning-root-ca", trust::kCodeSigningAnchorsFolder));
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(),
                     {{reg::kInstallEntitlement, true}, {platform::shell::kControlEntitlement, true}}},
                    {fs::canonical(BULLETIND_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-bulletind")},
                    {fs::canonical(SHELLD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-shelld")},
                    {fs::canonical(APPREGISTRYD_PATH).string(), corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd")}}));
        corvel::testing::installBundle(root_, PASSALERTSOURCE_BUNDLE, "/System/Library/BulletinBoardPlugins/PassAlertSource.bundle");
        for (const auto &[name, program] : {std::pair{"corvel-bulletind", BULLETIND_PATH}, std::pair{"corvel-shelld", SHELLD_PATH},
                                            std::pair{"corvel-appregistryd", APPREGISTRYD_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
        launcherLog_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, launcherLog_);
        ASSERT_TRUE(waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(reg::kServiceName)); }, kWait));
        installApp();
    }
    void TearDown() override {
        if (app_.running()) {
            app_.signal(SIGKILL);
            app_.wait(10s);
        }
        corvel::testing::stopLauncher(launcher_);
    }

    // The built bundle as corvel-boot installs it, signed as the app.
    void installApp() {
        const fs::path bundle = root_.resolve("/Applications/TicketFolderApp.app");
        fs::create_directories(bundle);
        fs::copy(TICKETFOLDERAPP_BUNDLE, bundle, fs::copy_options::recursive);
        exe_ = (bundle / "TicketFolderApp").string();
        platform::Error error;
        ASSERT_TRUE(corvel::testing::signAsTestSigner(exe_, "com.ovrin.TicketFolderApp", &error))
            << error.localizedDescription();
        auto record = reg::applicationRecordForBundleFolder("/Applications/TicketFolderApp.app", reg::kBundleTypeSystem, &error);
        ASSERT_TRUE(record) << error.localizedDescription();
        EXPECT_EQ(record->urlSchemes, (std::vector<std::string>{"ticketfolderapp", "cratel"}));
        ASSERT_TRUE(waitUntil([&] { return reg::installApplication(*record); }, kWait));
    }
    int run(const std::string &program, const std::vector<std::string> &args, std::string *output = nullptr) {
        const std::string out = root_.path() + "/out.txt";
        auto tool = ChildProcess::startWithOutputIn(out, program, args);
        auto status = tool.wait(30s);
        if (output) *output = readFile(out);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    // The last settled screen the app wrote.
    std::string lastScreen() const {
        std::vector<std::string> dumps;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(screens_, ec))
            if (e.path().extension() == ".txt") dumps.push_back(e.path().string());
        std::sort(dumps.begin(), dumps.end());
        return dumps.empty() ? std::string() : readFile(dumps.back());
    }

    TempRoot root_;
    ChildProcess launcher_, app_;
    std::string launcherLog_, exe_, screens_ = root_.path() + "/screens";
};

TEST_F(TicketFolderAppE2ETest, ThePerformedBulletinOpensTheCardInTheRunningApp) {
    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "CARD-1", "Sparrow Credit", "payment"}), 0);
    ASSERT_EQ(run(PASSESCTL_PATH, {"hold"}), 0);
    const std::string appLog = root_.path() + "/app.log";
    app_ = ChildProcess::startWithOutputIn(appLog, exe_, {}, {{"CORVEL_UI_SCREEN_PNG_DIR", screens_}});

    // Running, known to the shell, its window shown: the store is still held.
    ASSERT_TRUE(waitUntil([&] {
        auto pid = platform::shell::pidForApplication("com.ovrin.TicketFolderApp");
        return pid && *pid == app_.pid() && !lastScreen().empty();
    }, kWait)) << readFile(appLog);
    EXPECT_NE(readFile(appLog).find("Notice: Application launched with launch options"), std::string::npos);
    EXPECT_EQ(readFile(appLog).find("releasing the activating UI assertion"), std::string::npos) << readFile(appLog);
    EXPECT_EQ(lastScreen().find("Sparrow Credit"), std::string::npos) << lastScreen();

    ASSERT_EQ(run(PASSESCTL_PATH, {"release"}), 0);
    ASSERT_TRUE(waitUntil([&] {
        return readFile(appLog).find("Notice: The pass database is available; releasing the activating UI assertion") !=
                   std::string::npos &&
               lastScreen().find("Sparrow Credit") != std::string::npos;
    }, kWait)) << readFile(appLog) << lastScreen();

    // The card's activation becomes a bulletin; performing it opens the card.
    std::string listed;
    ASSERT_TRUE(waitUntil([&] {
        if (run(PASSESCTL_PATH, {"activate", "CARD-1"}) != 0) return false;
        run(BULLETIND_PATH, {"list"}, &listed);
        return listed.find("activated:CARD-1") != std::string::npos;
    }, kWait)) << listed << readFile(launcherLog_);
    std::string performed;
    ASSERT_EQ(run(BULLETIND_PATH, {"perform", "activated:CARD-1"}, &performed), 0) << performed;
    ASSERT_TRUE(waitUntil([&] { return lastScreen().find("\"Card CARD-1\"") != std::string::npos; }, kWait))
        << readFile(appLog) << lastScreen() << readFile(launcherLog_);
    EXPECT_NE(readFile(appLog).find("Notice: Entering quick pay UI with pass ID CARD-1"), std::string::npos);
    EXPECT_EQ(lastScreen().find("\"Changes\""), std::string::npos) << lastScreen();
}

// The passes daemon's change of the pass set reaches the running app: a
// pass stored and one removed outside show in its list without a launch.
TEST_F(TicketFolderAppE2ETest, TheListFollowsAChangeOfThePassSetMadeOutside) {
    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "CARD-1", "Sparrow Credit", "payment"}), 0);
    const std::string appLog = root_.path() + "/app.log";
    app_ = ChildProcess::startWithOutputIn(appLog, exe_, {}, {{"CORVEL_UI_SCREEN_PNG_DIR", screens_}});
    ASSERT_TRUE(waitUntil([&] { return lastScreen().find("\"Sparrow Credit\"") != std::string::npos; }, kWait))
        << readFile(appLog) << lastScreen();

    ASSERT_EQ(run(PASSESCTL_PATH, {"add", "PASS-2", "Harbour Ferry"}), 0);
    ASSERT_EQ(run(PASSESCTL_PATH, {"remove", "CARD-1"}), 0);
    ASSERT_EQ(run(PASSESCTL_PATH, {"changed"}), 0);
    ASSERT_TRUE(waitUntil(
        [&] {
            const std::string screen = lastScreen();
            return screen.find("\"Harbour Ferry\"") != std::string::npos &&
                   screen.find("\"Sparrow Credit\"") == std::string::npos;
        },
        kWait))
        << readFile(appLog) << lastScreen();
}

// Passes removed outside while the list is scrolled to its end: the list
// rests on the passes it still has rather than showing nothing.
TEST_F(TicketFolderAppE2ETest, AListScrolledDownKeepsPassesOnScreenWhenPassesGo) {
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(run(PASSESCTL_PATH, {"add", "PASS-" + std::to_string(i), "Ferry " + std::to_string(i)}), 0);
    const std::string appLog = root_.path() + "/app.log", control = "com.ovrin.TicketFolderApp.list-test-control";
    app_ = ChildProcess::startWithOutputIn(appLog, exe_, {}, {{"CORVEL_UI_CONTROL_SERVICE", control}});
    auto dump = [&] {
        platform::Value reply = platform::shell::appUIControl(control, platform::Value(platform::Value::Dictionary{
                                                                           {"action", platform::Value("dump")}}));
        const platform::Value *d = reply.get("dump");
        return d && d->asString() ? *d->asString() : std::string();
    };
    ASSERT_TRUE(waitUntil([&] { return dump().find("\"Ferry 0\"") != std::string::npos; }, kWait)) << readFile(appLog);
    platform::Value scrolled = platform::shell::appUIControl(
        control, platform::Value(platform::Value::Dictionary{{"action", platform::Value("scroll")}, {"pages", platform::Value(10.0)}}));
    ASSERT_TRUE(scrolled.get("result") && scrolled.get("result")->boolValue(false)) << dump();
    ASSERT_EQ(dump().find("offset=(0, 0)"), std::string::npos) << dump();

    for (int i = 2; i < 12; ++i) ASSERT_EQ(run(PASSESCTL_PATH, {"remove", "PASS-" + std::to_string(i)}), 0);
    ASSERT_EQ(run(PASSESCTL_PATH, {"changed"}), 0);
    std::string shown;
    ASSERT_TRUE(waitUntil([&] { return (shown = dump()).find("\"Ferry 11\"") == std::string::npos; }, kWait)) << shown;
    EXPECT_NE(shown.find("\"Ferry 1\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("offset=(0, 0)"), std::string::npos) << "two passes fit the screen: back at the top\n" << shown;
}

}  // namespace
