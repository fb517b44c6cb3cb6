// A wired accessory across the real daemons: corvel-devregd holds what this
// test publishes as the device (the connector's accessory manager, the
// bus's byte-stream port, an accessory manager behind the connector, the
// accessory's coprocessor, its serial line and its app-protocol
// interface), accycarrierd authenticates the accessory and carries its
// bytes, accylinkd runs its links and corvel-alertd shows the alerts. The
// accessory speaks on the bus only once it has power, as hardware does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "accessory/link/tests/node_link_peer.h"
#include "accessory/link/tests/queued_link_peer.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/alert/alert.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/ea_interface.h"
#include "platform/devreg/simulated_accessory.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace dr = platform::devreg;
namespace accauth = platform::accauth;
namespace alert = platform::alert;
using namespace std::chrono_literals;

// The accessory's manager: above 5, so its serial line waits for the bus.
constexpr int32_t kAccessoryPort = 7;
constexpr const char *kNoChargeText = "This accessory cannot charge the device.";

bool listening(const char *service) {
    const std::string path = platform::ipc::serviceSocketPath(service);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool up = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::close(fd);
    return up;
}

class WiredBusEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH,
                     {{"com.ovrin.accycarrierd.transport-client", true}, {dr::kModifyEntitlement, true}}},
                    {ACCYCARRIERD_PATH,
                     {{"com.ovrin.accylinkd.transport", true},
                      {dr::kModifyEntitlement, true},
                      {alert::kPostEntitlement, true}}},
                    {self, {{dr::kPublishEntitlement, true}, {alert::kRespondEntitlement, true}}}}));
        ASSERT_TRUE(accauth::testing::installAccessoryAnchor());
        installAlertTexts();
        alerts_ = LoggedProcess::start(root_, "corvel-alertd", CORVEL_ALERTD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening(alert::kServiceName); }));
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            dr::mach_port_t master = 0;
            return dr::IOMasterPort(dr::MACH_PORT_NULL, &master) == dr::kIOReturnSuccess;
        }));
        // The device's connector, whose accessories offer bulk data, and
        // the bus's byte stream: there before accycarrierd starts.
        connector_ = dr::SimulatedAccessoryManager::publish({.primaryPort = 1, .digitalID = Bytes{0x00, 0x00, 0x01}});
        ASSERT_TRUE(connector_);
        // A serial line on the connector with the stream's numbers, ahead
        // of it: a line is never the bus's stream.
        line_ = dr::SimulatedSerialAccessoryPort::publish(
            {.devicePort = 256, .managerPrimaryPort = 1, .transportType = 8, .parentID = connector_->entryID()});
        ASSERT_TRUE(line_);
        dr::SimulatedAccessoryPortService::Description stream;
        stream.parentID = connector_->entryID();
        stream.onTransmit = [this](const Bytes &bytes) { accessory_.receiveLater(bytes); };
        stream_ = dr::SimulatedAccessoryPortService::publish(std::move(stream));
        ASSERT_TRUE(stream_);

        const std::map<std::string, std::string> english = {{"LANGUAGE", "en_GB"}};
        carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
    }
    void TearDown() override {
        if (serialAccessory_) serialAccessory_->stop();
        if (HasFailure())
            for (const LoggedProcess *p : {&registry_, &carrier_, &link_, &alerts_})
                std::cerr << "--- " << p->name << "'s log ---\n" << p->text() << "\n";
        alerts_.process.signal(SIGTERM);
        alerts_.process.wait(10s);
    }

    // The accessory framework's texts of the alerts.
    void installAlertTexts() {
        const std::string bundle = root_.resolve("/System/Library/PrivateFrameworks/AccessoryFramework.framework");
        ASSERT_TRUE(platform::paths::makeDirectories(bundle + "/en.lproj"));
        Value info = Value::dictionary();
        info.set("CFBundleIdentifier", "com.ovrin.AccessoryFramework");
        ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/Info.plist", info, platform::plist::Format::Xml));
        Value strings = Value::dictionary();
        strings.set("ACCESSORY_NOCHARGE_ZIDIZ", kNoChargeText);
        strings.set("DISMISS_STRING", "Dismiss");
        ASSERT_TRUE(platform::plist::writeFileAtomically(bundle + "/en.lproj/Framework.strings", strings,
                                                         platform::plist::Format::Xml));
    }

    // An accessory behind the connector; its bus port opens the stream.
    void plugAccessory() {
        accessory_.reset();
        manager_ = dr::SimulatedAccessoryManager::publish(
            {.primaryPort = kAccessoryPort, .parentID = connector_->entryID()});
        ASSERT_TRUE(manager_);
        ASSERT_TRUE(waitUntil([&] { return stream_->openConnections() == 1; }, 20s));
    }

    // The accessory's serial line.
    void plugSerialLine() {
        serial_ = dr::SimulatedSerialAccessoryPort::publish(
            {.devicePort = 8, .managerPrimaryPort = kAccessoryPort, .parentID = manager_->entryID()});
        ASSERT_TRUE(serial_);
    }
    // Once the line's port has started, the accessory on its far end sends
    // its SYN.
    void startSerialAccessory() {
        ASSERT_TRUE(waitUntil([&] { return carrier_.logged("StartPort (8/7)"); }, 20s));
        serialAccessory_ = std::make_unique<accessory::test::NodeLinkPeer>(
            platform::FileDescriptor(dup(serial_->deviceEnd())), "com.ovrin.test.wired-serial");
        serialAccessory_->start();
    }

    // The port accylinkd made last, from its log.
    std::optional<uint64_t> linkPortID() {
        const std::string text = link_.text();
        const size_t line = text.rfind("initWithPort:");
        if (line == std::string::npos) return std::nullopt;
        const size_t port = text.find("portID=0x", line);
        if (port == std::string::npos) return std::nullopt;
        return std::stoull(text.substr(port + 9), nullptr, 16);
    }

    // A coprocessor below the accessory (or the given manager), with the
    // named certificate, signing with the named key.
    void publishCoprocessor(const std::string &certificate, const std::string &key, uint64_t parent = 0) {
        dr::SimulatedCoprocessor::Description d;
        d.certificate = accauth::testing::accessoryCertificateBytes(certificate);
        d.authMajorVersion = static_cast<uint8_t>(accauth::coprocessorCertificateVersion(*d.certificate));
        d.certificateSerialNumber =
            accauth::serialNumberString(*accauth::coprocessorCertificateSerialNumber(*d.certificate));
        d.parentID = parent ? parent : manager_->entryID();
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
        accessory_.start(config, [this](const Bytes &bytes) { stream_->send(bytes); });
    }

    void expectCleanStop() {
        for (LoggedProcess *p : {&link_, &carrier_, &registry_}) {
            p->process.signal(SIGTERM);
            auto status = p->process.wait(10s);
            ASSERT_TRUE(status) << p->name;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->name << " status " << *status;
        }
    }

    corvel::testing::TempRoot root_;
    LoggedProcess alerts_, registry_, carrier_, link_;
    std::shared_ptr<dr::SimulatedAccessoryManager> connector_, manager_;
    std::shared_ptr<dr::SimulatedAccessoryPortService> stream_;
    std::shared_ptr<dr::SimulatedSerialAccessoryPort> line_, serial_;
    std::vector<std::shared_ptr<dr::SimulatedCoprocessor>> coprocessors_;
    std::shared_ptr<dr::SimulatedEAInterface> interface_;
    std::unique_ptr<accessory::test::NodeLinkPeer> serialAccessory_;
    accessory::test::QueuedLinkPeer accessory_{"com.ovrin.test.wired-accessory"};
};

