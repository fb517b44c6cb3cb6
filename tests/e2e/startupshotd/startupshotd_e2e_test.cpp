// startupshotd as the shell meets it: the launcher starts it at the shell's
// first connection; it renders an installed app's launch nib or storyboard
// into a remote context of the shell (this test's shell service), which the
// test captures by the identifier the reply gives. Load failures answer the
// invalid context, an undefined key without ending the process, any other
// failure ending it after its log; a repeated request lays out only when it
// changed; a client's departure drops its rendering.

#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/appregistry/app_registry.h"
#include "platform/archive/keyed_archive.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/ipc/listener.h"
#include "platform/launch/launch_description.h"
#include "platform/paths/paths.h"
#include "platform/shell/app_states.h"
#include "platform/shell/remote_context.h"
#include "platform/shell/shell_server.h"
#include "platform/ui/launch_interface.h"
#include "platform/ui/nib.h"
#include "system/services/startupshotd/launch_image_provider.h"
#include "tests/support/app_bundles.h"
#include "tests/support/deliverable_entitlements.h"
#include "tests/support/launched_system.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::readFile;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;
namespace shell = platform::shell;
namespace ui = platform::ui;
namespace appregistry = platform::appregistry;

namespace {

// The test process plays the shell while the launcher runs startupshotd and the app registry as
// real processes. A test writes and registers an app bundle, sends an archived request over a
// client connection, and gets back a context identifier. The daemon draws into that context
// through the shell service hosted here, so the test can read the pixels back in its own process.
// What the daemon did on the way is judged by counting lines in the launcher's log. The
// entitlements and the shell's listener must be in place before the launcher starts, and an app
// must be installed before it is asked for.
constexpr auto kWait = 60s;

std::shared_ptr<ui::UINibObject> view(const char *cls, ui::CGRect frame,
                                      std::vector<std::shared_ptr<ui::UINibObject>> subviews = {}) {
    auto object = std::make_shared<ui::UINibObject>(cls, frame);
    object->subviews_ = std::move(subviews);
    return object;
}

// Changes the object it is given and hands the same one back, so calls can nest inside a list of
// subviews. Alpha is fixed at 1, so a colour of 0, 0, 1 reads back as 0xff0000ff.
std::shared_ptr<ui::UINibObject> colored(std::shared_ptr<ui::UINibObject> object, float r, float g, float b) {
    object->setBackground(r, g, b, 1);
    return object;
}

// Decoded pixels of a PNG: width, height and ARGB words.
struct Pixels {
    // Both stay 0 when the PNG could not be decoded, which is what the tests check before they
    // read a pixel.
    int width = 0, height = 0;
    std::vector<uint32_t> argb;
    // Rows follow each other without padding: in a picture 60 wide, at(40, 10) reads word 10 * 60
    // + 40 = 640. There is no bounds check, so the caller keeps x and y inside the picture.
    uint32_t at(int x, int y) const { return argb[static_cast<size_t>(y) * width + x]; }
};

Pixels decode(const platform::Bytes &png) {
    struct Reader {
        const platform::Bytes *data;
        size_t offset = 0;
    } reader{&png};
    cairo_surface_t *surface = cairo_image_surface_create_from_png_stream(
        [](void *closure, unsigned char *out, unsigned int length) {
            auto *r = static_cast<Reader *>(closure);
            // Cairo wants exactly the length it asks for. Refusing a short read turns a truncated
            // or empty input into an error surface instead of a copy past the end of the bytes.
            if (r->offset + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
            std::memcpy(out, r->data->data() + r->offset, length);
            r->offset += length;
            return CAIRO_STATUS_SUCCESS;
        },
        &reader);
    Pixels pixels;
    // A failed read still gives a surface, one in an error state, so the status has to be asked;
    // the empty Pixels is then the answer.
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
        // Cairo requires a flush before the pixel memory is read directly.
        cairo_surface_flush(surface);
        pixels.width = cairo_image_surface_get_width(surface);
        pixels.height = cairo_image_surface_get_height(surface);
        // The stride is in bytes and may be more than 4 * width, so each row is found by byte
        // offset first and only then read as 32-bit words.
        const int stride = cairo_image_surface_get_stride(surface);
        const unsigned char *data = cairo_image_surface_get_data(surface);
        for (int y = 0; y < pixels.height; ++y)
            for (int x = 0; x < pixels.width; ++x)
                pixels.argb.push_back(reinterpret_cast<const uint32_t *>(data + y * stride)[x]);
    }
    cairo_surface_destroy(surface);
    return pixels;
}

// GoogleTest makes a new fixture for each test, with its own root, launcher and log, so an
// expected count such as 1 covers that test alone.
class StartupshotdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // Entitlements are looked up by the program's real path, hence the canonical paths. This
        // process needs three: the shell's control, the right to ask for launch images and the
        // right to install apps. corvel-shelld is listed because one test runs it as a tool.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{fs::canonical("/proc/self/exe").string(),
                     {{shell::kControlEntitlement, Value(true)},
                      {sys::kGDLaunchImageClientEntitlement, Value(true)},
                      {appregistry::kInstallEntitlement, Value(true)}}},
                    {fs::canonical(STARTUPSHOTD_PATH).string(),
                     corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "startupshotd")},
                    {fs::canonical(APPREGISTRYD_PATH).string(),
                     corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-appregistryd")},
                    {fs::canonical(SHELLD_PATH).string(),
                     corvel::testing::deliverableEntitlements(DELIVERABLES_DIR, "corvel-shelld")}}));
        // The listener has a queue of its own because the test thread blocks while it waits for a
        // reply, and during that wait the daemon must be able to reach this shell to commit its
        // rendering.
        auto listener = platform::ipc::Listener::create(shell::kShellServiceName,
                                                        platform::dispatch::Queue::createSerial("test.shell"));
        ASSERT_TRUE(listener);
        shell_ = shell::ShellServer::createWithListener(listener);
        // Only these two go to the launcher; the shell's service name is already held by this
        // process.
        for (const auto &[name, program] : {std::pair{"startupshotd", STARTUPSHOTD_PATH},
                                            std::pair{"corvel-appregistryd", APPREGISTRYD_PATH}})
            ASSERT_TRUE(corvel::testing::installLaunchDescription(
                root_, name, std::string(DELIVERABLES_DIR) + "/" + name + "/launch.plist", program));
        // A load failure ends the daemon within a second of its start: the
        // next request starts it again a tenth of a second after, not a second.
        ASSERT_TRUE(corvel::testing::setKeyInPropertyList(
            root_.resolve(platform::launch::kLaunchDescriptionFolder) + "/startupshotd.plist", "ThrottleInterval",
            Value(0.1)));
        log_ = root_.path() + "/launcher.log";
        launcher_ = corvel::testing::startLauncher(LAUNCHD_PATH, log_);
        // Waits until both sockets accept, so that the first install or request does not race the
        // launcher's start.
        for (const char *service : {sys::kGDApplicationLaunchImageServiceName, appregistry::kServiceName})
            ASSERT_TRUE(waitUntil(
                [&] { return corvel::testing::socketAccepting(platform::paths::runtimeDir() + "/" + service); }, kWait))
                << readFile(log_);
    }
    // The order matters: clients go first, then the launcher with its daemons, and the shell last,
    // since the daemons draw into its contexts. GoogleTest runs this even after a failed SetUp, so
    // shell_ may still be null.
    void TearDown() override {
        for (auto &c : clients_) c->cancel();
        corvel::testing::stopLauncher(launcher_, 20s);
        if (shell_) shell_->cancel();
    }

    // Installs an app whose bundle holds the interface file; localizations
    // get an lproj folder each.
    void install(const std::string &bundleID, const std::string &file, const platform::Bytes &bytes,
                 std::vector<std::string> localizations = {}) {
        // The part after the last dot: com.example.Lantern gives Lantern. Without a dot, rfind
        // gives npos, and npos + 1 wraps to 0, which keeps the whole identifier.
        const std::string name = bundleID.substr(bundleID.rfind('.') + 1);
        auto app = corvel::testing::simpleAppBundle(bundleID, name);
        for (const auto &l : localizations) app.localized[l] = {{"CFBundleDisplayName", Value(name)}};
        // This comes before the interface file, because opening a stream for writing does not
        // create the folder. A failed ASSERT here returns from this helper only; the calling test
        // goes on.
        ASSERT_TRUE(corvel::testing::writeAppBundle(app));
        // The stream is a temporary, closed at the end of the statement, so the bytes are written
        // out before the app is registered.
        std::ofstream(platform::paths::resolve(app.folder) + "/" + file, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        appregistry::ApplicationRecord record{bundleID, name, {}, {}};
        // The record takes the folder as the system names it, while the file above was written
        // through the resolved path under the test's root.
        record.bundleFolder = app.folder;
        ASSERT_TRUE(appregistry::installApplication(record)) << readFile(log_);
    }

    // Every call opens a separate connection, and the daemon keeps renderings per connection. The
    // fixture holds a reference until TearDown, so a client passed as a temporary, as in
    // ask(client(), ...), does not depart before its context is captured.
    std::shared_ptr<platform::ipc::Connection> client() {
        auto c = platform::ipc::Connection::createForService(sys::kGDApplicationLaunchImageServiceName, nullptr);
        c->setEventHandler([](const Value &) {});
        c->activate();
        clients_.push_back(c);
        return c;
    }

    // The defaults describe an opaque app with a nib, at the 60 by 40 size that the tests' views
    // use as their frame.
    static Value request(const std::string &bundleID, bool storyboard = false, int64_t orientation = 1,
                         bool opaque = true, ui::CGSize size = {60, 40}) {
        auto info = std::make_shared<ui::UIApplicationLaunchCompatibilityInfo>();
        info->bundleIdentifier_ = bundleID;
        info->bundlePath_ = "/elsewhere/Other.app";  // not used: the installed bundle is
        info->launchesOpaque_ = opaque;
        // "main" ties this interface to the launch request below, which names it by the same
        // identifier. "Launch" is the file's name without its extension; the flag chooses between
        // Launch.storyboard and Launch.nib.
        info->launchInterfaces_.push_back(std::make_shared<ui::UILaunchInterface>("main", "Launch", storyboard));
        auto launch = std::make_shared<ui::UILaunchStateRequest>();
        launch->launchInterfaceIdentifier_ = "main";
        launch->naturalSize_ = size;
        launch->interfaceOrientation_ = orientation;
        Value message = Value::dictionary();
        // Type 0 asks for an image and needs both archives; the preheat message further down is
        // type 1 and carries neither.
        message.set(sys::GDLaunchImageProviderMessageKeyMessageType, int64_t{0});
        message.set(sys::GDLaunchImageProviderMessageKeyCompatibilityInfo,
                    Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(info)));
        message.set(sys::GDLaunchImageProviderMessageKeyLaunchRequest,
                    Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(launch)));
        return message;
    }

    // The context the service answers; nullopt without an answer.
    std::optional<uint32_t> ask(const std::shared_ptr<platform::ipc::Connection> &c, const Value &message) {
        // Two kinds of failure stay apart here: a daemon that could not load the interface still
        // answers, with GDInvalidContextId, while one that ended or refused the client leaves no
        // identifier in the reply and gives nullopt.
        Value reply = c->sendWithReplySync(message, kWait);
        const Value *id = reply.isDictionary() ? reply.get(sys::GDLaunchImageProviderMessageKeyContextID) : nullptr;
        if (!id || !id->asUInt()) return std::nullopt;
        return static_cast<uint32_t>(*id->asUInt());
    }

    // Gives nullopt once the shell no longer has the context, which is how a dropped rendering is
    // noticed.
    std::optional<shell::RemoteContextCapture> capture(uint32_t id) { return shell::captureRemoteContext(id); }
    size_t count(const std::string &text) { return corvel::testing::occurrences(readFile(log_), text); }

    // Declared first and so destroyed last, after the members that use files and sockets under it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<shell::ShellServer> shell_;
    ChildProcess launcher_;
    std::string log_;
    std::vector<std::shared_ptr<platform::ipc::Connection>> clients_;
};

