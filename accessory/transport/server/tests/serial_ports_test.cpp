// Serial lines the registry publishes, against the registry daemon in this
// process: which get a port, which start at once, and what becomes of a
// line's port when the line goes or is published again.

#include <gtest/gtest.h>
#include <pty.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>

#include "accessory/transport/ports/devreg_port.h"
#include "accessory/transport/ports/port_list.h"
#include "accessory/transport/ports/transport_logging.h"
#include "accessory/transport/server/tests/server_fixture.h"
#include "platform/devreg/accessory_port_service.h"
#include "platform/devreg/accessory_serial_port.h"
#include "platform/prefs/prefs.h"

namespace {

using namespace accessory;
using namespace accessory::test;
namespace dr = platform::devreg;
using namespace std::chrono_literals;

// A line's port is detached and deleted sooner than by default: every case
// ends with its lines going, and many see one go before.
constexpr auto kDetachDebounce = 20ms;
constexpr auto kDeleteDelay = 30ms;

class SerialPortsTest : public ServerTest {
  protected:
    void SetUp() override {
        ASSERT_TRUE(platform::prefs::setValue(kACPTransportPreferencesDomain, "AccPortDetachDebounce",
                                              platform::Value(int64_t{kDetachDebounce.count()})));
        ASSERT_TRUE(platform::prefs::setValue(kACPTransportPreferencesDomain, "AccPortDeleteDelay",
                                              platform::Value(int64_t{kDeleteDelay.count()})));
        ServerTest::SetUp();
        if (HasFatalFailure()) return;
        server_->_listenForAccessoryPortChanges();
    }
    void TearDown() override {
        // The lines go, and their ports with them, before the server does.
        lines_.clear();
        EXPECT_TRUE(pumpUntil([] { return devRegPorts() == 0; }));
        // A transient port leaves the list when it is detached but is deleted
        // (its reader joined) on the main queue a delay later: a marker put
        // there a full delay from now runs after every such deletion.
        auto passed = std::make_shared<std::atomic<bool>>(false);
        platform::dispatch::Queue::main()->after(kDeleteDelay, [passed] { *passed = true; });
        EXPECT_TRUE(pumpUntil([&] { return passed->load(); }));
        ServerTest::TearDown();
        // The shared root outlives the case: other fixtures keep the defaults.
        for (const char *key : {"AccPortDetachDebounce", "AccPortDeleteDelay"})
            EXPECT_TRUE(platform::prefs::removeValue(kACPTransportPreferencesDomain, key));
    }

    static size_t devRegPorts() {
        size_t n = 0;
        ForEachListedPort([&](AcpTransport &p) { n += dynamic_cast<CAcpPortDevReg *>(&p) ? 1 : 0; });
        return n;
    }
    std::shared_ptr<dr::SimulatedSerialAccessoryPort> publishLine(int32_t devicePort, int32_t manager,
                                                                  uint64_t parent = 0) {
        auto line = dr::SimulatedSerialAccessoryPort::publish(
            {.devicePort = devicePort, .managerPrimaryPort = manager, .parentID = parent});
        EXPECT_TRUE(line);
        if (line) lines_.push_back(line);
        return line;
    }
    // The line's port once the server has looked at it (null when it made none).
    CAcpPortDevReg *portFor(int32_t devicePort, size_t expectedPorts) {
        EXPECT_TRUE(pumpUntil([&] { return devRegPorts() == expectedPorts; }));
        pumpFor(20ms);
        return FindDevRegPortByPortNumber(devicePort);
    }

    std::vector<std::shared_ptr<dr::SimulatedSerialAccessoryPort>> lines_;
};

TEST_F(SerialPortsTest, WhichLinesStartAtOnce) {
    // Managers below 6 and manager 256 start their lines at once; others
    // wait for the wired bus (or a started line on the same manager).
    struct Case {
        int32_t manager;
        bool started;
        int type;
    } const cases[] = {
        {1, true, kAcpPortTypeSerial},
        {7, false, kAcpPortTypeSerial},
        {256, true, kAcpPortTypeDevRegManager256},
    };
    size_t ports = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.manager);
        auto manager = c.manager == 1 ? primary_ : publishManager({.primaryPort = c.manager});
        ASSERT_TRUE(manager);
        const int32_t devicePort = 40 + c.manager;
        ASSERT_TRUE(publishLine(devicePort, c.manager, manager->entryID()));
        CAcpPortDevReg *port = portFor(devicePort, ++ports);
        ASSERT_TRUE(port);
        EXPECT_EQ(port->m_bStarted.load(), c.started);
        EXPECT_EQ(port->GetPortType(), c.type);
        EXPECT_EQ(countPower(manager, 3) > 0, c.started);
    }
    // A second line on manager 7 waits too, until the first has started.
    ASSERT_TRUE(publishLine(60, 7));
    CAcpPortDevReg *second = portFor(60, ++ports);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->m_bStarted.load());
    StartPort(FindDevRegPortByPortNumber(47), false);
    ASSERT_TRUE(publishLine(61, 7));
    CAcpPortDevReg *third = portFor(61, ++ports);
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->m_bStarted.load());
}

