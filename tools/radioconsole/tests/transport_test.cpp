#include "tools/radioconsole/transport.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bluetooth/simulated_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/power_lines.h"

namespace {

using platform::Bytes;
using platform::bluetooth::SimulatedController;

struct Output {
    int status;
    std::string out, err;
};

Output run(const std::string &line) {
    fflush(stdout);
    fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = tools::execute_line(line, nullptr);
    fflush(stdout);
    fflush(stderr);
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

class RadioConsoleUart : public testing::Test {
  protected:
    void SetUp() override {
        tools::reset_transport();
        controller_ = SimulatedController::create("test.uart");
        ASSERT_TRUE(controller_);
    }
    void TearDown() override {
        tools::TransportRecord &record = tools::transport();
        if (record.open) record.ops.close(record.descriptor);
        tools::reset_transport();
        controller_.reset();
    }
    void open() { ASSERT_EQ(run("device -d test.uart").status, 0); }

    corvel::testing::TempRoot root_;
    std::unique_ptr<SimulatedController> controller_;
};

TEST_F(RadioConsoleUart, DeviceOpensReportsAndChangesSpeedInPlace) {
    Output none = run("device");
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "Current Device: <NONE>\n");

    Output opened = run("device -d test.uart");
    EXPECT_EQ(opened.status, 0);
    EXPECT_EQ(opened.out, "Opening test.uart @ 115200 baud.\n");
    const int descriptor = tools::transport().descriptor;

    Output speed = run("device -s 3000000");
    EXPECT_EQ(speed.out, "Current Device: UART - test.uart\nSetting speed to 3000000\n");
    EXPECT_EQ(tools::transport().descriptor, descriptor);
    const auto lines = controller_->lineSettings();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].speed, 115200u);
    EXPECT_EQ(lines[1].speed, 3000000u);
    EXPECT_TRUE(lines[1].raw && lines[1].ctsOutputFlow && lines[1].rtsInputFlow && lines[1].dataBits == 8);

    // Naming another control closes this one first; a missing one leaves it closed.
    Output missing = run("device -d no.such.uart");
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("Unable to open device.\n"), std::string::npos);
    EXPECT_FALSE(tools::transport().open);
    EXPECT_EQ(run("device -d ../escape").status, 3);
}

TEST_F(RadioConsoleUart, HciSubcommands) {
    open();
    SimulatedController::Version version;
    version.hciVersion = 9;
    version.manufacturer = 15;
    controller_->setVersion(version);
    controller_->setAddress({0x00, 0x11, 0x22, 0xaa, 0xbb, 0xcc});

    Output cmd = run("hci cmd 0x1001");
    EXPECT_EQ(cmd.status, 0);
    EXPECT_EQ(cmd.err.rfind("HCI Command Response: 01 01 10 00 09 ", 0), 0u) << cmd.err;

    Output info = run("hci info");
    EXPECT_NE(info.out.find("Radio Manufacturer:            Broadcom\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Bluetooth HCI Specification:   NULL\n"), std::string::npos);
    EXPECT_NE(info.out.find("Bluetooth HCI Revision:        0x1234\n"), std::string::npos);
    EXPECT_NE(info.out.find("Bluetooth Address:             00:11:22:aa:bb:cc\n"), std::string::npos);

    EXPECT_EQ(run("hci reset").out, "Issued HCI Reset\n");
    EXPECT_EQ(run("hci dut").out, "DUT Mode Enabled!\n");
    EXPECT_EQ(run("hci wse 0x103").err, "Write Scan Enable Response: 01 1A 0C 00 \n");
    controller_->setLocalName("wrist");
    EXPECT_EQ(run("hci localName").out, "Local Name: wrist\n");

    const size_t sent = controller_->packets().size();
    // Too few arguments, opcode 0, no subcommand word: nothing is sent.
    for (const char *line : {"hci sef 2 0", "hci cmd 0", "hci cmd", "hci wse"}) EXPECT_EQ(run(line).status, 0);
    EXPECT_EQ(run("hci foo").err, "Invalid HCI command!\n");
    EXPECT_EQ(run("hci rfc").status, 1);
    EXPECT_EQ(run("hci rfc 0x31 1 2 3").status, 1);
    EXPECT_EQ(run("hci rfc 0x50 1").status, 1);
    EXPECT_EQ(controller_->packets().size(), sent);

    run("hci sef 2 0 1");
    run("hci rfc 0x50 1 2 3");
    const auto packets = controller_->packets();
    ASSERT_EQ(packets.size(), sent + 2);
    EXPECT_EQ(packets[sent], (Bytes{0x01, 0x05, 0x0C, 0x03, 0x02, 0x00, 0x01}));
    EXPECT_EQ(packets[sent + 1], (Bytes{0x01, 0x1B, 0xFD, 0x04, 0x50, 0x01, 0x02, 0x03}));
    EXPECT_EQ(packets[0], (Bytes{0x01, 0x01, 0x10, 0x00}));

    Output usage = run("hci -h");
    EXPECT_EQ(usage.err.rfind("usage: hci <command>\nwhere <command> is one of:\n  info             : ", 0), 0u);
    EXPECT_EQ(usage.err.find("rfc"), std::string::npos);
}