TEST_F(StartupshotdE2ETest, AWindowThenAViewRendersTheViewAfterOneWarningAndTheCaptureMatchesItsGolden) {
    // A window first (skipped), then the view that is the launch screen: a
    // blue field with a red web view (blocked: a red plain view) and a green bar.
    install("com.example.Lantern", "Launch.nib",
            ui::archivedNib({view("UIWindow", {{0, 0}, {60, 40}}),
                             colored(view("UIView", {{0, 0}, {60, 40}},
                                          {view("UIWebView", {{5, 5}, {20, 10}}),
                                           colored(view("UIView", {{0, 30}, {60, 10}}), 0, 1, 0)}),
                                     0, 0, 1)}));
    auto c = client();
    auto id = ask(c, request("com.example.Lantern"));
    ASSERT_TRUE(id) << readFile(log_);
    ASSERT_NE(*id, ui::GDInvalidContextId) << readFile(log_);
    auto shot = capture(*id);
    ASSERT_TRUE(shot && !shot->png.empty());
    EXPECT_EQ(shot->commits, 1);
    EXPECT_EQ(count("[com.example.Lantern] unsupported configuration found in xib - ignoring UIWindow"), 1u);
    EXPECT_EQ(count(sys::kGDWebViewBlockedLog), 1u);
    EXPECT_EQ(count("Running image request from"), 1u);
    EXPECT_EQ(count("[com.example.Lantern] launch image generation completed after"), 1u);

    const std::string golden = std::string(STARTUPSHOT_GOLDEN_DIR) + "/lantern.png";
    // With this variable set, the new capture replaces the golden before the comparison, which
    // then compares the picture with itself; the colour checks further down still judge it.
    if (std::getenv("CORVEL_UPDATE_GOLDEN"))
        std::ofstream(golden, std::ios::binary)
            .write(reinterpret_cast<const char *>(shot->png.data()), static_cast<std::streamsize>(shot->png.size()));
    const std::string expected = readFile(golden);
    const Pixels want = decode(platform::Bytes(expected.begin(), expected.end())), got = decode(shot->png);
    ASSERT_GT(want.width, 0) << "no golden at " << golden;
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    // Pixels are compared, not PNG bytes, so a different compression of the same picture passes.
    EXPECT_TRUE(got.argb == want.argb);
    // What the golden shows, at the screen's scale.
    const int scale = got.width / 60;
    // Points become pixels by the scale: at 2, point (40, 10) is pixel (80, 20). The web view
    // covers x 5 to 25 and y 5 to 15, and the bar y 30 to 40, so this point lies in the bare
    // field, (10, 8) in the web view and (30, 35) in the bar.
    EXPECT_EQ(got.at(40 * scale, 10 * scale), 0xff0000ffu);  // the field
    EXPECT_EQ(got.at(10 * scale, 8 * scale), 0xffff0000u);   // the blocked web view
    EXPECT_EQ(got.at(30 * scale, 35 * scale), 0xff00ff00u);  // the bar

    // The shell's control writes the same capture.
    const std::string file = root_.path() + "/capture.png";
    auto tool = ChildProcess::start(SHELLD_PATH, {"context", std::to_string(*id), file});
    EXPECT_EQ(tool.wait(kWait), 0);
    // Bytes can be compared here, since both sides come from one capture of a context that is not
    // drawn again in between.
    EXPECT_EQ(readFile(file), std::string(shot->png.begin(), shot->png.end()));
}

