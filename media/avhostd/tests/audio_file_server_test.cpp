// The audio file server as its clients see it: requests over the real IPC
// service, the region's descriptor mapped as a client maps it, and the
// statuses of bad requests; and the request handler of one connection.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "media/avhostd/audio_file_connection.h"
#include "platform/audio/audio_file.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/lifecycle.h"
#include "platform/medialib/persistent_url.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace media {
namespace {

namespace audio = platform::audio;
using platform::Value;

// In decimal this is 23041, the number in the hand-written URLs below.
constexpr uint64_t kItem = 0x5A01;
// At 44100 frames a second this lasts 0.2268 s, hence the duration "0.227" expected below; it also
// leaves room for two reads of 4096 frames.
constexpr uint32_t kFrames = 10000;

Value::Dictionary entitled() { return {{kAudioFileReadEntitlement, Value(true)}}; }

// The policy names this test program's own path, because client and server run in the same
// process. A failed ASSERT returns from this helper only; the calling test goes on.
void writePolicy(const Value::Dictionary &entitlements) {
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        corvel::testing::processTempRoot(), {{std::filesystem::read_symlink("/proc/self/exe").string(), entitlements}}));
}

// Stereo 16-bit frames whose samples tell their place.
std::vector<int16_t> sampleFrames() {
    std::vector<int16_t> samples(2 * kFrames);
    // The cast wraps: index 8967 gives 32769, stored as -32767. Since 7 is odd, values repeat only
    // after 65536 samples, so the 20000 here all differ and data from a wrong place shows up.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7 - 30000);
    return samples;
}

// The array reference accepts only literals of four characters plus the terminator, so a code of
// another length does not compile. The type travels as an unsigned number.
Value request(const char (&type)[5], Value::Dictionary keys = {}) {
    keys["type"] = Value(uint64_t{fourCC(type)});
    return Value(std::move(keys));
}

// Adds the terminating zero byte the server insists on; the same text without it is answered with
// -50 below.
Value urlData(const std::string &text) {
    platform::Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Value(std::move(bytes));
}

Value openRequest(uint64_t item = kItem) {
    return request("open", {{"data", urlData(platform::medialib::persistentURLForItem(item))}});
}

// The start is signed so that a test can send -1, while both sizes are unsigned.
Value readRequest(uint64_t bytes, uint64_t packets, int64_t start) {
    return request("read", {{"numbytes", Value(bytes)}, {"numpackets", Value(packets)}, {"startingPacket", Value(start)}});
}

// A reply without a status gives -12345, which no case expects, so it cannot pass for success.
int64_t statusOf(const Value &reply) { return reply.get("status") ? reply.get("status")->intValue(-1) : -12345; }

// The item's audio file, written once for the program.
void writeItemFile() {
    // The flag is set at the very end, so after a failed ASSERT the next caller tries again. The
    // tests outside the fixture call this too, as they may run alone.
    static bool written = false;
    if (written) return;
    corvel::testing::processTempRoot();
    {
        const std::string path = platform::medialib::audioFilePathForItem(kItem);
        ASSERT_TRUE(platform::paths::makeDirectories(path.substr(0, path.rfind('/'))));
        audio::AudioFileID file = nullptr;
        ASSERT_EQ(audio::AudioFileCreateWithURL(path, audio::kAudioFileWAVEType, audio::linearPCMFormat(44100, 2, false),
                                                audio::kAudioFileFlags_EraseFile, &file),
                  0);
        const auto samples = sampleFrames();
        // 10000 frames of 2 channels and 2 bytes make 40000 bytes.
        uint32_t bytes = static_cast<uint32_t>(samples.size() * 2);
        ASSERT_EQ(audio::AudioFileWriteBytes(file, false, 0, &bytes, samples.data()), 0);
        ASSERT_EQ(audio::AudioFileClose(file), 0);
    }
    written = true;
}

class AudioFileServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        writeItemFile();
        // The local static starts the server once per process, even if the suite is set up again
        // in a repeated run.
        static const bool started = startAudioFileServer();
        ASSERT_TRUE(started);
    }

    void SetUp() override {
        // Counted before the client exists, so that TearDown can wait for the number to fall back
        // to it.
        transactionsBefore_ = platform::ipc::openTransactionCount();
        // Written anew for each test, because one of them changes the policy.
        writePolicy(entitled());
        client_ = platform::ipc::Connection::createForService(kAudioFileServiceName, nullptr);
        ASSERT_TRUE(client_);
        client_->setEventHandler([](const Value &) {});
        client_->activate();
    }
    // The server's end goes with its transaction: nothing of this case is
    // left for the next one.
    void TearDown() override {
        client_->cancel();
        EXPECT_TRUE(corvel::testing::waitUntil(
            [&] { return platform::ipc::openTransactionCount() == transactionsBefore_; }));
    }

    Value ask(const Value &message) { return client_->sendWithReplySync(message, std::chrono::seconds(20)); }

    std::shared_ptr<platform::ipc::Connection> client_;
    int64_t transactionsBefore_ = 0;
};

// One connection goes through a file's whole life, and the order matters: later steps rely on the
// open file and on the mapping taken from the first read.
TEST_F(AudioFileServerTest, OpensAnItemReadsItsPropertiesAndItsPacketsThroughTheRegion) {
    ASSERT_EQ(statusOf(ask(openRequest())), 0);

    Value format = ask(request("prop", {{"selector", Value(uint64_t{fourCC("dfmt")})}}));
    ASSERT_EQ(statusOf(format), 0);
    // The stream description is one double and eight 32-bit fields, 8 + 32 = 40 bytes.
    ASSERT_EQ(format.get("data")->asData()->size(), 40u);
    audio::AudioStreamBasicDescription description;
    std::memcpy(&description, format.get("data")->asData()->data(), 40);
    EXPECT_EQ(description.mChannelsPerFrame, 2u);
    EXPECT_EQ(description.mBytesPerPacket, 4u);

    Value info = ask(request("prop", {{"selector", Value(uint64_t{fourCC("info")})}}));
    ASSERT_EQ(statusOf(info), 0);
    const auto dictionary = platform::plist::parse(*info.get("data")->asData());
    ASSERT_TRUE(dictionary && dictionary->isDictionary());
    EXPECT_EQ(dictionary->get("approximate duration in seconds")->stringValue(), "0.227");

    Value size = ask(request("info", {{"selector", Value(uint64_t{fourCC("pcnt")})}}));
    EXPECT_EQ(statusOf(size), 0);
    // The packet count is a 64-bit value; "info" tells its size and whether it can be written,
    // while "prop" fetches the data.
    EXPECT_EQ(size.get("size")->uintValue(), 8u);
    EXPECT_EQ(size.get("writable")->uintValue(), 0u);

    const auto samples = sampleFrames();
    // A packet of this format is one frame of 4 bytes, so 4096 packets fill 16384 bytes exactly.
    Value first = ask(readRequest(4096 * 4, 4096, 0));
    ASSERT_EQ(statusOf(first), 0);
    EXPECT_EQ(first.get("numpackets")->uintValue(), 4096u);
    EXPECT_EQ(first.get("numbytes")->uintValue(), 4096u * 4);
    ASSERT_TRUE(first.get("bufFD") && first.get("bufFD")->isFd());
    const size_t regionSize = first.get("bufsize")->uintValue();
    // Stays mapped until the end of the test, so that the second read can be checked through the
    // same address.
    void *region = ::mmap(nullptr, regionSize, PROT_READ, MAP_SHARED, first.get("bufFD")->asFd()->get(), 0);
    ASSERT_NE(region, MAP_FAILED);
    uint32_t header[5];
    std::memcpy(header, region, sizeof header);
    // Interleaved stereo is one buffer of two channels. The third word is the stride, which is
    // also the distance from the buffer to the descriptions.
    EXPECT_EQ(header[0], 1u);
    EXPECT_EQ(header[1], 2u);
    EXPECT_EQ(header[2] % 16, 0u);
    EXPECT_EQ(header[4], 4096u);
    const auto *data = static_cast<const char *>(region) + 32;
    EXPECT_EQ(std::memcmp(data, samples.data(), 4096 * 4), 0);
    audio::AudioStreamPacketDescription last;
    // The last of 4096 descriptions lies 16 * 4095 = 65520 bytes into their area and points at
    // byte 16380 of the buffer.
    std::memcpy(&last, data + header[2] + 16 * 4095, sizeof last);
    EXPECT_EQ(last.mStartOffset, 4095 * 4);
    EXPECT_EQ(last.mDataByteSize, 4u);

    // The same size again: the region the client holds, no descriptor.
    Value second = ask(readRequest(4096 * 4, 4096, 4096));
    ASSERT_EQ(statusOf(second), 0);
    EXPECT_FALSE(second.contains("bufFD"));
    EXPECT_FALSE(second.contains("bufsize"));
    // The new packets appear through the old mapping because both ends share the memory file.
    // Packet 4096 starts at sample 8192, with two samples per frame.
    EXPECT_EQ(std::memcmp(data, samples.data() + 2 * 4096, 4096 * 4), 0);

    // A second open is refused and the first file stays open.
    EXPECT_EQ(statusOf(ask(openRequest())), kStatusBadOperation);
    EXPECT_EQ(statusOf(ask(readRequest(16, 4, 0))), 0);
    EXPECT_EQ(statusOf(ask(request("clos"))), 0);
    // Closing with no file open also gives 0; the query after it shows that the file is really
    // gone.
    EXPECT_EQ(statusOf(ask(request("clos"))), 0);
    EXPECT_EQ(statusOf(ask(request("info", {{"selector", Value(uint64_t{fourCC("pcnt")})}}))), kStatusBadOperation);
    ::munmap(region, regionSize);
}

