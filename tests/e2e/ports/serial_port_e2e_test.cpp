// A serial accessory end to end: corvel-devregd holds what this test
// publishes as the device (the connector's accessory manager, the wired
// bus's byte stream and a serial line below the connector), accycarrierd
// makes a port on the line's node and accylinkd brings the link up with
// the accessory played by this test on the line's far end.

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "platform/devreg/accessory_manager.h"
#include "platform/devreg/devreg.h"
#include "platform/prefs/prefs.h"
#include "tests/support/accessory_rig.h"

namespace {

namespace dr = platform::devreg;
using namespace corvel::testing;

class SerialPortEndToEndTest : public AccessoryEndToEndTest {
  protected:
    SerialPortEndToEndTest() : AccessoryEndToEndTest(PortKind::Serial, "com.ovrin.test.serial-accessory") {}

    // A line's port is detached soon after its line goes (many cases end
    // with a line going and wait for its link to leave).
    void beforeCarrier() override {
        ASSERT_TRUE(platform::prefs::setValue("com.ovrin.accycarrierd", "AccPortDetachDebounce", platform::Value(int64_t{20})));
    }

    // A serial line below the connector, and the accessory on its far end.
    void plugSerialAccessory(int32_t devicePort) {
        serialDevicePort_ = devicePort;
        plugAccessory();
    }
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
    quit();
}

TEST_F(SerialPortEndToEndTest, ALineOnAnUnknownManagerGetsNoPort) {
    // No accessory manager has primary port 9: the line is skipped.
    auto orphan = dr::SimulatedSerialAccessoryPort::publish({.devicePort = 4, .managerPrimaryPort = 9});
    ASSERT_TRUE(orphan);
    ASSERT_TRUE(waitUntil([&] { return carrier_.logged("NULL acpPortManager! portNumber=4 portManagerNumber=9"); }));
    // A line that is known still gets its port afterwards.
    plugSerialAccessory(3);
    quit();
}

// The running system's way: corvel-accportsim publishes the connector
// before accycarrierd starts, and a person attaches an accessory on one
// end of a pty pair with `corvel-accportsim serial <node>`.
class HandAttachedSerialEndToEndTest : public SerialPortEndToEndTest {
  protected:
    HandAttachedSerialEndToEndTest() { withPortSimulator_ = true; }

    // The accessory speaks once the line's port (the default number, 3) is
    // started: what it sent before would wait for its first retry.
    void startAccessoryOnLine(int accessoryEnd) {
        ASSERT_TRUE(waitUntil([&] { return carrier_.logged("StartPort (3/"); }, 20s)) << carrier_.text();
        accessory_.startOnNode(platform::FileDescriptor(accessoryEnd), accessoryLinkConfig());
    }
};

TEST_F(HandAttachedSerialEndToEndTest, AnAccessoryOnAPtyAttachedByHandBringsItsLinkUp) {
    int accessoryEnd = -1, lineEnd = -1;
    char node[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    platform::FileDescriptor lineSide(lineEnd);
    const std::string log = root_.path() + "/attach.log";
    auto attach = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, node, log});
    ASSERT_TRUE(waitUntil([&] {
        return readFile(log).find("Serial accessory line on") != std::string::npos;
    })) << readFile(log);
    startAccessoryOnLine(accessoryEnd);
    ASSERT_TRUE(waitUntil([&] { return accessory_.connected(); }, 20s)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();

    // Stopping the command unplugs the line.
    attach.signal(SIGINT);
    auto status = attach.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = " + std::to_string(id)); }, 20s));
    quit();
}

TEST_F(HandAttachedSerialEndToEndTest, ASecondLineOnTheSamePortIsRefusedAndTheFirstStays) {
    int accessoryEnd = -1, lineEnd = -1, otherEnd = -1, otherLine = -1;
    char node[64] = {}, other[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&otherEnd, &otherLine, other, nullptr, nullptr), 0);
    platform::FileDescriptor lineSide(lineEnd), otherSide(otherEnd), otherLineSide(otherLine);
    const std::string log = root_.path() + "/attach.log", second = root_.path() + "/second.log";
    auto attach = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, node, log});
    ASSERT_TRUE(waitUntil([&] {
        return readFile(log).find("Serial accessory line on") != std::string::npos;
    })) << readFile(log);
    startAccessoryOnLine(accessoryEnd);
    ASSERT_TRUE(waitUntil([&] { return accessory_.connected(); }, 20s)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();

    // The second line takes the default port number too.
    auto again = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, other, second});
    auto status = again.wait(10s);
    ASSERT_TRUE(status) << readFile(second);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(second);
    EXPECT_NE(readFile(second).find("port 3 has a serial line already"), std::string::npos) << readFile(second);
    EXPECT_EQ(readFile(second).find("Serial accessory line on"), std::string::npos) << readFile(second);
    // Another port number is a line of its own.
    auto fourth = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" 4 >\"$2\" 2>&1", ACCPORTSIM_PATH, other, second});
    ASSERT_TRUE(waitUntil([&] {
        return readFile(second).find("Serial accessory line on " + std::string(other) + " (port 4)") !=
               std::string::npos;
    })) << readFile(second);
    fourth.signal(SIGINT);
    ASSERT_TRUE(fourth.wait(10s));

    // The first line's link is still the one up, and leaves with it.
    EXPECT_FALSE(link_.logged("transportLeft: portAddr = " + std::to_string(id)));
    EXPECT_TRUE(accessory_.connected());
    attach.signal(SIGINT);
    ASSERT_TRUE(attach.wait(10s));
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = " + std::to_string(id)); }, 20s));
    quit();
}

