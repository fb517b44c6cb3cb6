// The photos app in process: asset URLs, view geometry, the zoom test, and
// the delegate over a locket written as the phone's sync writes it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "media/AlbumViewerApp/app_delegate.h"
#include "media/AlbumViewerApp/asset_url.h"
#include "media/AlbumViewerApp/view_geometry.h"
#include "media/AlbumViewerApp/zoom_test.h"
#include "platform/dispatch/runloop.h"
#include "platform/photos/locket_store.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::runtime::literals;
using namespace std::chrono_literals;
using media::TPTOAppDelegate;
using photos::TPTOPosterViewController;
using ui::Id;
using ui::KUICApplication;
using corvel::testing::ScopedEnv;

namespace {

// The index fills the last twelve digits with leading zeros, so uuidOf(1) ends in 000000000001 and
// each small index gives its own well-formed identifier.
std::string uuidOf(int i) { return platform::format("00000000-0000-4000-8000-%012d", i); }

}  // namespace

// ---- asset URLs ----

TEST(AssetURLTest, AMadeURLGivesItsUUIDBackAndOtherSchemesNone) {
    const std::string uuid = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // The identifier goes in as the id parameter between a fixed path and a fixed ext, and must
    // come back unchanged both as text and as a UUID object.
    auto url = media::tal_assetURLForUUID(uuid);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString(), "assets-library://asset/asset.JPG?id=" + uuid + "&ext=JPG");
    EXPECT_EQ(media::tal_assetUUID(*url), uuid);
    ASSERT_TRUE(media::tal_assetUUIDObj(*url));
    EXPECT_EQ(media::tal_assetUUIDObj(*url)->string(), uuid);
    EXPECT_EQ(media::tal_launchAction(*url), "asset");

    // Text that is no UUID travels whole, and cannot add parameters of its own.
    auto odd = media::tal_assetURLForUUID("a&ext=PNG=%");
    ASSERT_TRUE(odd);
    // This holds only if "&", "=" and "%" are escaped when the URL is built. Left raw, the query
    // would split at the first "&" and the identifier would read back as just "a".
    EXPECT_EQ(media::tal_assetUUID(*odd), "a&ext=PNG=%");
    // The text getter returns any id, while the object getter gives a value only for text that is
    // a real UUID.
    EXPECT_FALSE(media::tal_assetUUIDObj(*odd));
    EXPECT_EQ(media::tal_queryParams(*odd)->at("ext"), "JPG");

    // Three ways to carry no identifier: a foreign scheme even with a valid id, no query at all,
    // and a query that lacks id.
    for (const char *text : {"https://asset/asset.JPG?id=E621E1F8-C36C-495A-93FC-0C247A3E6E5F",
                             "assets-library://asset/asset.JPG", "assets-library://asset/asset.JPG?ext=JPG"}) {
        auto other = ui::QFURL::URLWithString(text);
        ASSERT_TRUE(other) << text;
        EXPECT_FALSE(media::tal_assetUUID(*other)) << text;
        EXPECT_FALSE(media::tal_assetUUIDObj(*other)) << text;
    }
}