// All requests go over one connection, so each failure must leave it usable for the next. The
// first table runs before any open, the second with the item open.
TEST_F(AudioFileServerTest, BadRequestsGetTheirStatusAndTheConnectionGoesOn) {
    // Sends the bytes without a terminator, unlike urlData.
    auto text = [](const std::string &s) { return Value(platform::Bytes(s.begin(), s.end())); };
    const struct {
        const char *what;
        Value message;
        int64_t status;
    } withoutFile[] = {
        {"no type", Value(Value::Dictionary{}), kStatusBadMessage},
        {"type as text", Value(Value::Dictionary{{"type", Value("open")}}), kStatusBadMessage},
        {"unknown type", request("zzzz"), kStatusBadMessage},
        {"open without data", request("open"), -50},
        {"open with text data", request("open", {{"data", Value("vemmo-library://item/23041")}}), -50},
        {"no library prefix", request("open", {{"data", urlData("file:///etc/passwd")}}), -43},
        {"not persistent", request("open", {{"data", urlData("vemmo-library://album/1")}}), -43},
        {"no such item", openRequest(0x77), -43},
        {"not terminated", request("open", {{"data", text("vemmo-library://item/23041")}}), -50},
        {"not a URL", request("open", {{"data", urlData("vemmo-library://item/230 41")}}), -50},
        {"info without file", request("info", {{"selector", Value(uint64_t{fourCC("dfmt")})}}), kStatusBadOperation},
        {"prop without file", request("prop", {{"selector", Value(uint64_t{fourCC("dfmt")})}}), kStatusBadOperation},
        {"read without file", readRequest(64, 4, 0), audio::kAudioFileNotOpenError},
        {"read without numbytes", request("read", {{"numpackets", Value(uint64_t{1})}, {"startingPacket", Value(0)}}), -50},
        {"read with huge numbytes", readRequest(uint64_t{1} << 40, 4, 0), -50},
        {"read with huge numpackets", readRequest(64, UINT64_MAX, 0), -50},
    };
    // The oversized reads expect -50 and not the "not open" status, so their sizes must be judged
    // before the missing file is noticed.
    for (const auto &c : withoutFile) EXPECT_EQ(statusOf(ask(c.message)), c.status) << c.what;

    // Also proves that none of the failed opens left a file behind, since a second open would be
    // refused.
    ASSERT_EQ(statusOf(ask(openRequest())), 0);
    const struct {
        const char *what;
        Value message;
        int64_t status;
    } withFile[] = {
        {"info without selector", request("info"), -50},
        {"prop with signed selector", request("prop", {{"selector", Value(int64_t{fourCC("dfmt")})}}), -50},
        {"info outside the table", request("info", {{"selector", Value(uint64_t{fourCC("zzzz")})}}), audio::kAudioFileUnsupportedPropertyError},
        {"prop in the table, not answered", request("prop", {{"selector", Value(uint64_t{fourCC("mgic")})}}),
         audio::kAudioFileUnsupportedPropertyError},
        {"read before the start", readRequest(64, 4, -1), -50},
    };
    // The signed selector holds the right number in the wrong integer type and must still be
    // refused.
    for (const auto &c : withFile) EXPECT_EQ(statusOf(ask(c.message)), c.status) << c.what;
    EXPECT_EQ(statusOf(ask(readRequest(64, 4, 0))), 0);
}