// Two lines on one terminal would have two ports read the accessory's bytes,
// each getting part of them: a node that has a line already is refused,
// under any port number and however its path is written.
TEST_F(HandAttachedSerialEndToEndTest, ASecondLineOnTheSameNodeIsRefusedAndTheFirstStays) {
    int accessoryEnd = -1, lineEnd = -1;
    char node[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    platform::FileDescriptor lineSide(lineEnd);
    const std::string log = root_.path() + "/attach.log", second = root_.path() + "/second.log";
    auto attach = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, node, log});
    ASSERT_TRUE(waitUntil([&] {
        return readFile(log).find("Serial accessory line on") != std::string::npos;
    })) << readFile(log);
    startAccessoryOnLine(accessoryEnd);
    ASSERT_TRUE(waitUntil([&] { return accessory_.connected(); }, 20s)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();

    const std::string name(node);
    const std::string other = "/dev/pts/../pts/" + name.substr(name.rfind('/') + 1);
    for (const std::string &again : {name, other}) {
        SCOPED_TRACE(again);
        auto refused = ChildProcess::start(
            "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" 4 >\"$2\" 2>&1", ACCPORTSIM_PATH, again, second});
        auto status = refused.wait(10s);
        ASSERT_TRUE(status) << readFile(second);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(second);
        EXPECT_NE(readFile(second).find("has a serial line already (port 3)"), std::string::npos) << readFile(second);
        EXPECT_EQ(readFile(second).find("Serial accessory line on"), std::string::npos) << readFile(second);
    }
    // The transport daemon made no port on the node a second time.
    EXPECT_FALSE(carrier_.logged("StartPort (4/1)")) << carrier_.text();
    EXPECT_FALSE(link_.logged("transportLeft: portAddr = " + std::to_string(id)));
    EXPECT_TRUE(accessory_.connected());
    attach.signal(SIGINT);
    ASSERT_TRUE(attach.wait(10s));
    quit();
}

