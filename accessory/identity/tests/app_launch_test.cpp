// App launches an accessory asks for with 0xEA02, against the alert
// service, the shell and the app registry run in process.

#include <gtest/gtest.h>

#include <filesystem>

#include "accessory/identity/app_launch_controller.h"
#include "accessory/identity/ea_manager.h"
#include "accessory/identity/post_alert.h"
#include "accessory/identity/tests/framework_texts.h"
#include "accessory/identity/tests/identity_test_support.h"
#include "accessory/session/msg_handler_table.h"
#include "platform/alert/alert_server.h"
#include "platform/appregistry/app_registry.h"
#include "platform/bundle/bundle.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using corvel::testing::waitUntil;
using platform::Value;
using testing::installFrameworkTexts;
using testing::TestIdentityConnection;
using testing::TestIdentityPort;
namespace alert = platform::alert;
namespace shell = platform::shell;
namespace reg = platform::appregistry;
using Queue = platform::dispatch::Queue;

constexpr const char *kRoad = "com.corvel.road";      // declares an accessory protocol
constexpr const char *kPlain = "com.corvel.plain";    // declares none
constexpr const char *kSentinel = "com.corvel.sentinel";

class AppLaunchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self,
                     {{alert::kPostEntitlement, true},
                      {alert::kRespondEntitlement, true},
                      {shell::kLaunchEntitlement, true},
                      {shell::kControlEntitlement, true},
                      {shell::kAssertionEntitlement, true},
                      {reg::kInstallEntitlement, true}}}}));
        alerts_ = alert::AlertServer::createWithListener(
            platform::ipc::Listener::create(alert::kServiceName, Queue::createSerial("test.alerts")));
        shell_ = shell::ShellServer::createWithListener(
            platform::ipc::Listener::create(shell::kShellServiceName, Queue::createSerial("test.shell")));
        registry_ = reg::AppRegistryServer::createWithListener(
            platform::ipc::Listener::create(reg::kServiceName, Queue::createSerial("test.registry")));
        ASSERT_TRUE(alerts_ && shell_ && registry_);
        ASSERT_TRUE(reg::installApplication({kRoad, "Road", {"com.corvel.road-protocol"}, {}}));
        ASSERT_TRUE(reg::installApplication({kPlain, "Plain", {}, {}}));
        ASSERT_TRUE(reg::installApplication({kSentinel, "Sentinel", {"com.corvel.sentinel-protocol"}, {}}));
        installTexts();
        Acp2AppLaunchController::_setLockStateSource([this] { return lock_; });

        connection_ = TestIdentityConnection::create(std::make_shared<TestIdentityPort>(), 1, Acp2MsgHandlerTable());
        connection_->admitAll = true;
        connection_->setIdentificationState(kAcp2IdentStateIdentified);
        auto info = connection_->IdentificationInfo();
        info->setAccName("Dash Box");
        info->setAccManufacturer("Corvel Works");
    }
    void TearDown() override {
        connection_->tearDown();
        // A background launch's completion takes a process assertion in the
        // shared accessory manager: it must land in this case, not the next.
        EXPECT_TRUE(waitUntil([] { return shell::openApplicationsInFlight() == 0; }));
        Acp2EAManager::sharedManager()._reset();
        Acp2AppLaunchController::cancelLaunchAlert();
        Acp2AppLaunchController::_setLockStateSource(nullptr);
        platform::bundle::setPreferredLanguages({});
        registry_->cancel();
        shell_->cancel();
        alerts_->cancel();
    }
    void installTexts() {
        installFrameworkTexts(root_, {{"ACC_LAUNCH_APP_DESCRIPTION", "Open %@ for %@ %@?"},
                                      {"ALLOW_STRING", "Allow"},
                                      {"IGNORE_STRING", "Ignore"}});
    }

    void request(const std::string &bundleID, std::optional<uint8_t> method, std::optional<uint8_t> unknown = {}) {
        auto m = Acp2Message::createMsgWithID(0xEA02);
        if (!bundleID.empty()) m->createParamWithIDAndQFString(0, bundleID);
        if (method) m->createParamWithIDAndDataU8(1, *method);
        if (unknown) m->createParamWithIDAndDataU8(*unknown, 0);
        connection_->receive(*m);
    }
    // The launches asked since the last call, once the sentinel's launch,
    // asked last, has arrived (and the one expected, when there is one):
    // whatever the request before decided is in.
    std::vector<shell::Launch> launchesUpToSentinel(const std::string &expected = {}) {
        const auto locked = lock_;
        lock_ = {};
        request(kSentinel, kAcp2AppLaunchWithoutAlert);
        lock_ = locked;
        std::vector<shell::Launch> fresh;
        EXPECT_TRUE(waitUntil([&] {
            auto all = shell::launches();
            fresh.assign(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
            auto has = [&](const std::string &id) {
                return std::any_of(fresh.begin(), fresh.end(), [&](const auto &l) { return l.bundleID == id; });
            };
            return has(kSentinel) && (expected.empty() || has(expected));
        }));
        seen_ += fresh.size();
        std::erase_if(fresh, [](const auto &l) { return l.bundleID == kSentinel; });
        // Launched apps are in the foreground now: they end before the next request.
        auto controller = connection_->appLaunchController();
        for (const char *id : {kSentinel, kRoad}) {
            EXPECT_TRUE(shell::setApplicationState({id, shell::kApplicationStateTerminated, 0}));
            EXPECT_TRUE(waitUntil([&] { return !controller->appStateMonitor().isInForeground(id); }));
        }
        return fresh;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink sink_;
    std::shared_ptr<alert::AlertServer> alerts_;
    std::shared_ptr<shell::ShellServer> shell_;
    std::shared_ptr<reg::AppRegistryServer> registry_;
    std::shared_ptr<TestIdentityConnection> connection_;
    Acp2AppLaunchController::LockState lock_;
    size_t seen_ = 0;
};

// What each request does, by method, lock state and the app.
TEST_F(AppLaunchTest, LaunchesWithoutAnAlertFollowTheLockStateAndTheApp) {
    struct Case {
        const char *what;
        std::string bundleID;
        std::optional<uint8_t> method;
        Acp2AppLaunchController::LockState lock;
        std::optional<bool> launchedToBackground;  // empty: no launch
        size_t alerts;
    } cases[] = {
        {"unlocked: foreground", kRoad, 1, {}, false, 0},
        {"locked under a passcode: background", kRoad, 1, {true, true, true}, true, 0},
        {"locked without a passcode: foreground", kRoad, 1, {true, false, true}, false, 0},
        {"never unlocked since boot: restricted", kRoad, 1, {true, true, false}, std::nullopt, 0},
        {"invalid method", kRoad, 2, {}, std::nullopt, 0},
        {"no bundle ID", "", 1, {}, std::nullopt, 0},
        {"not installed, with an alert", "com.corvel.missing", 0, {}, std::nullopt, 0},
        {"an app declaring no protocol is asked for", kPlain, 1, {}, std::nullopt, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lock_ = c.lock;
        const size_t alertsBefore = alert::shownAlerts().size();
        request(c.bundleID, c.method);
        auto launched = launchesUpToSentinel(c.launchedToBackground ? c.bundleID : std::string());
        if (c.launchedToBackground) {
            ASSERT_EQ(launched.size(), 1u);
            EXPECT_EQ(launched[0].bundleID, c.bundleID);
            EXPECT_EQ(launched[0].options.activateSuspended, *c.launchedToBackground);
            EXPECT_EQ(launched[0].options.unlockDevice, !*c.launchedToBackground);
            if (*c.launchedToBackground) {
                EXPECT_EQ(launched[0].options.actions, std::vector<std::string>{shell::kAccessoryBackgroundTaskAction});
            }
        } else {
            EXPECT_TRUE(launched.empty());
        }
        EXPECT_EQ(alert::shownAlerts().size(), alertsBefore + c.alerts);
        Acp2AppLaunchController::cancelLaunchAlert();
        ASSERT_TRUE(waitUntil([] { return alert::shownAlerts().empty(); }));
    }
    EXPECT_TRUE(sink_.contains("Invalid LaunchAlert: 2"));
    EXPECT_TRUE(sink_.contains("Restricted from launching = 0"));
    EXPECT_TRUE(sink_.contains("App com.corvel.missing not visible. Skipping Application Launch"));
}

TEST_F(AppLaunchTest, AnAppAlreadyInTheForegroundIsNotLaunchedAgain) {
    auto controller = connection_->appLaunchController();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(shell::setApplicationState({kRoad, shell::kApplicationStateForeground, 99}));
    ASSERT_TRUE(waitUntil([&] { return controller->appStateMonitor().isInForeground("COM.CORVEL.ROAD"); }));
    request(kRoad, kAcp2AppLaunchWithoutAlert);
    EXPECT_TRUE(launchesUpToSentinel().empty());
    EXPECT_TRUE(sink_.contains("skipping app launch of com.corvel.road because it's already in the foreground"));
    // Nor asked about.
    ASSERT_TRUE(shell::setApplicationState({kRoad, shell::kApplicationStateForeground, 99}));
    ASSERT_TRUE(waitUntil([&] { return controller->appStateMonitor().isInForeground(kRoad); }));
    request(kRoad, std::nullopt);
    EXPECT_TRUE(alert::shownAlerts().empty());
}

TEST_F(AppLaunchTest, TheUserIsAskedAndAllowMakesTheShellOpenTheApp) {
    request(kPlain, kAcp2AppLaunchWithAlert);
    auto shown = alert::shownAlerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].content.header, "Plain");
    EXPECT_EQ(shown[0].content.message, "Open Plain for Corvel Works Dash Box?");
    EXPECT_EQ(shown[0].content.defaultButton, "Allow");
    EXPECT_EQ(shown[0].content.alternateButton, "Ignore");
    EXPECT_TRUE(shown[0].content.topMost);
    EXPECT_FALSE(shown[0].content.dismissOnLock);
    EXPECT_EQ(Acp2AppLaunchController::pendingLaunchName(), kPlain);

    // A second request replaces the alert shown.
    request(kRoad, std::nullopt, 7);
    EXPECT_TRUE(sink_.contains("<WARNING> Unknown param type 7 received"));
    ASSERT_TRUE(waitUntil([] {
        auto now = alert::shownAlerts();
        return now.size() == 1 && now[0].content.header == "Road";
    }));
    EXPECT_EQ(Acp2AppLaunchController::pendingLaunchName(), kRoad);
    ASSERT_TRUE(alert::respond(alert::shownAlerts()[0].identifier, alert::kResponseDefault));
    std::vector<shell::Launch> launched;
    ASSERT_TRUE(waitUntil([&] { return !(launched = shell::launches()).empty(); }));
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].bundleID, kRoad);
    EXPECT_TRUE(launched[0].options.unlockDevice);
    EXPECT_TRUE(waitUntil([] { return !Acp2AppLaunchController::pendingLaunchName(); }));
}

