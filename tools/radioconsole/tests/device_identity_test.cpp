#include "tools/radioconsole/device_identity.h"

#include <sys/syscall.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/bluetooth/simulated_controller.h"
#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/server/daemon.h"
#include "platform/devreg/server/machine.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/power_lines.h"
#include "tools/radioconsole/transport.h"

namespace {

using platform::Bytes;
using platform::Value;

class RadioConsoleIdentity : public testing::Test {
  protected:
    void SetUp() override {
        tools::reset_transport();
        tools::reset_device_identity();
    }
    void TearDown() override {
        if (daemon_) daemon_->cancel();
        daemon_.reset();
        tools::reset_power_lines();
        tools::TransportRecord &record = tools::transport();
        if (record.open) record.ops.close(record.descriptor);
        tools::reset_transport();
        tools::reset_device_identity();
    }
    void writeFacts(Value::Dictionary facts) {
        const std::string path = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(facts)), platform::plist::Format::Xml));
    }
    void startRegistry(Value::Array deviceTree) {
        const std::string path = platform::paths::resolve(platform::devreg::server::kMachineDescriptionFile);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        Value::Dictionary machine = platform::devreg::server::defaultMachineDescription().asDictionary()
                                        ? *platform::devreg::server::defaultMachineDescription().asDictionary()
                                        : Value::Dictionary{};
        Value::Array nodes = machine["DeviceTree"].asArray() ? *machine["DeviceTree"].asArray() : Value::Array{};
        for (Value &node : deviceTree) nodes.push_back(std::move(node));
        machine["DeviceTree"] = Value(std::move(nodes));
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(machine)), platform::plist::Format::Xml));
        platform::Error error;
        daemon_ = platform::devreg::server::Daemon::create({}, &error);
        ASSERT_TRUE(daemon_) << error.description();
    }
    static Value node(const char *name, Value::Dictionary properties) {
        return Value(Value::Dictionary{{"Name", Value(name)}, {"Properties", Value(std::move(properties))}});
    }
    std::string line(const char *node) const { return root_.resolve(node); }
    void makeLines() {
        std::filesystem::create_directories(root_.resolve("/dev"));
        for (const char *n : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"}) std::ofstream{line(n)};
    }
    // Whether this process holds the node open.
    bool held(const char *node) const {
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path(), ec) == std::filesystem::path(line(node))) return true;
        }
        return false;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<platform::devreg::server::Daemon> daemon_;
};

TEST_F(RadioConsoleIdentity, VendorNames) {
    struct Case {
        const char *name;
        int32_t code;
    };
    const Case cases[] = {{"Murata", tools::kVendorMurata}, {"V=m", tools::kVendorMurata}, {"USI", tools::kVendorUSI},
                          {"V=i", tools::kVendorMitsumi},   {"Semco", tools::kVendorSemco}, {"V=t", 544498795},
                          {"TDK", tools::kVendorTDK},       {"V=y", tools::kVendorTaiyo}, {"Acme", 0},
                          {"murata", 0},                    {"", -1}};
    for (const Case &c : cases) EXPECT_EQ(tools::vendor_code_from_name(c.name), c.code) << c.name;

    EXPECT_EQ(tools::module_vendor(), -1);  // no answer yet
    writeFacts({{"WifiVendor", Value("V=s")}, {"ProductHash", Value(Bytes(20, 0xab))}});
    EXPECT_EQ(tools::module_vendor(), tools::kVendorSemco);
    std::string hash;
    for (int i = 0; i < 20; ++i) hash += "ab";
    EXPECT_EQ(tools::platform_hash(), hash);
}

TEST_F(RadioConsoleIdentity, ProductHashMustBeTwentyBytes) {
    writeFacts({{"ProductHash", Value(Bytes(19, 0x01))}});
    EXPECT_FALSE(tools::platform_hash());
}

TEST_F(RadioConsoleIdentity, ChipNames) {
    auto controller = platform::bluetooth::SimulatedController::create("id.uart");
    ASSERT_TRUE(controller);
    ASSERT_EQ(tools::uart_open("id.uart", 115200), 0);
    struct Case {
        uint16_t manufacturer, subversion;
        const char *localName;
        const char *chip;
    };
    const Case cases[] = {
        {10, 0x12E9, "", "BC6"},
        {10, 0x1000, "", "CSR"},
        {15, 0x420A, "", "BCM43430B1"},
        {15, 0x4109, "BCM43430B0 x", "BCM43430B0"},
        {15, 0x4109, "BCM4345B1", "BCM4345B1"},
        {15, 0x2115, "chip 4364", "BCM4364A0"},
        {15, 0x9999, "", "BCM"},
        {76, 0x0001, "", "ZELBGA"},
        {2, 0x0001, "", "ALL"},
    };
    for (const Case &c : cases) {
        platform::bluetooth::SimulatedController::Version version;
        version.manufacturer = c.manufacturer;
        version.lmpSubversion = c.subversion;
        controller->setVersion(version);
        controller->setLocalName(c.localName);
        tools::reset_device_identity();
        EXPECT_EQ(tools::chip_name().value_or("<none>"), c.chip) << c.manufacturer << " " << c.subversion;
    }
}

