/*
 * Checks the chat core's carrier settings, expiry times, type and phone-number tests and
 * attachment reading against real files under the test process's temporary root. The fixture
 * removes the stored carrier settings and empties the attachments folder before each test, so none
 * depends on what another left. Attachments are written through the resolved folder but read back
 * by device path, so the mapping of paths is tested along with the readers. Pictures and sounds
 * are built in memory, and one test runs the control program as a child and reads what it stored.
 * Two tests also look at side effects: opens of an outside file, by inotify, and growth of the
 * process's peak memory.
 */
#include "platform/chatcore/chat_core.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>

#include "platform/chatcore/tests/wave_file.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

namespace platform::chatcore {
namespace {

namespace fs = std::filesystem;
using testing::wave;

class ChatCoreTest : public ::testing::Test {
  protected:
    // The temporary root is asked for before any path is resolved. Removal takes an error code, so
    // a file or folder not there yet does not throw, while creating the folder does throw on
    // failure and so fails the test.
    void SetUp() override {
        corvel::testing::processTempRoot();
        std::error_code ec;
        fs::remove(prefs::pathForDomain(kIMCarrierSettingsDomain), ec);
        folder_ = paths::resolve(kIMAttachmentsFolder);
        fs::remove_all(folder_, ec);
        fs::create_directories(folder_ + "/ab");
    }
    // The name is relative to the attachments folder. A failed ASSERT in a helper returns from the
    // helper alone: the failure is recorded, but the test's next line still runs.
    void write(const std::string &name, const std::string &bytes) {
        ASSERT_TRUE(paths::writeFileWhole(folder_ + "/" + name, bytes));
    }
    std::string folder_;
};

// A PNG of width × height black pixels, small on disk however large it
// is decoded.
std::string blackPNG(uint32_t width, uint32_t height) {
    // PNG integers are big-endian, so the high byte goes first: 8000 is 0x1F40 and becomes 00 00
    // 1F 40.
    auto be32 = [](std::string &out, uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    // The length counts the body alone, while the checksum covers the four type letters as well.
    // An empty body, as for IEND, is still a full chunk with length 0.
    auto chunk = [&](std::string &out, const char *type, const std::string &body) {
        be32(out, static_cast<uint32_t>(body.size()));
        const std::string typed = type + body;
        out += typed;
        be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(typed.data()), typed.size())));
    };
    std::string header;
    be32(header, width);
    be32(header, height);
    // The length is given because the literal holds zero bytes, at the first of which a plain C
    // string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 1), Z_OK);
    // One scanline is a filter byte and three bytes a pixel, 24001 zero bytes for a width of 8000.
    // The same row is fed to the compressor for each line.
    const std::string row(1 + size_t{width} * 3, '\0');
    std::string data;
    std::vector<unsigned char> buffer(1 << 16);
    // Goes one turn past the last row: that turn has no input and asks deflate to finish the
    // stream.
    for (uint32_t y = 0; y <= height; ++y) {
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(row.data()));
        z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
        // A full output buffer may mean that more is waiting, so deflate is called again until it
        // leaves room.
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
            data.append(reinterpret_cast<char *>(buffer.data()), buffer.size() - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    std::string out = "\x89PNG\r\n\x1a\n";
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", data);
    chunk(out, "IEND", "");
    return out;
}

// Linux gives this in KiB. It is a high-water mark that does not fall when memory is freed, so the
// difference of two readings shows growth past the earlier peak and nothing less.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A picture without alpha in one colour. The encoded bytes are copied by size, as a PNG holds zero
// bytes, and the buffer gdk-pixbuf allocated is the caller's to free.
std::string png(int width, int height) {
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    gchar *buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return out;
}

TEST_F(ChatCoreTest, SettingsHaveDefaultsAndFollowTheirDomain) {
    EXPECT_TRUE(IMSMSEnabled());
    EXPECT_TRUE(IMMMSEnabled());
    EXPECT_EQ(IMMMSMaximumMessageByteCount(), 307200);
    // The byte limit is inclusive: 307200 fits and 307201 does not, however small the picture.
    EXPECT_TRUE(IMMMSPartCanBeSent("image/jpeg", 307200, 4000, 4000));
    EXPECT_FALSE(IMMMSPartCanBeSent("image/jpeg", 307201, 1, 1));

    ASSERT_TRUE(prefs::setValue(kIMCarrierSettingsDomain, "MMSEnabled", Value(false)));
    ASSERT_TRUE(prefs::setValue(kIMCarrierSettingsDomain, "MMSMaxImageDimension", Value(1024)));
    ASSERT_TRUE(prefs::setValue(kIMCarrierSettingsDomain, "MMSMaxSlides", Value(-3)));  // ignored
    ASSERT_TRUE(prefs::synchronize(kIMCarrierSettingsDomain));
    EXPECT_FALSE(IMMMSEnabled());
    EXPECT_EQ(IMMMSMaximumSlideCount(), 10);
    // With the limit at 1024, a width of 1025 is refused for a picture but passes for a video of
    // the same size, so the dimension limit applies by type.
    EXPECT_FALSE(IMMMSPartCanBeSent("image/png", 10, 1025, 10));
    EXPECT_TRUE(IMMMSPartCanBeSent("video/mp4", 10, 1025, 10));
}

// The control sets a setting as typed: a whole number past 64 bits, or a
// real that is not finite, is bad use and leaves the setting as it was.
TEST_F(ChatCoreTest, TheControlSetsOnlyNumbersItCanHold) {
    using namespace std::chrono_literals;
    const std::string output = corvel::testing::processTempRoot().path() + "/chatdbctl.txt";
    // Gives the child's exit status, or -1 when it did not exit normally within the 30 seconds.
    // Its output stays in the file for the caller to read.
    auto run = [&](const std::string &key, const std::string &value) {
        auto child = corvel::testing::ChildProcess::startWithOutputIn(output, CORVEL_CHATDBCTL_PATH,
                                                                      {"setting", key, value});
        const auto status = child.wait(30s);
        EXPECT_TRUE(status && WIFEXITED(*status)) << corvel::testing::readFile(output);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    // The largest signed 64-bit number is 9223372036854775807, so twenty nines are past it on both
    // sides; 1e400 is past the largest double, about 1.8e308.
    const struct {
        const char *key, *value;
    } bad[] = {
        {"MMSMaxMessageBytes", "99999999999999999999"},
        {"MMSMaxMessageBytes", "-99999999999999999999"},
        {"ExpiringDuration", "nan"},
        {"ExpiringDuration", "inf"},
        {"ExpiringDuration", "1e400"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        EXPECT_EQ(run(c.key, c.value), 2);
        EXPECT_NE(corvel::testing::readFile(output).find("is no boolean or number"), std::string::npos);
        // The fixture removed the domain's file, so a null value here shows that the refused
        // setting was not stored.
        EXPECT_TRUE(prefs::copyValue(kIMCarrierSettingsDomain, c.key).isNull());
    }
    EXPECT_EQ(run("MMSMaxMessageBytes", "1000"), 0);
    EXPECT_EQ(run("ExpiringDuration", "1.5"), 0);
    const IMCarrierSettings settings = IMCopyCarrierSettings();
    EXPECT_EQ(settings.maxBytes, 1000);
    EXPECT_EQ(settings.expiring, 1.5);
}

// With true the time runs from the first date, here 50 seconds ago; with false it runs from the
// second, 10 seconds ago, and a second date of 0 means that it has not started. The tolerance of 5
// seconds allows for a slow run.
TEST_F(ChatCoreTest, ExpiryStartsAtTheDateOrThePlay) {
    const double now = Value::Date::now().secondsSinceReference;
    const auto ns = [](double seconds) { return static_cast<int64_t>(seconds * 1e9); };
    EXPECT_NEAR(IMTimeSinceMessageStartedExpiring(true, ns(now - 50), 0), 50, 5);
    EXPECT_NEAR(IMTimeSinceMessageStartedExpiring(false, ns(now - 50), ns(now - 10)), 10, 5);
    EXPECT_EQ(IMTimeSinceMessageStartedExpiring(false, ns(now - 50), 0), 0);
}

TEST_F(ChatCoreTest, TypesAndPhoneNumbers) {
    // The upper-case spelling shows that types are compared without regard to case.
    EXPECT_TRUE(IMUTITypeConformsToImage("public.JPEG"));
    EXPECT_TRUE(IMUTITypeConformsToAudio("com.microsoft.waveform-audio"));
    EXPECT_TRUE(IMUTITypeConformsToAudiovisualContent("public.mpeg-4"));
    EXPECT_TRUE(IMUTITypeConformsToVCard("public.vcard"));
    EXPECT_FALSE(IMUTITypeConformsToImage("com.adobe.pdf"));
    EXPECT_FALSE(IMUTITypeConformsToAudio("public.mpeg-4"));

    // A tel: prefix, spaces, brackets and dashes do not keep a number from counting as one, but
    // letters among its digits do.
    struct {
        const char *id;
        bool phone;
    } cases[] = {{"+15551230000", true},   {"tel:+1 (555) 123-0000", true}, {"5551230000", true},
                 {"someone@example.com", false}, {"12", false}, {"", false}, {"+1555abc0000", false}};
    for (const auto &c : cases) EXPECT_EQ(IMStringIsPhoneNumber(c.id), c.phone) << c.id;
}

TEST_F(ChatCoreTest, AttachmentFilesOpenOnlyInsideTheFolderWithoutLinks) {
    write("ab/note.txt", "12345");
    // Both spellings name the same folder, and 5 is the length of the text written above.
    EXPECT_EQ(IMAttachmentFileSize("/var/mobile/Library/SMS/Attachments/ab/note.txt"), 5u);
    EXPECT_EQ(IMAttachmentFileSize("~/Library/SMS/Attachments/ab/note.txt"), 5u);

    const std::string outside = corvel::testing::processTempRoot().path() + "/secret.txt";
    ASSERT_TRUE(paths::writeFileWhole(outside, "secret"));
    fs::create_symlink(outside, folder_ + "/ab/link.txt");
    fs::create_directory_symlink(fs::path(outside).parent_path(), folder_ + "/up");
    // In order: a link as the last part, a link as a folder on the way, a climb by dot-dot, a
    // folder instead of a file, a sibling folder, a folder whose name merely begins with the right
    // one, and a relative path.
    for (const char *path : {"/var/mobile/Library/SMS/Attachments/ab/link.txt",
                             "/var/mobile/Library/SMS/Attachments/up/secret.txt",
                             "/var/mobile/Library/SMS/Attachments/ab/../../../../secret.txt",
                             "/var/mobile/Library/SMS/Attachments/ab", "/var/mobile/Library/SMS/Other/x",
                             "/var/mobile/Library/SMS/AttachmentsX/ab/note.txt", "relative/path"}) {
        EXPECT_EQ(IMOpenAttachmentFile(path), -1) << path;
        EXPECT_FALSE(IMAttachmentFileSize(path)) << path;
    }
}

TEST_F(ChatCoreTest, MediaDurationsAndPictureSizes) {
    write("ab/voice.wav", wave(2.0));
    auto duration = IMAttachmentMediaDuration("/var/mobile/Library/SMS/Attachments/ab/voice.wav");
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 2.0, 0.01);

    write("ab/picture.png", png(40, 30));
    auto picture = IMAttachmentImageProperties("/var/mobile/Library/SMS/Attachments/ab/picture.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 40u);
    EXPECT_EQ(picture->height, 30u);
    EXPECT_EQ(picture->frameCount, 1u);

    // Twenty bytes hold the signature (8), the first chunk's length and type (8) and the width
    // (4), so the cut comes just before the height.
    write("ab/broken.png", png(40, 30).substr(0, 20));
    write("ab/text.txt", "not media");
    EXPECT_FALSE(IMAttachmentImageProperties("/var/mobile/Library/SMS/Attachments/ab/broken.png"));
    EXPECT_FALSE(IMAttachmentImageProperties("/var/mobile/Library/SMS/Attachments/ab/text.txt"));
    EXPECT_FALSE(IMAttachmentMediaDuration("/var/mobile/Library/SMS/Attachments/ab/text.txt"));
    EXPECT_FALSE(IMAttachmentMediaDuration("/var/mobile/Library/SMS/Attachments/ab/missing.wav"));
}

TEST_F(ChatCoreTest, AMediaFileNamingOtherFilesIsReadAloneAndGivesNoDuration) {
    // A sender's attachment may be a playlist naming other files (or
    // addresses); measuring it opens nothing else.
    const std::string outside = corvel::testing::processTempRoot().path() + "/elsewhere.wav";
    // The outside file is a real sound of 7 seconds, so following the playlist would yield a
    // duration and not merely fail.
    ASSERT_TRUE(paths::writeFileWhole(outside, wave(7.0)));
    const std::string playlist = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:7\n#EXT-X-MEDIA-SEQUENCE:0\n"
                                 "#EXTINF:7.0,\n" + outside + "\n#EXT-X-ENDLIST\n";
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch is set after the file is written, so the test's own opening of it is not counted.
    ASSERT_GE(inotify_add_watch(watch, outside.c_str(), IN_OPEN), 0);
    // The same playlist is tried under its own extension and under that of a sound, since a
    // demuxer may be chosen by content as well as by name.
    for (const char *name : {"ab/list.m3u8", "ab/voice.wav"}) {
        write(name, playlist);
        EXPECT_FALSE(IMAttachmentMediaDuration(std::string("/var/mobile/Library/SMS/Attachments/") + name)) << name;
        // The queue is non-blocking, so a read that fails means no open was seen; the alignment is
        // what the kernel's event records need.
        alignas(inotify_event) char events[4096];
        EXPECT_LT(::read(watch, events, sizeof events), 0) << name << ": a file outside the attachments folder was opened";
    }
    ::close(watch);
    // A file that is media itself is still measured.
    write("ab/own.wav", wave(3.0));
    auto duration = IMAttachmentMediaDuration("/var/mobile/Library/SMS/Attachments/ab/own.wav");
    ASSERT_TRUE(duration);
    EXPECT_NEAR(*duration, 3.0, 0.01);
}

TEST_F(ChatCoreTest, APictureIsMeasuredByItsHeaderNotDecoded) {
    // A small file that decodes to 192 MB: the size is all that is asked.
    const std::string bomb = blackPNG(8000, 8000);
    ASSERT_LT(bomb.size(), 1u << 20);
    write("ab/large.png", bomb);
    // Taken after the picture is built, so that the memory used for building it is already in the
    // peak.
    const long before = peakKiB();
    auto picture = IMAttachmentImageProperties("/var/mobile/Library/SMS/Attachments/ab/large.png");
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width, 8000u);
    EXPECT_EQ(picture->height, 8000u);
    EXPECT_EQ(picture->frameCount, 1u);
    // The limit is 64 MiB, while 8000 × 8000 × 3 bytes is 192,000,000, so a full decode would go
    // well past it.
    EXPECT_LT(peakKiB() - before, 64 * 1024) << "the picture was decoded";
}

}  // namespace
}  // namespace platform::chatcore