TEST_F(HandAttachedSerialEndToEndTest, ALineTheRegistryRefusesToPublishSaysWhy) {
    int accessoryEnd = -1, lineEnd = -1;
    char node[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    platform::FileDescriptor accessorySide(accessoryEnd), lineSide(lineEnd);
    // A copy of the tool that the root's entitlement policy does not name.
    const std::string copy = root_.path() + "/corvel-accportsim-copy", log = root_.path() + "/attach.log";
    std::filesystem::copy_file(ACCPORTSIM_PATH, copy);
    auto attach = ChildProcess::start("/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", copy, node, log});
    auto status = attach.wait(10s);
    ASSERT_TRUE(status) << readFile(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(log);
    EXPECT_NE(readFile(log).find("may not publish in the registry"), std::string::npos) << readFile(log);
    EXPECT_EQ(readFile(log).find("must be a terminal"), std::string::npos) << readFile(log);
    quit();
}

// The port simulator ending takes the connector and every line below it out
// of the registry: a line attached by hand is unplugged then, and its
// command says so and ends rather than go on as if it were attached.
TEST_F(HandAttachedSerialEndToEndTest, ALineTakenWithItsConnectorEndsItsCommand) {
    const auto simulators = processesUnder(ACCPORTSIM_PATH, root_.path());
    ASSERT_EQ(simulators.size(), 1u);
    int accessoryEnd = -1, lineEnd = -1;
    char node[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    platform::FileDescriptor lineSide(lineEnd);
    const std::string log = root_.path() + "/attach.log";
    auto attach = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, node, log});
    ASSERT_TRUE(waitUntil([&] {
        return readFile(log).find("Serial accessory line on") != std::string::npos;
    })) << readFile(log);
    startAccessoryOnLine(accessoryEnd);
    ASSERT_TRUE(waitUntil([&] { return accessory_.connected(); }, 20s)) << readFile(log);
    ASSERT_TRUE(waitUntil([&] { return linkPortID().has_value(); }));
    const uint64_t id = *linkPortID();

    ASSERT_EQ(::kill(simulators[0], SIGTERM), 0);
    EXPECT_TRUE(waitUntil([&] { return link_.logged("transportLeft: portAddr = " + std::to_string(id)); }, 20s));
    auto status = attach.wait(20s);
    ASSERT_TRUE(status) << readFile(log);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(log);
    EXPECT_NE(readFile(log).find("the line on " + std::string(node) + " is unplugged"), std::string::npos)
        << readFile(log);
    quit();
}

// The launcher starts the port simulator again when it ends: its connector
// is a new entry, and a line attached below it then gets its accessory
// power from that one, not from the entry that went with the old simulator.
TEST_F(HandAttachedSerialEndToEndTest, ALineBelowAConnectorPublishedAnewGetsItsPower) {
    auto connector = [] {
        platform::Value matching = dr::IOServiceMatching(dr::kAccessoryManagerClass);
        matching.set(dr::kAccMgrPrimaryPortKey, int64_t{1});
        return dr::IOServiceGetMatchingService(dr::kIOMasterPortDefault, matching);
    };
    // The connector's entry, 0 while there is none.
    auto connectorID = [&] {
        uint64_t id = 0;
        if (const dr::io_service_t c = connector()) {
            dr::IORegistryEntryGetRegistryEntryID(c, &id);
            dr::IOObjectRelease(c);
        }
        return id;
    };
    const uint64_t first = connectorID();
    ASSERT_NE(first, 0u);
    const auto simulators = processesUnder(ACCPORTSIM_PATH, root_.path());
    ASSERT_EQ(simulators.size(), 1u);
    ASSERT_EQ(::kill(simulators[0], SIGTERM), 0);
    ASSERT_TRUE(waitUntil([&] { return connectorID() != first; }));
    startDaemon("corvel-accportsim", ACCPORTSIM_PATH, {}, true);
    ASSERT_TRUE(waitUntil([&] { return connectorID() != 0 && connectorID() != first; }));

    int accessoryEnd = -1, lineEnd = -1;
    char node[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, node, nullptr, nullptr), 0);
    platform::FileDescriptor accessorySide(accessoryEnd), lineSide(lineEnd);
    const std::string log = root_.path() + "/attach.log";
    auto attach = ChildProcess::start(
        "/bin/sh", {"-c", "exec \"$0\" serial \"$1\" >\"$2\" 2>&1", ACCPORTSIM_PATH, node, log});
    ASSERT_TRUE(waitUntil([&] { return readFile(log).find("Serial accessory line on") != std::string::npos; }))
        << readFile(log);
    auto powerMode = [&] {
        const dr::io_service_t c = connector();
        if (!c) return int64_t{-1};
        const int64_t mode = dr::IORegistryEntryCreateCFProperty(c, dr::kAccMgrPowerModeKey).intValue(-1);
        dr::IOObjectRelease(c);
        return mode;
    };
    constexpr int64_t kPowerOn = 3;
    EXPECT_TRUE(waitUntil([&] { return powerMode() == kPowerOn; }, 20s)) << powerMode() << "\n" << carrier_.text();
    EXPECT_FALSE(carrier_.logged("IOServiceOpen failed")) << carrier_.text();

    attach.signal(SIGINT);
    ASSERT_TRUE(attach.wait(10s));
    quit();
}

}  // namespace
