// A WAVE file's properties and its packets read through the audio file
// service, checked against libsndfile decoding the same file.

#include <gtest/gtest.h>

#include <cstdio>
#include <sndfile.h>

#include <cstring>
#include <vector>

#include "platform/audio/audio_file.h"
#include "tests/support/test_support.h"

namespace platform::audio {
namespace {

// More than the 4096 packets one test reads from packet 100 on, so that read ends before the file
// does.
constexpr int kFrames = 5000;

// Each test gets its own temporary directory and file, along with the samples written to it for
// comparison.
class AudioFilePropertyTest : public ::testing::Test {
  protected:
    // A stereo 16-bit file of kFrames frames, written by libsndfile alone.
    void SetUp() override {
        path_ = root_.path() + "/item.wav";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *sf = sf_open(path_.c_str(), SFM_WRITE, &info);
        ASSERT_TRUE(sf);
        samples_.resize(kFrames * 2);
        // Runs from -20000 in steps of 13 and wraps at 16 bits. As 13 is odd, none of the 10000
        // values repeats, so a read from the wrong place can't match by chance.
        for (size_t i = 0; i < samples_.size(); ++i) samples_[i] = static_cast<int16_t>(i * 13 - 20000);
        // Counted in frames, not samples: 5000 frames are 10000 values.
        ASSERT_EQ(sf_writef_short(sf, samples_.data(), kFrames), kFrames);
        // Closed before the file is opened for reading, so that the header and data are complete
        // on disk.
        sf_close(sf);
        ASSERT_EQ(AudioFileOpenURL(path_, kAudioFileReadPermission, kAudioFileWAVEType, &file_), kAudioNoErr);
    }
    void TearDown() override {
        // Still null when an assertion in SetUp failed before the open, as TearDown runs even
        // then.
        if (file_) AudioFileClose(file_);
    }

