// A USB accessory end to end: corvel-devregd holds the USB device this test
// publishes (one vendor interface marked for the accessory protocol, with
// a bulk IN and a bulk OUT pipe), accycarrierd makes its USB host port on
// the interface and accylinkd brings the link up with the accessory this
// test plays on the pipes' far end. For the pass accylinkd would report
// after authentication, the test speaks to accycarrierd as accylinkd does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "accessory/link/tests/queued_link_peer.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/usb_simulated.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace dr = platform::devreg;
using accessory::test::LinkPeer;
using accessory::test::PeerConfig;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

constexpr uint8_t kInterface = 0, kIn = 0x81, kOut = 0x02;

bool listening(const char *service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

// The accessory behind the device's pipes.
class USBAccessory {
  public:
    explicit USBAccessory(std::shared_ptr<dr::SimulatedUSBDevice> device) : device_(std::move(device)) {}
    ~USBAccessory() { stop(); }

    void start() {
        PeerConfig config;
        config.sendDetect = false;
        config.sessions = {{1, accessory::kAcp2ServiceTypeControl, 1, false}};
        peer_.start(config, [this](const Bytes &bytes) { device_->feed(kInterface, kIn, bytes); });
        reader_ = std::thread([this] {
            while (!stop_) {
                if (!device_->waitForWritten(kInterface, kOut, 1, 20ms)) continue;
                peer_.receiveLater(device_->takeWritten(kInterface, kOut));
            }
        });
    }
    bool connected() {
        return peer_.with([](LinkPeer &a) { return a.connected(); });
    }
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        peer_.reset();
    }

  private:
    std::shared_ptr<dr::SimulatedUSBDevice> device_;
    accessory::test::QueuedLinkPeer peer_{"com.ovrin.test.usb-accessory"};
    std::thread reader_;
    std::atomic<bool> stop_{false};
};

class USBHostPortEndToEndTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::paths::makeDirectories(root_.resolve("/etc/corvel")));
        Value facts = Value::dictionary();
        facts.set("Acp2Capability", true);
        ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/device-facts.plist"), facts,
                                                         platform::plist::Format::Binary));
        const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{ACCYLINKD_PATH,
                     {{"com.ovrin.accycarrierd.transport-client", true}, {dr::kModifyEntitlement, true}}},
                    {ACCYCARRIERD_PATH, {{"com.ovrin.accylinkd.transport", true}, {dr::kModifyEntitlement, true}}},
                    {self, {{dr::kPublishEntitlement, true}, {"com.ovrin.accycarrierd.transport-client", true}}}}));
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            dr::mach_port_t master = 0;
            return dr::IOMasterPort(dr::MACH_PORT_NULL, &master) == dr::kIOReturnSuccess;
        }));
        const std::map<std::string, std::string> english = {{"LANGUAGE", "en_GB"}};
        carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
    }
    void TearDown() override {
        if (accessory_) accessory_->stop();
        if (HasFailure())
            for (const LoggedProcess *p : {&registry_, &carrier_, &link_})
                std::cerr << "--- " << p->name << "'s log ---\n" << p->text() << "\n";
    }

    void plug() {
        dr::SimulatedUSBDevice::Interface i;
        i.number = kInterface;
        i.interfaceSubClass = 0xF0;
        i.alternates = {{{kIn, dr::kUSBBulk, 512, 0}, {kOut, dr::kUSBBulk, 512, 0}}};
        i.properties = {{"SupportsACP", Value(true)}};
        device_ = dr::SimulatedUSBDevice::publish({.speed = dr::kUSBDeviceSpeedHigh, .interfaces = {i}});
        ASSERT_TRUE(device_);
        accessory_ = std::make_unique<USBAccessory>(device_);
        accessory_->start();
        ASSERT_TRUE(waitUntil([&] { return accessory_->connected(); }, 20s));
    }
    std::optional<uint64_t> linkPortID() {
        const std::string text = link_.text();
        const size_t line = text.rfind("initWithPort:");
        if (line == std::string::npos) return std::nullopt;
        const size_t port = text.find("portID=0x", line);
        if (port == std::string::npos) return std::nullopt;
        return std::stoull(text.substr(port + 9), nullptr, 16);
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
    std::shared_ptr<dr::SimulatedUSBDevice> device_;
    std::unique_ptr<USBAccessory> accessory_;
};

TEST_F(USBHostPortEndToEndTest, AUSBAccessoryBringsItsLinkUpPassesAndLeavesWithItsDevice) {
    plug();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();
    EXPECT_TRUE(device_->isOpen(kInterface));

    // The pass as accylinkd reports it, with an NCM interface and a HID one.
    auto connection = platform::ipc::Connection::createForService("com.ovrin.accycarrierd.nbx", nullptr);
    ASSERT_TRUE(connection);
    connection->setEventHandler([](const Value &) {});
    connection->activate();
    Value hid = Value::dictionary();
    hid.set("requestType", "USBHostHIDComponentInfo");
    hid.set("portID", id);
    hid.set("interfaceNumber", uint64_t{1});
    hid.set("HIDFunctionType", uint64_t{2});
    connection->send(hid);
    Value huge = hid;
    huge.set("interfaceNumber", uint64_t{1} << 40);  // names no interface: refused
    connection->send(huge);
    Value passed = Value::dictionary();
    passed.set("requestType", "handleAuthenticationPassed");
    passed.set("portID", id);
    passed.set("hasNCM", true);
    passed.set("NCMInterfaceNumber", uint64_t{3});
    connection->send(passed);
    ASSERT_TRUE(device_->waitForProperty(dr::kUSBInterfacePropertiesKey, 10s));
    const Value::Dictionary props = device_->properties();
    EXPECT_EQ(props.at(dr::kUSBAuthenticatedKey), Value(true));
    const Value::Array *interfaces = props.at(dr::kUSBInterfacePropertiesKey).asArray();
    ASSERT_TRUE(interfaces);
    ASSERT_EQ(interfaces->size(), 4u);
    EXPECT_EQ((*interfaces)[1], Value(Value::Dictionary{{"ACPHIDAccessoryCategory", Value(2)}}));
    EXPECT_EQ((*interfaces)[3], Value(Value::Dictionary{{"NetworkInterfaceFlags", Value(0x20000000)}}));
    connection->cancel();

    // The device goes: accylinkd hears the port leave.
    device_->remove();
    const std::string left = "transportLeft: portAddr = " + std::to_string(id);
    EXPECT_TRUE(waitUntil([&] { return link_.logged(left); }, 20s));
    accessory_->stop();
    expectCleanStop();
}

// accycarrierd stopping with the port live ends the port first: the
// interface is closed and the device told the accessory is no longer
// authenticated.
TEST_F(USBHostPortEndToEndTest, StoppingTheDaemonEndsALivePort) {
    plug();
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    carrier_.process.signal(SIGTERM);
    auto status = carrier_.process.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
    const Value::Dictionary props = device_->properties();
    ASSERT_EQ(props.count(dr::kUSBAuthenticatedKey), 1u);
    EXPECT_EQ(props.at(dr::kUSBAuthenticatedKey), Value(false));
    EXPECT_FALSE(device_->isOpen(kInterface));
}

}  // namespace
