// The world clock end to end: the app (in a host holding a test clock, and
// as CityClocksApp itself) over the store, the tool changing the cities as
// the phone's sync would, and the notification broker between them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cairo.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <map>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/timezone/timezone.h"
#include "platform/worldclock/worldclock.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::selfPath;

namespace {

// 2026-06-01 16:00:00 UTC, noon in New York.
constexpr const char *kStart = "1780329600";

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class ClockWorldClockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(platform::timezone::setSystemTimeZone("America/New_York"), 0);
        dir_ = root_.path() + "/host";
        ASSERT_EQ(std::system(("mkdir -p " + dir_).c_str()), 0);
    }
    void TearDown() override { stopHost(); }

    void startHost() {
        std::remove((dir_ + "/commands").c_str());
        std::remove((dir_ + "/results").c_str());
        sent_ = 0;
        host_ = std::make_unique<ChildProcess>(ChildProcess::startWithOutputIn(
            root_.path() + "/host.log", WORLDCLOCK_HOST_PATH, {dir_, kStart}, {{"LC_ALL", "en_US"}}));
    }
    void stopHost() {
        if (!host_) return;
        if (host_->running()) {
            send("quit", false);
            if (!host_->wait(20s)) host_->signal(SIGKILL);
        }
        host_.reset();
    }
    // Sends a command and waits for its answer: "" when it was done.
    std::string send(const std::string &command, bool answer = true) {
        {
            std::ofstream out(dir_ + "/commands", std::ios::app);
            out << command << "\n";
        }
        if (!answer) return "";
        const size_t n = ++sent_;
        std::string got;
        bool answered = corvel::testing::waitUntil(
            [&] {
                for (const std::string &l : lines(readFile(dir_ + "/results")))
                    if (l.rfind(std::to_string(n) + " ", 0) == 0) {
                        got = l.substr(std::to_string(n).size() + 1);
                        return true;
                    }
                return false;
            },
            30s);
        if (!answered) return "no answer to " + command + ":\n" + readFile(root_.path() + "/host.log");
        return got == "ok" ? "" : got;
    }
    int tool(const std::vector<std::string> &args) {
        auto p = ChildProcess::startWithOutputIn(root_.path() + "/tool.out", CORVEL_WORLDCLOCKCTL_PATH, args);
        auto status = p.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    std::string dump(const std::string &name) {
        const std::string path = root_.path() + "/" + name;
        std::string why = send("dump " + path);
        EXPECT_EQ(why, "");
        return readFile(path);
    }
    // The golden file, or, with CORVEL_UPDATE_GOLDEN=1, its new contents.
    void expectGolden(const std::string &name, const std::string &actual) {
        const std::string path = std::string(WORLDCLOCK_GOLDEN_DIR) + "/" + name;
        if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
            std::ofstream(path) << actual;
            return;
        }
        EXPECT_EQ(actual, readFile(path)) << "golden " << name;
    }

    corvel::testing::TempRoot root_;
    std::string dir_;
    std::unique_ptr<ChildProcess> host_;
    size_t sent_ = 0;
};

// A city is listed once: adding it again, or naming it twice, is refused and
// leaves the list as it was.
TEST_F(ClockWorldClockTest, TheToolListsACityOnce) {
    ASSERT_EQ(tool({"set", "Europe/Paris", "Asia/Tokyo"}), 0);
    const std::vector<std::vector<std::string>> twice = {
        {"add", "Europe/Paris"},
        {"add", "Africa/Cairo", "Africa/Cairo"},
        {"set", "Europe/London", "Europe/London"},
    };
    for (const auto &args : twice) {
        EXPECT_EQ(tool(args), 1) << args[0] << " " << args[1];
        EXPECT_NE(readFile(root_.path() + "/tool.out").find("is listed already"), std::string::npos)
            << readFile(root_.path() + "/tool.out");
    }
    ASSERT_EQ(tool({"list"}), 0);
    const auto listed = lines(readFile(root_.path() + "/tool.out"));
    ASSERT_EQ(listed.size(), 2u) << readFile(root_.path() + "/tool.out");
    EXPECT_NE(listed[0].find("Europe/Paris"), std::string::npos);
    EXPECT_NE(listed[1].find("Asia/Tokyo"), std::string::npos);
}

