// A wired accessory across the real daemons: corvel-devregd holds what this
// test publishes as the device (the connector's accessory manager, the
// bus's byte-stream port, an accessory manager behind the connector and the
// accessory's coprocessor), accycarrierd authenticates the accessory and
// carries its bytes, accylinkd runs its link. The accessory speaks only
// once it has power, as hardware does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iostream>

#include "accessory/link/tests/queued_link_peer.h"
#include "platform/accauth/coprocessor_checks.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/simulated_accessory.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/ipc/service_address.h"
#include "tests/support/test_support.h"

namespace {

using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
namespace dr = platform::devreg;
namespace accauth = platform::accauth;
using namespace std::chrono_literals;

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
                    {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}, {dr::kModifyEntitlement, true}}},
                    {self, {{dr::kPublishEntitlement, true}}}}));
        ASSERT_TRUE(accauth::testing::installAccessoryAnchor());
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
        dr::SimulatedAccessoryPort::Description stream;
        stream.parentID = connector_->entryID();
        stream.onTransmit = [this](const Bytes &bytes) { accessory_.receiveLater(bytes); };
        stream_ = dr::SimulatedAccessoryPort::publish(std::move(stream));
        ASSERT_TRUE(stream_);

        carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
    }
    void TearDown() override {
        if (HasFailure())
            for (const LoggedProcess *p : {&registry_, &carrier_, &link_})
                std::cerr << "--- " << p->name << "'s log ---\n" << p->text() << "\n";
    }

    // An accessory behind the connector; its bus port opens the stream.
    void plugAccessory() {
        accessory_.reset();
        manager_ = dr::SimulatedAccessoryManager::publish({.primaryPort = 2, .parentID = connector_->entryID()});
        ASSERT_TRUE(manager_);
        ASSERT_TRUE(waitUntil([&] { return stream_->openConnections() == 1; }, 20s));
    }

    // Its coprocessor, with the named certificate, signing with the named key.
    void publishCoprocessor(const std::string &certificate, const std::string &key) {
        dr::SimulatedCoprocessor::Description d;
        d.certificate = accauth::testing::accessoryCertificateBytes(certificate);
        d.authMajorVersion = static_cast<uint8_t>(accauth::coprocessorCertificateVersion(*d.certificate));
        d.certificateSerialNumber =
            accauth::serialNumberString(*accauth::coprocessorCertificateSerialNumber(*d.certificate));
        d.parentID = manager_->entryID();
        auto signer = accauth::testing::authorityKey(key);
        d.signer = [signer](const Bytes &challenge) -> std::optional<Bytes> {
            if (!signer) return std::nullopt;
            return accauth::signChallenge(*signer, challenge);
        };
        coprocessor_ = dr::SimulatedCoprocessor::publish(std::move(d));
        ASSERT_TRUE(coprocessor_);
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
    LoggedProcess registry_, carrier_, link_;
    std::shared_ptr<dr::SimulatedAccessoryManager> connector_, manager_;
    std::shared_ptr<dr::SimulatedAccessoryPort> stream_;
    std::shared_ptr<dr::SimulatedSerialAccessoryPort> line_;
    std::shared_ptr<dr::SimulatedCoprocessor> coprocessor_;
    accessory::test::QueuedLinkPeer accessory_{"com.ovrin.test.wired-accessory"};
};

TEST_F(WiredBusEndToEndTest, AGenuineAccessoryGetsPowerAndFeaturesAndThenItsLink) {
    plugAccessory();
    // Attached but not authenticated: no power, nothing allowed or revoked.
    EXPECT_EQ(manager_->powerMode(), 0);
    EXPECT_EQ(manager_->revokedFeatures(), 0u);

    publishCoprocessor("accessory-cp-v3", "accessory-cp-v3");
    ASSERT_TRUE(waitUntil([&] { return manager_->powerMode() == 3; }, 20s));
    // Charging allowed: 0x0041 revoked, then 0xFFBE allowed.
    EXPECT_EQ(manager_->revokedFeatures(), 0x0041u);
    EXPECT_EQ(coprocessor_->challenges(), 1);

    powerUpAccessory();
    ASSERT_TRUE(waitUntil([&] { return accessory_.with([](auto &a) { return a.connected(); }); }, 20s));
    EXPECT_GE(accessory_.with([](auto &a) { return a.synAcks; }), 1);

    // The accessory goes: its port leaves, the stream is closed.
    coprocessor_->terminate();
    manager_->terminate();
    EXPECT_TRUE(waitUntil([&] { return stream_->openConnections() == 0; }, 20s));
    expectCleanStop();
}

TEST_F(WiredBusEndToEndTest, ACoprocessorSigningWithAnotherKeyIsRefused) {
    plugAccessory();
    publishCoprocessor("accessory-cp-v3", "accessory-cp-v2");
    // Every try fails: all features revoked, no power ever.
    ASSERT_TRUE(waitUntil([&] { return manager_->revokedFeatures() == 0xFFFFu; }, 20s));
    EXPECT_EQ(coprocessor_->challenges(), 5);
    EXPECT_TRUE(manager_->powerHistory().empty());
    expectCleanStop();
}

}  // namespace
