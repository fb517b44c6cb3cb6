// The connection's feature questions, and the find-app alert that waits
// while the device is locked: the shell and the alert service run in this
// process and the hold switch follows the shell's published lock state.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>

#include "accessory/identity/authentication_controller.h"
#include "accessory/identity/system_status.h"
#include "accessory/session/connection_impl.h"
#include "accessory/session/port_impl.h"
#include "platform/accauth/accauth.h"
#include "platform/alert/alert.h"
#include "platform/alert/alert_server.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/ipc/listener.h"
#include "platform/notify/center.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace accessory {
namespace {

using platform::Bytes;
using platform::Value;
using platform::dispatch::Queue;
using corvel::testing::waitUntil;
namespace alert = platform::alert;
namespace shell = platform::shell;

class ConnectionFeaturesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{self,
                     {{alert::kPostEntitlement, true},
                      {alert::kRespondEntitlement, true},
                      {shell::kControlEntitlement, true}}}}));
        Acp2PortImpl::installLinkPlatform();
        alerts_ = alert::AlertServer::createWithListener(
            platform::ipc::Listener::create(alert::kServiceName, Queue::createSerial("test.alerts")));
        shell_ = shell::ShellServer::createWithListener(
            platform::ipc::Listener::create(shell::kShellServiceName, Queue::createSerial("test.shell")));
        ASSERT_TRUE(alerts_ && shell_);
        connection_ = connect();
    }
    void TearDown() override {
        Acp2SystemStatus::sharedInstance().stopLockStateNotifications();
        Acp2SystemStatus::sharedInstance().setHoldState(0);
        for (auto &port : ports_) {
            port->MainQ()->sync([&] {
                if (auto c = std::static_pointer_cast<Acp2ConnectionImpl>(port->Connection())) c->connectionDown();
            });
            port->setConnection(nullptr);
            port->shutDown();
        }
        shell_->cancel();
        alerts_->cancel();
    }
    std::shared_ptr<Acp2ConnectionImpl> connect() {
        auto port = Acp2PortImpl::allocPortWithPortNumberPortMgrPortTypePortIDServiceDeviceIDNotificationPortRefMACAddress(
            1, 1, kAcp2PortTypeUSB, 0x70 + ports_.size(), 0, 0, nullptr, nullptr);
        auto connection = Acp2ConnectionImpl::initWithPort(port);
        port->setConnection(connection);
        ports_.push_back(port);
        return connection;
    }
    static Bytes block(uint8_t grants) {
        Bytes b(platform::accauth::kCapabilityBlockLength, 0);
        b[0] = grants;
        return b;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<alert::AlertServer> alerts_;
    std::shared_ptr<shell::ShellServer> shell_;
    std::vector<std::shared_ptr<Acp2PortImpl>> ports_;
    std::shared_ptr<Acp2ConnectionImpl> connection_;
    std::shared_ptr<Queue> lockQueue_ = Queue::createSerial("test.lockstate");
};

TEST_F(ConnectionFeaturesTest, USBHostModeNeedsAPassedMakersAccessoryAndCameraAdaptersADeviceFact) {
    EXPECT_FALSE(connection_->IsSupportedUSBHostMode());  // not authenticated
    struct Case {
        const char *what;
        std::optional<Bytes> capabilities;
        bool supported;
    } cases[] = {
        {"no capability block", std::nullopt, false},
        {"no grant", block(0x00), false},
        {"high-power charging only", block(0x01), false},
        {"the maker's accessory", block(0x02), true},
        {"the maker's hardware module", block(0x04), true},
        {"a block of the wrong length", Bytes{0x06}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto connection = connect();
        connection->AuthStatus()->skipAuthenticationAsCTAPassForCertCapsCertSerial(c.capabilities, "ABCDEF0123456");
        ASSERT_EQ(connection->authenticationState(), kAcp2AuthStatePassed);
        EXPECT_EQ(connection->IsSupportedUSBHostMode(), c.supported);
    }

    EXPECT_FALSE(connection_->IsSupportedSNK());  // the wrist device's own facts
    for (bool fact : {true, false}) {
        Value facts = Value::dictionary();
        facts.set("CameraAdapterCapability", fact);
        ASSERT_TRUE(platform::plist::writeFileAtomically(platform::devicefacts::factsFilePath(), facts,
                                                         platform::plist::Format::Xml));
        EXPECT_EQ(connection_->IsSupportedSNK(), fact);
    }
}

// Locking holds the alert back; unlocking shows it with its callback. An
// alert held back when the connection goes is dropped.
TEST_F(ConnectionFeaturesTest, TheFindAppAlertWaitsWhileTheDeviceIsLockedAndShowsOnceItUnlocks) {
    auto &status = Acp2SystemStatus::sharedInstance();
    ASSERT_TRUE(status.startLockStateNotifications(lockQueue_));
    EXPECT_FALSE(status.IsHoldSwitchOn());
    std::atomic<int> unlocks{0};
    auto token = platform::notify::Center::defaultCenter().addObserver(
        std::string(kAcp2SystemStatusHoldSwitchStateChange), nullptr, nullptr,
        [&](const platform::notify::Notification &) { ++unlocks; });

    ASSERT_TRUE(shell::setDeviceLocked(true));
    ASSERT_TRUE(waitUntil([&] { return status.IsHoldSwitchOn(); }));
    std::atomic<int> answer{-1};
    connection_->postNoAppForAccessoryAlertWithCallback([&](uint32_t r) { answer = static_cast<int>(r); });
    EXPECT_TRUE(connection_->findAppForAccessoryAlertDelayedForLockScreen());
    EXPECT_TRUE(alert::shownAlerts().empty());

    ASSERT_TRUE(shell::setDeviceLocked(false));
    ASSERT_TRUE(waitUntil([&] { return alert::shownAlerts().size() == 1; }));
    EXPECT_FALSE(status.IsHoldSwitchOn());
    EXPECT_FALSE(connection_->findAppForAccessoryAlertDelayedForLockScreen());
    ASSERT_TRUE(alert::respond(alert::shownAlerts()[0].identifier, alert::kResponseAlternate));
    ASSERT_TRUE(waitUntil([&] { return answer.load() == 1; }));
    lockQueue_->sync([] {});
    EXPECT_EQ(unlocks.load(), 1);  // locking posted nothing

    // Held back, then the accessory goes: unlocking shows nothing.
    auto other = connect();
    ASSERT_TRUE(shell::setDeviceLocked(true));
    ASSERT_TRUE(waitUntil([&] { return status.IsHoldSwitchOn(); }));
    other->postNoAppForAccessoryAlertWithCallback([](uint32_t) {});
    ASSERT_TRUE(other->findAppForAccessoryAlertDelayedForLockScreen());
    ports_.back()->MainQ()->sync([&] { other->connectionDown(); });
    EXPECT_FALSE(other->findAppForAccessoryAlertDelayedForLockScreen());
    ASSERT_TRUE(shell::setDeviceLocked(false));
    ASSERT_TRUE(waitUntil([&] { return unlocks.load() == 2; }));
    lockQueue_->sync([] {});
    EXPECT_TRUE(alert::shownAlerts().empty());
    platform::notify::Center::defaultCenter().removeObserver(token);
}

}  // namespace
}  // namespace accessory