TEST_F(WiredBusEndToEndTest, AGenuineAccessoryGetsPowerFeaturesItsSerialLineAndItsInterfaceAndThenItsLink) {
    plugAccessory();
    // The serial line waits for the bus to start it.
    plugSerialLine();
    // Attached but not authenticated: no power, nothing allowed or revoked.
    EXPECT_EQ(manager_->powerMode(), 0);
    EXPECT_EQ(manager_->revokedFeatures(), 0u);

    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    ASSERT_TRUE(waitUntil([&] { return manager_->powerMode() == 3; }, 20s));
    // Charging allowed: 0x0041 revoked, then 0xFFBE allowed.
    EXPECT_EQ(manager_->revokedFeatures(), 0x0041u);
    EXPECT_EQ(coprocessors_[0]->challenges(), 1);
    // The pass starts the line: its SYN gets the SYN-ACK.
    startSerialAccessory();
    ASSERT_TRUE(waitUntil([&] { return serialAccessory_->connected(); }, 20s));
    EXPECT_GE(serialAccessory_->synAcks(), 1);

    // The accessory's app-protocol interface: accylinkd hears of it and
    // declares its protocol on the accessory's manager.
    interface_ = dr::SimulatedEAInterface::publish({.protocol = "com.ovrin.test.wired", .parentID = manager_->entryID()});
    ASSERT_TRUE(interface_);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("EA device supports com.ovrin.test.wired protocol"); }, 20s));

    powerUpAccessory();
    ASSERT_TRUE(waitUntil([&] { return accessory_.with([](auto &a) { return a.connected(); }); }, 20s));
    EXPECT_GE(accessory_.with([](auto &a) { return a.synAcks; }), 1);

    // The accessory goes: its port leaves, the stream is closed.
    interface_->terminate();
    coprocessors_[0]->terminate();
    manager_->terminate();
    EXPECT_TRUE(waitUntil([&] { return stream_->openConnections() == 0; }, 20s));
    expectCleanStop();
}

TEST_F(WiredBusEndToEndTest, ACoprocessorSigningWithAnotherKeyIsRefused) {
    plugAccessory();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v2");
    // Every try fails: all features revoked, no power ever.
    ASSERT_TRUE(waitUntil([&] { return manager_->revokedFeatures() == 0xFFFFu; }, 20s));
    EXPECT_EQ(coprocessors_[0]->challenges(), 5);
    EXPECT_TRUE(manager_->powerHistory().empty());
    expectCleanStop();
}

// The connector's own coprocessor failing drops what is below the
// connector and locks the wired port types out.
TEST_F(WiredBusEndToEndTest, AConnectorCoprocessorSigningWithAnotherKeyDropsThePortsBelowAndLocksOutSerial) {
    plugAccessory();
    plugSerialLine();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    startSerialAccessory();
    ASSERT_TRUE(waitUntil([&] { return serialAccessory_->connected(); }, 20s));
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
    expectCleanStop();
}

}  // namespace