TEST_F(ClockWorldClockTest, TheListFollowsTheStoreAndOpensAndKeepsItsPage) {
    startHost();
    EXPECT_EQ(send("empty"), "");

    ASSERT_EQ(tool({"set", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
    ASSERT_EQ(tool({"default", "on"}), 0);
    ASSERT_EQ(send("rows 3"), "");
    const std::string before = dump("three.txt");
    expectGolden("three_rows.txt", before);

    // A minute: only the times change.
    EXPECT_EQ(send("minute"), "");
    const std::string after = dump("three_later.txt");
    auto a = lines(before), b = lines(after);
    ASSERT_EQ(a.size(), b.size());
    int changed = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i]) continue;
        ++changed;
        EXPECT_TRUE((a[i].find(":00") != std::string::npos && b[i].find(":01") != std::string::npos)) << a[i] << "\n"
                                                                                                       << b[i];
    }
    EXPECT_GT(changed, 0);

    // Row 3 opens page 3 at once; a city added before keeps it shown.
    EXPECT_EQ(send("tap 3"), "");
    EXPECT_EQ(send("page 3"), "");
    ASSERT_EQ(tool({"set", "Africa/Cairo", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
    EXPECT_EQ(send("page 4"), "");

    // The page opened is remembered once the app goes to the background;
    // every city gone pops back to the empty list.
    EXPECT_EQ(send("background"), "");
    ASSERT_EQ(tool({"clear"}), 0);
    EXPECT_EQ(send("list"), "");
    EXPECT_EQ(send("empty"), "");
    stopHost();

    // Launched again over the same cities, it opens that page, and the
    // list below selects it.
    ASSERT_EQ(tool({"set", "Africa/Cairo", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
    startHost();
    EXPECT_EQ(send("page 4"), "");
    EXPECT_EQ(send("back"), "");
    EXPECT_EQ(send("rows 4"), "");
    EXPECT_EQ(send("selected 4"), "");
}

// The default city turned off from outside takes the shown list away, and
// turned on again brings it back.
TEST_F(ClockWorldClockTest, TheListEmptiesWhenTheDefaultCityIsTurnedOff) {
    startHost();
    ASSERT_EQ(send("empty"), "");
    ASSERT_EQ(tool({"set", "America/New_York", "Europe/London"}), 0);
    ASSERT_EQ(tool({"default", "on"}), 0);
    ASSERT_EQ(send("rows 2"), "");
    ASSERT_EQ(tool({"default", "off"}), 0);
    EXPECT_EQ(send("empty"), "");
    ASSERT_EQ(tool({"default", "on"}), 0);
    EXPECT_EQ(send("rows 2"), "");
}

}  // namespace

namespace {

constexpr const char *kControl = "com.ovrin.CityClocksApp.e2e.control";

// The share of pixels of two PNGs of one size that differ clearly (1 when
// either cannot be read or the sizes differ).
double differingPixelShare(const std::string &a, const std::string &b) {
    auto decode = [](const std::string &png) {
        struct Reader {
            const std::string *data;
            size_t at = 0;
        } reader{&png};
        return cairo_image_surface_create_from_png_stream(
            [](void *closure, unsigned char *out, unsigned int length) {
                auto *r = static_cast<Reader *>(closure);
                if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
                std::memcpy(out, r->data->data() + r->at, length);
                r->at += length;
                return CAIRO_STATUS_SUCCESS;
            },
            &reader);
    };
    cairo_surface_t *x = decode(a), *y = decode(b);
    double share = 1;
    if (cairo_surface_status(x) == CAIRO_STATUS_SUCCESS && cairo_surface_status(y) == CAIRO_STATUS_SUCCESS &&
        cairo_image_surface_get_width(x) == cairo_image_surface_get_width(y) &&
        cairo_image_surface_get_height(x) == cairo_image_surface_get_height(y)) {
        const int w = cairo_image_surface_get_width(x), h = cairo_image_surface_get_height(x);
        const int sx = cairo_image_surface_get_stride(x), sy = cairo_image_surface_get_stride(y);
        const unsigned char *px = cairo_image_surface_get_data(x), *py = cairo_image_surface_get_data(y);
        long differing = 0;
        for (int row = 0; row < h; ++row)
            for (int col = 0; col < w * 4; col += 4) {
                int most = 0;
                for (int c = 0; c < 4; ++c) most = std::max(most, std::abs(px[row * sx + col + c] - py[row * sy + col + c]));
                differing += most > 48;
            }
        share = w * h > 0 ? double(differing) / (double(w) * h) : 1;
        std::printf("mid-turn picture: %.4f of its pixels differ from the golden one\n", share);
    }
    cairo_surface_destroy(x);
    cairo_surface_destroy(y);
    return share;
}

// CityClocksApp itself as a process, driven through its control service.
class CityClocksAppProcessTest : public ClockWorldClockTest {
  protected:
    void SetUp() override {
        ClockWorldClockTest::SetUp();
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{selfPath(), {{platform::shell::kControlEntitlement, platform::Value(true)}}}}));
        // Noon in New York for every process, so the texts and the map stand still.
        struct timeval noon{1780329600, 0};
        ASSERT_EQ(platform::clock::setTimeOfDay(&noon), 0);
        ASSERT_EQ(tool({"set", "America/New_York", "Europe/London", "Asia/Tokyo"}), 0);
        ASSERT_EQ(tool({"default", "on"}), 0);
    }
    ChildProcess startApp(std::map<std::string, std::string> env) {
        env["LC_ALL"] = "en_US";
        return ChildProcess::startWithOutputIn(log_, CITYCLOCKSAPP_PATH, {}, env);
    }
    platform::Value control(platform::Value request) { return platform::shell::appUIControl(kControl, request); }
    std::string dump() {
        platform::Value reply = control(platform::Value(platform::Value::Dictionary{{"action", platform::Value("dump")}}));
        const platform::Value *d = reply.get("dump");
        return d ? d->stringValue() : std::string();
    }
    bool act(const char *action, const char *key, platform::Value value) {
        platform::Value request(platform::Value::Dictionary{{"action", platform::Value(action)}});
        request.set(key, value);
        const platform::Value reply = control(request);
        const platform::Value *r = reply.get("result");
        return r && r->boolValue();
    }
    // A label showing the text, shown and opaque.
    static bool showsText(const std::string &dump, const std::string &text) {
        for (const std::string &line : lines(dump))
            if (line.find("text=\"" + text + "\"") != std::string::npos && line.find(" hidden") == std::string::npos &&
                line.find(" alpha=") == std::string::npos)
                return true;
        return false;
    }
    std::string log_ = root_.path() + "/app.log";
};

TEST_F(CityClocksAppProcessTest, AnIdURLOpensItsCityAndAPageHeldMidTurnShowsBothCitiesTurning) {
    auto app = startApp({{"CORVEL_UI_CONTROL_SERVICE", kControl}});
    // With cities and nothing remembered it opens on the first one's page.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return showsText(dump(), "New York"); }, 30s)) << readFile(log_);
    const int64_t tokyo = platform::worldclock::almanacEntryForZone("Asia/Tokyo")->identifier;
    ASSERT_TRUE(act("url", "url", platform::Value("twc://id/" + std::to_string(tokyo))));
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        const std::string d = dump();
        return showsText(d, "Tokyo") && !showsText(d, "New York");
    }, 30s)) << dump();
    EXPECT_FALSE(act("url", "url", platform::Value("twc://id/")));

    // Held a third of the way from Tokyo back towards London: both cities'
    // texts show, tilted and fading.
    ASSERT_TRUE(act("scroll", "pages", platform::Value(1.7)));
    const std::string held = dump();
    EXPECT_NE(held.find("transform3D=["), std::string::npos) << held;
    EXPECT_NE(held.find(" vignette"), std::string::npos) << held;
    platform::Value reply = control(platform::Value(platform::Value::Dictionary{{"action", platform::Value("png")}}));
    const platform::Value *png = reply.get("png");
    ASSERT_TRUE(png && png->asData());
    const std::string bytes(png->asData()->begin(), png->asData()->end());
    const std::string golden = std::string(WORLDCLOCK_GOLDEN_DIR) + "/mid_turn.png";
    if (const char *u = std::getenv("CORVEL_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(golden, std::ios::binary) << bytes;
    } else {
        // Compilers round the warp's arithmetic apart at a few edge pixels.
        const double differing = differingPixelShare(bytes, readFile(golden));
        EXPECT_LE(differing, 0.01) << "golden mid_turn.png";
    }
    app.signal(SIGTERM);
    app.wait(20s);
}

TEST_F(CityClocksAppProcessTest, TheScrollCityDetailTestRunsThroughTheHarness) {
    auto app = startApp({{"CORVEL_TEST_CLOCK", "1"},
                         {"CORVEL_UI_RUN_TEST", "ScrollCityDetail"},
                         {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    auto status = app.wait(60s);
    ASSERT_TRUE(status) << readFile(log_);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log_);
    const std::string log = readFile(log_);
    EXPECT_NE(log.find("Test ScrollCityDetail started"), std::string::npos) << log;
    EXPECT_NE(log.find("Test ScrollCityDetail finished"), std::string::npos) << log;
}

}  // namespace
