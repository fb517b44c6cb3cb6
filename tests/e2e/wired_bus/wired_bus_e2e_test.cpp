// A wired accessory across the real daemons: corvel-devregd holds what this
// test publishes as the device (the connector's accessory manager, the
// bus's byte-stream port, an accessory manager behind the connector, the
// accessory's coprocessor, its serial line and its app-protocol
// interface), accycarrierd authenticates the accessory and carries its
// bytes, accylinkd runs its links and corvel-alertd shows the alerts. The
// accessory speaks on the bus only once it has power, as hardware does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/accauth/coprocessor_checks.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/alert/alert.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/ea_interface.h"
#include "platform/devreg/simulated_accessory.h"
#include "platform/locale/locale_preferences.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "tests/support/accessory_rig.h"
#include "tests/support/deliverable_entitlements.h"

namespace {

using namespace corvel::testing;
namespace dr = platform::devreg;
namespace accauth = platform::accauth;
namespace alert = platform::alert;

// The accessory's manager: above 5, so its serial line waits for the bus.
constexpr int32_t kAccessoryPort = 7;
constexpr const char *kNoChargeText = "This accessory cannot charge the device.";

class WiredBusEndToEndTest : public AccessoryEndToEndTest {
  protected:
    WiredBusEndToEndTest() : AccessoryEndToEndTest(PortKind::WiredBus, "com.ovrin.test.wired-accessory") {
        wiredAccessoryPort_ = kAccessoryPort;
    }

    // accycarrierd posts its alerts with the entitlements it ships.
    std::map<std::string, Value::Dictionary> extraPolicy() const override {
        return {{ACCYCARRIERD_PATH, deliverableEntitlements(DELIVERABLES_DIR, "accycarrierd")},
                {std::filesystem::read_symlink("/proc/self/exe").string(), {{alert::kRespondEntitlement, true}}}};
    }
    void beforeCarrier() override {
        // Port detection starts at once, as during boot, not a restore delay on.
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accycarrierd", "AccPowerOnDelayAfterBoot", Value(int64_t{0})));
        ASSERT_TRUE(platform::prefs::synchronize("com.ovrin.accycarrierd"));
        // The accessory framework's texts of the alerts.
        ASSERT_TRUE(installAccessoryFrameworkTexts(
            root_, {{"ACCESSORY_NOCHARGE_ZIDIZ", kNoChargeText}, {"DISMISS_STRING", "Dismiss"}}));
        startDaemon("corvel-alertd", CORVEL_ALERTD_PATH, alert::kServiceName);
        // A serial line on the connector with the stream's numbers, ahead
        // of it: a line is never the bus's stream.
        line_ = dr::SimulatedSerialAccessoryPort::publish(
            {.devicePort = 256, .managerPrimaryPort = 1, .transportType = 8, .parentID = connector_->entryID()});
        ASSERT_TRUE(line_);
    }
    void TearDown() override {
        serialAccessory_.stop();
        AccessoryEndToEndTest::TearDown();
    }

    // The accessory's serial line.
    void plugSerialLine() {
        serial_ = dr::SimulatedSerialAccessoryPort::publish(
            {.devicePort = 8, .managerPrimaryPort = kAccessoryPort, .parentID = accessoryManager_->entryID()});
        ASSERT_TRUE(serial_);
    }
    // Once the line's port has started, the accessory on its far end sends
    // its SYN.
    void startSerialAccessory() {
        ASSERT_TRUE(waitUntil([&] { return carrier_.logged("StartPort (8/7)"); }, 20s));
        serialAccessory_.startOnNode(platform::FileDescriptor(dup(serial_->deviceEnd())), accessoryLinkConfig());
    }

