// The restore environment: the log ring and descriptors, running tools,
// the boot-argument hook, the display's ring, blending, rotation and image
// loaders, NVRAM integers, and the registry and button waits against
// corvel-devregd.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/devicefacts/bulk_updates.h"
#include "platform/devreg/simulated_usb_mux.h"
#include "platform/hid/hid_event.h"
#include "platform/ipc/service_address.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "system/wipe/restoreenv/stavel_device.h"
#include "system/wipe/restoreenv/stavel_display.h"
#include "system/wipe/restoreenv/stavel_exec.h"
#include "system/wipe/restoreenv/stavel_log.h"
#include "system/wipe/restoreenv/stavel_media.h"
#include "platform/volume/snapshots.h"
#include "platform/volume/storage.h"
#include "platform/volume/storage_tools.h"
#include "platform/volume/volume.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::TempRoot;
using platform::Value;


class LogTest : public ::testing::Test {
  protected:
    void SetUp() override { sys::stavel_log_set_stdout(false); }
    void TearDown() override { sys::stavel_log_set_buffermsgs(true); }
    // A log file of the test's: a descriptor to add, and its text.
    int file(const std::string &name) {
        return ::open((root_.path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    std::string text(const std::string &name) {
        std::ifstream in(root_.path() + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool endsWith(const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }
    TempRoot root_;
};

TEST_F(LogTest, ADescriptorAddedLaterGetsTheRingFirstUnlessItIsOff) {
    for (int i = 0; i < 10; ++i) sys::stavel_log_msg("early %d\n", i);
    int fd = file("first");
    ASSERT_EQ(sys::stavel_add_log_fd(fd), 0);
    sys::stavel_log_msg("late\n");
    EXPECT_TRUE(endsWith(text("first"), "early 8\nearly 9\nlate\n"));
    EXPECT_NE(text("first").find("early 0\nearly 1\n"), std::string::npos);
    EXPECT_EQ(sys::stavel_remove_log_fd(fd), 0);

    sys::stavel_log_set_buffermsgs(false);
    sys::stavel_log_msg("unbuffered\n");
    fd = file("second");
    sys::stavel_add_log_fd(fd);
    sys::stavel_log_msg("after\n");
    EXPECT_EQ(text("second").find("unbuffered"), std::string::npos);
    EXPECT_TRUE(endsWith(text("second"), "after\n"));
    sys::stavel_remove_log_fd(fd);
}

TEST_F(LogTest, TheRingKeepsTheNewestMebibyteAndFourThousandBytesAMessage) {
    const std::string chunk(1000, 'a');
    for (int i = 0; i < 1100; ++i) sys::stavel_log_msg("%s", chunk);
    std::string big(5000, 'z');
    big[4094] = 'E';
    big[4095] = 'F';
    const int fd = file("whole");
    sys::stavel_log_set_buffermsgs(false);
    sys::stavel_add_log_fd(fd);
    sys::stavel_log_set_buffermsgs(true);
    const size_t before = text("whole").size();
    sys::stavel_log_msg("%s", big);
    EXPECT_EQ(text("whole").size() - before, big.size());  // descriptors get it whole
    sys::stavel_remove_log_fd(fd);
    const std::string ring = sys::stavel_copy_log_buffer();
    EXPECT_EQ(ring.size(), sys::kStavelLogBufferSize - 1);
    EXPECT_EQ(ring.back(), 'E');  // the ring only its first 4095 bytes
}

TEST_F(LogTest, AClosedDescriptorIsDroppedAndTheOthersGoOn) {
    int a[2];
    ASSERT_EQ(::pipe2(a, O_NONBLOCK), 0);
    ::signal(SIGPIPE, SIG_IGN);  // as the daemons that log so do
    sys::stavel_log_set_buffermsgs(false);
    sys::stavel_add_log_fd(a[1]);
    const int fd = file("other");
    sys::stavel_add_log_fd(fd);
    ::close(a[0]);  // writes to a[1] now fail
    sys::stavel_log_msg("one\n");
    sys::stavel_log_msg("two\n");
    EXPECT_TRUE(endsWith(text("other"), "one\ntwo\n"));
    EXPECT_EQ(::fcntl(a[1], F_GETFD), -1);  // removed and closed
    sys::stavel_remove_log_fd(fd);
}

// A sleep of ages sleeps, rather than working the time out into none.
TEST(Sleep, AgesAreSleptNotWrappedIntoNoSleep) {
    struct State {
        std::atomic<pid_t> thread{0};
        std::atomic<bool> returned{false};
    };
    auto state = std::make_shared<State>();  // the sleeper outlives the test
    std::thread([state] {
        state->thread = static_cast<pid_t>(::syscall(SYS_gettid));
        sys::stavel_sleep(HUGE_VAL);
        state->returned = true;
    }).detach();
    const auto asleep = [&] {
        if (!state->thread) return false;
        std::ifstream in("/proc/self/task/" + std::to_string(state->thread.load()) + "/syscall");
        long number = -1;
        in >> number;
        return number == SYS_clock_nanosleep || number == SYS_nanosleep;
    };
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return state->returned || asleep(); }));
    EXPECT_FALSE(state->returned);
}

TEST(Errors, TheConstructorFillsDomainCodeAndDescription) {
    platform::Error e;
    sys::stavel_create_error_internal(&e, sys::kCFErrorDomainStavel, 7, nullptr, "%s: fsck failed on %s", "f", "/dev/x");
    EXPECT_EQ(e.domain(), "StavelErrorDomain");
    EXPECT_EQ(e.code(), 7);
    EXPECT_EQ(e.userInfo().at(platform::Error::kDescriptionKey).stringValue(), "f: fsck failed on /dev/x");
    sys::stavel_create_error_internal(nullptr, sys::kCFErrorDomainStavel, 7, nullptr, "ignored");
}

class ExecTest : public ::testing::Test {
  protected:
    void SetUp() override { sys::stavel_log_set_stdout(false); }
    // A shell script at the device path, under the root.
    void script(const std::string &device, const std::string &body) {
        const std::string p = platform::paths::resolve(device);
        fs::create_directories(fs::path(p).parent_path());
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        ::chmod(p.c_str(), 0755);
    }
    TempRoot root_;
};

TEST_F(ExecTest, ResultsAreTheLastChunkWithoutNewlinesAndSignalsFail) {
    script("/sbin/two", "printf 'one line\\n\\n'");
    script("/sbin/long", "i=0; while [ $i -lt 300 ]; do printf 'abcdefgh'; i=$((i+1)); done; printf 'END\\n'");
    script("/sbin/killed", "kill -9 $$");
    script("/sbin/status", "exit 3");
    script("/sbin/echo-input", "cat");
    struct Case {
        sys::StavelArgv argv;
        int status;
        std::string result;
    } cases[] = {
        {{"/sbin/two"}, 0, "one line"},
        {{"/sbin/long"}, 0, std::string(2403 - 2 * 1023 - 4, 'x')},
        {{"/sbin/killed"}, -1, ""},
        {{"/sbin/status"}, 3, ""},
        {{"/bin/sh", "-c", "true"}, -1, ""},  // not under the root: never the host's
    };
    for (auto &c : cases) {
        char result[sys::kStavelResultBufferSize] = {};
        EXPECT_EQ(sys::stavel_execute_command_get_cstring_result(c.argv, result), c.status) << c.argv[0];
        if (c.argv[0] == "/sbin/long") {
            EXPECT_LT(std::strlen(result), 1024u);
            EXPECT_EQ(std::string(result).substr(std::strlen(result) - 3), "END");
        } else {
            EXPECT_EQ(std::string(result), c.result) << c.argv[0];
        }
    }
    char result[64] = {};
    const std::string input = "fed in\n";
    EXPECT_EQ(sys::stavel_execute_command_with_input_data_get_cstring_result({"/sbin/echo-input"}, input.data(),
                                                                             input.size(), result, sizeof result),
              0);
    EXPECT_STREQ(result, "fed in");
    EXPECT_EQ(sys::stavel_execute_command_with_input_data({"/sbin/echo-input"}, input.data(), input.size()), 0);
}

TEST(Exec, TheBootArgumentHookNamesItsProgramExactly) {
    struct Case {
        const char *bootArguments, *program;
        int signal, delay;
    } cases[] = {
        {"debug=1 stavel_exec-fsck_hfs=0x3e809", "fsck_hfs", 9, 1000},
        {"stavel_exec-fsck_hfs=256009", "fsck_hfs", 9, 1000},
        {"stavel_exec-fsck_hfs=011", "fsck_hfs", 9, 0},
        {"stavel_exec-fsck_hfs=9", "fsck", 0, 0},
        {"xstavel_exec-fsck=9", "fsck", 0, 0},
        {"stavel_exec-fsck_hfs=0x300", "fsck_hfs", 0, 0},  // signal 0: none
        {"stavel_exec-a.b=2", "a.b", 2, 0},
        {"stavel_exec-a.b=2", "axb", 0, 0},
    };
    for (const auto &c : cases) {
        auto hook = sys::stavel_exec_signal_hook(c.bootArguments, c.program);
        EXPECT_EQ(hook ? hook->signal : 0, c.signal) << c.bootArguments << " / " << c.program;
        EXPECT_EQ(hook ? hook->delayMilliseconds : 0, c.delay) << c.bootArguments;
    }
}

TEST_F(ExecTest, PropertyListsAreReadWholeAndBounded) {
    const std::string p = root_.path() + "/l.plist";
    std::ofstream(p) << "<plist version=\"1.0\"><dict><key>ProductBuildVersion</key><string>7A1</string></dict></plist>";
    auto v = sys::create_dictionary_from_plist(p, nullptr);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get("ProductBuildVersion")->stringValue(), "7A1");
    platform::Error e;
    EXPECT_FALSE(sys::create_dictionary_from_plist(root_.path() + "/missing", &e));
    EXPECT_EQ(e.code(), ENOENT);
    const std::string big = root_.path() + "/big";
    { std::ofstream(big).seekp(static_cast<std::streamoff>(sys::kStavelMaxPlistSize)) << 'x'; }
    EXPECT_FALSE(sys::create_dictionary_from_plist(big, &e));
    fs::create_directories(root_.path() + "/sys/System/Library/CoreServices");
    fs::copy_file(p, root_.path() + "/sys/System/Library/CoreServices/SystemVersion.plist");
    EXPECT_TRUE(sys::stavel_read_previous_os_build_version((root_.path() + "/sys").c_str()));
    EXPECT_EQ(sys::previous_os_build_version, "7A1");
    EXPECT_FALSE(sys::stavel_read_previous_os_build_version(nullptr));
}

TEST(Display, RingTicksLitCountsAndBlending) {
    // The ring runs R inside half the width: tick 0 above the centre, 25 to its right; 90 turns it.
    struct Case {
        int index, rotation;
        double x, y;
    } cases[] = {{0, 0, 156, 51}, {25, 0, 300, 195}, {50, 0, 156, 339}, {0, 90, 300, 195}};
    for (const auto &c : cases) {
        auto cell = sys::stavel_ring_tick(c.index, c.rotation, 12, 312, 390);
        EXPECT_NEAR(cell.centreX, c.x, 1e-6) << c.index;
        EXPECT_NEAR(cell.centreY, c.y, 1e-6) << c.index;
        EXPECT_EQ(cell.size, 24);
        int samples = 0;
        for (auto v : cell.coverage) samples += v;
        EXPECT_NEAR(samples, 16 * 8 * 12 + 8 * 12, 8 * 12 + 16) << "a bar 2 pixels wide and R long";
    }
    EXPECT_EQ(sys::stavel_ring_lit_count(42.7, false, 1), 42);
    EXPECT_EQ(sys::stavel_ring_lit_count(42.7, true, 1), 43);
    EXPECT_EQ(sys::stavel_ring_lit_count(100, true, 1), 100);
    EXPECT_EQ(sys::stavel_ring_lit_count(-1, false, 0), 0);

    EXPECT_EQ(sys::stavel_blend_own_colour(0xFF123456, 0xFF000000), 0xFF123456u);
    EXPECT_EQ(sys::stavel_blend_own_colour(0x80FF0000, 0xFF0000FF), 0xFF80007Fu);
    EXPECT_EQ(sys::stavel_blend_lit_colour(0xFF000000, 0xFF969696, 0xFF000000), 0xFF969696u);
    EXPECT_EQ(sys::stavel_blend_lit_colour(0x00FFFFFF, 0xFF969696, 0xFF102030), 0xFF102030u);
}

TEST(Display, RotationFromFactsAndNVRAMAndNVRAMIntegers) {
    struct Case {
        double radians;
        Value nvram;
        int rotation;
    } cases[] = {
        {0, Value(), 0},
        {M_PI / 2, Value(), 270},
        {-M_PI / 2, Value(), 90},
        {M_PI, Value(), 0},  // 180 is not taken from the facts
        {0, Value("1"), 180},
        {M_PI / 2, Value("0"), 270},
        {0, Value(int64_t{2}), 0},
        {0, Value(platform::Bytes{'1', 0}), 180},
        // An orientation that is not a finite number is none.
        {std::nan(""), Value(), 0},
        {HUGE_VAL, Value(), 0},
        {-HUGE_VAL, Value("1"), 180},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sys::stavel_display_rotation_from(c.radians, c.nvram), c.rotation) << c.radians << " " << c.nvram.description();
    int n = 0;
    EXPECT_EQ(sys::stavel_nvram_value_as_int(Value("42"), &n), 0);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(sys::stavel_nvram_value_as_int(Value(), &n), 2);
    EXPECT_EQ(sys::stavel_nvram_value_as_int(Value("-1"), &n), 3);
    EXPECT_EQ(sys::stavel_nvram_value_as_int(Value(true), &n), 3);
    EXPECT_EQ(sys::stavel_nvram_value_as_int(Value("7"), nullptr), 2);
}

// A run-length TGA: each row one run packet of its colour.
std::vector<uint8_t> tga(int width, int height, int depth, bool topDown, bool truncate = false) {
    std::vector<uint8_t> b(18, 0);
    b[2] = 10;
    b[12] = static_cast<uint8_t>(width);
    b[14] = static_cast<uint8_t>(height);
    b[16] = static_cast<uint8_t>(depth);
    b[17] = topDown ? 0x20 : 0;
    for (int y = 0; y < height; ++y) {
        b.push_back(static_cast<uint8_t>(0x80 | (width - 1)));
        for (int i = 0; i < depth / 8; ++i) b.push_back(static_cast<uint8_t>(y * 10 + i + 1));
    }
    if (truncate) b.resize(b.size() - 2);
    return b;
}

namespace fbk = platform::framebuffer;

Value timingMode(int64_t id, int width, int height, double rate, int score, std::optional<fbk::TimingData> data = {}) {
    Value m(Value::Dictionary{
        {"ID", Value(id)},
        {"Score", Value(int64_t{score})},
        {"HorizontalAttributes", Value(Value::Dictionary{{"Active", Value(int64_t{width})}})},
        {"VerticalAttributes", Value(Value::Dictionary{{"Active", Value(int64_t{height})},
                                                       {"SyncRate", Value(static_cast<int64_t>(rate * 65536))}})}});
    if (data) m.set("ElementData", fbk::encodeTimingData(*data));
    return m;
}
Value colorMode(int64_t id, int encoding, int depth, int eotf, int range) {
    return Value(Value::Dictionary{{"ID", Value(id)},
                                   {"PixelEncoding", Value(int64_t{encoding})},
                                   {"Depth", Value(int64_t{depth})},
                                   {"EOTF", Value(int64_t{eotf})},
                                   {"DynamicRange", Value(int64_t{range})}});
}

TEST(Display, ExternalModesArePreferredFromNVRAMElseByScore) {
    fbk::TimingData hd;
    hd.activeHorizontalAxis = 1920;
    hd.activeVerticalAxis = 1080;
    hd.pixelClock = 148500;
    hd.ratioType = 1;
    const Value timings(Value::Array{timingMode(7, 1280, 720, 59.94, 5), timingMode(8, 1920, 1080, 60, 9, hd),
                                     timingMode(9, 640, 480, 60, 9)});
    // Full range for a CEA format above 1, limited otherwise; 10-bit and other encodings are passed over.
    const Value colors(Value::Array{colorMode(1, 0, 10, 0, 1), colorMode(2, 0, 8, 0, 0), colorMode(3, 1, 8, 0, 1),
                                    colorMode(4, 0, 8, 0, 1)});
    struct Case {
        std::optional<std::array<int, 3>> preferred;
        int64_t timing, color;
        uint32_t cea;
    };
    const Case cases[] = {
        {std::nullopt, 8, 4, 16},              // the highest score, the first of the tie
        {std::array<int, 3>{1280, 720, 60}, 7, 2, 0},  // 59.94 rounds to 60
        {std::array<int, 3>{1280, 720, 50}, 8, 4, 16},  // no match: by score
    };
    for (const Case &c : cases) {
        uint32_t error = 1;
        auto m = sys::stavel_choose_display_modes(colors, timings, c.preferred, &error);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->timingID, c.timing);
        EXPECT_EQ(m->colorID, c.color);
        EXPECT_EQ(m->ceaID, c.cea);
        EXPECT_EQ(error, 0u);
    }
    {
        // A rate at the top of the fixed-point range is looked at like any other.
        Value huge = timingMode(5, 800, 600, 0, 3);
        Value vertical = *huge.get("VerticalAttributes");
        vertical.set("SyncRate", Value(INT64_MAX));
        huge.set("VerticalAttributes", vertical);
        const Value withHuge(Value::Array{huge, timingMode(6, 1280, 720, -1.5, 1), timingMode(7, 1280, 720, 59.5, 1)});
        uint32_t error = 1;
        auto m = sys::stavel_choose_display_modes(colors, withHuge, std::array<int, 3>{1280, 720, -1}, &error);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->timingID, 6);  // -1.5 rounds to -1
        m = sys::stavel_choose_display_modes(colors, withHuge, std::array<int, 3>{1280, 720, 60}, &error);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->timingID, 7);
        m = sys::stavel_choose_display_modes(colors, withHuge, std::nullopt, &error);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->timingID, 5);
    }
    uint32_t error = 0;
    EXPECT_FALSE(sys::stavel_choose_display_modes(colors, Value::array(), std::nullopt, &error));
    EXPECT_EQ(error, 0xE0000001u);
    auto noColour = sys::stavel_choose_display_modes(Value::array(), timings, std::nullopt, &error);
    ASSERT_TRUE(noColour);
    EXPECT_EQ(noColour->colorID, -1);

    // The display takes the modes it offers and then has that size.
    TempRoot root;
    fbk::attachExternalDisplayWithModes(colors, timings);
    auto external = fbk::Framebuffer::open(fbk::kExternalDisplay);
    ASSERT_TRUE(external);
    EXPECT_FALSE(external->setColorAndTimingModes(4, 8));  // the digital output is not selected yet
    ASSERT_TRUE(external->setDigitalOutDevice());
    EXPECT_FALSE(external->setColorAndTimingModes(5, 8));
    ASSERT_TRUE(external->setColorAndTimingModes(4, 8));
    size_t width = 0, height = 0;
    ASSERT_TRUE(external->displaySize(&width, &height));
    EXPECT_EQ(width, 1920u);
    EXPECT_EQ(height, 1080u);
    EXPECT_EQ(fbk::currentExternalColorAndTimingModes(), (std::pair<int64_t, int64_t>{4, 8}));
    fbk::detachExternalDisplay();
    EXPECT_FALSE(external->setDigitalOutDevice());
    EXPECT_FALSE(fbk::decodeTimingData(platform::Bytes(79, 0)));
}

