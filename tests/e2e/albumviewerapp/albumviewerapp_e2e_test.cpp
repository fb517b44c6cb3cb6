// The photos app end to end: AlbumViewerApp as a process, the simulated
// phone syncing photos into the wrist's album and starting and stopping
// its sync, the screen read and snapshotted through the app's control
// service as the shell would, and the zoom test run as the platform's test
// harness runs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/shell/app_states.h"
#include "platform/shell/ui_control.h"
#include "platform/value/value.h"
#include "tests/support/phone_simulator.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::PhoneSimulator;
using corvel::testing::readFile;
using corvel::testing::waitUntil;

namespace {

constexpr const char *kControl = "com.ovrin.AlbumViewerApp.e2e.control";

std::string uuidOf(int i) { return platform::format("00000000-0000-4000-8000-%012d", i); }

class AlbumViewerAppTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto &root = corvel::testing::processTempRoot();
        auto policy = corvel::testing::phoneSimulatorEntitlements(PHONE_SIM_PATH);
        policy[corvel::testing::selfPath()][shell::kControlEntitlement] = Value(true);
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, policy));
    }
    void SetUp() override {
        PhoneSimulator::Options options;
        options.program = PHONE_SIM_PATH;
        phone_ = PhoneSimulator::start(corvel::testing::processTempRoot(), options);
        ASSERT_TRUE(phone_);
        // Every case starts with an empty album and no sync.
        ASSERT_TRUE(phone_->ok(Value(Value::Dictionary{{"op", Value("photosRemove")}})));
        ASSERT_TRUE(sync(false));
    }
    void TearDown() override {
        if (app_.running()) {
            app_.signal(SIGTERM);
            app_.wait(30s);
        }
        phone_.reset();
    }
    bool addPhotos(int count) {
        Value photos = Value::array();
        for (int i = 0; i < count; ++i)
            photos.push(Value(Value::Dictionary{{"uuid", Value(uuidOf(i))}, {"width", Value(int64_t{640})},
                                                {"height", Value(int64_t{480})}}));
        return phone_->ok(Value(Value::Dictionary{{"op", Value("photosAdd")}, {"photos", photos}}));
    }
    bool sync(bool syncing) {
        return phone_->ok(Value(Value::Dictionary{{"op", Value("photosSync")}, {"syncing", Value(syncing)}}));
    }
    void startApp(std::map<std::string, std::string> env = {}) {
        env["CORVEL_UI_CONTROL_SERVICE"] = kControl;
        log_ = corvel::testing::processTempRoot().path() + "/app-" + std::to_string(runs_++) + ".log";
        app_ = ChildProcess::startWithOutputIn(log_, ALBUMVIEWERAPP_PATH, {}, env);
    }
    Value control(const char *action, const char *key = nullptr, Value value = Value()) {
        Value request(Value::Dictionary{{"action", Value(action)}});
        if (key) request.set(key, value);
        return shell::appUIControl(kControl, request);
    }
    // What a reply's dump holds ("" without one).
    static std::string dumpOf(const Value &reply) {
        const Value *d = reply.get("dump");
        return d ? d->stringValue() : std::string();
    }
    // The app's screen once it shows what is asked (and its status bar as
    // asked); "" when it never did.
    std::string screenShowing(const std::function<bool(const std::string &)> &wanted, bool statusBarHidden) {
        std::string found;
        waitUntil(
            [&] {
                Value reply = control("dump");
                const Value *d = reply.get("dump");
                const Value *hidden = reply.get("statusBarHidden");
                if (!d || !hidden || hidden->boolValue() != statusBarHidden || !wanted(d->stringValue())) return false;
                found = d->stringValue();
                return true;
            },
            30s);
        if (found.empty()) ADD_FAILURE() << readFile(log_);
        return found;
    }
    static bool has(const std::string &dump, const std::string &piece) { return dump.find(piece) != std::string::npos; }
    static size_t count(const std::string &dump, const std::string &piece) {
        size_t n = 0;
        for (size_t at = dump.find(piece); at != std::string::npos; at = dump.find(piece, at + 1)) ++n;
        return n;
    }
    // The indicator's line of a dump.
    static std::string indicatorLine(const std::string &dump) {
        size_t at = dump.find("UIActivityIndicatorView");
        if (at == std::string::npos) return "";
        return dump.substr(at, dump.find('\n', at) - at);
    }

    std::unique_ptr<PhoneSimulator> phone_;
    ChildProcess app_;
    std::string log_;
    int runs_ = 0;
};

}  // namespace

TEST_F(AlbumViewerAppTest, NoPhotosShowsThePlaceholderAndTheFirstSyncedPhotoTheAlbum) {
    startApp();
    std::string placeholder = screenShowing(
        [](const std::string &d) {
            return has(d, "text=\"No Photos\"") &&
                   has(d, "text=\"To sync photos choose an album from the Wristel app on your Fennik.\"");
        },
        false);
    EXPECT_TRUE(has(placeholder, "KUICContentUnavailableView"));
    EXPECT_FALSE(has(placeholder, "TPTOGridView"));

    ASSERT_TRUE(addPhotos(1));
    std::string album = screenShowing([](const std::string &d) { return count(d, "TPTOGridCell") == 1; }, true);
    EXPECT_FALSE(has(album, "No Photos"));
    EXPECT_TRUE(has(indicatorLine(album), " hidden"));  // no sync runs

    ASSERT_TRUE(addPhotos(6));
    screenShowing([](const std::string &d) { return count(d, "TPTOGridCell") == 6; }, true);
    ASSERT_TRUE(phone_->ok(Value(Value::Dictionary{{"op", Value("photosRemove")}})));
    screenShowing([](const std::string &d) { return has(d, "text=\"No Photos\""); }, false);
}