TEST(AssetURLTest, QueryParameters) {
    using Params = std::map<std::string, std::string>;
    // The optional separates two results: a missing or empty query gives nullopt, while a query
    // whose pieces are all dropped, such as "flag", gives an empty map.
    struct Case {
        const char *url;
        // A piece is kept only with exactly one "=" and intact escapes, and a bad piece is dropped
        // without harming its neighbours, so "a=%4&b=%zz&c=%&d=ok" still yields d. The last value
        // of a repeated key wins. Empty keys and values are kept: "=v&k=&&" gives "" the value "v"
        // and k the value "", and the empty pieces at the end vanish.
        std::optional<Params> params;
    } cases[] = {
        {"tiko://open", std::nullopt},
        {"tiko://open?", std::nullopt},
        {"tiko://open?a=b", Params{{"a", "b"}}},
        {"tiko://open?a=b&c=d", Params{{"a", "b"}, {"c", "d"}}},
        {"tiko://open?flag", Params{}},                       // no "="
        {"tiko://open?a=b=c&d=e", Params{{"d", "e"}}},       // two "="
        {"tiko://open?a=%41%20b&%6B=v", Params{{"a", "A b"}, {"k", "v"}}},
        {"tiko://open?a=%4&b=%zz&c=%&d=ok", Params{{"d", "ok"}}},  // broken escapes
        {"tiko://open?a=1&a=2", Params{{"a", "2"}}},
        {"tiko://open?=v&k=&&", Params{{"", "v"}, {"k", ""}}},
    };
    for (const Case &c : cases) {
        auto url = ui::QFURL::URLWithString(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(media::tal_queryParams(*url), c.params) << c.url;
        // The action is read apart from the query, so malformed parameters must not disturb it.
        EXPECT_EQ(media::tal_launchAction(*url), "open") << c.url;
    }
}

// ---- view geometry ----

class AlbumViewerUITest : public UITestCase {};

TEST_F(AlbumViewerUITest, AnchorPointsMoveWithoutMovingTheView) {
    auto view = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectMake(10, 20, 100, 50));
    // In a 100 x 50 view this is 25 / 100 and 40 / 50.
    const ui::CGPoint p = media::anchorPointFromPoint(*view, {25, 40});
    EXPECT_FLOAT_EQ(p.x, 0.25);
    EXPECT_FLOAT_EQ(p.y, 0.8);

    media::setAbsoluteAnchorPoint(*view, {25, 40});
    EXPECT_FLOAT_EQ(view->layer()->anchorPoint().x, 0.25);
    EXPECT_FLOAT_EQ(view->layer()->anchorPoint().y, 0.8);
    // The frame stays because the position makes up for the new anchor: from the middle (60, 45)
    // it moves by (0.25 - 0.5) x 100 = -25 and (0.8 - 0.5) x 50 = 15, giving the centre (35, 60)
    // checked next.
    EXPECT_EQ(view->frame(), ui::CGRectMake(10, 20, 100, 50));
    EXPECT_FLOAT_EQ(view->center().x, 35);
    EXPECT_FLOAT_EQ(view->center().y, 60);

    // The local point lands on the superview point.
    media::alignLocalPointWithSuperviewPoint(*view, {50, 25}, {200, 100});
    // The local point (50, 25) is the middle of the bounds, so the anchor returns to (0.5, 0.5)
    // and the origin is (200 - 50, 100 - 25).
    EXPECT_EQ(view->frame(), ui::CGRectMake(150, 75, 100, 50));

    // No extent: the middle, not a division by zero.
    auto flat = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectMake(0, 0, 0, 10));
    // Only the width is zero: x takes the fallback, while y is the ordinary 5 / 10.
    EXPECT_FLOAT_EQ(media::anchorPointFromPoint(*flat, {3, 5}).x, 0.5);
    EXPECT_FLOAT_EQ(media::anchorPointFromPoint(*flat, {3, 5}).y, 0.5);
}

// ---- the zoom test ----

// Counts what the zoom test does to the scroll view.
class ZoomRecorder : public ui::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ZoomRecorder, ui::QFObject)
    void scrollViewDidZoom(const Id &scroll) { scales.push_back(runtime::cast<ui::UIScrollView>(scroll)->zoomScale()); }
    // Scales in the order they were reported, the starting one included, so the test can count
    // turns and look at the last value.
    std::vector<ui::CGFloat> scales;
};
// Ties the C++ method to its selector. The class shares no delegate interface with the scroll
// view, so the selector is the link between them.
PLATFORM_RUNTIME_REGISTER(ZoomRecorder) { c.method<&ZoomRecorder::scrollViewDidZoom>("scrollViewDidZoom:"); }