    // A coprocessor below the accessory (or the given manager), with the
    // named certificate, signing with the named key.
    void publishCoprocessor(const std::string &certificate, const std::string &key, uint64_t parent = 0) {
        dr::SimulatedCoprocessor::Description d;
        d.certificate = accauth::testing::accessoryCertificateBytes(certificate);
        d.authMajorVersion = static_cast<uint8_t>(accauth::coprocessorCertificateVersion(*d.certificate));
        d.certificateSerialNumber =
            accauth::serialNumberString(*accauth::coprocessorCertificateSerialNumber(*d.certificate));
        d.parentID = parent ? parent : accessoryManager_->entryID();
        auto signer = accauth::testing::authorityKey(key);
        d.signer = [signer](const Bytes &challenge) -> std::optional<Bytes> {
            if (!signer) return std::nullopt;
            return accauth::signChallenge(*signer, challenge);
        };
        coprocessors_.push_back(dr::SimulatedCoprocessor::publish(std::move(d)));
        ASSERT_TRUE(coprocessors_.back());
    }

    // The accessory starts its link on the stream once it has power.
    void powerUpAccessory() {
        accessory::test::PeerConfig config;
        config.sendDetect = false;
        startLink(config);
    }

    std::shared_ptr<dr::SimulatedSerialAccessoryPort> serial_;
    std::vector<std::shared_ptr<dr::SimulatedCoprocessor>> coprocessors_;
    std::shared_ptr<dr::SimulatedEAInterface> interface_;
    PluggedAccessory serialAccessory_{"com.ovrin.test.wired-serial"};
};

TEST_F(WiredBusEndToEndTest, AGenuineAccessoryGetsPowerFeaturesItsSerialLineAndItsInterfaceAndThenItsLink) {
    attachAccessory();
    // The serial line waits for the bus to start it.
    plugSerialLine();
    // Attached but not authenticated: no power, nothing allowed or revoked.
    EXPECT_EQ(accessoryManager_->powerMode(), 0);
    EXPECT_EQ(accessoryManager_->revokedFeatures(), 0u);

    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    ASSERT_TRUE(waitUntil([&] { return accessoryManager_->powerMode() == 3; }, 20s));
    // Charging allowed: 0x0041 revoked, then 0xFFBE allowed.
    EXPECT_EQ(accessoryManager_->revokedFeatures(), 0x0041u);
    EXPECT_EQ(coprocessors_[0]->challenges(), 1);
    // The pass starts the line: its SYN gets the SYN-ACK.
    startSerialAccessory();
    ASSERT_TRUE(waitUntil([&] { return serialAccessory_.connected(); }, 20s));
    EXPECT_GE(serialAccessory_.synAcks(), 1);

    // The accessory's app-protocol interface: accylinkd hears of it and
    // declares its protocol on the accessory's manager.
    interface_ = dr::SimulatedEAInterface::publish({.protocol = "com.ovrin.test.wired", .parentID = accessoryManager_->entryID()});
    ASSERT_TRUE(interface_);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("EA device supports com.ovrin.test.wired protocol"); }, 20s));

    powerUpAccessory();
    ASSERT_TRUE(waitUntil([&] { return accessory_.with([](auto &a) { return a.connected(); }); }, 20s));
    EXPECT_GE(accessory_.with([](auto &a) { return a.synAcks; }), 1);

    // The accessory goes: its port leaves, the stream is closed.
    interface_->terminate();
    coprocessors_[0]->terminate();
    accessoryManager_->terminate();
    EXPECT_TRUE(waitUntil([&] { return stream_->openConnections() == 0; }, 20s));
    quit();
}

TEST_F(WiredBusEndToEndTest, ACoprocessorSigningWithAnotherKeyIsRefused) {
    attachAccessory();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v2");
    // Every try fails: all features revoked, no power ever.
    ASSERT_TRUE(waitUntil([&] { return accessoryManager_->revokedFeatures() == 0xFFFFu; }, 20s));
    EXPECT_EQ(coprocessors_[0]->challenges(), 5);
    EXPECT_TRUE(accessoryManager_->powerHistory().empty());
    quit();
}