TEST_F(RadioConsoleIdentity, DeviceTreeNodes) {
    // No registry entries: the UART, no speed, no address.
    uint8_t address[6];
    EXPECT_EQ(tools::transport_kind(), 7);
    EXPECT_EQ(tools::device_tree_address(address), 6);

    startRegistry({node("tervane-bt", {{"transport-encoding", Value(int64_t{0x10006})},
                                       {"bluetooth-tx-calibration", Value(Bytes(70000, 1))},
                                       {"bluetooth-rx-calibration", Value(Bytes{1, 2, 3})}}),
                   node("bluetooth", {{"transport-encoding", Value(int64_t{1})},
                                      {"transport-speed", Value(int64_t{9600})},
                                      {"local-mac-address", Value(Bytes{0, 0x11, 0x22, 0x33, 0x44, 0x55})}})});
    EXPECT_EQ(tools::transport_kind(), tools::kTransportKindRegistry);
    EXPECT_EQ(tools::device_tree_speed(), 0u);  // below 115200
    setenv("BT_BAUDRATE", "9600", 1);
    EXPECT_EQ(tools::device_tree_speed(), 9600u);
    unsetenv("BT_BAUDRATE");
    ASSERT_EQ(tools::device_tree_address(address), 0);
    EXPECT_EQ(Bytes(address, address + 6), (Bytes{0, 0x11, 0x22, 0x33, 0x44, 0x55}));

    std::vector<uint8_t> data;
    uint16_t length = 0;
    EXPECT_EQ(tools::device_tree_data("bluetooth-rx-calibration", &data, &length), 0);
    EXPECT_EQ(length, 3);
    platform::log::MemorySink sink;
    EXPECT_EQ(tools::device_tree_data("bluetooth-tx-calibration", &data, &length), 6);
    EXPECT_TRUE(sink.contains("holds 70000 bytes"));
    EXPECT_EQ(tools::device_tree_data("bluetooth-zel-calibration", &data, &length), 6);
}

TEST_F(RadioConsoleIdentity, ResetPowerAndWakeLines) {
    makeLines();
    platform::log::MemorySink sink;
    EXPECT_EQ(tools::execute_line("reset pulse 5", nullptr), 0);
    EXPECT_TRUE(sink.contains("bluetooth reset was pulsed 10 ms"));
    EXPECT_FALSE(held("/dev/btpoweroff"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tools::execute_line("reset pulse 100", nullptr), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

    EXPECT_EQ(tools::execute_line("power off", nullptr), 0);
    EXPECT_TRUE(held("/dev/btpoweroff"));
    EXPECT_EQ(tools::execute_line("power on", nullptr), 0);
    EXPECT_FALSE(held("/dev/btpoweroff"));
    EXPECT_TRUE(sink.contains("bluetooth power is now ON"));

    EXPECT_EQ(tools::execute_line("wake on", nullptr), 0);
    EXPECT_EQ(tools::execute_line("wake on", nullptr), 0);
    EXPECT_TRUE(held("/dev/btwake"));
    tools::release_wake_line();
    EXPECT_FALSE(held("/dev/btwake"));

    struct Case {
        const char *line;
        int status;
    };
    for (const Case &c : {Case{"power", 1}, Case{"power up", 1}, Case{"reset", 1}, Case{"reset -h", 0},
                          Case{"wake sideways", 1}, Case{"wake -h", 0}, Case{"reset pulse", 0}, Case{"wake pulse", 0}})
        EXPECT_EQ(tools::execute_line(c.line, nullptr), c.status) << c.line;
}

// A pulse of ages, as a peer's command line may ask, is held: the program
// sleeps in it rather than working the time out into no pulse at all.
TEST(RadioConsoleLines, APulseOfAgesIsHeld) {
    corvel::testing::TempRoot root;
    corvel::testing::ChildProcess child = corvel::testing::ChildProcess::startWithOutputIn(
        root.path() + "/out.txt", RADIOCONSOLE_PATH, {"-c", "wake pulse 9223372036854775807"});
    const auto sleeping = [&] {
        std::ifstream in("/proc/" + std::to_string(child.pid()) + "/syscall");
        long number = -1;
        in >> number;
        return number == SYS_clock_nanosleep || number == SYS_nanosleep;
    };
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return !child.running() || sleeping(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(child.running()) << corvel::testing::readFile(root.path() + "/out.txt");
    child.signal(SIGKILL);
    child.wait(std::chrono::seconds(30));
}

TEST_F(RadioConsoleIdentity, MissingPowerNodeStillReports) {
    platform::log::MemorySink sink;
    EXPECT_EQ(tools::execute_line("reset on", nullptr), 0);
    EXPECT_EQ(tools::execute_line("power off", nullptr), 0);
    EXPECT_TRUE(sink.contains("bluetooth reset is now ON"));
    EXPECT_TRUE(sink.contains("bluetooth power is now OFF"));
    EXPECT_FALSE(held("/dev/btpoweroff"));
}

}  // namespace
