// The context wrapper in process, against a shell service of the test's
// own: the status-bar height each state gives, the window's traits and
// background, and when a new launch request lays out again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/ipc/listener.h"
#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "platform/ui/nib.h"
#include "system/services/startupshotd/launch_image_provider.h"
#include "tests/support/test_support.h"

namespace ui = platform::ui;
namespace shell = platform::shell;

namespace {

// Drives wrappers directly through their factory, which has loaded and laid out the interface by
// the time it returns. The suite shares one shell service and one small app bundle on disk, both
// made before the first test. Tests take a fresh compatibility info and launch request from two
// helpers, change the field under test and read the outcome from the wrapper, its window or the
// captured context. The status-bar height and orientation belong to the application and not to a
// wrapper, so their checks depend on which wrapper was laid out last.
class LaunchImageWrapperTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Written before the shell service and the wrappers exist, so the entitlement is in place
        // by the time anything connects from this executable.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            corvel::testing::processTempRoot(),
            {{std::filesystem::canonical("/proc/self/exe").string(),
              {{shell::kControlEntitlement, platform::Value(true)}}}}));
        shell_ = shell::ShellServer::createWithListener(
            platform::ipc::Listener::create(shell::kShellServiceName, platform::dispatch::Queue::createSerial("test.shell")));
        bundle_ = corvel::testing::processTempRoot().path() + "/Lantern.app";
        std::filesystem::create_directories(bundle_);
        // The identifier is the one info() gives. The unnamed stream is destroyed at the end of
        // the statement, which flushes and closes the file before a test can load the bundle.
        std::ofstream(bundle_ + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>com.example.Lantern</string></dict></plist>\n";
        // The root view has the 30 by 20 size that request() asks for.
        auto root = std::make_shared<ui::UINibObject>("UIView", ui::CGRect{{0, 0}, {30, 20}});
        const auto nib = ui::archivedNib({root});
        std::ofstream(bundle_ + "/Launch.nib", std::ios::binary)
            .write(reinterpret_cast<const char *>(nib.data()), static_cast<std::streamsize>(nib.size()));
    }
    static void TearDownTestSuite() {
        // A failed assertion in the suite's setup returns before shell_ is set, so it can still be
        // null here.
        if (shell_) shell_->cancel();
        shell_.reset();
    }

    static std::shared_ptr<ui::UIApplicationLaunchCompatibilityInfo> info(bool opaque) {
        auto i = std::make_shared<ui::UIApplicationLaunchCompatibilityInfo>();
        i->bundleIdentifier_ = "com.example.Lantern";
        i->launchesOpaque_ = opaque;
        // "main" is what a request's launchInterfaceIdentifier_ must match; "Launch" names the nib
        // written to the bundle. The error test breaks each of the two in turn.
        i->launchInterfaces_ = {std::make_shared<ui::UILaunchInterface>("main", "Launch", false)};
        return i;
    }
    // Returns a new object at each call, so two requests with the same arguments are equal in
    // content but never the same pointer.
    static std::shared_ptr<ui::UILaunchStateRequest> request(int64_t statusBar, int64_t orientation = 1) {
        auto r = std::make_shared<ui::UILaunchStateRequest>();
        r->launchInterfaceIdentifier_ = "main";
        r->naturalSize_ = {30, 20};
        r->interfaceOrientation_ = orientation;
        r->statusBarState_ = statusBar;
        return r;
    }

    static inline std::shared_ptr<shell::ShellServer> shell_;
    static inline std::string bundle_;
};

// State 7 stands beside 1 to show that the default height is the fallback for a state other than 0
// and 2, not a value tied to 1.
TEST_F(LaunchImageWrapperTest, StatusBarStatesGiveNoneDoubleOrTheDefaultHeight) {
    const struct {
        int64_t state;
        ui::CGFloat height;
    } cases[] = {{0, 0}, {2, ui::kUIStatusBarDefaultDoubleHeight}, {1, ui::kUIStatusBarDefaultHeight},
                 {7, ui::kUIStatusBarDefaultHeight}};
    for (const auto &c : cases) {
        auto wrapper = sys::GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
            info(true), request(c.state), bundle_);
        ASSERT_FALSE(wrapper->error()) << wrapper->error()->description();
        EXPECT_NE(wrapper->contextID(), ui::GDInvalidContextId);
        // Read before the next case, whose layout sets the application's height anew.
        EXPECT_EQ(ui::applicationStatusBarHeight(), c.height) << c.state;
        wrapper->invalidate();
        EXPECT_EQ(wrapper->contextID(), ui::GDInvalidContextId);
    }
}

