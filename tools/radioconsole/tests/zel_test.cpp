// The maker's own controller family, on the device-registry transport.
#include "tools/radioconsole/zel.h"

#include <fstream>
#include <gtest/gtest.h>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "tools/radioconsole/tests/registry_rig.h"

namespace {

using platform::Bytes;
using platform::Value;
using namespace radioconsole_test;

// The parameters of every packet of the opcode the controller saw.
std::vector<Bytes> sent(uint16_t opcode) {
    std::vector<Bytes> found;
    for (const Bytes &p : registryPackets())
        if (p.size() >= 4 && (p[1] | p[2] << 8) == opcode) found.emplace_back(p.begin() + 4, p.end());
    return found;
}

class RadioConsoleZel : public testing::Test {
  protected:
    void SetUp() override {
        resetConsole();
        tools::reset_zel();
        const Value hci(Value::Dictionary{{"Chip", Value("OVRIN_M1")}});
        daemon_ = startRegistry(root_, {treeNode("tervane-bt", {{"transport-encoding", Value(int64_t{6})}})}, &hci);
        ASSERT_TRUE(daemon_);
    }
    void TearDown() override {
        resetConsole();
        tools::reset_zel();
        if (daemon_) daemon_->cancel();
        daemon_.reset();
    }
    void open() {
        ASSERT_EQ(run("device -D").status, 0);
        platform::devreg::control::bluetoothHci({{"clear", Value(true)}});
    }
    std::string writeFile(const std::string &path, const Bytes &bytes) {
        const std::string real = root_.resolve(path);
        std::filesystem::create_directories(std::filesystem::path(real).parent_path());
        std::ofstream(real, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return real;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> daemon_;
};

TEST_F(RadioConsoleZel, VersionHelpAndOptionsThatNeedAnOpenPort) {
    EXPECT_EQ(run("zel -V").out, "Using ZEL Chipset changes (ZEL_BT_SW_9_0027_0025, transport OvrinBTHci)\n\n");
    Output help = run("zel -h");
    EXPECT_EQ(help.err.rfind("zel - ZEL Specific Commands\n-V    - Print ZEL version information\n", 0), 0u);
    EXPECT_NE(help.err.find("-K    - Download power regulatory HCD file internally\n\n"), std::string::npos);
    for (const char *line : {"zel -W", "zel -F", "zel -O"}) {
        Output closed = run(line);
        EXPECT_EQ(closed.status, 1) << line;
        EXPECT_NE(closed.err.find("First open the port with device -D command\n"), std::string::npos);
    }
    Output unknown = run("zel -x");
    EXPECT_EQ(unknown.status, 0);
    EXPECT_NE(unknown.err.find("Invalid option 'x'\n"), std::string::npos);
    EXPECT_EQ(run("zel").status, 0);
}

TEST_F(RadioConsoleZel, CalibrationAddressNameSeedAndPowerTables) {
    open();
    // 241 bytes: a full chunk and one byte, flagged last.
    Bytes calibration(241);
    for (size_t i = 0; i < calibration.size(); ++i) calibration[i] = static_cast<uint8_t>(i);
    const std::string msf = writeFile("/tmp/cal.msf", calibration);
    EXPECT_EQ(run("zel -q " + msf).status, 0);
    const std::vector<Bytes> chunks = sent(0xFD17);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 4), (Bytes{0, 0, 240, 0}));
    EXPECT_EQ(chunks[0].size(), 244u);
    EXPECT_EQ(chunks[1], (Bytes{240, 0, 1, 1, 240}));

