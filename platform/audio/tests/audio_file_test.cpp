// WAVE files written and read through the audio file service, checked
// against libsndfile reading them on its own.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "platform/audio/audio_file.h"
#include "tests/support/test_support.h"

namespace platform::audio {
namespace {

class AudioFileTest : public ::testing::Test {
  protected:
    // GoogleTest builds a fresh fixture for each test, so every test has its own TempRoot and the
    // names used in one are not looked up in another's.
    std::string path(const std::string &name) { return root_.path() + "/" + name; }
    corvel::testing::TempRoot root_;
};

TEST_F(AudioFileTest, SixteenBitMonoWritesAWaveLibsndfileReads) {
    const auto format = linearPCMFormat(22050, 1, false);
    AudioFileID file = nullptr;
    ASSERT_EQ(AudioFileCreateWithURL(path("out.wav"), kAudioFileWAVEType, format, kAudioFileFlags_EraseFile, &file),
              kAudioNoErr);
    std::vector<int16_t> samples(1000);
    // The unsigned arithmetic wraps while i * 7 is below 3000, and the cast brings it back as a
    // negative: i = 0 gives -3000, i = 999 gives 3993. No two samples are equal, so one written to
    // the wrong place shows up in the comparison.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(i * 7 - 3000);
    uint32_t bytes = 1000;  // the first 500 samples
    ASSERT_EQ(AudioFileWriteBytes(file, false, 0, &bytes, samples.data()), kAudioNoErr);
    EXPECT_EQ(bytes, 1000u);
    bytes = 1000;
    // Offsets count bytes of audio data: 1000 is sample 500 at two bytes each, just where the
    // first write ended, which makes 2000 in all.
    ASSERT_EQ(AudioFileWriteBytes(file, false, 1000, &bytes, samples.data() + 500), kAudioNoErr);
    uint64_t total = 0;
    ASSERT_EQ(AudioFileGetAudioDataByteCount(file, &total), kAudioNoErr);
    EXPECT_EQ(total, 2000u);
    // Offset 1 falls inside a two-byte sample; 4000, below, lies beyond the 2000 bytes written and
    // would leave a gap. The count is set again before each call because it is passed by pointer
    // and may be changed.
    bytes = 2;
    EXPECT_EQ(AudioFileWriteBytes(file, false, 1, &bytes, samples.data()), kAudioFilePositionError);
    bytes = 2;
    EXPECT_EQ(AudioFileWriteBytes(file, false, 4000, &bytes, samples.data()), kAudioFilePositionError);
    // Closed before libsndfile looks, so that it reads a finished file and not one still open for
    // writing.
    ASSERT_EQ(AudioFileClose(file), kAudioNoErr);

    // libsndfile wants the format field zero when it opens a file for reading, hence the braces.
    SF_INFO info{};
    SNDFILE *sf = sf_open(path("out.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(sf);
    EXPECT_EQ(info.samplerate, 22050);
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    std::vector<int16_t> back(1000);
    EXPECT_EQ(sf_readf_short(sf, back.data(), 1000), 1000);
    sf_close(sf);
    EXPECT_EQ(back, samples);

    ASSERT_EQ(AudioFileOpenURL(path("out.wav"), kAudioFileReadPermission, 0, &file), kAudioNoErr);
    AudioStreamBasicDescription read;
    ASSERT_EQ(AudioFileGetDataFormat(file, &read), kAudioNoErr);
    EXPECT_EQ(read.mSampleRate, 22050);
    EXPECT_EQ(read.mBytesPerFrame, 2u);
    std::vector<int16_t> some(10);
    bytes = 20;
    // Byte 200 of the audio data, the header not counted, is sample 100, whose value is 100 * 7 -
    // 3000 = -2300.
    ASSERT_EQ(AudioFileReadBytes(file, false, 200, &bytes, some.data()), kAudioNoErr);
    EXPECT_EQ(bytes, 20u);
    EXPECT_EQ(some[0], samples[100]);
    bytes = 2;
    // Offset and size would be valid for a writable file, so only the read permission can be what
    // refuses this.
    EXPECT_EQ(AudioFileWriteBytes(file, false, 0, &bytes, samples.data()), kAudioFilePermissionsError);
    EXPECT_EQ(AudioFileClose(file), kAudioNoErr);
}

TEST_F(AudioFileTest, FloatStereoAndTheFormatsRefused) {
    AudioFileID file = nullptr;
    ASSERT_EQ(AudioFileCreateWithURL(path("f.wav"), kAudioFileWAVEType, linearPCMFormat(48000, 2, true), 0, &file),
              kAudioNoErr);
    // Four floats are 16 bytes; with two channels a frame takes 8, so libsndfile must count 2
    // frames.
    const float frames[] = {0.5f, -0.5f, 0.25f, -0.25f};
    uint32_t bytes = sizeof frames;
    ASSERT_EQ(AudioFileWriteBytes(file, false, 0, &bytes, frames), kAudioNoErr);
    ASSERT_EQ(AudioFileClose(file), kAudioNoErr);
    SF_INFO info{};
    SNDFILE *sf = sf_open(path("f.wav").c_str(), SFM_READ, &info);
    ASSERT_TRUE(sf);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.frames, 2);
    sf_close(sf);

    AudioStreamBasicDescription odd = linearPCMFormat(22050, 1, false);
    // Only the bit depth changes. The rest still describes 16-bit mono, so the refusal comes from
    // this one field.
    odd.mBitsPerChannel = 24;
    EXPECT_EQ(AudioFileCreateWithURL(path("odd.wav"), kAudioFileWAVEType, odd, 0, &file),
              kAudioFileUnsupportedDataFormatError);
    // Here the format is one the first test writes without trouble; the file type alone is
    // refused.
    EXPECT_EQ(AudioFileCreateWithURL(path("x.aif"), 0x41494646, linearPCMFormat(22050, 1, false), 0, &file),
              kAudioFileUnsupportedDataFormatError);
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the open below.
    std::ofstream(path("junk.wav")) << "not a wave";
    EXPECT_EQ(AudioFileOpenURL(path("junk.wav"), kAudioFileReadPermission, 0, &file),
              kAudioFileUnsupportedDataFormatError);
    EXPECT_EQ(AudioFileOpenURL(path("none.wav"), kAudioFileReadPermission, 0, &file), kAudioFileFileNotFoundError);
}

TEST_F(AudioFileTest, AnExistingFileIsReplacedOnlyWhenAskedAndNeverThroughALink) {
    const auto format = linearPCMFormat(22050, 1, false);
    std::ofstream(path("there.wav")) << "old";
    AudioFileID file = nullptr;
    // Flags of 0 leave out kAudioFileFlags_EraseFile, and a file is already there.
    EXPECT_EQ(AudioFileCreateWithURL(path("there.wav"), kAudioFileWAVEType, format, 0, &file),
              kAudioFilePermissionsError);
    std::ofstream(path("target")) << "keep me";
    std::filesystem::create_symlink(path("target"), path("link.wav"));
    // The erase flag is given this time, so the link itself is what is refused. The target's text
    // is read afterwards because an error code alone would not show that it was left untouched.
    EXPECT_EQ(AudioFileCreateWithURL(path("link.wav"), kAudioFileWAVEType, format, kAudioFileFlags_EraseFile, &file),
              kAudioFilePermissionsError);
    EXPECT_EQ(corvel::testing::readFile(path("target")), "keep me");
    ASSERT_EQ(AudioFileCreateWithURL(path("there.wav"), kAudioFileWAVEType, format, kAudioFileFlags_EraseFile, &file),
              kAudioNoErr);
    EXPECT_EQ(AudioFileClose(file), kAudioNoErr);
    EXPECT_EQ(AudioFileClose(nullptr), kAudioFileNotOpenError);
}

// A pipe where a sound file is read or written is refused at once: its
// open would wait for a process at the other end, for ever without one.
TEST_F(AudioFileTest, APipeAtThePathIsRefusedWithoutWaiting) {
    const std::string pipe = path("pipe.wav");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::function<OSStatus()> open;
        int otherEnd;  // opens the other end, should the call wait
        OSStatus expected;
    };
    // The two refusals differ: reading reports an unsupported format, writing a permissions error,
    // even with the erase flag set.
    const Case cases[] = {
        {"read",
         [&] {
             AudioFileID file = nullptr;
             return AudioFileOpenURL(pipe, kAudioFileReadPermission, 0, &file);
         },
         O_WRONLY, kAudioFileUnsupportedDataFormatError},
        {"written",
         [&] {
             AudioFileID file = nullptr;
             return AudioFileCreateWithURL(pipe, kAudioFileWAVEType, linearPCMFormat(22050, 1, false),
                                           kAudioFileFlags_EraseFile, &file);
         },
         O_RDONLY, kAudioFilePermissionsError},
    };
    for (const Case &c : cases) {
        std::promise<OSStatus> done;
        auto status = done.get_future();
        // The thread refers to done and c, which live only for this round; the join below must
        // come before they go.
        std::thread caller([&] { done.set_value(c.open()); });
        const bool waited = status.wait_for(std::chrono::seconds(10)) != std::future_status::ready;
        if (waited) {
            // The other end, opened and closed, lets the caller go.
            const int end = ::open(pipe.c_str(), c.otherEnd | O_NONBLOCK | O_CLOEXEC);
            // With O_NONBLOCK the open returns at once, and for writing it fails if no reader is
            // there, so the descriptor may be negative.
            if (end >= 0) ::close(end);
        }
        caller.join();
        EXPECT_FALSE(waited) << c.what;
        EXPECT_EQ(status.get(), c.expected) << c.what;
    }
}

// A file that does not open leaves every other descriptor of the process
// alone, also one another thread opens meanwhile.
TEST_F(AudioFileTest, AFileThatDoesNotOpenClosesNoOtherDescriptor) {
    const std::string garbage = path("garbage.wav");
    std::ofstream(garbage) << "not a sound file, only words that no reader takes for a header";
    std::atomic<bool> stop{false};
    // Fails to open the same garbage over and over, while the loop below takes and releases
    // descriptors in the same process.
    std::thread opener([&] {
        while (!stop.load()) {
            AudioFileID file = nullptr;
            EXPECT_NE(AudioFileOpenURL(garbage, kAudioFileReadPermission, 0, &file), kAudioNoErr);
        }
    });
    bool closedUnderUs = false;
    for (int i = 0; i < 50000 && !closedUnderUs; ++i) {
        // open gives the lowest free number, so it tends to reuse one the other thread has just
        // released. A second close of that number over there would then hit this descriptor.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // F_GETFD fails once the descriptor is closed. Twenty looks in each of 50000 rounds give
        // the race up to a million chances to show.
        for (int spin = 0; spin < 20 && !closedUnderUs; ++spin) closedUnderUs = ::fcntl(fd, F_GETFD) < 0;
        // A descriptor found closed is not closed again: its number may by now belong to someone
        // else.
        if (!closedUnderUs) ::close(fd);
    }
    // Must come before the join, as the thread loops until it sees the flag.
    stop = true;
    opener.join();
    EXPECT_FALSE(closedUnderUs);
}

}  // namespace
}  // namespace platform::audio
