// The chip maker's controllers on the serial line.
#include "tools/radioconsole/bcm.h"

#include <fstream>
#include <gtest/gtest.h>

#include "platform/bluetooth/simulated_controller.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/tests/registry_rig.h"

namespace {

using platform::Bytes;
using platform::Value;
using platform::bluetooth::SimulatedController;
using namespace radioconsole_test;

class RadioConsoleBcm : public testing::Test {
  protected:
    void SetUp() override {
        resetConsole();
        tools::reset_bcm();
        tools::reset_firmware_registry();
        controller_ = SimulatedController::create("bcm.uart");
        ASSERT_TRUE(controller_);
        ASSERT_TRUE(controller_->setChip("BCM43430B1"));
    }
    void TearDown() override {
        resetConsole();
        tools::reset_bcm();
        tools::reset_firmware_registry();
        if (daemon_) daemon_->cancel();
        daemon_.reset();
        controller_.reset();
    }
    void open() { ASSERT_EQ(run("device -d bcm.uart").status, 0); }
    // The parameters of every packet of the opcode the controller saw.
    std::vector<Bytes> sent(uint16_t opcode) const {
        std::vector<Bytes> found;
        for (const Bytes &p : controller_->packets())
            if (p.size() >= 4 && (p[1] | p[2] << 8) == opcode) found.emplace_back(p.begin() + 4, p.end());
        return found;
    }
    std::string writeFile(const std::string &path, const Bytes &bytes) {
        const std::string real = root_.resolve(path);
        std::filesystem::create_directories(std::filesystem::path(real).parent_path());
        std::ofstream(real, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        return real;
    }
    void writeFacts(Value::Dictionary facts) {
        const std::string path = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(facts)), platform::plist::Format::Xml));
    }

    corvel::testing::TempRoot root_;
    std::unique_ptr<SimulatedController> controller_;
    std::shared_ptr<platform::devreg::server::Daemon> daemon_;
};