TEST_F(AlbumViewerUITest, ZoomTestSweepsDownToItsMinimumOncePerIteration) {
    media::registerAlbumViewerClasses();
    // Covers both ways of stepping: "1" chains steps on the main queue, "0" drives them from a
    // display link.
    for (const char *benchmark : {"1", "0"}) {
        SCOPED_TRACE(benchmark);
        // Must be set before the test message is sent, because the mode is read once, at the start
        // of the sweep.
        ScopedEnv env("CA_BENCHMARK", benchmark);
        auto app = ui::UIApplication::launch("KUICApplication", "");
        ASSERT_TRUE(app);
        auto scroll = ui::make<ui::UIScrollView>(ui::UIScrollView::runtimeClass(), "initWithFrame:"_sel,
                                                 ui::CGRectMake(0, 0, 100, 100));
        scroll->setMinimumZoomScale(1);
        scroll->setMaximumZoomScale(4);
        auto recorder = std::make_shared<ZoomRecorder>();
        // Attached before the sweep starts, since setting the starting scale is the first of the
        // three reports of 1.0 counted below.
        scroll->setDelegate(recorder);
        runtime::send<void(std::string, int64_t, float, float)>(
            scroll, "_performZoomTest:iterations:minScale:maxScale:"_sel, std::string("ZoomGrid"), int64_t{2}, 1.0f, 2.0f);
        auto params = media::zoomTestParameters(*scroll);
        ASSERT_TRUE(params);
        EXPECT_EQ(params->displayLink == nullptr, std::string(benchmark) == "1");
        // (2 - 1) / 60, and still positive because no step has run yet.
        EXPECT_FLOAT_EQ(params->delta, 1.0f / 60);
        EXPECT_EQ(app->testEvents(), std::vector<std::string>{"started ZoomGrid"});
        // The state disappears from the scroll view when the last iteration ends, which stops the
        // loop. Two sweeps up and down take roughly 240 steps, so the cap of 2000 is reached only
        // by a test that never finishes.
        for (int i = 0; i < 2000 && media::zoomTestParameters(*scroll); ++i) {
            // One loop serves both modes: the clock moves on by a frame for the display link, and
            // the zero-length run lets the main queue take its next step.
            advance(1.0 / 60);
            dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
        }
        EXPECT_FALSE(media::zoomTestParameters(*scroll));
        EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started ZoomGrid", "finished ZoomGrid"}));
        // The start at the minimum, then two sweeps back down to it.
        ASSERT_FALSE(recorder->scales.empty());
        EXPECT_EQ(std::count(recorder->scales.begin(), recorder->scales.end(), 1.0), 3);
        EXPECT_EQ(recorder->scales.back(), 1.0);
        // A step past the maximum is clamped to it, so no report exceeds 2.0, and each of the two
        // sweeps touches 2.0 once as it turns.
        EXPECT_LE(*std::max_element(recorder->scales.begin(), recorder->scales.end()), 2.0);
        EXPECT_EQ(std::count(recorder->scales.begin(), recorder->scales.end(), 2.0), 2);
        // The next pass launches its own application and expects an event list holding nothing
        // from this one.
        ui::UIApplication::_reset();
    }
}

// ---- the delegate ----

class AlbumViewerAppTest : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        corvel::testing::processTempRoot();
        media::registerAlbumViewerClasses();
        // Photos and the sync flag live in a store that outlasts a single test, so both are
        // cleared before the shared locket is reset and read afresh.
        ASSERT_TRUE(photos::removeAllSyncedPhotos());
        ASSERT_TRUE(photos::setSyncInProgress(false));
        photos::TPTOLocket::_reset();
        ui::setMainBundlePath(ALBUMVIEWER_RESOURCES_DIR);
    }
    void TearDown() override {
        // Dropped first, so the fixture does not keep the delegate alive through the base class's
        // teardown.
        delegate_.reset();
        UITestCase::TearDown();
        photos::TPTOLocket::_reset();
        ui::setMainBundlePath("");
    }
    void launch() {
        // The delegate is given by class name, which is why SetUp registers the app's classes
        // beforehand.
        app_ = runtime::cast<KUICApplication>(Id(ui::UIApplication::launch("KUICApplication", "TPTOAppDelegate")));
        ASSERT_TRUE(app_);
        delegate_ = runtime::cast<TPTOAppDelegate>(app_->delegate());
        ASSERT_TRUE(delegate_);
    }
    static void syncPhotos(int count) {
        std::vector<photos::LocketPhoto> added;
        // Identifiers restart at 0 on each call, so a second call repeats those of the first. The
        // root screen test empties the store before it syncs again.
        for (int i = 0; i < count; ++i) added.push_back({uuidOf(i), 640, 480});
        ASSERT_TRUE(photos::addSyncedPhotos(added));
        // As the sync's post would, without waiting on the broker.
        photos::TPTOLocket::sharedLocket()->_reload();
    }
    static void setSyncing(bool syncing) {
        ASSERT_TRUE(photos::setSyncInProgress(syncing));
        // The stored flag is written before the shared info reads it again. Observers have reacted
        // by the time this returns, so tests check the indicators straight away.
        photos::TPTOSyncInfo::sharedSyncInfo()->_refresh();
    }
    std::shared_ptr<KUICApplication> app_;
    std::shared_ptr<TPTOAppDelegate> delegate_;
};

