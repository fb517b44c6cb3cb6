// The device-registry HCI transport against corvel-devregd's controller.
#include <gtest/gtest.h>

#include "platform/devreg/server/bluetooth_hci_device.h"
#include "platform/log/log.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/tests/registry_rig.h"

namespace {

using platform::Bytes;
using platform::Value;
using namespace radioconsole_test;

class RadioConsoleRegistry : public testing::Test {
  protected:
    void SetUp() override {
        resetConsole();
        const Value hci(Value::Dictionary{{"Chip", Value("OVRIN_M1")}});
        daemon_ = startRegistry(root_, {treeNode("tervane-bt", {{"transport-encoding", Value(int64_t{6})}}),
                                        treeNode("bluetooth", {{"transport-encoding", Value(int64_t{1})}})},
                                &hci);
        ASSERT_TRUE(daemon_);
    }
    void TearDown() override {
        resetConsole();
        if (daemon_) daemon_->cancel();
        daemon_.reset();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> daemon_;
};

TEST_F(RadioConsoleRegistry, DeviceOpensExchangesAndCloses) {
    Output help = run("device");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.err.find("-C           - Close the default device.\n"), std::string::npos);

    EXPECT_EQ(run("device -D").status, 0);
    EXPECT_EQ(tools::transport().name, "OvrinBT HCI device");
    EXPECT_TRUE(tools::transport().open);

    Output version = run("hci cmd 0x1001");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err.rfind("HCI Command Response: 01 01 10 00 ", 0), 0u) << version.err;
    EXPECT_EQ(registryPackets(), (std::vector<Bytes>{{0x01, 0x01, 0x10, 0x00}}));

    // Sequence numbers carry on across exchanges.
    platform::log::MemorySink sink;
    EXPECT_EQ(run("hci reset").out, "Issued HCI Reset\n");
    EXPECT_FALSE(sink.contains("mismatch"));

    Output autobaud = run("autobaud");
    EXPECT_EQ(autobaud.status, 0);
    EXPECT_NE(autobaud.err.find("autobaud not supported for OvrinBT!\n"), std::string::npos);

    EXPECT_EQ(run("device -C").status, 0);
    EXPECT_FALSE(tools::transport().open);
    EXPECT_NE(run("device -C").err.find("Device not Opened\n"), std::string::npos);
    EXPECT_EQ(platform::devreg::control::bluetoothHci().get("open")->boolValue(), false);

    // Opened again, the event sequence starts over with the service's.
    EXPECT_EQ(run("device -D").status, 0);
    EXPECT_EQ(run("hci reset").out, "Issued HCI Reset\n");
    EXPECT_FALSE(sink.contains("mismatch"));
}

TEST_F(RadioConsoleRegistry, OversizedEventIsCutAndFullPipeIsNoFailure) {
    ASSERT_EQ(run("device -D").status, 0);
    tools::TransportRecord &record = tools::transport();
    const uint8_t readName[3] = {0x14, 0x0C, 0x00};
    ASSERT_EQ(record.ops.send_command(record.descriptor, readName, sizeof readName), 0);
    platform::log::MemorySink sink;
    uint8_t event[16] = {};
    size_t length = 0;
    ASSERT_EQ(record.ops.read_event(record.descriptor, event, 10, &length), 0);
    EXPECT_TRUE(sink.contains("retlen 254 is bigger then maxsize 10, triming..."));
    EXPECT_EQ(event[0], 0x0E);
    EXPECT_EQ(length, 8u);

    // Unsupported operations.
    EXPECT_EQ(record.ops.write_bytes(record.descriptor, readName, 1), -1);
    EXPECT_EQ(record.ops.set_speed(record.descriptor, 115200), -1);
    EXPECT_FALSE(record.ops.readable(record.descriptor));
    EXPECT_EQ(record.ops.write_packet(record.descriptor, Bytes(1031, 1).data(), 1031), 1);

    // Nobody reads the events: once the pipe is full, writes are refused
    // with no space, which the host does not count as a failure.
    const uint8_t reset[3] = {0x03, 0x0C, 0x00};
    for (size_t i = 0; i < platform::devreg::server::kEventPipeCapacity + 2; ++i)
        EXPECT_EQ(record.ops.send_command(record.descriptor, reset, sizeof reset), 0);
    EXPECT_TRUE(sink.contains("write to discardable pipe 0 failed with no space, written 0 out of 1 packets"));
    EXPECT_EQ(registryPackets().size(), 1 + platform::devreg::server::kEventPipeCapacity);
}

TEST_F(RadioConsoleRegistry, PowerGoesThroughTheManagementService) {
    platform::log::MemorySink sink;
    EXPECT_EQ(run("power off").status, 0);
    EXPECT_EQ(run("power on").status, 0);
    EXPECT_TRUE(sink.contains("ovrinbt_power_on: BT device powered on/reset!"));
    const Value record = platform::devreg::control::bluetoothHci();
    ASSERT_TRUE(record.get("power") && record.get("power")->asArray());
    EXPECT_EQ(*record.get("power")->asArray(), (Value::Array{Value("off"), Value("on")}));
    // The registry transport names the maker's own chip without asking the platform.
    ASSERT_EQ(run("device -D").status, 0);
    EXPECT_EQ(tools::chip_name().value_or(""), "OVRIN_M1");
}

}  // namespace