TEST_F(RadioConsoleBcm, SleepModeRamWritesAddressAndSpeed) {
    open();
    Output nine = run("bcm -s 1,2,3,4,5,6,7,8,9");
    EXPECT_EQ(nine.status, -1);
    EXPECT_EQ(nine.out, "Sleep mode requires less than 12 parameters");
    EXPECT_TRUE(sent(0xFC27).empty());
    EXPECT_EQ(run("bcm -s 1,2,3,4,5,6,7,8,9,0x0a").status, 0);
    EXPECT_EQ(sent(0xFC27).back(), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0}));

    EXPECT_EQ(run("bcm -r 0x201000").status, -1);
    EXPECT_TRUE(sent(0xFC4C).empty());
    EXPECT_EQ(run("bcm -r 0x201000=1,2,0x33").status, 0);
    EXPECT_EQ(sent(0xFC4C).back(), (Bytes{0x00, 0x10, 0x20, 0x00, 1, 2, 0x33}));

    EXPECT_EQ(run("bcm -a 11:22:33:44:55:66").status, 0);
    EXPECT_EQ(sent(0xFC01).back(), (Bytes{0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

    setenv("RC_TEST_BAUD", "1500000", 1);
    Output speed = run("bcm -b $RC_TEST_BAUD");
    unsetenv("RC_TEST_BAUD");
    EXPECT_EQ(speed.status, 0);
    EXPECT_NE(speed.err.find("Overriding baud rate from environment variable: RC_TEST_BAUD = 1500000\n"),
              std::string::npos);
    EXPECT_EQ(sent(0xFC18).back(), (Bytes{0, 0, 0x60, 0xE3, 0x16, 0x00}));
    EXPECT_EQ(controller_->speeds(), (std::vector<uint32_t>{1500000}));
    EXPECT_EQ(controller_->lineSettings().back().speed, 1500000u);
    // Both ends moved: the controller still hears the host.
    EXPECT_EQ(run("hci reset").out, "Issued HCI Reset\n");

    EXPECT_EQ(run("bcm -n wrist").status, 0);
    EXPECT_EQ(controller_->localName(), "wrist");
    Output unknown = run("bcm -y");
    EXPECT_NE(unknown.err.find("Invalid option 'y'\n"), std::string::npos);
}

TEST_F(RadioConsoleBcm, DownloadPicksTheFileBySubversionAndStopsAtAFailure) {
    open();
    // Each download's pause after download mode passes on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    // Stored without the type byte: write RAM, then launch RAM.
    const std::string hcd = writeFile("/tmp/b.hcd", {0x4C, 0xFC, 0x05, 0x00, 0x00, 0x20, 0x00, 0xAA,
                                                     0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(run("bcm -w 0x4109:/a.hcd,0x420A:" + hcd).status, 0);
    EXPECT_EQ(sent(0xFC2E).size(), 1u);
    EXPECT_EQ(sent(0xFC4C).back(), (Bytes{0x00, 0x00, 0x20, 0x00, 0xAA}));
    EXPECT_TRUE(controller_->firmwareLaunched());
    EXPECT_EQ(tools::current_firmware_name(), hcd);

    platform::log::MemorySink sink;
    EXPECT_EQ(run("bcm -w 0x4109:/a.hcd,0x2209:/b.hcd").status, -1);
    EXPECT_TRUE(sink.contains("Unable to load HCD file"));

    controller_->setFailing({0xFC4C});
    EXPECT_EQ(run("bcm -w " + hcd).status, -1);
    EXPECT_TRUE(sink.contains("Command result code was hosed!"));

    // A packet that is no vendor command ends the download.
    controller_->setFailing({});
    EXPECT_EQ(run("bcm -w " + writeFile("/tmp/c.hcd", {0x03, 0x0C, 0x01, 0x00})).status, -1);
    EXPECT_EQ(run("bcm -w " + writeFile("/tmp/d.hcd", {0x4C, 0xFC})).status, -1);
    EXPECT_TRUE(sink.contains("HCD file corrupt!"));
}

TEST_F(RadioConsoleBcm, RssiSweepPrintsOnlyWhatTheAnswerHolds) {
    open();
    Output sweep = run("bcm -R 1,2402,2406,3");
    EXPECT_EQ(sweep.status, 0);
    EXPECT_EQ(sweep.out, "2402 MHz: -40 dBm \n2403 MHz: -41 dBm \n2404 MHz: -42 dBm \n2405 MHz: -43 dBm \n"
                         "2406 MHz: -44 dBm \n\n");
    EXPECT_EQ(sent(0xFCFF).back(), (Bytes{0x01, 1, 0, 0, 0, 0x62, 0x09, 0x66, 0x09, 3}));

    controller_->setRssiShortfall(3);
    platform::log::MemorySink sink;
    Output shortfall = run("bcm -R 1,2402,2406,3");
    EXPECT_EQ(shortfall.out, "2402 MHz: -40 dBm \n2403 MHz: -41 dBm \n\n");
    EXPECT_TRUE(sink.contains("RSSI sweep answered 2 readings of the 5 asked for"));

    // A sweep far wider than any answer prints what came back.
    controller_->setRssiShortfall(0);
    Output wide = run("bcm -R 1,0,65535,3");
    EXPECT_EQ(wide.status, 0);
    EXPECT_NE(wide.out.find("247 MHz:"), std::string::npos);
    EXPECT_EQ(wide.out.find("248 MHz:"), std::string::npos);

    EXPECT_EQ(run("bcm -R 1,2,3,4,5").out, "RSSI Sweep requires 4 arguments -- iterations, F_start F_stop Gain");
    EXPECT_EQ(run("bcm -R 1,70000").out, "Parameter out of range");
    controller_->setFailing({0xFCFF});
    EXPECT_EQ(run("bcm -R 1,2402,2406,3").out, "RSSI Sweep failed! Error code 0C");

    std::string capture;
    EXPECT_EQ(run("bcm -e", &capture).status, 0);
    EXPECT_EQ(capture, "power=12340");
}

TEST_F(RadioConsoleBcm, CalibrationRegulatoryTableAndVendorTest) {
    Bytes extended(231, 0x5A);
    daemon_ = startRegistry(root_,
                            {treeNode("bluetooth", {{"transport-encoding", Value(int64_t{1})},
                                                    {"bluetooth-Bovrik-calibration", Value(extended)},
                                                    {"bluetooth-tx-calibration", Value(Bytes(320, 0x11))},
                                                    {"bluetooth-rx-calibration", Value(Bytes(206, 0x22))}})},
                            nullptr);
    ASSERT_TRUE(daemon_);
    writeFacts({{"ProductHash", Value(Bytes(20, 0x01))}, {"WifiVendor", Value("V=t")}});
    open();

    // The extended calibration: two chunks, announcing 1 and then 0 to follow.
    EXPECT_EQ(run("bcm -Q").status, 0);
    const std::vector<Bytes> chunks = sent(0xFD97);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(Bytes(chunks[0].begin(), chunks[0].begin() + 3), (Bytes{0x03, 1, 0}));
    EXPECT_EQ(Bytes(chunks[1].begin(), chunks[1].begin() + 4), (Bytes{0x03, 0, 0, 0x5A}));
    EXPECT_EQ(chunks[1].size(), 233u);
    EXPECT_EQ(chunks[1].back(), 0);
    EXPECT_TRUE(sent(0xFD18).empty());

    // A chip without it: TX in 16 pieces of 20, then RX.
    tools::reset_device_identity();
    controller_->setChip("BCM43342A1");
    EXPECT_EQ(run("bcm -Q").status, 0);
    EXPECT_EQ(sent(0xFD18).size(), 16u);
    EXPECT_EQ(sent(0xFD1E).size(), 1u);
    EXPECT_EQ(sent(0xFD1E).back(), Bytes(206, 0x22));
    EXPECT_EQ(run("bcm -x").status, 0);  // not a chip that takes the table
    EXPECT_TRUE(sent(0xFD98).empty());

    tools::reset_device_identity();
    controller_->setChip("BCM43430B1");
    EXPECT_EQ(run("bcm -x").status, tools::kRegulatoryMissing);
    uint8_t blob[tools::kRegulatorySize];
    for (size_t i = 0; i < sizeof blob; ++i) blob[i] = static_cast<uint8_t>(i);
    const std::string hash = tools::platform_hash().value_or("");
    tools::register_regulatory(hash, blob);
    EXPECT_EQ(run("bcm -x").status, 0);
    EXPECT_EQ(sent(0xFD98).back(), Bytes(blob, blob + sizeof blob));
    controller_->setFailing({0xFD98});
    EXPECT_EQ(run("bcm -x").status, 23);

    // TDK is ' tdk'.
    EXPECT_EQ(run("bcm -m 544498795").status, 1);
    EXPECT_EQ(run("bcm -m 1836413537").status, 0);
    EXPECT_NE(run("if bcm -m 544498795 ? echo a : echo b").err.find(" a\n"), std::string::npos);
}

TEST_F(RadioConsoleBcm, LaunchAnnouncementAndTheZelBoardsOnTheSerialLine) {
    // A chip that announces its download mode with two digits.
    ASSERT_TRUE(controller_->setChip("BCM4325"));
    open();
    // The download's pause after download mode passes on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    const std::string hcd = writeFile("/tmp/a.hcd", {0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(run("bcm -w " + hcd).status, 0);
    EXPECT_TRUE(controller_->firmwareLaunched());

    // The maker's own chip on the serial line: its platform names the board.
    struct Case {
        const char *chip;
        uint16_t manufacturer;
        const char *name;
    };
    for (const Case &c : {Case{"ZELFPGA", 76, "ZELFPGA"}, Case{"ZELTRIO", 76, "ZELBGA"}, Case{"ZELFPGA", 13, "ZELFPGA"},
                          Case{"ZELBGA", 13, "ZELBGA"}}) {
        ASSERT_TRUE(controller_->setChip(c.chip));
        SimulatedController::Version version;
        version.manufacturer = c.manufacturer;
        controller_->setVersion(version);
        tools::reset_device_identity();
        EXPECT_EQ(tools::chip_name().value_or(""), c.name) << c.chip << " " << c.manufacturer;
    }
    EXPECT_EQ(run("zel -V").out, "Using ZEL Chipset changes (ZEL_BT_SW_9_0027_0025)\n\n");
}

TEST_F(RadioConsoleBcm, ExtendedTxCalibrationMustHoldItsPieces) {
    open();
    // The 4355B3 layout reads 32 pieces of 42 bytes: a 320-byte blob that
    // claims it is refused rather than read past its end.
    Bytes tx(320, 0x44);
    tx[8] = 32;
    tx[9] = tx[10] = tx[11] = 0;
    const Bytes rx(206, 0x55);
    platform::log::MemorySink sink;
    EXPECT_EQ(tools::bcm_calibration_download("BCM4355B3", nullptr, &rx, &tx), 0);
    EXPECT_TRUE(sink.contains("Invalid calibration data size for 4355B3 : 0x20"));
    EXPECT_TRUE(sent(0xFD18).empty());

    Bytes full(1360, 0x66);
    full[8] = 32;
    full[9] = full[10] = full[11] = 0;
    EXPECT_EQ(tools::bcm_calibration_download("BCM4355B3", nullptr, &rx, &full), 0);
    EXPECT_EQ(sent(0xFD18).size(), 32u);
    EXPECT_EQ(sent(0xFD18).front().size(), 42u);
    EXPECT_EQ(sent(0xFD1E).size(), 1u);
}

TEST_F(RadioConsoleBcm, ABuiltInDownloadStartsAtTheImagesBeginning) {
    writeFacts({{"ProductHash", Value(Bytes(20, 0x07))}});
    static const uint8_t kImage[] = {0x4C, 0xFC, 0x05, 0x00, 0x00, 0x20, 0x00, 0xAA, 0x4C, 0xFC, 0x05, 0x04, 0x00,
                                     0x20, 0x00, 0xBB, 0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};
    tools::register_firmware(std::string("0707070707070707070707070707070707070707"),
                             "BCM43430B1", "ALL", nullptr, nullptr, nullptr, "test.hcd", sizeof kImage, kImage);
    open();
    // Each download's pause after download mode passes on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    // The first try stops after its first record, inside the image.
    controller_->setFailing({0xFC4C});
    EXPECT_EQ(run("bcm -W").status, -1);
    controller_->setFailing({});
    const size_t before = sent(0xFC4C).size();
    EXPECT_EQ(run("bcm -W").status, 0);
    const std::vector<Bytes> records = sent(0xFC4C);
    ASSERT_EQ(records.size(), before + 2);
    EXPECT_EQ(records[before].back(), 0xAA);
    EXPECT_EQ(records[before + 1].back(), 0xBB);
    EXPECT_EQ(tools::current_firmware_name(), "test.hcd");
}

}  // namespace