TEST_F(AlbumViewerAppTest, RootScreenFollowsTheSyncedPhotos) {
    // Launched before any photo exists, so the placeholder is the first root screen.
    launch();
    auto window = delegate_->window();
    ASSERT_TRUE(window && window->isKeyWindow());
    auto empty = delegate_->emptyVC();
    EXPECT_EQ(window->rootViewController(), empty);
    EXPECT_FALSE(app_->isStatusBarHidden());
    EXPECT_EQ(empty->title(), "Photos");
    auto unavailable = empty->contentUnavailableView();
    EXPECT_EQ(unavailable->title(), "No Photos");
    EXPECT_EQ(unavailable->message(), "To sync photos choose an album from the Wristel app on your Fennik.");
    EXPECT_EQ(unavailable->frame(), empty->view()->bounds());
    EXPECT_EQ(app_->snapshotDelegate(), delegate_);

    syncPhotos(1);
    // No run loop turn lies between the reload and these checks: the root screen and the status
    // bar must change within the reload itself.
    auto poster = delegate_->zoomVC();
    EXPECT_EQ(window->rootViewController(), poster);
    EXPECT_TRUE(app_->isStatusBarHidden());
    EXPECT_EQ(poster->gridView()->subviewList().size(), 1u);

    // Both screens are kept: the placeholder comes back when the album empties.
    ASSERT_TRUE(photos::removeAllSyncedPhotos());
    photos::TPTOLocket::sharedLocket()->_reload();
    // Compared with the pointer taken at launch, so a newly built placeholder would fail here.
    EXPECT_EQ(window->rootViewController(), empty);
    EXPECT_FALSE(app_->isStatusBarHidden());
    syncPhotos(5);
    EXPECT_EQ(window->rootViewController(), poster);
    // The same controller as before, its grid now holding five subviews where it held one.
    EXPECT_EQ(poster->gridView()->subviewList().size(), 5u);
}