TEST_F(StartupshotdE2ETest, TheSameRequestTwiceLaysOutOnceANewOrientationAgainAndADepartureDropsTheRendering) {
    install("com.example.Dial", "Launch.storyboard",
            ui::archivedStoryboard([] {
                auto controller = std::make_shared<ui::UINibObject>("UIViewController");
                // A storyboard's root is a controller, and its view is the launch screen; a nib
                // lists its top-level views directly.
                controller->view_ = colored(view("UIView", {{0, 0}, {60, 40}}), 1, 1, 1);
                return controller;
            }()));
    auto c = client();
    auto id = ask(c, request("com.example.Dial", true));
    ASSERT_TRUE(id && *id != ui::GDInvalidContextId) << readFile(log_);
    // The commit count shows that the layout was not repeated: the identifier would be the same
    // either way, as the new orientation below proves by keeping it while the count goes to 2.
    EXPECT_EQ(ask(c, request("com.example.Dial", true)), id);
    EXPECT_EQ(capture(*id)->commits, 1);
    EXPECT_EQ(ask(c, request("com.example.Dial", true, ui::UIInterfaceOrientationLandscapeLeft)), id);
    EXPECT_EQ(capture(*id)->commits, 2);

    // Another client has a rendering of its own.
    auto other = client();
    auto second = ask(other, request("com.example.Dial", true));
    ASSERT_TRUE(second && *second != ui::GDInvalidContextId);
    EXPECT_NE(*second, *id);

    c->cancel();
    // The daemon learns of the departure on its own time, so the context's end is waited for, not
    // checked at once.
    EXPECT_TRUE(waitUntil([&] { return !capture(*id); }, kWait)) << "the departed client's context stays";
    EXPECT_TRUE(capture(*second));
}

