/*
 * Checks how an SDK version is read out of Mach-O headers, using slices built in memory and
 * written to a temporary folder. Versions are packed with the major number in the upper 16 bits,
 * so 0xa0000 is 10.0. Where a read should succeed, version starts at a value other than the
 * expected one, which proves it was written. Where it should fail, a MemorySink set up before the
 * call catches the logged reason.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "platform/log/log.h"
#include "system/consent/client_sdk.h"
#include "tests/support/macho_writer.h"
#include "tests/support/pipe_waits.h"
#include "tests/support/test_support.h"

namespace sys {
namespace {

using corvel::testing::MachOSlice;

class ClientSdk : public ::testing::Test {
  protected:
    std::string write(const platform::Bytes &bytes) {
        // The counter gives each file its own name, so a test can write several without replacing
        // an earlier one.
        const std::string path = root_.path() + "/exe" + std::to_string(n_++);
        EXPECT_TRUE(corvel::testing::writeBytes(path, bytes));
        return path;
    }
    corvel::testing::TempRoot root_;
    int n_ = 0;
};

TEST_F(ClientSdk, TheWristVersionCommandReadsSevenMajorVersionsHigher) {
    for (bool is64 : {false, true}) {
        MachOSlice slice;
        slice.is64 = is64;
        // 4.0 plus seven major versions is 11.0: 0x40000 + 0x70000 = 0xb0000. Both widths are
        // tried because the 64-bit header is four bytes longer, which moves the first load
        // command.
        slice.sdkVersion = 0x40000;
        uint32_t version = 1;
        ASSERT_TRUE(client_sdk_version_of_file(write(corvel::testing::machOSlice(slice)), 0, 0, version));
        EXPECT_EQ(version, 0xb0000u);
    }
}

TEST_F(ClientSdk, NoVersionCommandReadsAsZero) {
    MachOSlice slice;
    // Without a version command the read still succeeds and yields 0, so zero means "not stated"
    // and the return value alone reports failure.
    slice.sdkVersion = std::nullopt;
    uint32_t version = 1;
    ASSERT_TRUE(client_sdk_version_of_file(write(corvel::testing::machOSlice(slice)), 0, 0, version));
    EXPECT_EQ(version, 0u);
}

TEST_F(ClientSdk, TheSliceIsReadAtTheGivenOffsetAndAFatHeaderAtZeroIsSpooky) {
    MachOSlice slice;
    slice.sdkVersion = 0xa0000;
    std::vector<size_t> offsets;
    const std::string path = write(corvel::testing::fatFile({slice}, false, &offsets));
    uint32_t version = 0;
    ASSERT_EQ(offsets.size(), 1u);
    ASSERT_TRUE(client_sdk_version_of_file(path, offsets[0], 0, version));
    // 10.0 reads as 17.0, or 0x110000, once the slice's own offset is given.
    EXPECT_EQ(version, 0xa0000u + 0x70000u);
    platform::log::MemorySink sink;
    EXPECT_FALSE(client_sdk_version_of_file(path, 0, 0, version));
    // A fat header stores its magic CAFEBABE in big-endian order; read as a little-endian word it
    // prints as BEBAFECA.
    EXPECT_TRUE(sink.contains("spooky magic for " + path + " (BEBAFECA)"));
}

TEST_F(ClientSdk, AnElfExecutableIsNotAClientThatHasAnSdk) {
    uint32_t version = 0;
    platform::log::MemorySink sink;
    // The running test binary serves as the ELF file; its first word is no Mach-O magic.
    EXPECT_FALSE(client_sdk_version_of_file("/proc/self/exe", 0, 0, version));
    EXPECT_TRUE(sink.contains("spooky magic"));
}

TEST_F(ClientSdk, BrokenHeadersFailWithTheirReason) {
    MachOSlice slice;
    const platform::Bytes good = corvel::testing::machOSlice(slice);
    slice.sdkVersion = std::nullopt;
    const platform::Bytes noVersion = corvel::testing::machOSlice(slice);
    // Copies a good slice, or the given base, and overwrites one 32-bit word. In the header,
    // offset 16 holds the number of load commands and 20 their total size; a 32-bit header ends at
    // 28, so 28 + 4 is the first command's size.
    auto withWord = [&](size_t at, uint32_t value, const platform::Bytes *base = nullptr) {
        platform::Bytes bytes = base ? *base : good;
        std::memcpy(bytes.data() + at, &value, sizeof value);
        return bytes;
    };
    // 0xfffffff0 is chosen near the top of 32 bits: adding the 28-byte header would wrap to 12 and
    // look small. The last case starts from the slice without a version command, so no version
    // turns up before the bytes run out.
    struct Case {
        const char *name;
        platform::Bytes bytes;
        const char *reason;
    } cases[] = {
        {"short header", platform::Bytes(good.begin(), good.begin() + 20), "truncated"},
        {"commands past the file", withWord(20, 0x100000), "failed to read commands"},
        {"commands past the cap", withWord(20, 0xfffffff0u), "failed to read commands"},
        {"command of size 0", withWord(28 + 4, 0), "load command broken"},
        {"more commands than bytes", withWord(16, 1000, &noVersion), "load command truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case, so a reason logged by an earlier one cannot satisfy this one.
        // The same bytes are then given to the in-memory reader, which must refuse them too.
        platform::log::MemorySink sink;
        uint32_t version = 0;
        EXPECT_FALSE(client_sdk_version_of_file(write(c.bytes), 0, 0, version));
        EXPECT_TRUE(sink.contains(c.reason));
        EXPECT_FALSE(client_sdk_version_of_bytes(c.bytes.data(), c.bytes.size(), c.name, version));
    }
}

// What stands at a client's executable path is the client's to change: a
// pipe put there is refused at once, not opened until someone writes into it.
TEST_F(ClientSdk, APipeAtTheExecutablePathIsRefusedNotWaitedFor) {
    const std::string pipe = root_.path() + "/pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    platform::log::MemorySink sink;
    // Opening a pipe for reading normally blocks until a writer comes, so the read runs on another
    // thread where a hang can be noticed.
    auto read = std::async(std::launch::async, [&] {
        uint32_t version = 0;
        return client_sdk_version_of_file(pipe, 0, 0, version);
    });
    corvel::testing::cameWithoutWaitingOn(pipe, read);
    EXPECT_FALSE(read.get());
    EXPECT_TRUE(sink.contains("failed to open \"" + pipe + "\""));
}

TEST_F(ClientSdk, AClientWithoutPathIsRejected) {
    platform::log::MemorySink sink;
    uint32_t version = 0;
    EXPECT_FALSE(client_sdk_version_of_file("", 0, 0, version));
    EXPECT_TRUE(sink.contains("rejecting client with unknown executable path"));
}

}  // namespace
}  // namespace sys