TEST_F(AlbumViewerAppTest, ASnapshotDuringASyncHidesTheIndicatorOnlyForTheSnapshot) {
    // Synced before launch, so the grid is on screen from the start and has been displayed at
    // least once.
    syncPhotos(3);
    launch();
    auto poster = delegate_->zoomVC();
    // Kept as a baseline: launch may display more than once, and the later checks need only the
    // difference.
    const int64_t displaysAtLaunch = poster->_synchronousDisplays();
    EXPECT_GE(displaysAtLaunch, 1);
    auto indicator = poster->syncActivityIndicator();
    EXPECT_TRUE(indicator->isHidden());

    // No sync: ready once the pending updates are in, the album displayed again.
    poster->scrollView()->setZoomScale(3);
    // Empty until the completion runs, which tells "not called yet" apart from "called with the
    // indicator showing".
    std::optional<bool> hiddenAtSnapshot;
    app_->_requestSnapshotWithReasonUserInfo(3, nullptr, [&] { hiddenAtSnapshot = indicator->isHidden(); });
    // This asks whether the optional holds a value, not whether the stored bool is false.
    EXPECT_FALSE(hiddenAtSnapshot);  // after the pending updates, not at once
    // Each poll turns the main run loop, because the pending updates and the completion wait for
    // it to run.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
        return hiddenAtSnapshot.has_value();
    }));
    EXPECT_TRUE(*hiddenAtSnapshot);
    EXPECT_EQ(poster->_synchronousDisplays(), displaysAtLaunch + 1);
    // The scale was set to 3 above, so the return to 1 is the work of the snapshot request.
    EXPECT_EQ(poster->scrollView()->zoomScale(), 1);  // reason 3 reveals the whole grid

    EXPECT_FALSE(app_->isNetworkActivityIndicatorVisible());
    setSyncing(true);
    EXPECT_TRUE(delegate_->_syncInProgress());
    EXPECT_TRUE(app_->isNetworkActivityIndicatorVisible());
    EXPECT_FALSE(indicator->isHidden());
    // Without this the value left by the first snapshot would end the next wait at once.
    hiddenAtSnapshot.reset();
    app_->_requestSnapshotWithReasonUserInfo(0, nullptr, [&] { hiddenAtSnapshot = indicator->isHidden(); });
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
        return hiddenAtSnapshot.has_value();
    }));
    EXPECT_TRUE(*hiddenAtSnapshot);
    // Hidden when the completion looked, showing again now: the sync is still running, so the
    // indicator must return. The display count below has not moved, so this snapshot did not
    // display the album again.
    EXPECT_FALSE(indicator->isHidden());
    EXPECT_EQ(poster->_synchronousDisplays(), displaysAtLaunch + 1);

    setSyncing(false);
    EXPECT_FALSE(delegate_->_syncInProgress());
    EXPECT_FALSE(app_->isNetworkActivityIndicatorVisible());
    EXPECT_TRUE(indicator->isHidden());
}

TEST_F(AlbumViewerAppTest, PerformanceTestsRunOnlyUnderTheTestHarness) {
    // Enough photos to give the scroll tests a grid of some length.
    syncPhotos(40);
    launch();
    auto poster = delegate_->zoomVC();
    auto options = std::make_shared<runtime::QFDictionary>(
        runtime::QFDictionary::Entries{{"iterations", std::make_shared<runtime::QFNumber>(int64_t{1})}});
    // The returned bool says whether the delegate took the test on. A refused test must also leave
    // no started event behind.
    auto run = [&](const std::string &name) {
        return runtime::send<bool(Id, std::string, Id)>(delegate_, "application:runTest:options:"_sel, Id(app_), name,
                                                        Id(options));
    };
    {
        // Scoped to its own block so that the variable is restored before the next guard sets it
        // to "1".
        ScopedEnv off("CORVEL_UI_TEST_HOOKS", "0");
        EXPECT_FALSE(run("ZoomGrid"));
        EXPECT_TRUE(app_->testEvents().empty());
    }
    ScopedEnv on("CORVEL_UI_TEST_HOOKS", "1");
    ScopedEnv benchmark("CA_BENCHMARK", "1");
    // With the hooks on, an unknown name is still refused.
    EXPECT_FALSE(run("Rotate"));
    EXPECT_TRUE(app_->testEvents().empty());
    for (const char *name : {"ZoomGrid", "ZoomGridOneUp", "ScrollGrid", "ScrollOneUp", "ScrollOneUpFullWidth"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(run(name));
        // A test must still be running when the call returns, since its steps come from the loop
        // below.
        ASSERT_TRUE(app_->isRunningTest(name));
        for (int i = 0; i < 5000 && app_->isRunningTest(name); ++i) {
            advance(1.0 / 60);
            dispatch::RunLoop::main().runFor(std::chrono::nanoseconds::zero());
        }
        EXPECT_FALSE(app_->isRunningTest(name));
        // Events of all five tests pile up in one application, so only the newest is compared.
        EXPECT_EQ(app_->testEvents().back(), std::string("finished ") + name);
    }
}