TEST_F(StartupshotdE2ETest, OpaqueAppsLaunchOnBlackOthersOnClearAndARightToLeftLocalisationMirrors) {
    // A view without a background shows the window's; a label of natural
    // alignment sits at the leading edge.
    auto nib = ui::archivedNib({view("UIView", {{0, 0}, {60, 40}}, {[] {
                                          auto label = view("UILabel", {{0, 0}, {60, 40}});
                                          label->text_ = "i";
                                          return label;
                                      }()})});
    // Both apps share one nib, so the Arabic localisation is what makes their pictures differ.
    install("com.example.Plain", "Launch.nib", nib);
    install("com.example.Mirrored", "Launch.nib", nib, {"ar"});
    auto c = client();
    auto opaque = ask(c, request("com.example.Plain"));
    // Each request has a connection to itself, so all three contexts exist side by side when they
    // are captured.
    auto clear = ask(client(), request("com.example.Plain", false, 1, false));
    // Not opaque either: the ink count below takes every pixel that is not 0 as text, and a black
    // background of 0xff000000 would count as ink everywhere.
    auto mirrored = ask(client(), request("com.example.Mirrored", false, 1, false));
    ASSERT_TRUE(opaque && clear && mirrored) << readFile(log_);
    const Pixels black = decode(capture(*opaque)->png), none = decode(capture(*clear)->png),
                 rtl = decode(capture(*mirrored)->png);
    ASSERT_GT(black.width, 0);
    ASSERT_GT(none.width, 0);
    ASSERT_GT(rtl.width, 0);
    // The middle of the second row lies clear of the letter, so it shows the window's own
    // background: opaque black, or fully transparent for the other app.
    EXPECT_EQ(black.at(black.width / 2, 1), 0xff000000u);
    EXPECT_EQ(none.at(none.width / 2, 1), 0u);
    // The text's ink: in the left half left to right, in the right half mirrored.
    auto inkOnLeft = [](const Pixels &p) {
        // In a picture 120 wide, columns 0 to 59 count as left and 60 to 119 as right.
        int64_t left = 0, right = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x)
                if (p.at(x, y) != 0) (x < p.width / 2 ? left : right) += 1;
        return left > right;
    };
    EXPECT_TRUE(inkOnLeft(none));
    EXPECT_FALSE(inkOnLeft(rtl));
}

