// A serial accessory end to end: corvel-devregd holds what this test
// publishes as the device (the connector's accessory manager, the wired
// bus's byte stream and a serial line below the connector), accycarrierd
// makes a port on the line's node and accylinkd brings the link up with
// the accessory played by this test on the line's far end.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "accessory/link/tests/node_link_peer.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/devreg/devreg.h"
#include "platform/devreg/simulated_accessory_manager.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

namespace dr = platform::devreg;
using accessory::test::NodeLinkPeer;
using corvel::testing::LoggedProcess;
using corvel::testing::waitUntil;
using platform::Bytes;
using platform::Value;
using namespace std::chrono_literals;

bool listening(const char *service) {
    return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(service));
}

class SerialPortEndToEndTest : public ::testing::Test {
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
                    {ACCPORTSIM_PATH, {{dr::kPublishEntitlement, true}}},
                    {self, {{dr::kPublishEntitlement, true}}}}));
        registry_ = LoggedProcess::start(root_, "corvel-devregd", DEVREGD_PATH);
        ASSERT_TRUE(waitUntil([] {
            dr::mach_port_t master = 0;
            return dr::IOMasterPort(dr::MACH_PORT_NULL, &master) == dr::kIOReturnSuccess;
        }));
        if (simulatedPort_) {
            // The running system's simulated port publishes the connector.
            portSim_ = LoggedProcess::start(root_, "corvel-accportsim", ACCPORTSIM_PATH);
            ASSERT_TRUE(waitUntil([&] { return portSim_.logged("Publishing the device's connector"); }));
        } else {
            // The connector and the bus's byte stream (an accessory port
            // with no node), there before accycarrierd starts.
            connector_ = dr::SimulatedAccessoryManager::publish({.primaryPort = 1});
            ASSERT_TRUE(connector_);
            dr::SimulatedAccessoryPortService::Description stream;
            stream.parentID = connector_->entryID();
            stream_ = dr::SimulatedAccessoryPortService::publish(std::move(stream));
            ASSERT_TRUE(stream_);
        }

        const std::map<std::string, std::string> english = {{"LANGUAGE", "en_GB"}};
        carrier_ = LoggedProcess::start(root_, "accycarrierd", ACCYCARRIERD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accycarrierd.nbx"); }));
        link_ = LoggedProcess::start(root_, "accylinkd", ACCYLINKD_PATH, english);
        ASSERT_TRUE(waitUntil([] { return listening("com.ovrin.accylinkd.nbx"); }));
    }
    void TearDown() override {
        if (accessory_) accessory_->stop();
        if (HasFailure())
            for (const LoggedProcess *p : {&registry_, &carrier_, &link_, &portSim_})
                std::cerr << "--- " << p->name << "'s log ---\n" << p->text() << "\n";
    }

    // A serial line below the connector, and the accessory on its far end.
    void plugSerialAccessory(int32_t devicePort) {
        line_ = dr::SimulatedSerialAccessoryPort::publish(
            {.devicePort = devicePort, .managerPrimaryPort = 1, .parentID = connector_->entryID()});
        ASSERT_TRUE(line_);
        accessory_ = std::make_unique<NodeLinkPeer>(platform::FileDescriptor(dup(line_->deviceEnd())),
                                                    "com.ovrin.test.serial-accessory");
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

    void expectCleanStop() {
        if (simulatedPort_) {
            portSim_.process.signal(SIGTERM);
            EXPECT_TRUE(portSim_.process.wait(10s));
        }
        for (LoggedProcess *p : {&link_, &carrier_, &registry_}) {
            p->process.signal(SIGTERM);
            auto status = p->process.wait(10s);
            ASSERT_TRUE(status) << p->name;
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << p->name << " status " << *status;
        }
    }

    corvel::testing::TempRoot root_;
    bool simulatedPort_ = false;
    LoggedProcess registry_, carrier_, link_, portSim_;
    std::shared_ptr<dr::SimulatedAccessoryManager> connector_;
    std::shared_ptr<dr::SimulatedAccessoryPortService> stream_;
    std::shared_ptr<dr::SimulatedSerialAccessoryPort> line_;
    std::unique_ptr<NodeLinkPeer> accessory_;
};

TEST_F(SerialPortEndToEndTest, ASerialAccessoryBringsItsLinkUpAndLeavesWithItsLine) {
    plugSerialAccessory(3);
    // A line on the connector's own manager starts at once, with power.
    EXPECT_TRUE(waitUntil([&] { return connector_->powerMode() == 3; }));
    // The bus's stream is no serial line: no port was tried on it.
    EXPECT_FALSE(carrier_.logged("could not create port"));
    EXPECT_EQ(stream_->openConnections(), 0u);
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();

    line_->terminate();
    const std::string left = "transportLeft: portAddr = " + std::to_string(id);
    EXPECT_TRUE(waitUntil([&] { return link_.logged(left); }, 20s));
    expectCleanStop();
}

TEST_F(SerialPortEndToEndTest, ALineOnAnUnknownManagerGetsNoPort) {
    // No accessory manager has primary port 9: the line is skipped.
    auto orphan = dr::SimulatedSerialAccessoryPort::publish({.devicePort = 4, .managerPrimaryPort = 9});
    ASSERT_TRUE(orphan);
    ASSERT_TRUE(waitUntil([&] { return carrier_.logged("NULL acpPortManager! portNumber=4 portManagerNumber=9"); }));
    // A line that is known still gets its port afterwards.
    plugSerialAccessory(3);
    expectCleanStop();
}

// The running system's way: corvel-accportsim publishes the connector
// before accycarrierd starts, and a person attaches an accessory on one
// end of a pty pair with `corvel-accportsim serial <node>`.
class HandAttachedSerialEndToEndTest : public SerialPortEndToEndTest {
  protected:
    void SetUp() override {
        simulatedPort_ = true;
        SerialPortEndToEndTest::SetUp();
    }
};

TEST_F(HandAttachedSerialEndToEndTest, AnAccessoryOnAPtyAttachedByHandBringsItsLinkUp) {
    int accessoryEnd = -1, lineEnd = -1;
    char node[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    platform::FileDescriptor lineSide(lineEnd);
    const std::string log = root_.path() + "/attach.log";
    auto attach = corvel::testing::ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, node, log});
    ASSERT_TRUE(waitUntil([&] {
        return corvel::testing::readFile(log).find("Serial accessory line on") != std::string::npos;
    })) << corvel::testing::readFile(log);
    accessory_ = std::make_unique<NodeLinkPeer>(platform::FileDescriptor(accessoryEnd), "com.ovrin.test.hand-accessory");
    accessory_->start();
    ASSERT_TRUE(waitUntil([&] { return accessory_->connected(); }, 20s)) << corvel::testing::readFile(log);
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();

    // Stopping the command unplugs the line.
    attach.signal(SIGINT);
    auto status = attach.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = " + std::to_string(id)); }, 20s));
    expectCleanStop();
}

}  // namespace