TEST(Images, TGAAndPNGLoadersAndTheirRefusals) {
    sys::StavelImage img;
    auto bottomUp = tga(3, 2, 24, false);
    ASSERT_TRUE(sys::stavel_decode_tga(bottomUp.data(), bottomUp.size(), &img, 100, 100));
    EXPECT_EQ(img.width, 3u);
    EXPECT_EQ(img.pixels[0], 0xFF0D0C0Bu);       // the last row in the file is the top one
    EXPECT_EQ(img.pixels[3], 0xFF030201u);
    auto topDown32 = tga(2, 1, 32, true);
    ASSERT_TRUE(sys::stavel_decode_tga(topDown32.data(), topDown32.size(), &img, 100, 100));
    EXPECT_EQ(img.pixels[0], 0x04010203u);  // held as red, green, blue, alpha
    auto t = tga(3, 2, 24, false, true);
    EXPECT_FALSE(sys::stavel_decode_tga(t.data(), t.size(), &img, 100, 100));  // runs out
    EXPECT_FALSE(sys::stavel_decode_tga(bottomUp.data(), bottomUp.size(), &img, 2, 100));  // wider than allowed
    auto colourMapped = bottomUp;
    colourMapped[2] = 1;
    EXPECT_FALSE(sys::stavel_decode_tga(colourMapped.data(), colourMapped.size(), &img, 100, 100));
    EXPECT_FALSE(sys::stavel_decode_tga(bottomUp.data(), 18, &img, 100, 100));

    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    png.width = 2;
    png.height = 2;
    png.format = PNG_FORMAT_RGBA;
    const uint8_t rgba[16] = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 128, 10, 11, 12, 0};
    png_alloc_size_t size = 0;
    ASSERT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, rgba, 0, nullptr));
    std::vector<uint8_t> bytes(size);
    ASSERT_TRUE(png_image_write_to_memory(&png, bytes.data(), &size, 0, rgba, 0, nullptr));
    ASSERT_TRUE(sys::stavel_decode_png(bytes.data(), size, &img, 100, 100));
    EXPECT_EQ(img.width, 2u);
    EXPECT_EQ(img.pixels[0], 0xFF030201u);
    EXPECT_FALSE(sys::stavel_decode_png(bytes.data(), size, &img, 1, 100));
    EXPECT_FALSE(sys::stavel_decode_png(bytes.data(), size / 2, &img, 100, 100));

    sys::StavelImage turned;
    ASSERT_TRUE(sys::stavel_rotate_image(img, 90, &turned));
    EXPECT_EQ(turned.pixels[1], img.pixels[0]);
    EXPECT_FALSE(sys::stavel_rotate_image(img, 45, &turned));
}

