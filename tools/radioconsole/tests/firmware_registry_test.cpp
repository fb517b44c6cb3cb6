#include "tools/radioconsole/firmware_registry.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/transport.h"

namespace {

using platform::Bytes;
using platform::Value;

class RadioConsoleFirmware : public testing::Test {
  protected:
    void SetUp() override {
        tools::reset_firmware_registry();
        tools::reset_device_identity();
        tools::reset_transport();
        tools::set_serving(true);  // a sequence's "quit" must not end the test
    }
    void TearDown() override {
        tools::set_serving(false);
        tools::reset_firmware_registry();
        tools::reset_device_identity();
    }
    void writeFacts(Value::Dictionary facts) {
        const std::string path = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(facts)), platform::plist::Format::Xml));
    }
    // A device whose product hash is 20 bytes of `byte`, with the vendor.
    std::string device(uint8_t byte, const char *vendor) {
        Value::Dictionary facts{{"ProductHash", Value(Bytes(20, byte))}};
        if (vendor) facts["WifiVendor"] = Value(vendor);
        writeFacts(std::move(facts));
        return *tools::platform_hash();
    }

    corvel::testing::TempRoot root_;
};

TEST_F(RadioConsoleFirmware, LookupByPlatformChipAndVendor) {
    const std::string a(40, 'a'), b(40, 'b');
    ASSERT_EQ(tools::register_firmware(a, "BCM43430B1", "TDK", {}, {}, {}, "tdk.hcd", 0, nullptr), 0);
    ASSERT_EQ(tools::register_firmware(a, "BCM43430B1", "ALL", {}, {}, {}, "any.hcd", 0, nullptr), 0);
    ASSERT_EQ(tools::register_firmware(a, "BCM43430B1", "ALL", {}, {}, {}, "second.hcd", 0, nullptr), 0);
    ASSERT_EQ(tools::register_firmware(b, "OVRIN_M1", "ALL", {}, {}, {}, "zel.hcd", 0, nullptr), 0);
    EXPECT_EQ(tools::find_firmware(a, std::nullopt, "MUR"), 1);  // ALL matches any vendor
    EXPECT_EQ(tools::find_firmware(a, std::nullopt, "TDK"), 0);  // TDK only a TDK module
    EXPECT_EQ(tools::find_firmware(b, std::string("BCM43430B1"), "MUR"), -1);
    EXPECT_EQ(tools::find_firmware(b, std::nullopt, "USI"), 3);
    // A lookup with a chip selects the first match for good.
    EXPECT_EQ(tools::find_firmware(a, std::string("BCM43430B1"), "USI"), 1);
    EXPECT_EQ(tools::find_firmware(b, std::string("OVRIN_M1"), "USI"), 1);
}

TEST_F(RadioConsoleFirmware, RegistryHoldsAtMost256Entries) {
    for (size_t i = 0; i < tools::kMaxFirmwareEntries; ++i)
        ASSERT_EQ(tools::register_firmware("p", "c", "ALL", {}, {}, {}, "f", 0, nullptr), 0);
    platform::log::MemorySink sink;
    EXPECT_EQ(tools::register_firmware("p", "c", "MUR", {}, {}, {}, "f", 0, nullptr), tools::kFirmwareRegistryFull);
    EXPECT_TRUE(sink.contains("Out of memory, can't add p_c_MUR."));
}

TEST_F(RadioConsoleFirmware, ImageReadsStartOverAfterTheEnd) {
    const std::string hash = device(0x11, "V=t");
    static const uint8_t kImage[] = {1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(tools::register_firmware(hash, "CSR", "TDK", {}, {}, {}, "img.hcd", sizeof kImage, kImage), 0);
    EXPECT_EQ(tools::selected_firmware_name(), "img.hcd");
    for (int pass = 0; pass < 2; ++pass) {
        Bytes read;
        uint8_t buffer[3];
        long n;
        while ((n = tools::read_firmware_image(sizeof buffer, buffer)) > 0) read.insert(read.end(), buffer, buffer + n);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(read, Bytes(kImage, kImage + sizeof kImage)) << pass;
    }
}

TEST_F(RadioConsoleFirmware, ImageNeedsAProductHash) {
    uint8_t buffer[4];
    EXPECT_EQ(tools::read_firmware_image(sizeof buffer, buffer), -1);
    EXPECT_FALSE(tools::selected_firmware_name());
}

TEST_F(RadioConsoleFirmware, RegulatoryFirstRegistrationStays) {
    uint8_t first[tools::kRegulatorySize], second[tools::kRegulatorySize], out[tools::kRegulatorySize];
    memset(first, 1, sizeof first);
    memset(second, 2, sizeof second);
    tools::register_regulatory("p", first);
    tools::register_regulatory("p", second);
    ASSERT_EQ(tools::copy_regulatory("p", out), 0);
    EXPECT_EQ(memcmp(out, first, sizeof out), 0);
    EXPECT_EQ(tools::copy_regulatory("q", out), tools::kRegulatoryMissing);
}

TEST_F(RadioConsoleFirmware, RunSequenceOutcomes) {
    EXPECT_EQ(tools::run_sequence(1), tools::kSequenceNoFirmware);  // no product hash

    const std::string hash = device(0x22, "Semco");
    tools::register_firmware(hash, "BCM43430B1", "MUR", {}, {}, {}, "mur.hcd", 0, nullptr);
    EXPECT_EQ(tools::run_sequence(1), tools::kSequenceNoFirmware);  // a Semco module has no entry

    tools::reset_firmware_registry();
    tools::reset_device_identity();
    device(0x33, "V=m");
    const std::string murata = *tools::platform_hash();
    tools::register_firmware(murata, "X", "MUR", tools::command_list({"true", "echo ran", "false", "echo never"}),
                             tools::command_list({"true", "msleep 0 "}), {}, "m.hcd", 0, nullptr);
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tools::run_sequence(1), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" ran\n"), std::string::npos);
    EXPECT_EQ(err.find("never"), std::string::npos);
    EXPECT_EQ(tools::run_sequence(2), 0);
    EXPECT_EQ(tools::run_sequence(3), tools::kSequenceNoRoutine);
    EXPECT_EQ(tools::run_sequence(4), tools::kSequenceBadNumber);
}

TEST_F(RadioConsoleFirmware, ScriptFilesReplaceSequencesOnInternalBuilds) {
    writeFacts({{"ProductHash", Value(Bytes(20, 0x44))}, {"WifiVendor", Value("USI")}, {"ReleaseType", Value("Internal")}});
    const std::string hash = *tools::platform_hash();
    std::filesystem::create_directories(root_.resolve("/etc/radioconsole"));
    std::ofstream(root_.resolve("/etc/radioconsole/" + hash + ".init.script")) << "echo scripted\nfalse\n";
    fflush(stderr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(tools::run_sequence(2), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(" scripted\n"), std::string::npos);
    EXPECT_EQ(tools::run_sequence(1), tools::kSequenceNoFirmware);  // no script, no entry
}

TEST_F(RadioConsoleFirmware, UnknownVendorGivesUpAfterAboutFiveSeconds) {
    device(0x55, nullptr);
    platform::log::MemorySink sink;
    // The retries' pauses pass on the test clock.
    const auto clock = platform::dispatch::TestClock::install();
    const auto start = clock->now();
    EXPECT_EQ(tools::run_sequence(1), tools::kSequenceVendorUnknown);
    EXPECT_GE(clock->now() - start, std::chrono::milliseconds(4500));
    EXPECT_TRUE(sink.contains("No WiFi - Iteration 9"));
}

}  // namespace
