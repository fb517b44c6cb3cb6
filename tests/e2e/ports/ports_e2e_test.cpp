// An accessory over Bluetooth, end to end: the stack connects its
// accessory-link profile, accycarrierd makes a port on the device's serial
// node and accylinkd brings the link up with the accessory played by this
// test on the node's far end.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "accessory/link/tests/node_link_peer.h"
#include "platform/accauth/tests/accessory_test_authorities.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace bt = platform::bluetooth;
using accessory::test::NodeLinkPeer;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

const bt::Address kCar = {0x00, 0x1b, 0xdc, 0x0c, 0x00, 0x01};

bool listening(const char *service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

class PortsEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("Acp2Capability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        ASSERT_TRUE(platform::accauth::testing::installAccessoryAnchor());
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH, {{"com.ovrin.accycarrierd.transport-client", true}}},
                    {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}, {bt::kSessionEntitlement, true}}},
                    {self, {{bt::kControlEntitlement, true}, {"com.ovrin.accycarrierd.transport-client", true}}}}));
        const std::map<std::string, std::string> english = {{"LANGUAGE", "en_GB"}};
        btd_ = LoggedProcess::start(root_, "corvel-btd", CORVEL_BTD_PATH);
        ASSERT_TRUE(waitUntil([] { return listening(bt::kServiceName); }));
        carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
        ASSERT_TRUE(waitUntil([&] { return btd_.logged("Session \"com.ovrin.accycarrierd-"); }));
    }
    void TearDown() override {
        if (accessory_) accessory_->stop();
        if (HasFailure())
            for (const LoggedProcess *d : {&btd_, &carrier_, &link_})
                std::cerr << "--- " << d->name << "'s log ---\n" << d->text() << "\n";
    }

    // The car connects its accessory profile and brings the link up.
    void connectCar() {
        ASSERT_TRUE(bt::addDevice({kCar, "Car", bt::kServiceAccessoryLink, true}));
        ASSERT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 1; }));
        platform::FileDescriptor node = bt::deviceNode(kCar);
        ASSERT_TRUE(node.valid());
        accessory_ = std::make_unique<NodeLinkPeer>(std::move(node), "com.ovrin.test.bt-accessory");
        accessory_->start();
        ASSERT_TRUE(waitUntil([&] { return accessory_->connected(); }, 20s));
    }
    // The port accylinkd made for the accessory, from its log.
    std::optional<uint64_t> linkPortID() {
        const std::string text = link_.text();
        const size_t line = text.rfind("initWithPort:");
        if (line == std::string::npos) return std::nullopt;
        const size_t port = text.find("portID=0x", line);
        if (port == std::string::npos) return std::nullopt;
        return std::stoull(text.substr(port + 9), nullptr, 16);
    }

    corvel::testing::TempRoot root_;
    LoggedProcess btd_, carrier_, link_;
    std::unique_ptr<NodeLinkPeer> accessory_;
};

TEST_F(PortsEndToEndTest, ABluetoothAccessoryBringsItsLinkUpAndTheRadioOffTakesThePort) {
    connectCar();
    ASSERT_TRUE(bt::setModulePower(false));
    // The port is gone once it has given back its node.
    EXPECT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 0; }));
    accessory_->stop();
    accessory_.reset();
    ASSERT_TRUE(bt::setModulePower(true));
    // The device added connected comes back, and so does its port.
    EXPECT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 1; }));
}

TEST_F(PortsEndToEndTest, ALockedOutAccessoryIsDisconnectedAndRefusedWhenItComesBack) {
    connectCar();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    auto connection = platform::ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
    ASSERT_TRUE(connection);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value lockout = Value::dictionary();
    lockout.set("requestType", "setPortLockout");
    lockout.set("portID", *linkPortID());
    connection->send(lockout);
    ASSERT_TRUE(waitUntil([] { return bt::deviceState(kCar)->tokensOutstanding == 0; }));
    EXPECT_EQ(bt::deviceState(kCar)->connectedServices, 0u);
    const uint32_t disconnects = bt::deviceState(kCar)->disconnectRequests;
    ASSERT_TRUE(bt::setConnectedServices(kCar, bt::kServiceAccessoryLink));
    EXPECT_TRUE(waitUntil([&] { return bt::deviceState(kCar)->disconnectRequests == disconnects + 1; }));
    EXPECT_EQ(bt::deviceState(kCar)->connectedServices, 0u);
    EXPECT_EQ(bt::deviceState(kCar)->tokensOutstanding, 0u);
    connection->cancel();

    for (LoggedProcess *d : {&link_, &carrier_}) {
        d->process.signal(SIGTERM);
        auto status = d->process.wait(10s);
        ASSERT_TRUE(status) << d->name;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << d->name << " status " << *status;
    }
}

}  // namespace