// What the library logs, as lines, while it lives.
class LogLines {
  public:
    LogLines() {
        sys::stavel_log_set_handler([this](const char *message) {
            std::lock_guard lock(mutex_);
            text_ += message;
        });
    }
    ~LogLines() { sys::stavel_log_set_handler(nullptr); }
    bool has(const std::string &what) {
        std::lock_guard lock(mutex_);
        return text_.find(what) != std::string::npos;
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        text_.clear();
    }

  private:
    std::mutex mutex_;
    std::string text_;
};

// The internal display, set up again under a fresh root for each test.
class DisplayTest : public ::testing::Test {
  protected:
    void SetUp() override { sys::stavel_display_reset_for_testing(); }
    void TearDown() override { sys::stavel_display_reset_for_testing(); }
    TempRoot root_;
};

TEST_F(DisplayTest, AProgressThatIsNotANumberLeavesTheStoredOne) {
    ASSERT_TRUE(sys::stavel_display_usable());
    sys::stavel_display_set_progress(40);
    sys::stavel_display_set_granular_progress(std::nan(""));
    EXPECT_EQ(sys::stavel_display_get_progress(), 40);
    sys::stavel_display_set_granular_progress_forced(std::nan(""));
    EXPECT_EQ(sys::stavel_display_get_progress(), 40);
    sys::stavel_display_set_granular_progress(150);
    EXPECT_EQ(sys::stavel_display_get_progress(), 100);
}