    corvel::testing::TempRoot root_;
    std::string path_;
    std::vector<int16_t> samples_;
    AudioFileID file_ = nullptr;
};

TEST_F(AudioFilePropertyTest, EachAnsweredPropertyHasItsSizeAndValue) {
    struct Case {
        AudioFilePropertyID id;
        uint32_t size;
        uint64_t value;  // the value as an unsigned integer, or its bytes for a double
    };
    // A frame is 2 channels of 2 bytes, and a packet is one frame: 20000 bytes of data, 5000
    // packets of 4 bytes, and 44100 * 32 = 1411200 bits per second.
    const Case cases[] = {
        {kAudioFilePropertyFileFormat, 4, kAudioFileWAVEType},
        {kAudioFilePropertyAudioDataByteCount, 8, kFrames * 4},
        {kAudioFilePropertyAudioDataPacketCount, 8, kFrames},
        {kAudioFilePropertyMaximumPacketSize, 4, 4},
        {kAudioFilePropertyPacketSizeUpperBound, 4, 4},
        {kAudioFilePropertyBitRate, 4, 44100 * 32},
        {kAudioFilePropertyIsOptimized, 4, 1},
        {kAudioFilePropertyDeferSizeUpdates, 4, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // Starts at 7 so that a call which never writes it fails the check for 0.
        uint32_t size = 0, writable = 7;
        ASSERT_EQ(AudioFileGetPropertyInfo(file_, c.id, &size, &writable), kAudioNoErr);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(writable, 0u);
        // Zeroed because a 4-byte property fills just the low half on a little-endian machine, and
        // the whole 8 bytes are compared.
        uint64_t value = 0;
        uint32_t room = sizeof value;
        ASSERT_EQ(AudioFileGetProperty(file_, c.id, &room, &value), kAudioNoErr);
        EXPECT_EQ(room, c.size);
        EXPECT_EQ(value, c.value);
    }
    // Tested apart from the table because it is a double: 5000 / 44100, about 0.113 seconds.
    double duration = 0;
    uint32_t room = sizeof duration;
    ASSERT_EQ(AudioFileGetProperty(file_, kAudioFilePropertyEstimatedDuration, &room, &duration), kAudioNoErr);
    EXPECT_DOUBLE_EQ(duration, kFrames / 44100.0);
}

// A file's header may name any rate: the bit rate of one too fast for 32
// bits is the largest it can hold.
TEST(AudioFileBitRateTest, AnAbsurdSampleRateGivesTheLargestBitRate) {
    corvel::testing::TempRoot root;
    const std::string path = root.path() + "/fast.wav";
    // Writes the lowest byte first, as WAVE headers need: 52 in 4 bytes becomes 34 00 00 00 in
    // hex.
    auto le = [](std::vector<uint8_t> &out, uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    // At 32 bits per frame these come to 6.4 and 64 billion bits per second, both above the
    // 4294967295 that 32 bits can hold.
    for (uint32_t rate : {200000000u, 2000000000u}) {
        SCOPED_TRACE(rate);
        // Stereo 16-bit, four frames.
        std::vector<uint8_t> wav;
        for (char c : std::string("RIFF")) wav.push_back(static_cast<uint8_t>(c));
        // The size that follows RIFF leaves out the first 8 bytes: the file is 60 bytes long, so
        // 52.
        le(wav, 36 + 16, 4);
        for (char c : std::string("WAVEfmt ")) wav.push_back(static_cast<uint8_t>(c));
        le(wav, 16, 4);
        le(wav, 1, 2);
        le(wav, 2, 2);
        le(wav, rate, 4);
        // The byte rate wraps for the second rate: 8000000000 is stored as 3705032704.
        le(wav, rate * 4u, 4);
        le(wav, 4, 2);
        le(wav, 16, 2);
        for (char c : std::string("data")) wav.push_back(static_cast<uint8_t>(c));
        le(wav, 16, 4);
        wav.resize(wav.size() + 16, 0);
        // Both rates use the same path, and opening for writing empties the file left by the
        // first.
        FILE *out = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(out);
        ASSERT_EQ(std::fwrite(wav.data(), 1, wav.size(), out), wav.size());
        std::fclose(out);

        AudioFileID file = nullptr;
        ASSERT_EQ(AudioFileOpenURL(path, kAudioFileReadPermission, kAudioFileWAVEType, &file), kAudioNoErr);
        uint32_t bitRate = 0, room = sizeof bitRate;
        EXPECT_EQ(AudioFileGetProperty(file, kAudioFilePropertyBitRate, &room, &bitRate), kAudioNoErr);
        EXPECT_EQ(bitRate, 0xffffffffu);
        AudioFileClose(file);
    }
}

TEST_F(AudioFilePropertyTest, TheDataFormatIsTheFortyByteDescription) {
    unsigned char bytes[48];
    // The filler shows an overrun: the answer is 40 bytes long, so byte 40 must still be 0xee.
    std::memset(bytes, 0xee, sizeof bytes);
    uint32_t room = sizeof bytes;
    ASSERT_EQ(AudioFileGetProperty(file_, kAudioFilePropertyDataFormat, &room, bytes), kAudioNoErr);
    ASSERT_EQ(room, 40u);
    EXPECT_EQ(bytes[40], 0xee);
    AudioStreamBasicDescription format;
    // Copied out rather than cast, since a byte array needn't be aligned for the structure.
    std::memcpy(&format, bytes, sizeof format);
    const AudioStreamBasicDescription expected = linearPCMFormat(44100, 2, false);
    EXPECT_EQ(std::memcmp(&format, &expected, sizeof format), 0);
}

// The dictionary has the size of a pointer, but reading it as raw bytes is refused. It comes
// through the copying call, which in turn refuses a plain property such as the data format.
TEST_F(AudioFilePropertyTest, TheInformationDictionaryIsAnObjectProperty) {
    uint32_t size = 0;
    ASSERT_EQ(AudioFileGetPropertyInfo(file_, kAudioFilePropertyInfoDictionary, &size, nullptr), kAudioNoErr);
    EXPECT_EQ(size, sizeof(void *));
    uint64_t raw = 0;
    uint32_t room = sizeof raw;
    EXPECT_EQ(AudioFileGetProperty(file_, kAudioFilePropertyInfoDictionary, &room, &raw),
              kAudioFileUnsupportedPropertyError);
    platform::Value info;
    ASSERT_EQ(AudioFileCopyPropertyValue(file_, kAudioFilePropertyInfoDictionary, &info), kAudioNoErr);
    char duration[32];
    // Three decimals, so 5000 / 44100 is expected as the text 0.113.
    std::snprintf(duration, sizeof duration, "%.3f", kFrames / 44100.0);
    EXPECT_EQ(info, platform::Value(platform::Value::Dictionary{{"approximate duration in seconds", duration}}));
    EXPECT_EQ(AudioFileCopyPropertyValue(file_, kAudioFilePropertyDataFormat, &info), kAudioFileUnsupportedPropertyError);
    EXPECT_EQ(AudioFileCopyPropertyValue(nullptr, kAudioFilePropertyInfoDictionary, &info), kAudioFileNotOpenError);
}

TEST_F(AudioFilePropertyTest, UnansweredCodesShortRoomAndNoFileAreRefused) {
    uint32_t size = 0;
    for (AudioFilePropertyID id : {0x61617274u /* 'aart' */, 0x6d676963u /* 'mgic' */, 0u, 0xffffffffu}) {
        EXPECT_EQ(AudioFileGetPropertyInfo(file_, id, &size, nullptr), kAudioFileUnsupportedPropertyError);
        uint64_t value = 0;
        uint32_t room = sizeof value;
        EXPECT_EQ(AudioFileGetProperty(file_, id, &room, &value), kAudioFileUnsupportedPropertyError);
    }
    // One byte less than the 40 the format takes, to show that a short buffer is refused rather
    // than partly filled.
    unsigned char small[39];
    uint32_t room = sizeof small;
    EXPECT_EQ(AudioFileGetProperty(file_, kAudioFilePropertyDataFormat, &room, small), kAudioFileBadPropertySizeError);
    EXPECT_EQ(AudioFileGetProperty(file_, kAudioFilePropertyDataFormat, &room, nullptr), kAudioParamError);
    EXPECT_EQ(AudioFileGetPropertyInfo(nullptr, kAudioFilePropertyDataFormat, &size, nullptr), kAudioFileNotOpenError);
    EXPECT_EQ(AudioFileGetProperty(nullptr, kAudioFilePropertyDataFormat, &room, small), kAudioFileNotOpenError);
}

TEST_F(AudioFilePropertyTest, PacketsReadEqualLibsndfilesDecodeWithTheirDescriptions) {
    std::vector<int16_t> data(4096 * 2);
    // Stale descriptions in the room: every field is to be written.
    std::vector<AudioStreamPacketDescription> descriptions(4096, AudioStreamPacketDescription{-1, ~0u, ~0u});
    // 16384 bytes, exactly 4096 packets of 4, so room and count run out together.
    uint32_t bytes = static_cast<uint32_t>(data.size() * sizeof(int16_t));
    uint32_t packets = 4096;
    ASSERT_EQ(AudioFileReadPacketData(file_, false, &bytes, descriptions.data(), 100, &packets, data.data()),
              kAudioNoErr);
    EXPECT_EQ(packets, 4096u);
    EXPECT_EQ(bytes, 4096u * 4);
    // Packet 100 starts at sample 200, as each frame holds two.
    EXPECT_TRUE(std::equal(data.begin(), data.end(), samples_.begin() + 200));
    EXPECT_EQ(descriptions[0].mStartOffset, 0);
    // Offsets count from the start of the returned data, not of the file: the last is 16380
    // although the read began at packet 100.
    EXPECT_EQ(descriptions[4095].mStartOffset, 4095 * 4);
    EXPECT_EQ(descriptions[4095].mDataByteSize, 4u);
    EXPECT_EQ(descriptions[4095].mVariableFramesInPacket, 0u);
    for (uint32_t i = 0; i < packets; ++i) {
        const auto &d = descriptions[i];
        ASSERT_TRUE(d.mStartOffset == int64_t{i} * 4 && d.mVariableFramesInPacket == 0 && d.mDataByteSize == 4)
            << "packet " << i << ": " << d.mStartOffset << " " << d.mVariableFramesInPacket << " " << d.mDataByteSize;
    }
}

TEST_F(AudioFilePropertyTest, ReadsStopAtTheRoomTheCountOrTheEnd) {
    struct Case {
        uint32_t bytes, packets;
        int64_t start;
        OSStatus status;
        uint32_t bytesRead, packetsRead;
    };
    // A read gives the least of what fits, what is asked and what remains: 403 bytes hold 100
    // whole packets, and from frame 4995 there are 5 left. Reading at the end sets both counts to
    // 0, while a negative start leaves them as they were.
    const Case cases[] = {
        {400, 1000, 0, kAudioNoErr, 400, 100},                     // room decides
        {4000, 10, 0, kAudioNoErr, 40, 10},                        // count decides
        {403, 1000, 0, kAudioNoErr, 400, 100},                     // whole packets only
        {4000, 1000, kFrames - 5, kAudioNoErr, 20, 5},             // the end decides
        {4000, 1000, kFrames, kAudioFileEndOfFileError, 0, 0},     // past the end
        {4000, 0, 0, kAudioNoErr, 0, 0},                           // nothing asked
        {3, 10, 0, kAudioNoErr, 0, 0},                             // no room for a packet
        {4000, 10, -1, kAudioParamError, 4000, 10},                // before the start
    };
    // 4000 bytes, the largest room that a case claims.
    std::vector<int16_t> data(2000);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes << " " << c.packets << " " << c.start);
        uint32_t bytes = c.bytes, packets = c.packets;
        // Passing no descriptions is allowed, and the counts are still set.
        EXPECT_EQ(AudioFileReadPacketData(file_, false, &bytes, nullptr, c.start, &packets, data.data()), c.status);
        EXPECT_EQ(bytes, c.bytesRead);
        EXPECT_EQ(packets, c.packetsRead);
    }
    uint32_t bytes = 4, packets = 1;
    // The very last packet can be read alone: frame 4999, whose first sample is number 9998.
    EXPECT_EQ(AudioFileReadPacketData(file_, false, &bytes, nullptr, kFrames - 1, &packets, data.data()), kAudioNoErr);
    EXPECT_EQ(data[0], samples_[(kFrames - 1) * 2]);
    EXPECT_EQ(AudioFileReadPacketData(nullptr, false, &bytes, nullptr, 0, &packets, data.data()),
              kAudioFileNotOpenError);
}

}  // namespace
}  // namespace platform::audio