TEST_F(SerialPortsTest, OnlyLinesWithANodeOnAKnownManagerGetAPort) {
    ASSERT_TRUE(publishLine(3, 9));  // no manager has primary port 9
    // An accessory port without a node (as the bus's byte stream is), with
    // the same numbers as the line published after it.
    dr::PublishSpec spec;
    spec.className = dr::kAccessoryPortClass;
    spec.parentID = primary_->entryID();
    spec.properties[dr::kAccPortDevicePortKey] = platform::Value(int64_t{4});
    spec.properties[dr::kAccPortManagerPrimaryPortKey] = platform::Value(int64_t{1});
    auto nodeless = dr::PublishedEntry::publish(std::move(spec), {}, nullptr, nullptr);
    ASSERT_TRUE(nodeless);
    ASSERT_TRUE(publishLine(4, 1, primary_->entryID()));
    CAcpPortDevReg *port = portFor(4, 1);
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->created());
    EXPECT_TRUE(port->m_bStarted.load());
    EXPECT_EQ(FindDevRegPortByPortNumber(3), nullptr);
}

// A line attached by hand names a terminal of a pty pair someone made; a
// node that is no terminal is never opened as a line.
TEST_F(SerialPortsTest, ALineOnAGivenTerminalGetsAPortAndOneNamingAnyOtherFileNone) {
    int accessoryEnd = -1, lineEnd = -1;
    char name[64] = {};
    ASSERT_EQ(openpty(&accessoryEnd, &lineEnd, name, nullptr, nullptr), 0);
    platform::FileDescriptor accessorySide(accessoryEnd), lineSide(lineEnd);
    const std::string file = sharedRoot().resolve("/not-a-line");
    std::ofstream(file) << "kept";

    dr::IOReturn status = 0;
    EXPECT_FALSE(dr::SimulatedSerialAccessoryPort::publish(
        {.devicePort = 5, .managerPrimaryPort = 1, .parentID = primary_->entryID(), .node = file}, &status));
    EXPECT_EQ(status, dr::kIOReturnBadArgument);
    // Published by an owner that does not check: the port is never made.
    dr::PublishSpec spec;
    spec.className = dr::kAccessoryPortClass;
    spec.parentID = primary_->entryID();
    spec.properties[dr::kAccPortDevicePortKey] = platform::Value(int64_t{5});
    spec.properties[dr::kAccPortManagerPrimaryPortKey] = platform::Value(int64_t{1});
    spec.properties[dr::kAccPortSerialNodeKey] = platform::Value(file);
    auto named = dr::PublishedEntry::publish(std::move(spec), {}, nullptr, nullptr);
    ASSERT_TRUE(named);

    auto line = dr::SimulatedSerialAccessoryPort::publish(
        {.devicePort = 6, .managerPrimaryPort = 1, .parentID = primary_->entryID(), .node = name});
    ASSERT_TRUE(line);
    lines_.push_back(line);
    EXPECT_EQ(line->deviceEnd(), -1);
    CAcpPortDevReg *port = portFor(6, 1);
    ASSERT_TRUE(port);
    EXPECT_TRUE(port->created());
    EXPECT_TRUE(port->m_bStarted.load());
    EXPECT_EQ(FindDevRegPortByPortNumber(5), nullptr);
    std::stringstream kept;
    kept << std::ifstream(file).rdbuf();
    EXPECT_EQ(kept.str(), "kept");
}

TEST_F(SerialPortsTest, ALineThatGoesTakesItsPortAndOnePublishedAgainMakesNoSecond) {
    auto line = publishLine(3, 1, primary_->entryID());
    ASSERT_TRUE(portFor(3, 1));
    line->terminate();
    EXPECT_TRUE(pumpUntil([] { return devRegPorts() == 0; }));

    // Published again while its old port is still there: the old one is
    // detached, power stays on, no second port is made.
    ASSERT_TRUE(publishLine(3, 1, primary_->entryID()));
    ASSERT_TRUE(portFor(3, 1));
    const size_t powerOn = countPower(primary_, 3);
    ASSERT_TRUE(publishLine(3, 1, primary_->entryID()));
    EXPECT_TRUE(pumpUntil([&] { return countPower(primary_, 3) > powerOn; }));
    EXPECT_TRUE(pumpUntil([] { return devRegPorts() == 0; }));
    pumpFor(50ms);
    EXPECT_EQ(devRegPorts(), 0u);
}

}  // namespace