TEST_F(DisplayTest, AScaleNoIntHoldsIsOne) {
    struct Case {
        double scale;
        const char *logged;
    } cases[] = {{3.5, "display-scale = 3\n"}, {1e300, "display-scale = 1\n"}, {-1e300, "display-scale = 1\n"}};
    for (const Case &c : cases) {
        ASSERT_TRUE(platform::devicefacts::setAnswer("main-screen-scale", Value(c.scale)));
        sys::stavel_display_reset_for_testing();
        LogLines log;
        ASSERT_TRUE(sys::stavel_display_usable());
        EXPECT_TRUE(log.has(c.logged)) << c.scale << ": " << log.text();
    }
}

class RegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { sys::stavel_log_set_stdout(false); }
    void start(bool nvram) {
        if (!nvram) {
            Value::Dictionary description{{"Devices", Value(Value::Dictionary{{"NVRAM", Value(false)}})}};
            fs::create_directories(root_.resolve("/etc/corvel"));
            ASSERT_TRUE(platform::plist::writeFileAtomically(root_.resolve("/etc/corvel/machine.plist"), Value(description),
                                                            platform::plist::Format::Xml));
        }
        registry_ = corvel::testing::ChildProcess::start(DEVREGD_PATH);
        ASSERT_TRUE(corvel::testing::waitUntil(
            [] { return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath("com.ovrin.corvel-devregd")); }));
        sys::stavel_set_sleep_hook([this](double s) { slept_.push_back(s); });
        sys::stavel_device_reset_for_testing();
    }
    void TearDown() override { sys::stavel_set_sleep_hook(nullptr); }
    TempRoot root_;
    corvel::testing::ChildProcess registry_;
    std::vector<double> slept_;
};