// The same connection is refused and later served, so the entitlement has to be looked up again
// after the policy changes. Even "clos", which otherwise succeeds with nothing open, is refused.
TEST_F(AudioFileServerTest, APeerWithoutTheReadEntitlementIsRefused) {
    writePolicy({});
    EXPECT_EQ(statusOf(ask(openRequest())), audio::kAudioFilePermissionsError);
    EXPECT_EQ(statusOf(ask(request("clos"))), audio::kAudioFilePermissionsError);
    writePolicy(entitled());
    EXPECT_EQ(statusOf(ask(openRequest())), 0);
}

// Calls the handler directly, without a peer, because the format has to be replaced from outside.
TEST(AudioFileConnectionTest, ANonInterleavedFormatOfTooManyChannelsFailsEveryReadAndTheConnectionGoesOn) {
    writeItemFile();
    AudioFileConnection connection(nullptr);
    Value reply = Value::dictionary();
    ASSERT_EQ(connection.handleRequest(openRequest(), reply), 0);
    const audio::AudioStreamBasicDescription own = connection.dataFormat();
    // Non-interleaved audio needs a buffer per channel, so 65 channels are one more than the 64
    // allowed.
    audio::AudioStreamBasicDescription wide = audio::linearPCMFormat(44100, 65, false);
    wide.mFormatFlags |= audio::kAudioFormatFlagIsNonInterleaved;
    connection.setDataFormat(wide);
    // Asked twice to show that the first failure leaves nothing behind that would let the second
    // one through.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(connection.handleRequest(readRequest(4096, 16, 0), reply), -50);
    connection.setDataFormat(own);
    reply = Value::dictionary();
    EXPECT_EQ(connection.handleRequest(readRequest(4096, 16, 0), reply), 0);
    // The refused reads stopped at the buffer count, before any region was made, so this read
    // makes the first one and must hand over its descriptor.
    EXPECT_TRUE(reply.contains("bufFD"));
}

// A region that is kept is not reported as new by prepareToWrite, so that result alone would leave
// the client without a descriptor here. The hand-over has to stay due until a read succeeds.
TEST(AudioFileConnectionTest, ARegionMadeForAFailedReadIsHandedOverByTheNextGoodOne) {
    writeItemFile();
    AudioFileConnection connection(nullptr);
    Value reply = Value::dictionary();
    // No file yet: the read fails after its region was made.
    EXPECT_EQ(connection.handleRequest(readRequest(256, 8, 0), reply), audio::kAudioFileNotOpenError);
    EXPECT_FALSE(reply.contains("bufFD"));
    ASSERT_EQ(connection.handleRequest(openRequest(), reply), 0);
    // A fresh reply, so that a key left by an earlier request cannot satisfy the check.
    reply = Value::dictionary();
    ASSERT_EQ(connection.handleRequest(readRequest(256, 8, 0), reply), 0);
    EXPECT_TRUE(reply.contains("bufFD"));
    reply = Value::dictionary();
    ASSERT_EQ(connection.handleRequest(readRequest(256, 8, 8), reply), 0);
    // Once handed over, the descriptor is not sent again for a read of the same size.
    EXPECT_FALSE(reply.contains("bufFD"));
}

// The fixture's TearDown relies on this: it takes the falling count as the sign that the server's
// end is gone.
TEST(AudioFileConnectionTest, AConnectionHoldsATransactionForItsLife) {
    const int64_t before = platform::ipc::openTransactionCount();
    {
        AudioFileConnection connection(nullptr);
        EXPECT_EQ(platform::ipc::openTransactionCount(), before + 1);
        EXPECT_EQ(connection.transactionName().rfind("AudioFileConnection 0x", 0), 0u) << connection.transactionName();
        // With a null connection the name carries -1 and an empty text after the colon.
        EXPECT_NE(connection.transactionName().find(" (-1:)"), std::string::npos);
    }
    EXPECT_EQ(platform::ipc::openTransactionCount(), before);
}

}  // namespace
}  // namespace media
