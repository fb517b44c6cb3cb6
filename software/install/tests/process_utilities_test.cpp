// Process utilities: counted resource assertions, the Info.plist reader,
// file digests and the crash report of an exception.

#include "software/install/bp_process_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/base/process_state.h"
#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/install/bp_log.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using platform::Value;
namespace fs = std::filesystem;

TEST(ResourceAssertion, TheMonitorStaysOffUntilTheLastClear) {
    EXPECT_TRUE(platform::process::cpuUsageMonitorEnabled());
    BPAssertHighResourceUsage();
    BPAssertHighResourceUsage();
    BPClearResourceAssertion();
    EXPECT_FALSE(platform::process::cpuUsageMonitorEnabled());
    BPClearResourceAssertion();
    EXPECT_TRUE(platform::process::cpuUsageMonitorEnabled());
    EXPECT_EQ(BPResourceAssertionCount(), 0);
}

TEST(InfoPlist, WholeFilteredAndMissing) {
    corvel::testing::TempRoot root;
    const std::string bundle = root.path() + "/A.app";
    fs::create_directories(bundle);
    ASSERT_TRUE(platform::plist::writeFileAtomically(
        bundle + "/Info.plist",
        Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.x.a")}, {"CFBundleVersion", Value("1")},
                                {"Other", Value(int64_t{3})}}),
        platform::plist::Format::Xml));
    auto whole = BPLoadInfoPlist(bundle, nullptr);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 3u);
    EXPECT_FALSE(whole->count("CFBundleInfoPlistURL"));
    const std::set<std::string> keys{"CFBundleIdentifier"};
    auto some = BPLoadInfoPlist(bundle, &keys);
    ASSERT_TRUE(some);
    EXPECT_EQ(some->size(), 1u);

    // A bundle without one gives nothing, with a debug line only.
    platform::log::MemorySink sink;
    BPLogOpenHandle("com.ovrin.bundleplacerd", 7);
    fs::create_directories(root.path() + "/B.app");
    EXPECT_FALSE(BPLoadInfoPlist(root.path() + "/B.app", nullptr));
    BPLogCloseHandle();
    EXPECT_TRUE(sink.contains("Missing Info.plist at"));
    for (const auto &r : sink.records()) EXPECT_NE(r.level, platform::log::Level::Error) << r.message;
}

TEST(FileDigest, ChunkEdgesAndEmptyFiles) {
    corvel::testing::TempRoot root;
    for (size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
        SCOPED_TRACE(size);
        const std::string path = root.path() + "/f" + std::to_string(size);
        std::string bytes(size, '\0');
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
        std::ofstream(path, std::ios::binary) << bytes;
        size_t chunks = 0;
        ASSERT_TRUE(_ReadFile(path, [&](const uint8_t *, size_t) {
            ++chunks;
            return true;
        }));
        EXPECT_EQ(chunks, (size + 65535) / 65536);
        auto digest = BPCreateSHA256Digest(path);
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, platform::crypto::hexDigest(platform::crypto::DigestAlgorithm::kSHA256,
                                                       platform::crypto::ByteView(
                                                           reinterpret_cast<const uint8_t *>(bytes.data()), size)));
    }
    EXPECT_FALSE(BPCreateSHA256Digest(root.path() + "/missing"));
}

TEST(CrashReport, ExceptionTextWithAndWithoutAReason) {
    EXPECT_EQ(BPCrashReportForException(std::runtime_error("bad thing"), "worker"),
              "** INTERNAL ERROR: Uncaught Exception **\nException: <worker> std::runtime_error: bad thing\nStack:\n");
    EXPECT_EQ(BPCrashReportForException(std::runtime_error(""), ""),
              "** INTERNAL ERROR: Uncaught Exception **\nException: std::runtime_error: \nStack:\n");
    EXPECT_DEATH(BPCrashOnException(std::logic_error("fatal here")), "fatal here");
}

}  // namespace