TEST_F(RegistryTest, WaitsSleepInStepsOfThreeSecondsUpToTheTimeOut) {
    start(true);
    EXPECT_EQ(sys::wait_for_io_service_matching_class_with_timeout("NoSuchClass", 7), 0u);
    EXPECT_EQ(slept_, (std::vector<double>{3, 3, 1}));
    slept_.clear();
    EXPECT_EQ(sys::wait_for_io_service_matching_class_with_timeout("NoSuchClass", 0), 0u);
    EXPECT_TRUE(slept_.empty());
    auto found = sys::wait_for_io_service_matching_class_with_timeout("IOZidizDogTimer", 7);
    EXPECT_NE(found, 0u);
    platform::devreg::IOObjectRelease(found);
    const char *classes[] = {"NoSuchClass", "OvrinCVFSContainer"};
    found = sys::wait_for_io_service_matching_any_class_with_timeout(classes, 2, 0);
    EXPECT_NE(found, 0u);
    platform::devreg::IOObjectRelease(found);
    EXPECT_TRUE(slept_.empty());
    EXPECT_EQ(sys::stavel_wait_for_nvram(), 0);
    EXPECT_TRUE(sys::stavel_check_NVRAM_access());
}

TEST_F(RegistryTest, WithoutNVRAMTheFirstWaitTakesAMinuteAndLaterOnesAnswerAtOnce) {
    start(false);
    EXPECT_EQ(sys::stavel_wait_for_nvram(), 4);
    double total = 0;
    for (double s : slept_) total += s;
    EXPECT_EQ(total, 60);
    slept_.clear();
    EXPECT_EQ(sys::stavel_wait_for_nvram(), 4);
    EXPECT_TRUE(slept_.empty());
    EXPECT_FALSE(sys::stavel_check_NVRAM_access());
    platform::Error e;
    EXPECT_TRUE(sys::stavel_copy_NVRAM_variable("boot-args", &e).isNull());
    EXPECT_EQ(e.code(), static_cast<int64_t>(0xE00002C0));
}