TEST_F(LaunchImageWrapperTest, TheWindowTakesTheRequestsTraitsAndTheAppsBackground) {
    auto opaque = sys::GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
        info(true), request(1, ui::UIInterfaceOrientationLandscapeRight), bundle_);
    auto clear = sys::GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
        info(false), request(1), bundle_);
    ASSERT_TRUE(opaque->window() && clear->window());
    EXPECT_TRUE(opaque->window()->backgroundColor()->isEqual(*ui::UIColor::blackColor()));
    // Only launchesOpaque_ decides this: true gives black, false gives clear.
    EXPECT_TRUE(clear->window()->backgroundColor()->isEqual(*ui::UIColor::clearColor()));
    auto traits = opaque->window()->traitCollection();
    ASSERT_TRUE(traits);
    EXPECT_EQ(traits->interfaceOrientation(), ui::UIInterfaceOrientationLandscapeRight);
    // The request carries no idiom, so the expected one is the current device's.
    EXPECT_EQ(traits->userInterfaceIdiom(), ui::UIDevice::currentDevice()->userInterfaceIdiom());
    EXPECT_EQ(opaque->window()->interfaceOrientation(), ui::UIInterfaceOrientationLandscapeRight);
    EXPECT_EQ(ui::applicationStatusBarOrientation(), ui::UIInterfaceOrientationPortrait);  // the last one laid out
    EXPECT_NE(opaque->contextID(), clear->contextID());
}

TEST_F(LaunchImageWrapperTest, OnlyAChangedNonEmptyRequestLaysOutAgain) {
    auto wrapper = sys::GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
        info(true), request(1), bundle_);
    EXPECT_EQ(wrapper->updateCount(), 1);
    // An equal request in a new object must not count as a change, so the comparison has to be by
    // content.
    wrapper->updateLaunchRequest(request(1));
    EXPECT_EQ(wrapper->updateCount(), 1);
    wrapper->updateLaunchRequest(request(1, ui::UIInterfaceOrientationLandscapeLeft));
    EXPECT_EQ(wrapper->updateCount(), 2);
    // This request is portrait while the current one is landscape left, so it does differ; only
    // its zero size can keep the count at 2.
    auto empty = request(1);
    empty->naturalSize_ = {0, 0};
    wrapper->updateLaunchRequest(empty);
    EXPECT_EQ(wrapper->updateCount(), 2);
    auto shot = shell::captureRemoteContext(wrapper->contextID());
    ASSERT_TRUE(shot);
    // The shell saw one commit for each layout, the first and the landscape one, and none for the
    // two skipped requests.
    EXPECT_EQ(shot->commits, 2);
}

TEST_F(LaunchImageWrapperTest, AnInterfaceTheAppDoesNotHaveIsCodeOneAndOneWithoutContentCodeThree) {
    auto noSuch = request(1);
    // The info lists only "main", so the lookup by identifier finds nothing. The factory still
    // returns a wrapper, which carries the error and an invalid context ID.
    noSuch->launchInterfaceIdentifier_ = "other";
    auto wrapper = sys::GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
        info(true), noSuch, bundle_);
    ASSERT_TRUE(wrapper->error());
    EXPECT_EQ(wrapper->error()->domain(), sys::GDLaunchStoryboardErrorDomain);
    EXPECT_EQ(wrapper->error()->code(), sys::kGDNoSuchInterface);
    EXPECT_EQ(wrapper->error()->localizedDescription(), "Unable to generate launch image");
    EXPECT_EQ(wrapper->contextID(), ui::GDInvalidContextId);

    auto missing = info(true);
    // Here the identifier matches but the bundle holds no Missing.nib, so the failure comes later,
    // when the content is loaded, and has its own code.
    missing->launchInterfaces_ = {std::make_shared<ui::UILaunchInterface>("main", "Missing", false)};
    wrapper = sys::GDLaunchImageContextWrapper::contextWrapperForApplicationWithCompatibilityInfoLaunchRequest(
        missing, request(1), bundle_);
    ASSERT_TRUE(wrapper->error());
    EXPECT_EQ(wrapper->error()->code(), sys::kGDNoContent);
    EXPECT_EQ(wrapper->error()->userInfo().at(sys::kGDFailureReasonKey).stringValue(),
              "Could not load any content for the interface named \"Missing\".");
    EXPECT_EQ(wrapper->error()->userInfo().at(sys::GDLaunchStoryboardClientBundleIdentifierKey).stringValue(),
              "com.example.Lantern");
}

}  // namespace