// On attach, apps that declare one of the accessory's protocols are launched
// into the background when they may run there for accessories, have not
// registered and are not running; each launched app is kept running.
TEST_F(AppLaunchTest, AttachingLaunchesOnlyIdleUnregisteredAppsThatRunInTheBackgroundForAccessories) {
    const std::string protocol = "com.corvel.road-protocol";
    const std::vector<std::string> background{reg::kBackgroundModeExternalAccessory};
    for (const char *id : {"com.corvel.idle", "com.corvel.busy", "com.corvel.known"})
        ASSERT_TRUE(reg::installApplication({id, id, {protocol}, background}));
    ASSERT_TRUE(shell::setApplicationState({"com.corvel.idle", shell::kApplicationStateSuspended, 6161}));
    ASSERT_TRUE(shell::setApplicationState({"com.corvel.busy", shell::kApplicationStateForeground, 6262}));
    auto &manager = Acp2EAManager::sharedManager();
    ASSERT_NE(manager.addClientWithCapabilitiesAuditTokenCurrentClientIDNbxConnectionEaProtocolsNotifyOfAlreadyConnectedAccessoriesAndBundleId(
                  0, {}, 0, nullptr, {protocol}, false, "COM.CORVEL.KNOWN"),
              0u);
    auto p = std::make_shared<Acp2SupportedEAProtocol>();
    p->setProtocolID(3);
    p->setProtocolName(protocol);
    connection_->IdentificationInfo()->createEAProtocols()[3] = p;
    manager.attachAccessory(connection_);
    manager._drainFindAppChecks();

    ASSERT_TRUE(waitUntil([] {
        auto held = shell::processAssertions();
        return held.size() == 1 && held[0].pid == 6161 && held[0].name == "external-accessory.connect";
    }));
    auto launched = shell::launches();
    ASSERT_EQ(launched.size(), 1u);  // kRoad declares the protocol but no background mode
    EXPECT_EQ(launched[0].bundleID, "com.corvel.idle");
    EXPECT_TRUE(launched[0].options.activateSuspended);
    // The launch's completion keeps its client only once the assertion is held.
    ASSERT_TRUE(waitUntil([] { return shell::openApplicationsInFlight() == 0; }));
    manager._reset();
    EXPECT_TRUE(waitUntil([] { return shell::processAssertions().empty(); }));
}

}  // namespace
}  // namespace accessory