TEST_F(RegistryTest, TheMultiplexerWaitEndsWhenTheHostDetaches) {
    // This test publishes the multiplexer, as corvel-cablemuxd does.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{fs::canonical("/proc/self/exe").string(), {{"com.ovrin.devreg.publish", Value(true)}}}}));
    start(true);
    auto mux = platform::devreg::SimulatedUSBMux::create([] { return 1; });
    ASSERT_TRUE(mux);
    // Already detached when the wait begins: it ends at once.
    ASSERT_TRUE(mux->publish());
    sys::wait_for_disconnect(-1, true);

    mux->plug();
    LogLines log;
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        sys::wait_for_disconnect(-1, true);
        done = true;
    });
    // Plugged: the wait holds until the host goes.
    ASSERT_TRUE(corvel::testing::waitUntil([] {
        auto s = platform::devreg::IOServiceGetMatchingService(platform::devreg::kIOMasterPortDefault,
                                                               platform::devreg::IOServiceMatching("OvrinUSBDeviceMux"));
        const bool attached = s && platform::devreg::IORegistryEntryCreateCFProperty(s, "speed").intValue() != 0;
        if (s) platform::devreg::IOObjectRelease(s);
        return attached;
    }));
    EXPECT_FALSE(done);
    mux->unplug();
    waiter.join();
    EXPECT_TRUE(done);
    EXPECT_FALSE(log.has("done waiting")) << log.text();  // it ended by the detach, not on its own
    mux->stop();
}

TEST(Buttons, OnlyAConsumerKeyGoingDownWithTheWantedUsageEndsAWait) {
    namespace hid = platform::hid;
    sys::stavel_log_set_stdout(false);
    LogLines log;
    struct Case {
        const char *what;
        hid::IOHIDEventRef event;
        uint32_t wanted;
        bool ends;
    };
    const Case cases[] = {
        {"power down", hid::IOHIDEventCreateKeyboardEvent(1, 12, 0x30, true, 0), 0x30, true},
        {"power up", hid::IOHIDEventCreateKeyboardEvent(1, 12, 0x30, false, 0), 0x30, false},
        {"home down, power wanted", hid::IOHIDEventCreateKeyboardEvent(1, 12, 0x40, true, 0), 0x30, false},
        {"another usage page", hid::IOHIDEventCreateKeyboardEvent(1, 7, 0x30, true, 0), 0x30, false},
        {"any usage", hid::IOHIDEventCreateKeyboardEvent(1, 12, 0xE9, true, 0), 0, true},
        {"any usage, key up", hid::IOHIDEventCreateKeyboardEvent(1, 12, 0xE9, false, 0), 0, false},
        {"not a keyboard event", hid::IOHIDEventCreateVendorDefinedEvent(1, 12, 0x30, 0, nullptr, 0, 0), 0, false},
        {"no event", nullptr, 0, false},
    };
    for (const auto &c : cases) {
        sys::StavelButtonWait wait;
        wait.usage = c.wanted;
        sys::stavelHIDEventCallBack(&wait, nullptr, nullptr, c.event);
        EXPECT_EQ(wait.done, c.ends) << c.what;
    }

    log.clear();
    sys::StavelButtonWait wait;
    wait.usage = sys::kStavelPowerButtonUsage;
    sys::stavelHIDEventCallBack(&wait, nullptr, nullptr, hid::IOHIDEventCreateKeyboardEvent(1, 12, 0x30, true, 0));
    EXPECT_EQ(log.text(),
              "hid event type: 3\n"
              "stavelHIDEventCallBack: usage_page: 12 - usage: 48 - intValue:1\n"
              "stavelHIDEventCallBack: looking for 48\n");
    log.clear();
    sys::stavelHIDEventCallBack(&wait, nullptr, nullptr, hid::IOHIDEventCreateVendorDefinedEvent(1, 12, 0x30, 0, nullptr, 0, 0));
    EXPECT_EQ(log.text(), "hid event type: 1\n");
    EXPECT_TRUE(sys::stavel_register_for_button_event());
}

TEST(Buttons, WithoutTheRegistryTheWaitSaysSoAndReturns) {
    TempRoot root;  // no corvel-devregd in it
    sys::stavel_log_set_stdout(false);
    LogLines log;
    sys::stavel_wait_for_power_button();
    EXPECT_TRUE(log.has("IOHIDEventSystemCreate failed\n")) << log.text();
}