TEST_F(AlbumViewerAppTest, ASnapshotDuringASyncHidesTheIndicatorOnlyForTheSnapshot) {
    ASSERT_TRUE(addPhotos(3));
    startApp();
    screenShowing([](const std::string &d) { return count(d, "TPTOGridCell") == 3; }, true);

    // Without a sync the snapshot shows the album as it is.
    Value quiet = control("snapshot", "reason", Value(int64_t{3}));
    ASSERT_TRUE(quiet.get("result") && quiet.get("result")->boolValue()) << readFile(log_);
    EXPECT_EQ(count(dumpOf(quiet), "TPTOGridCell"), 3u);
    EXPECT_TRUE(has(indicatorLine(dumpOf(quiet)), " hidden"));

    EXPECT_FALSE(has(dumpOf(quiet), "status bar network activity"));
    ASSERT_TRUE(sync(true));
    screenShowing(
        [](const std::string &d) {
            return !indicatorLine(d).empty() && !has(indicatorLine(d), " hidden") && has(d, "status bar network activity");
        },
        true);
    Value during = control("snapshot", "reason", Value(int64_t{0}));
    ASSERT_TRUE(during.get("result") && during.get("result")->boolValue()) << readFile(log_);
    ASSERT_FALSE(indicatorLine(dumpOf(during)).empty());
    EXPECT_TRUE(has(indicatorLine(dumpOf(during)), " hidden"));
    // Back on screen once the picture is taken, while the sync goes on.
    std::string after = dumpOf(control("dump"));
    ASSERT_FALSE(indicatorLine(after).empty());
    EXPECT_FALSE(has(indicatorLine(after), " hidden"));
    EXPECT_TRUE(waitUntil([&] { return has(readFile(log_), "Ready for snapshot (but sync is in progress): "); }));

    ASSERT_TRUE(sync(false));
    screenShowing(
        [](const std::string &d) { return has(indicatorLine(d), " hidden") && !has(d, "status bar network activity"); },
        true);
}

TEST_F(AlbumViewerAppTest, AZoomTestOfTwoIterationsFinishesWithAndWithoutBenchmarkMode) {
    ASSERT_TRUE(addPhotos(8));
    for (const char *benchmark : {"1", "0"}) {
        SCOPED_TRACE(benchmark);
        // Outside benchmark mode each step is a display frame: on the test
        // clock the frames come as fast as the app draws them.
        startApp({{"CORVEL_UI_RUN_TEST", "ZoomGrid"},
                  {"CORVEL_UI_TEST_OPTIONS", "iterations=2"},
                  {"CORVEL_UI_TEST_HOOKS", "1"},
                  {"CORVEL_UI_EXIT_AFTER_TEST", "1"},
                  {"CORVEL_TEST_CLOCK", "1"},
                  {"CA_BENCHMARK", benchmark}});
        auto status = app_.wait(60s);
        ASSERT_TRUE(status) << readFile(log_);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << readFile(log_);
        EXPECT_TRUE(has(readFile(log_), "Test ZoomGrid finished")) << readFile(log_);
    }
    // Outside the test harness the hooks do not answer.
    startApp({{"CORVEL_UI_RUN_TEST", "ZoomGrid"},
              {"CORVEL_UI_TEST_OPTIONS", "iterations=2"},
              {"CORVEL_UI_TEST_HOOKS", "0"},
              {"CORVEL_UI_EXIT_AFTER_TEST", "1"}});
    auto status = app_.wait(60s);
    ASSERT_TRUE(status) << readFile(log_);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << readFile(log_);
    EXPECT_TRUE(has(readFile(log_), "Test hooks are off; not running ZoomGrid")) << readFile(log_);
}

// Photos removed by a sync while the grid is scrolled to its end: the grid
// comes to rest on its last rows instead of showing nothing below them.
TEST_F(AlbumViewerAppTest, PhotosRemovedBelowAGridScrolledDownLeaveItsLastRowsOnScreen) {
    ASSERT_TRUE(addPhotos(30));
    startApp();
    screenShowing([](const std::string &d) { return count(d, "TPTOGridCell") == 30; }, true);
    Value drag(Value::Dictionary{{"action", Value("drag")}, {"x", Value(78.0)}, {"y", Value(170.0)}, {"toX", Value(78.0)},
                                 {"toY", Value(20.0)}});
    ASSERT_TRUE(shell::appUIControl(kControl, drag).get("result"));
    // The grid's offset and content height, as the dump shows them.
    auto scrolled = [](const std::string &d, float &offset, float &height) {
        const size_t at = d.find("UIScrollView (");
        if (at == std::string::npos) return false;
        const size_t o = d.find("offset=(", at), c = d.find("content=", at);
        float x = 0, w = 0;
        return o != std::string::npos && c != std::string::npos &&
               std::sscanf(d.c_str() + o, "offset=(%f, %f)", &x, &offset) == 2 &&
               std::sscanf(d.c_str() + c, "content=%fx%f", &w, &height) == 2;
    };
    float offset = 0, height = 0;
    ASSERT_TRUE(scrolled(dumpOf(control("dump")), offset, height));
    ASSERT_GT(offset, 0) << dumpOf(control("dump"));
    Value gone = Value::array();
    for (int i = 6; i < 30; ++i) gone.push(Value(uuidOf(i)));
    ASSERT_TRUE(phone_->ok(Value(Value::Dictionary{{"op", Value("photosRemove")}, {"uuids", gone}})));
    const std::string left = screenShowing([](const std::string &d) { return count(d, "TPTOGridCell") == 6; }, true);
    ASSERT_TRUE(scrolled(left, offset, height)) << left;
    EXPECT_LE(offset, std::max(0.0f, height - 195)) << left;
}