    EXPECT_EQ(run("zel -a 11:22:33:44:55:66").status, 0);
    EXPECT_EQ(sent(0xFC06).back(), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    EXPECT_EQ(run("zel -a 11:22:33").status, -1);  // too short

    EXPECT_EQ(run("zel -n " + std::string(300, 'x')).status, 0);
    const Bytes name = sent(0x0C13).back();
    ASSERT_EQ(name.size(), 248u);
    EXPECT_EQ(Bytes(name.begin(), name.begin() + 247), Bytes(247, 'x'));
    EXPECT_EQ(name[247], 0);

    EXPECT_EQ(run("zel -R").status, 0);
    EXPECT_EQ(sent(0xFE44).back().size(), 24u);

    platform::log::MemorySink sink;
    EXPECT_EQ(run("zel -K").status, 0);
    EXPECT_TRUE(sink.contains("Power tables download Done!"));
    EXPECT_TRUE(sink.contains("CC0 set successfully"));
    EXPECT_EQ(sent(0xFD22).back(), (Bytes{18, 21, 10, 17, 18, 21}));
    EXPECT_EQ(sent(0xFD23).back().size(), 64u);
    EXPECT_EQ(sent(0xFD24).back(), (Bytes{38, 38, 38, 38, 38, 38, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent(0xFD31).back(), (Bytes{0}));
    EXPECT_EQ(tools::get_platform_ptb_table().size(), 98u);

    // Without a device-tree blob nothing is sent.
    const size_t before = registryPackets().size();
    EXPECT_NE(run("zel -Q").err.find("No MSF cal data in ioreg.\n"), std::string::npos);
    EXPECT_EQ(registryPackets().size(), before);
}

TEST_F(RadioConsoleZel, StatusReportAndVersionLayouts) {
    open();
    Output status = run("zel -U");
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("pktlen 61\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("CHIP is: BGA"), std::string::npos);
    EXPECT_NE(status.out.find("MAC FW Version:              1.2.3.4\n"), std::string::npos);
    EXPECT_NE(status.out.find("Chip Revision:               20\n"), std::string::npos);
    EXPECT_NE(status.out.find("MAC bin id:                  00010203\n"), std::string::npos);
    EXPECT_NE(status.out.find("Bluetooth Address:           00:1b:dc:0a:0b:0c\n"), std::string::npos);

    struct Case {
        uint8_t major, minor, revision;
        int platform;
        const char *logged;
    };
    const Case cases[] = {{1, 10, 0x0F, tools::kZelTRIO, "SW version: 1.10, chip revision: 15"},
                          {1, 11, 0xFF, tools::kZelFPGA, "SW version: 1.11.25, chip revision: 255"},
                          {8, 32, 0x20, tools::kZelBGA, "Default ZEL BGA SW version: 8.32, chip revision: 32"}};
    for (const Case &c : cases) {
        platform::devreg::control::bluetoothHci(
            {{"zelStatus", Value(Value::Dictionary{{"major", Value(uint64_t{c.major})},
                                                   {"minor", Value(uint64_t{c.minor})},
                                                   {"revision", Value(uint64_t{c.revision})}})}});
        platform::log::MemorySink sink;
        EXPECT_EQ(tools::zel_platform(), c.platform) << c.logged;
        EXPECT_TRUE(sink.contains(c.logged)) << c.logged;
    }
    platform::devreg::control::bluetoothHci({{"failing", Value(Value::Array{Value(uint64_t{0xFE1F})})}});
    EXPECT_EQ(tools::zel_platform(), tools::kZelUnknown);
}

TEST_F(RadioConsoleZel, BootDownloadSkipsOnAMatchingBinId) {
    open();
    writeFile("/etc/radioconsole/bin_id.zel", {'6', '6', '0', '5', '1', '\n'});  // 0x00010203
    // The chip's settling pauses pass on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    platform::log::MemorySink sink;
    EXPECT_EQ(run("zel -F").status, 0);
    EXPECT_TRUE(sink.contains("equals CPF bin_id -> Skip the boot."));
    const Value record = platform::devreg::control::bluetoothHci();
    EXPECT_TRUE(record.get("power")->asArray()->empty());
    EXPECT_TRUE(sent(0x0C13).empty());
}

TEST_F(RadioConsoleZel, BootDownloadWithoutAFileStillPowerCycles) {
    open();
    // The chip's settling pauses pass on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    platform::log::MemorySink sink;
    EXPECT_EQ(run("zel -F").status, 0);
    EXPECT_TRUE(sink.contains("differ from CPF bin_id 00000000 -> Go boot."));
    EXPECT_TRUE(sink.contains("BOOT Done! for zel_platform=1"));
    const Value record = platform::devreg::control::bluetoothHci();
    EXPECT_EQ(*record.get("power")->asArray(), (Value::Array{Value("off"), Value("on")}));
    // Reopened after the power cycle: the version, the address, the status.
    const std::vector<Bytes> packets = registryPackets();
    ASSERT_GE(packets.size(), 3u);
    EXPECT_EQ(packets[packets.size() - 3], (Bytes{0x01, 0x01, 0x10, 0x00}));
    EXPECT_EQ(packets.back(), (Bytes{0x01, 0x1F, 0xFE, 0x00}));
}

TEST_F(RadioConsoleZel, InitDownloadFromTheFolderAndItsFailures) {
    open();
    writeFile("/etc/radioconsole/zel_init.hcd",
              {0x01, 0x0B, 0xFF, 0x02, 0xAA, 0xBB, 0x01, 0x83, 0xFF, 0x00, 0x01, 0x44, 0xFE, 0x01, 0x07});
    platform::log::MemorySink sink;
    EXPECT_EQ(run("zel -W").status, 0);
    EXPECT_TRUE(sink.contains("Using non-default init file: /etc/radioconsole/zel_init.hcd"));
    EXPECT_TRUE(sink.contains("INIT Done! for zel_platform=1"));
    EXPECT_EQ(sent(0xFF0B).back(), (Bytes{0xAA, 0xBB}));
    EXPECT_EQ(sent(0xFF83).size(), 1u);
    EXPECT_EQ(sent(0xFE44).back(), (Bytes{0x07}));

    // A file without the type byte, a short body, and a failing answer.
    struct Case {
        Bytes file;
        const char *logged;
    };
    const Case cases[] = {{{0x0B, 0xFF, 0x01, 0x00}, "No HCI command at first byte-0x01, first byte=0xb"},
                          {{0x01, 0x0B, 0xFF, 0x05, 0x00}, "Packet read FAILED"},
                          {{0x01, 0x0B, 0xFF}, "Can't read HCI command header 4 bytes, from HCD file!!! result=3"}};
    for (const Case &c : cases) {
        const std::string path = writeFile("/tmp/bad.hcd", c.file);
        platform::log::MemorySink bad;
        EXPECT_EQ(run("zel -w " + path).status, -1) << c.logged;
        EXPECT_TRUE(bad.contains(c.logged)) << c.logged;
    }
    platform::devreg::control::bluetoothHci({{"failing", Value(Value::Array{Value(uint64_t{0xFF0B})})}});
    platform::log::MemorySink failing;
    EXPECT_EQ(run("zel -w " + root_.resolve("/etc/radioconsole/zel_init.hcd")).status, -1);
    EXPECT_TRUE(failing.contains("Command result code was hosed!"));
    EXPECT_EQ(run("zel -w /no/such.hcd").status, -1);
}

}  // namespace