class ButtonTest : public RegistryTest {
  protected:
    // Each look runs a program; under a loaded machine that takes a while.
    static constexpr std::chrono::seconds kPatience{60};
    // corvel-devregctl's answer to "button ARGS…": "delivered N\n".
    std::string press(const std::vector<std::string> &args) {
        const std::string out = root_.path() + "/devregctl.out";
        std::vector<std::string> all{"button"};
        all.insert(all.end(), args.begin(), args.end());
        auto tool = corvel::testing::ChildProcess::startWithOutputIn(out, DEVREGCTL_PATH, all);
        auto status = tool.wait(std::chrono::seconds(30));
        if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return "failed";
        return corvel::testing::readFile(out);
    }
    void startEntitled() {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical(DEVREGCTL_PATH).string(), {{"com.ovrin.devreg.control", Value(true)}}}}));
        start(true);
    }
};

TEST_F(ButtonTest, APowerButtonPressedFromAnotherProcessEndsTheWaitWhenItGoesDown) {
    startEntitled();
    LogLines log;
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        sys::stavel_wait_for_power_button();
        ended = true;
    });
    // Key-ups until the waiter is listening and has heard one.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return press({"power", "up"}) == "delivered 1\n"; }, kPatience));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log.has("usage: 48 - intValue:0\n"); }, kPatience));
    ASSERT_EQ(press({"home", "down"}), "delivered 1\n");
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return log.has("usage: 64 - intValue:1\n"); }, kPatience));
    EXPECT_FALSE(ended);
    EXPECT_EQ(press({"power", "down"}), "delivered 1\n");
    waiter.join();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(log.has("stavelHIDEventCallBack: looking for 48\n"));
    // The wait closed its client: nobody hears the next press.
    EXPECT_EQ(press({"power"}), "delivered 0\n");
}

TEST_F(ButtonTest, AHomeButtonPressEndsTheHomeWait) {
    startEntitled();
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        sys::stavel_wait_for_home_button();
        ended = true;
    });
    // Presses (down, then up) until one reaches the waiter.
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return press({"home"}) == "delivered 1\n"; }, kPatience));
    waiter.join();
    EXPECT_TRUE(ended);
}

class MediaTest : public RegistryTest {
  protected:
    void startWith(std::optional<Value::Dictionary> record) {
        if (record) {
            ASSERT_TRUE(platform::volume::setStorageRecord(*record));
        }
        ASSERT_EQ(platform::volume::installStorageTools(CORVEL_OVFS_PATH), "");
        start(true);
    }
    std::string slot(bool (*get)(char *, size_t)) {
        char b[sys::kStavelNodeSize] = {};
        return get(b, sizeof b) ? std::string(b) : std::string("-");
    }
    static Value::Dictionary withPartitions(Value::Dictionary partitions, bool container) {
        Value::Dictionary r = platform::volume::defaultStorageRecord();
        if (!container) r.erase("Container");
        r["Partitions"] = Value(std::move(partitions));
        return r;
    }
};

TEST_F(MediaTest, TheProbeRecordsEachPartitionByItsSchemesNames) {
    startWith(std::nullopt);
    platform::Error e;
    ASSERT_TRUE(sys::stavel_probe_media(&e)) << e.description();
    EXPECT_EQ(slot(sys::stavel_get_storage_media_device_node), "/dev/disk0");
    EXPECT_EQ(slot(sys::stavel_get_cvfs_container_device_node), "/dev/disk0s1");
    EXPECT_EQ(slot(sys::stavel_get_system_partition_device_node), "/dev/disk0s1s1");
    EXPECT_EQ(slot(sys::stavel_get_data_partition_device_node), "/dev/disk0s1s2");
    EXPECT_EQ(slot(sys::stavel_get_xart_partition_device_node), "-");
    EXPECT_TRUE(sys::stavel_device_is_formatted_for_cvfs());
    EXPECT_FALSE(sys::stavel_device_is_formatted_for_Vpartm());

    // Checked and mounted with the container's tools, the options in their places.
    ASSERT_EQ(sys::stavel_mount_filesystem_opt("/dev/disk0s1s1", "/mnt1", true), 0);
    EXPECT_EQ(sys::stavel_fsck_filesystem_err("/dev/disk0s1s1", &e), 0);
    char mounted[256] = {};
    ASSERT_EQ(sys::stavel_get_mount_path("/dev/disk0s1s1", mounted, sizeof mounted), 0);
    EXPECT_STREQ(mounted, "/mnt1");
    EXPECT_EQ(sys::stavel_unmount_filesystem("/mnt1"), 0);
    EXPECT_EQ(sys::stavel_unmount_filesystem("/mnt1"), EINVAL);  // nothing there now, silently
    EXPECT_EQ(sys::stavel_fsck_filesystem_err("/dev/disk5", &e), -1);
    EXPECT_EQ(e.code(), 7);
    EXPECT_EQ(platform::volume::copyStorageToolRuns(),
              (std::vector<std::string>{"fsck_cvfs -fdn /dev/disk0s1s1", "mount_cvfs -o rdonly /dev/disk0s1s1 /mnt1",
                                        "fsck_cvfs -dy /dev/disk0s1s1", "fsck_cvfs -dy /dev/disk5"}));
}