// An accycarrierd started by hand beside the running one ends with 1 before
// it touches the connector: the accessory keeps its power and is not
// authenticated again.
TEST_F(WiredBusEndToEndTest, ASecondCarrierStartedByHandEndsLeavingTheConnectorAlone) {
    attachAccessory();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    ASSERT_TRUE(waitUntil([&] { return accessoryManager_->powerMode() == 3; }, 20s));
    const auto connectorPower = connector_->powerHistory();
    const auto accessoryPower = accessoryManager_->powerHistory();

    const std::string out = root_.path() + "/second-accycarrierd.log";
    ChildProcess second = ChildProcess::startWithOutputIn(out, ACCYCARRIERD_PATH);
    auto status = second.wait(20s);
    if (!status) {
        second.signal(SIGTERM);
        status = second.wait(20s);
        ADD_FAILURE() << "it kept running\n" << readFile(out);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status << "\n" << readFile(out);
    EXPECT_EQ(connector_->powerHistory(), connectorPower);
    EXPECT_EQ(accessoryManager_->powerHistory(), accessoryPower);
    EXPECT_EQ(accessoryManager_->powerMode(), 3);
    EXPECT_EQ(coprocessors_[0]->challenges(), 1);
    quit();
}

// The connector's own coprocessor failing drops what is below the
// connector and locks the wired port types out.
TEST_F(WiredBusEndToEndTest, AConnectorCoprocessorSigningWithAnotherKeyDropsThePortsBelowAndLocksOutSerial) {
    attachAccessory();
    plugSerialLine();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    startSerialAccessory();
    ASSERT_TRUE(waitUntil([&] { return serialAccessory_.connected(); }, 20s));
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t serialPort = *linkPortID();

    publishCoprocessor("accessory-cp-v3", "accessory-cp-v2", connector_->entryID());
    ASSERT_TRUE(waitUntil([&] { return connector_->revokedFeatures() == 0xFFFFu; }, 20s));
    EXPECT_EQ(coprocessors_[1]->challenges(), 5);
    // The accessory's bus port is gone, and with it the stream it held.
    EXPECT_TRUE(waitUntil([&] { return stream_->openConnections() == 0; }, 20s));
    // The serial line is locked out and accylinkd hears it leave.
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = " + std::to_string(serialPort)); }));
    EXPECT_TRUE(carrier_.logged("USB and serial ports locked out for 360 s"));
    std::vector<alert::ShownAlert> shown;
    ASSERT_TRUE(waitUntil([&] { return !(shown = alert::shownAlerts()).empty(); }));
    EXPECT_EQ(shown[0].content.message, kNoChargeText);
    EXPECT_EQ(shown[0].content.defaultButton, "Dismiss");
    quit();
}

// The alerts speak the user's language: the first of the global language
// list, whatever locale the daemon's environment has.
class ChosenLanguageWiredBusEndToEndTest : public WiredBusEndToEndTest {
  protected:
    void beforeCarrier() override {
        WiredBusEndToEndTest::beforeCarrier();
        if (HasFatalFailure()) return;
        const std::string french =
            root_.resolve("/System/Library/PrivateFrameworks/AccessoryFramework.framework/fr.lproj");
        ASSERT_TRUE(platform::paths::makeDirectories(french));
        Value strings = Value::dictionary();
        strings.set("ACCESSORY_NOCHARGE_ZIDIZ", kNoChargeTextInFrench);
        strings.set("DISMISS_STRING", "Fermer");
        ASSERT_TRUE(platform::plist::writeFileAtomically(french + "/Framework.strings", strings,
                                                         platform::plist::Format::Xml));
        ASSERT_TRUE(platform::prefs::setValue(platform::locale::kGlobalPreferencesDomain,
                                              platform::locale::kLanguagesKey, Value(Value::Array{Value("fr-FR")})));
    }
    static constexpr const char *kNoChargeTextInFrench = "Cet accessoire ne peut pas recharger l'appareil.";
};

TEST_F(ChosenLanguageWiredBusEndToEndTest, TheAlertOfAFailedConnectorIsInTheUsersLanguage) {
    attachAccessory();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    ASSERT_TRUE(waitUntil([&] { return accessoryManager_->powerMode() == 3; }, 20s));
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v2", connector_->entryID());
    std::vector<alert::ShownAlert> shown;
    ASSERT_TRUE(waitUntil([&] { return !(shown = alert::shownAlerts()).empty(); }, 20s));
    EXPECT_EQ(shown[0].content.message, kNoChargeTextInFrench);
    EXPECT_EQ(shown[0].content.defaultButton, "Fermer");
    quit();
}

}  // namespace