TEST_F(RadioConsoleUart, CommandStatusBeforeCompleteIsSkipped) {
    open();
    controller_->setCommandStatusFirst(true);
    platform::log::MemorySink sink;
    ASSERT_EQ(tools::send_and_wait(0x0C03, nullptr, 0, nullptr, 0, nullptr, 0x0E), 0);
    EXPECT_EQ(tools::wait_command_complete(0x0C03), 0);
    EXPECT_TRUE(sink.contains("EVNT: Previous command did not complete yet: 0F"));
    // A Complete of another opcode is refused.
    ASSERT_EQ(tools::send_and_wait(0x0C03, nullptr, 0, nullptr, 0, nullptr, 0x0E), 0);
    EXPECT_EQ(tools::wait_command_complete(0x1001), -1);
    EXPECT_TRUE(sink.contains("waiting for [0x1001] !"));
}

TEST_F(RadioConsoleUart, SendAndWaitChecksSizes) {
    open();
    uint8_t parameters[256] = {};
    uint8_t response[4];
    size_t length = 0;
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tools::send_and_wait(0x1001, parameters, 256, response, sizeof response, &length, 0x0E), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid packet size specified. Ignoring command.");
    EXPECT_TRUE(controller_->packets().empty());
    // Read_Local_Version's 12 parameter bytes do not fit a 4-byte buffer.
    EXPECT_EQ(tools::send_and_wait(0x1001, nullptr, 0, response, sizeof response, &length, 0x0E), -1);
    uint8_t enough[16];
    EXPECT_EQ(tools::send_and_wait(0x1001, nullptr, 0, enough, sizeof enough, &length, 0x0E), 0);
    EXPECT_EQ(length, 12u);
}

TEST_F(RadioConsoleUart, AutobaudFindsTheController) {
    controller_->setAutobaudRequired(true);
    open();
    Output result = run("autobaud 0");
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.out.find("radioconsole_command_autobaud : HCI reset !\nautobaud complete!\n"), std::string::npos)
        << result.out;
    EXPECT_TRUE(controller_->synchronised());
    ASSERT_FALSE(controller_->packets().empty());
    EXPECT_EQ(controller_->packets().back(), (Bytes{0x01, 0x03, 0x0C, 0x00}));
}

TEST_F(RadioConsoleUart, AutobaudGivesUpOnASilentController) {
    controller_->setAutobaudRequired(true);
    controller_->setAnswering(false);
    open();
    // Eight rounds of reset holds and pattern bytes pass on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    const auto start = clock->now();
    Output result = run("autobaud 0");
    EXPECT_GE(clock->now() - start, std::chrono::milliseconds(8 * 500));
    EXPECT_EQ(result.status, 6);
    EXPECT_NE(result.err.find("RadioConsole: ERROR -- unable to autobaud chip.\n"), std::string::npos);
    size_t attempts = 0;
    for (size_t at = 0; (at = result.out.find("reset ON", at)) != std::string::npos; ++at) ++attempts;
    EXPECT_EQ(attempts, 8u);
}

TEST_F(RadioConsoleUart, LineNodesSwitchTheController) {
    // A controller made once the nodes exist watches them.
    std::filesystem::create_directories(root_.resolve("/dev"));
    for (const char *node : {"/dev/btpoweroff", "/dev/btreset", "/dev/btwake"}) std::ofstream{root_.resolve(node)};
    auto controller = SimulatedController::create("lines.uart");
    ASSERT_TRUE(controller);
    ASSERT_EQ(run("device -d lines.uart").status, 0);
    for (const char *line : {"power off", "power on", "wake on", "wake off"}) ASSERT_EQ(run(line).status, 0);
    const std::vector<std::string> expected = {"power off", "power on", "wake on", "wake off"};
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return controller->lineEvents() == expected; }, std::chrono::seconds(20)));
    // Back on, it answers at its power-on speed.
    EXPECT_EQ(run("hci reset").out, "Issued HCI Reset\n");
    tools::release_wake_line();
}

TEST(RadioConsoleUartEvents, ReadsEventsAndSkipsOtherTraffic) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Idle bytes, an ACL packet (2 payload bytes), a SCO packet (1), then an event.
    const Bytes traffic = {0x00, 0x7F, 0x02, 0x01, 0x00, 0x02, 0x00, 0xAB, 0xCD, 0x03, 0x01, 0x00, 0x01, 0xEE,
                           0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00,
                           // An event too large for a small buffer.
                           0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
    ASSERT_EQ(write(pair[1], traffic.data(), traffic.size()), static_cast<ssize_t>(traffic.size()));
    uint8_t buffer[tools::kEventBufferSize] = {};
    size_t length = 0;
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tools::uart_get_hci_event(pair[0], buffer, sizeof buffer, &length), 0);
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(Bytes(buffer, buffer + 6), (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
    EXPECT_EQ(tools::uart_get_hci_event(pair[0], buffer, 5, &length), -1);
    close(pair[1]);
    EXPECT_EQ(tools::uart_get_hci_event(pair[0], buffer, sizeof buffer, &length), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ACL/SCO DATA?!?!?"), std::string::npos);
    EXPECT_NE(err.find("buffer passed into uart_get_hci_event is too small to hold 6 bytes\n"), std::string::npos);
    close(pair[0]);
}

}  // namespace