TEST_F(MediaTest, AnMBRDeviceUsesTheUntitledNames) {
    Value::Dictionary r = withPartitions({{"disk0s2", Value("Untitled 1")}, {"disk0s3", Value("Untitled 2")},
                                          {"disk0s4", Value("Untitled 3")}},
                                         false);
    r["Scheme"] = Value("MBR");
    startWith(r);
    platform::Error e;
    ASSERT_TRUE(sys::stavel_probe_media(&e)) << e.description();
    EXPECT_EQ(slot(sys::stavel_get_system_partition_device_node), "/dev/disk0s2");
    EXPECT_EQ(slot(sys::stavel_get_data_partition_device_node), "/dev/disk0s3");
    EXPECT_EQ(slot(sys::stavel_get_update_partition_device_node), "/dev/disk0s4");
    EXPECT_EQ(slot(sys::stavel_get_log_partition_device_node), "-");
    EXPECT_FALSE(sys::stavel_device_is_formatted_for_cvfs());
}

TEST_F(MediaTest, AnOSNameIsTheSystemAndASecondDataIsRefused) {
    startWith(withPartitions({{"disk0s2", Value("Data")}}, true));
    platform::Error e;
    EXPECT_FALSE(sys::stavel_probe_media(&e));
    EXPECT_EQ(e.code(), static_cast<int64_t>(0xE0000001));
    EXPECT_NE(e.description().find("second 'Data' partition"), std::string::npos) << e.description();
}

TEST_F(MediaTest, AVolumeNamedWithOSIsTheSystemPartition) {
    startWith(withPartitions({{"disk0s2", Value("NewOS")}, {"disk0s3", Value("Logs")}}, false));
    platform::Error e;
    ASSERT_TRUE(sys::stavel_probe_media(&e)) << e.description();
    EXPECT_EQ(slot(sys::stavel_get_system_partition_device_node), "/dev/disk0s2");
    EXPECT_EQ(slot(sys::stavel_get_log_partition_device_node), "/dev/disk0s3");
}

TEST(Media, SnapshotsAreDeletedAsManyAsOneListingHolds) {
    TempRoot root;
    sys::stavel_log_set_stdout(false);
    fs::create_directories(root.resolve("/private/var"));
    namespace vol = platform::volume;
    EXPECT_EQ(sys::stavel_delete_all_safekeep_snapshots("/no/such/volume"), 1);
    EXPECT_EQ(sys::stavel_delete_all_safekeep_snapshots("/private/var"), 0);  // none yet

    // 40 names of 40 bytes: 64 bytes each in the listing, 16 fit in 1024.
    for (int i = 0; i < 40; ++i) {
        char name[41];
        std::snprintf(name, sizeof name, "com.ovrin.safekeep.%021d", i);
        ASSERT_EQ(vol::createVolumeSnapshot("/private/var", name), 0);
    }
    EXPECT_EQ(vol::createVolumeSnapshot("/private/var", "com.ovrin.safekeep.000000000000000000000"), EEXIST);
    EXPECT_EQ(vol::createVolumeSnapshot("/nothing/here", "x"), ENOENT);

    EXPECT_EQ(sys::stavel_delete_all_safekeep_snapshots("/private/var"), 0);
    std::vector<std::string> left;
    ASSERT_EQ(vol::listVolumeSnapshots("/private/var", &left), 0);
    ASSERT_EQ(left.size(), 24u);
    EXPECT_EQ(left.front(), "com.ovrin.safekeep.000000000000000000016");
    EXPECT_EQ(vol::deleteVolumeSnapshot("/private/var", "com.ovrin.safekeep.000000000000000000000"), ENOENT);
    EXPECT_EQ(sys::stavel_delete_all_safekeep_snapshots("/private/var"), 0);
    EXPECT_EQ(sys::stavel_delete_all_safekeep_snapshots("/private/var"), 0);
    ASSERT_EQ(vol::listVolumeSnapshots("/private/var", &left), 0);
    EXPECT_TRUE(left.empty());
}

TEST(Media, EveryMountIsLookedAtForADevicesMountPath) {
    corvel::testing::TempRoot root;
    sys::stavel_log_set_stdout(false);
    for (int i = 1; i <= 12; ++i)
        ASSERT_EQ(platform::volume::mountVolume("/dev/disk9s" + std::to_string(i), "/mnt/m" + std::to_string(i)), 0);
    char path[256] = {};
    ASSERT_EQ(sys::stavel_get_mount_path("/dev/disk9s12", path, sizeof path), 0);
    EXPECT_STREQ(path, "/mnt/m12");
    EXPECT_EQ(sys::stavel_get_mount_path("/dev/disk9s13", path, sizeof path), 1);
}

TEST(Media, TheConversionsArguments) {
    sys::stavel_log_set_stdout(false);
    const std::string tool = "/System/Library/Filesystems/cvfs.fs/hfs_convert";
    EXPECT_EQ(sys::stavel_convert_command("/dev/disk0s1s2", 12, "/mnt2", false, true),
              (std::vector<std::string>{tool, "-v", "-e", "/dev/disk0s1s2", "-F", "12", "-M", "/mnt2", "-n", "-S",
                                        "/mnt5/conversion_logs"}));
    EXPECT_EQ(sys::stavel_convert_command("/dev/disk0s1s2", 999, nullptr, true, false),
              (std::vector<std::string>{tool, "-v", "-e", "/dev/disk0s1s2"}));
    EXPECT_EQ(sys::stavel_convert_command("/dev/disk0s1s2", 0, nullptr, true, false),
              (std::vector<std::string>{tool, "-v", "-e", "/dev/disk0s1s2"}));
}

}  // namespace