TEST_F(StartupshotdE2ETest, LoadFailuresAnswerTheInvalidContextAndOnlyAnUndefinedKeyLeavesTheProcessRunning) {
    // The window is skipped as in the first test, and here nothing is left to show.
    install("com.example.Frame", "Launch.nib", ui::archivedNib({view("UIWindow", {{0, 0}, {60, 40}})}));
    auto keyed = view("UIView", {{0, 0}, {60, 40}});
    // A value for a key that the view does not define, which raises the undefined key exception
    // while the nib loads.
    keyed->keyValues_.emplace_back("lanternColour", "amber");
    install("com.example.Keyed", "Launch.nib", ui::archivedNib({keyed}));
    install("com.example.Broken", "Launch.nib", platform::Bytes{'n', 'o', 't', ' ', 'a', ' ', 'n', 'i', 'b'});

    auto c = client();
    // Preheating answers nothing: the next request's answer comes first.
    std::atomic<int> preheatAnswers{0};
    Value preheat = Value::dictionary();
    preheat.set(sys::GDLaunchImageProviderMessageKeyMessageType, int64_t{1});
    // Error events are left out of the count, because a connection that breaks can also end a
    // pending request with one.
    c->sendWithReply(preheat, nullptr, [&](const Value &reply) {
        if (!platform::ipc::isErrorEvent(reply)) ++preheatAnswers;
    });
    // Sent on the same connection as the preheat, so by the time this answer arrives the preheat
    // has been handled and its log line can be counted.
    EXPECT_EQ(ask(c, request("com.example.Frame")), ui::GDInvalidContextId);
    EXPECT_EQ(preheatAnswers.load(), 0);
    EXPECT_EQ(count("Warming up."), 1u);
    EXPECT_EQ(count("Error generating launch image for com.example.Frame: Could not load any content for the "
                    "interface named \"Launch\"."),
              1u)
        << readFile(log_);
    EXPECT_EQ(ask(c, request("com.example.Keyed")), ui::GDInvalidContextId);
    EXPECT_EQ(count("Error generating launch image for com.example.Keyed: Exception thrown during load: "
                    "QFUndefinedKeyException"),
              1u)
        << readFile(log_);
    // Not installed: nothing of the path the message names is loaded.
    EXPECT_EQ(ask(c, request("com.example.Elsewhere")), ui::GDInvalidContextId);
    // All three failures so far were answered by a process that kept running.
    EXPECT_EQ(count("exited with status"), 0u);

    // Anything else ends the process after its log; the launcher starts it
    // again for the next request.
    EXPECT_FALSE(ask(c, request("com.example.Broken")));
    // The launcher logs the exit after the client has already lost its reply, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return count("exited with status 1") == 1; }, kWait)) << readFile(log_);
    EXPECT_EQ(count("Fatal error generating launch image for com.example.Broken"), 1u);
    install("com.example.Fine", "Launch.nib", ui::archivedNib({colored(view("UIView", {{0, 0}, {60, 40}}), 1, 0, 0)}));
    // A new connection, because the process at the other end of the old one has ended.
    auto again = ask(client(), request("com.example.Fine"));
    ASSERT_TRUE(again) << readFile(log_);
    EXPECT_NE(*again, ui::GDInvalidContextId);
}

TEST_F(StartupshotdE2ETest, APeerWithoutTheShellsEntitlementIsNotServed) {
    // Replaces the whole policy before any client connects, leaving this process without the
    // launch image entitlement.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root_, {{fs::canonical("/proc/self/exe").string(), {{shell::kControlEntitlement, Value(true)}}}}));
    auto c = client();
    Value reply = c->sendWithReplySync(request("com.example.Any"), kWait);
    // The app is not installed, but a served client would get the invalid context for that, so an
    // error event shows that the peer itself was refused.
    EXPECT_TRUE(platform::ipc::isErrorEvent(reply));
}

}  // namespace
