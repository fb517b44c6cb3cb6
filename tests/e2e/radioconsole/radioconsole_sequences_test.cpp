// RadioConsole's built-in start-up sequences run as the device runs them,
// against the simulated controllers: the maker's own chip on the device
// registry's HCI transport, and the chip maker's on the serial line. The
// sequences' waits for a real chip pass on the console's test clock.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "platform/bluetooth/simulated_controller.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/control.h"
#include "platform/devreg/io_types.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/server/machine.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/builtin_firmware.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using platform::Bytes;
using platform::Value;
namespace builtin = tools::builtin;

std::string selfExecutable() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Bytes hashBytes(const char *hex) { return corvel::testing::unhex(hex); }

uint16_t opcodeOf(const Bytes &packet) { return static_cast<uint16_t>(packet[1] | packet[2] << 8); }

Value node(const char *name, Value::Dictionary properties) {
    return Value(Value::Dictionary{{"Name", Value(name)}, {"Properties", Value(std::move(properties))}});
}

const Bytes kAddress = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

class RadioConsoleSequences : public testing::Test {
  protected:
    void TearDown() override {
        if (daemon_) daemon_->cancel();
        daemon_.reset();
    }
    // The registry with the nodes (and the HCI controller when asked), the
    // device facts, and both processes' entitlements.
    void startDevice(Value::Array nodes, bool hci, Value::Dictionary facts) {
        namespace srv = platform::devreg::server;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfExecutable(), {{platform::devreg::kControlEntitlement, Value(true)}}},
                    {RADIOCONSOLE_PATH, {{platform::devreg::kModifyEntitlement, Value(true)}}},
                    {DEVREGCTL_PATH, {{platform::devreg::kControlEntitlement, Value(true)}}}}));
        const std::string path = platform::paths::resolve(srv::kMachineDescriptionFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Value::Dictionary machine{{"DeviceTree", Value(std::move(nodes))}};
        if (hci)
            machine["Devices"] =
                Value(Value::Dictionary{{"BluetoothHci", Value(Value::Dictionary{{"Chip", Value("OVRIN_M1")}})}});
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(machine)), platform::plist::Format::Xml));
        const std::string factsPath = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(factsPath).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(factsPath, Value(std::move(facts)), platform::plist::Format::Xml));
        platform::Error error;
        daemon_ = srv::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
    }
    // Runs RadioConsole to its end: its exit status.
    int runConsole(const std::vector<std::string> &args, const std::map<std::string, std::string> &env = {}) {
        log_ = root_.path() + "/console.log";
        ChildProcess console = ChildProcess::startWithOutputIn(log_, RADIOCONSOLE_PATH, args, env);
        const auto status = console.wait(120s);
        EXPECT_TRUE(status) << readFile(log_);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    static std::vector<uint16_t> registryOpcodes() {
        std::vector<uint16_t> opcodes;
        const Value record = platform::devreg::control::bluetoothHci();
        for (const Value &p : *record.get("packets")->asArray()) opcodes.push_back(opcodeOf(*p.asData()));
        return opcodes;
    }
    void writeFile(const std::string &path, const std::string &text) {
        std::filesystem::create_directories(std::filesystem::path(root_.resolve(path)).parent_path());
        std::ofstream(root_.resolve(path)) << text;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> daemon_;
    std::string log_;
};

TEST_F(RadioConsoleSequences, ZelInitRunsTheWholeListOverTheRegistryTransport) {
    startDevice({node("tervane-bt", {{"transport-encoding", Value(int64_t{6})},
                                     {"local-mac-address", Value(kAddress)},
                                     {"bluetooth-zel-calibration", Value(Bytes(300, 0x3C))}})},
                true, {{"ProductHash", Value(hashBytes(builtin::kPlatformHashes[0]))}});
    ASSERT_EQ(runConsole({"-F", "init"}), 0) << readFile(log_);
    const std::vector<uint16_t> expected = {
        0xFD17, 0xFD17,                          // zel -Q: 300 bytes of calibration
        0x1001, 0xFD22, 0xFD23, 0xFD24, 0xFD31,  // zel -K: the chip, the power tables, the country
        0xFE1F, 0xFE44, 0xFE1F, 0xFF0B,          // zel -W: detection, the built-in init image
        0xFE44, 0xFC06, 0x0C13,                  // zel -R, -A, -N
        0xFFF8, 0xFE1F, 0x1009,                  // zel -U
    };
    EXPECT_EQ(registryOpcodes(), expected) << readFile(log_);
    const Value record = platform::devreg::control::bluetoothHci();
    EXPECT_EQ(*record.get("power")->asArray(), (Value::Array{Value("off"), Value("on")}));
    EXPECT_EQ(*record.get("address")->asData(), kAddress);
    EXPECT_FALSE(record.get("open")->boolValue());  // quit closed it
    EXPECT_NE(readFile(log_).find("Using ZEL Chipset changes (ZEL_BT_SW_9_0027_0025, transport OvrinBTHci)"),
              std::string::npos);

    // The control tool shows the record and clears it.
    const std::string ctlLog = root_.path() + "/ctl.log";
    ChildProcess ctl = ChildProcess::startWithOutputIn(ctlLog, DEVREGCTL_PATH, {"bluetooth-hci", "--clear"});
    const auto ctlStatus = ctl.wait(60s);
    ASSERT_TRUE(ctlStatus && WIFEXITED(*ctlStatus) && WEXITSTATUS(*ctlStatus) == 0) << readFile(ctlLog);
    EXPECT_NE(readFile(ctlLog).find("packets"), std::string::npos) << readFile(ctlLog);

    // The boot sequence only closes.
    ASSERT_EQ(runConsole({"-F", "boot"}), 0);
    EXPECT_TRUE(registryOpcodes().empty());
    EXPECT_TRUE(platform::devreg::control::bluetoothHci().get("power")->asArray()->empty());
    EXPECT_EQ(runConsole({"-F", "foo"}), 1);
}

TEST_F(RadioConsoleSequences, ZelBootSkipsWhenTheBinIdsMatch) {
    startDevice({node("tervane-bt", {{"transport-encoding", Value(int64_t{6})}})}, true,
                {{"ProductHash", Value(hashBytes(builtin::kPlatformHashes[1]))}});
    writeFile("/etc/radioconsole/bin_id.zel", "66051\n");  // the controller's 0x00010203
    // The chip's settling pauses pass on the console's test clock.
    ASSERT_EQ(runConsole({"-c", "device -D\nzel -F\nquit"}, {{"CORVEL_TEST_CLOCK", "1"}}), 0) << readFile(log_);
    EXPECT_NE(readFile(log_).find("equals CPF bin_id -> Skip the boot."), std::string::npos) << readFile(log_);
    EXPECT_EQ(registryOpcodes(), (std::vector<uint16_t>{0xFE1F, 0x1001}));
    EXPECT_TRUE(platform::devreg::control::bluetoothHci().get("power")->asArray()->empty());
}

class RadioConsoleBcmSequences : public RadioConsoleSequences {
  protected:
    void SetUp() override {
        // The line nodes exist before the controller starts watching them.
        std::filesystem::create_directories(root_.resolve("/dev"));
        for (const char *n : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"}) std::ofstream{root_.resolve(n)};
        controller_ = platform::bluetooth::SimulatedController::create("e2e.bcm.uart");
        ASSERT_TRUE(controller_);
        ASSERT_TRUE(controller_->setChip("BCM43430B1"));
    }
    void TearDown() override {
        RadioConsoleSequences::TearDown();
        controller_.reset();
    }
    void startBcmDevice(const char *vendor) {
        Value::Dictionary facts{{"ProductHash", Value(hashBytes(builtin::kPlatformHashes[builtin::kFirstBcm43430B1]))}};
        if (vendor) facts["WifiVendor"] = Value(vendor);
        startDevice({node("bluetooth", {{"transport-encoding", Value(int64_t{1})}, {"local-mac-address", Value(kAddress)}})},
                    false, std::move(facts));
    }
    int boot() { return runConsole({"-F", "boot"}, {{"BT_UART", "e2e.bcm.uart"}, {"CORVEL_TEST_CLOCK", "1"}}); }
    std::vector<uint16_t> opcodes() const {
        std::vector<uint16_t> list;
        for (const Bytes &p : controller_->packets()) list.push_back(opcodeOf(p));
        return list;
    }

    std::unique_ptr<platform::bluetooth::SimulatedController> controller_;
};

TEST_F(RadioConsoleBcmSequences, BootRunsAtTheRaisedSpeeds) {
    startBcmDevice("Murata");
    ASSERT_EQ(boot(), 0) << readFile(log_);
    // Up to 1,500,000 for the download, back to 115200 when the firmware
    // starts, then the device tree's speed (none here: 2,400,000).
    EXPECT_EQ(controller_->speeds(), (std::vector<uint32_t>{1500000, 115200, 2400000})) << readFile(log_);
    std::vector<uint16_t> seen = opcodes();
    size_t downloads = 0;
    std::vector<uint16_t> outline;
    for (uint16_t op : seen) {
        if (op == 0xFC4C) ++downloads;
        else outline.push_back(op);
    }
    EXPECT_EQ(outline, (std::vector<uint16_t>{0x0C03, 0xFC18, 0x1001, 0xFC2E, 0xFC4E, 0xFC18, 0xFC01, 0x0C13, 0xFD98,
                                              0xFC27}))
        << readFile(log_);
    EXPECT_EQ(downloads, 243u);  // the 62,623-byte image in write-RAM records
    EXPECT_TRUE(controller_->firmwareLaunched());
    const auto address = controller_->address();
    EXPECT_EQ(Bytes(address.begin(), address.end()), kAddress);
    // The console lets the wake line go as it quits; the controller hears it
    // on its own thread, maybe after the console's exit reaches us.
    const std::vector<std::string> lines = {"wake on", "power off", "power on", "wake off"};
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return controller_->lineEvents() == lines; }, 20s))
        << testing::PrintToString(controller_->lineEvents());
}

TEST_F(RadioConsoleBcmSequences, AFailingDownloadStopsTheSequence) {
    startBcmDevice("Murata");
    controller_->setFailing({0xFC4C});
    ASSERT_EQ(boot(), 0);  // -F does not pass the sequence's status on
    EXPECT_NE(readFile(log_).find("bcm returned -1"), std::string::npos) << readFile(log_);
    for (uint16_t op : opcodes()) {
        EXPECT_NE(op, 0xFC01);
        EXPECT_NE(op, 0x0C13);
    }
}

}  // namespace
