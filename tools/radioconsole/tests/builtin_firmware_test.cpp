// The built-in table: what it registers, and the images it carries.
#include "tools/radioconsole/builtin_firmware.h"

#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>

#include "platform/devicefacts/device_facts.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/hcd.h"
#include "tools/radioconsole/interpreter.h"

namespace {

using platform::Bytes;
using platform::Value;
namespace b = tools::builtin;

// Every packet of an image, in order.
std::vector<Bytes> packetsOf(const uint8_t *image, size_t size) {
    size_t at = 0;
    tools::HcdReader reader(
        [&](uint8_t *buffer, size_t count) -> long {
            const size_t n = std::min(count, size - at);
            memcpy(buffer, image + at, n);
            at += n;
            return static_cast<long>(n);
        },
        true);
    std::vector<Bytes> packets;
    uint8_t packet[tools::kMaxCommandPacket];
    size_t length = 0;
    tools::HcdReader::Result result;
    while ((result = reader.next(packet, &length)) == tools::HcdReader::Result::Packet)
        packets.emplace_back(packet, packet + length);
    EXPECT_EQ(result, tools::HcdReader::Result::End);
    return packets;
}

Bytes hashBytes(const char *hex) {
    Bytes bytes;
    for (size_t i = 0; i < 40; i += 2) bytes.push_back(static_cast<uint8_t>(std::stoul(std::string(hex + i, 2), nullptr, 16)));
    return bytes;
}

class RadioConsoleBuiltin : public testing::Test {
  protected:
    void SetUp() override {
        tools::reset_firmware_registry();
        tools::reset_device_identity();
        tools::register_builtin_firmware();
    }
    void TearDown() override {
        tools::reset_firmware_registry();
        tools::reset_device_identity();
    }
    void device(size_t platform, const char *vendor) {
        Value::Dictionary facts{{"ProductHash", Value(hashBytes(b::kPlatformHashes[platform]))}};
        if (vendor) facts["WifiVendor"] = Value(vendor);
        const std::string path = platform::devicefacts::factsFilePath();
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(platform::plist::writeFileAtomically(path, Value(std::move(facts)), platform::plist::Format::Xml));
        tools::reset_device_identity();
    }

    corvel::testing::TempRoot root_;
};

TEST_F(RadioConsoleBuiltin, TableOrderAndImages) {
    EXPECT_EQ(tools::firmware_entry_count(), 18u);
    tools::register_builtin_firmware();  // once
    EXPECT_EQ(tools::firmware_entry_count(), 18u);
    for (size_t p = 0; p < b::kPlatformCount; ++p) EXPECT_EQ(strlen(b::kPlatformHashes[p]), 40u);

    const std::vector<Bytes> zel = packetsOf(b::kZelInitImage, sizeof b::kZelInitImage);
    ASSERT_EQ(zel.size(), 3u);
    EXPECT_EQ(Bytes(zel[0].begin(), zel[0].begin() + 4), (Bytes{0x01, 0x44, 0xFE, 24}));
    EXPECT_EQ(zel[1], (Bytes{0x01, 0x1F, 0xFE, 0x00}));
    EXPECT_EQ(Bytes(zel[2].begin(), zel[2].begin() + 4), (Bytes{0x01, 0x0B, 0xFF, 16}));
    EXPECT_EQ(Bytes(zel[2].begin() + 4, zel[2].end()), Bytes(16, 0));

    for (const auto &[image, size] : {std::pair{b::kBcm43342A1Image, sizeof b::kBcm43342A1Image},
                                      std::pair{b::kBcm43430B1MurImage, sizeof b::kBcm43430B1MurImage}}) {
        const std::vector<Bytes> packets = packetsOf(image, size);
        ASSERT_FALSE(packets.empty());
        size_t stored = 0;
        for (const Bytes &p : packets) {
            EXPECT_EQ(p[2], 0xFC);  // vendor commands only
            stored += p.size() - 1;  // kept without the type byte
        }
        EXPECT_EQ(stored, size);
        EXPECT_EQ(packets.back(), (Bytes{0x01, 0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
    }
    EXPECT_EQ(sizeof b::kBcm43342A1Image, 69819u);
    EXPECT_EQ(sizeof b::kBcm43430B1TdkImage, 62623u);
}

TEST_F(RadioConsoleBuiltin, EntriesByVendorAndTheKeptRegulatoryBlob) {
    struct Case {
        size_t platform;
        const char *chip, *vendor, *firmware;
    };
    const Case cases[] = {
        {0, "OVRIN_M1", "TDK", "zel_tervane_init.hcd"},
        {5, "BCM43342A1", "MUR", "BCM43342A1_15.1.1092.2457_Lefteen_OS_USI_eLNA_20170531.hcd"},
        {7, "BCM43430B1", "TDK", "BCM43430B1_15.1.85.608_Vantoly_Lite_OS_TDK_20170717.hcd"},
        {9, "BCM43430B1", "USI", "BCM43430B1_15.1.85.609_Vantoly_Lite_OS_USI_20170717.hcd"},
    };
    for (const Case &c : cases) {
        tools::reset_firmware_registry();
        tools::register_builtin_firmware();
        const int index = tools::find_firmware(b::kPlatformHashes[c.platform], std::string(c.chip), c.vendor);
        ASSERT_GE(index, 0) << c.firmware;
        device(c.platform, nullptr);
        EXPECT_EQ(tools::selected_firmware_name().value_or(""), c.firmware);
    }
    tools::reset_firmware_registry();
    tools::register_builtin_firmware();
    EXPECT_EQ(tools::find_firmware(b::kPlatformHashes[8], std::string("BCM43430B1"), "SMC"), -1);
    for (size_t p = b::kFirstBcm43430B1; p < b::kPlatformCount; ++p) {
        uint8_t blob[tools::kRegulatorySize];
        ASSERT_EQ(tools::copy_regulatory(b::kPlatformHashes[p], blob), 0);
        EXPECT_EQ(memcmp(blob, b::kRegulatoryBlobs[0], sizeof blob), 0);
    }
    EXPECT_EQ(tools::copy_regulatory(b::kPlatformHashes[0], nullptr), tools::kRegulatoryMissing);
}

// The generator's one word is the file it writes; an option is refused
// (--help answered) and leaves no file behind in the folder it ran in.
TEST(RadioConsoleFirmwareGenerator, AnOptionIsNoFileToWrite) {
    corvel::testing::TempRoot root;
    const std::string folder = root.path() + "/run", output = root.path() + "/output.txt";
    std::filesystem::create_directories(folder);
    for (const auto &[word, status] : {std::pair<std::string, int>{"--help", 0}, {"--bogus", 2}, {"-o", 2}}) {
        auto child = corvel::testing::ChildProcess::startWithOutputIn(
            output, "/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" \"$2\"", FIRMWARE_GEN_PATH, folder, word});
        const auto ended = child.wait(std::chrono::seconds(30));
        ASSERT_TRUE(ended && WIFEXITED(*ended)) << word;
        EXPECT_EQ(WEXITSTATUS(*ended), status) << word;
        EXPECT_EQ(corvel::testing::readFile(output), "usage: radioconsole_firmware_gen <output.cpp>\n") << word;
        EXPECT_TRUE(std::filesystem::is_empty(folder)) << word;
    }
}

}  // namespace
