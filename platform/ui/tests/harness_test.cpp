// URL components, number text, the harness's launch settings, the settled
// screen's dump, a tiled layout scrolled before it has laid out, and alerts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/prefs/prefs.h"
#include "platform/storedemo/store_demo.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::send;
using corvel::testing::ScopedEnv;

namespace {

// Drives the toolkit in process and checks it from outside, through return values, the dump text,
// the numbered screen files and the calls that reach small delegates defined here. Launch tests
// name their application and delegate classes as strings, and calls reach those classes by
// selector, which is why their methods are bound in the registrations at the end of the file.
// HarnessDelegate's didFinish builds the one window that the screen tests then change and settle.
// Environment settings and the screen folder are put in place before the launch that is to use
// them.
TEST(URLComponents, SplitsTheQueryIntoDecodedItemsInOrder) {
    // The rows cover the edges of decoding: %41 becomes A and %20 a space, while a plus stays a
    // plus. In %zz%4 neither escape has two hex digits, so the text is kept as written. A URL with
    // no question mark has no items at all.
    struct Case {
        const char *url;
        std::vector<std::string> items;  // "name=value", or "name" without a value
        bool hasQuery;
    } cases[] = {
        {"FitRingsApp://setup?callback-app=exertrack&x=1", {"callback-app=exertrack", "x=1"}, true},
        {"a://h?n%41me=v%20al+ue&flag&=empty", {"nAme=v al+ue", "flag", "=empty"}, true},
        {"a://h?bad=%zz%4", {"bad=%zz%4"}, true},
        {"a://h?", {""}, true},
        {"a://h/path", {}, false},
    };
    for (const Case &c : cases) {
        auto comps = QFURLComponents::componentsWithURLResolvingAgainstBaseURL(QFURL::URLWithString(c.url), false);
        ASSERT_NE(comps, nullptr) << c.url;
        // queryItems is null when the URL has no query, while queryItemList can be looped over in
        // both cases, so the pointer is what tells a missing query from a bare question mark.
        EXPECT_EQ(comps->queryItems() != nullptr, c.hasQuery) << c.url;
        std::vector<std::string> got;
        // hasValue decides whether "=" is printed, so "flag" stays distinct from an item whose
        // value is present but has no characters.
        for (auto &item : comps->queryItemList()) got.push_back(item->hasValue() ? item->name() + "=" + item->value() : item->name());
        EXPECT_EQ(got, c.items) << c.url;
    }
    EXPECT_EQ(QFURLComponents::componentsWithURLResolvingAgainstBaseURL(nullptr, false), nullptr);
}

TEST(NumberFormatter, GroupsByTheLocaleAndReadsDigitsBack) {
    // Pins the locale, since the separators expected below would otherwise depend on the machine
    // that runs the test.
    ScopedEnv lang("LC_ALL", "en_GB.UTF-8");
    QFNumberFormatter decimal;
    decimal.setNumberStyle(QFNumberFormatterDecimalStyle);
    auto n = [](double v) { return std::make_shared<platform::runtime::QFNumber>(v); };
    EXPECT_EQ(decimal.stringFromNumber(n(12345)), "12,345");
    EXPECT_EQ(decimal.stringFromNumber(n(0)), "0");
    EXPECT_EQ(decimal.stringFromNumber(n(-1234567.25)), "-1,234,567.25");
    // Rounded away to a plain 0 without trailing zeros, whereas the .25 above keeps both of its
    // digits.
    EXPECT_EQ(decimal.stringFromNumber(n(0.0004)), "0");
    // The largest numbers are written whole, not as an overflow.
    for (double huge : {std::numeric_limits<double>::max(), -1e306}) {
        const std::string text = decimal.stringFromNumber(n(huge));
        SCOPED_TRACE(text);
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(text.rfind(huge < 0 ? "-1" : "1", 0), 0u);
        EXPECT_EQ(text.find_first_not_of(huge < 0 ? "-0123456789," : "0123456789,"), std::string::npos);
        // The largest double, about 1.8e308, has 309 digits, and a separator goes before each full
        // group of three after the first digits: (309 - 1) / 3 = 102. -1e306 has 307 digits, also
        // 102 separators, and one more character for the sign.
        EXPECT_EQ(text.size(), huge < 0 ? 1 + 307 + 102 : 309 + 102);
    }
    EXPECT_EQ(QFNumberFormatter::localizedStringFromNumberNumberStyle(n(12345), QFNumberFormatterNoStyle), "12345");
    auto back = platform::runtime::cast<platform::runtime::QFNumber>(decimal.numberFromString("12,345"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->integerValue(), 12345);
    // Text that is no number gives null, so a caller can tell it from a parsed 0.
    EXPECT_EQ(decimal.numberFromString("x"), nullptr);
    EXPECT_EQ(decimal.numberFromString(""), nullptr);
    {
        // The formatter made under the British locale is used again, so it has to take its
        // separators from the locale in force at each call, not from the one it was made under.
        ScopedEnv german("LC_ALL", "de_DE.UTF-8");
        EXPECT_EQ(decimal.stringFromNumber(n(12345.5)), "12.345,5");
    }
}

// Counts the appearance messages a child controller gets. Both methods are bound to their
// selectors at the end of the file; another method added here needs its own entry there before it
// can be called by selector.
class AppearanceCounter : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(AppearanceCounter, UIViewController)
    void viewWillAppear(bool) { ++willAppear; }
    void viewDidAppear(bool) { ++didAppear; }
    int willAppear = 0, didAppear = 0;
};

// An app whose class extends the launch test.
class ExtendingApplication : public UIApplication {
  public:
    PLATFORM_RUNTIME_CLASS(ExtendingApplication, UIApplication)
    std::string _extendLaunchTest() const { return "ShownAfterLaunch"; }
};

// Records what a launch asks of its delegate and puts one label on screen, so that a test can read
// the requests back and has something to change.
class HarnessDelegate : public UIResponder {
  public:
    PLATFORM_RUNTIME_CLASS(HarnessDelegate, UIResponder)
    Id init() { return shared_from_this(); }
    // Returning false tells the app that the delegate does not know the test, which the app then
    // logs as an unknown test. The name is recorded first, so a test can see that the question was
    // asked.
    bool runTest(const Id &, const std::string &name, const Id &) {
        testsAsked.push_back(name);
        return false;
    }
    bool openURL(const Id &, const Id &url, const std::string &, const Id &) {
        opened.push_back(platform::runtime::cast<QFURL>(url)->absoluteString());
        return true;
    }
    bool didFinish(const Id &, const Id &) {
        // Made at the main screen's bounds and kept in a member, as the tests come back to it
        // after launch.
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(10, 10, 100, 20));
        label->setText("Hello");
        window->addSubview(label);
        window->makeKeyAndVisible();
        return true;
    }
    std::vector<std::string> testsAsked, opened;
    // The way to the label for tests: it is the one subview didFinish adds, so
    // subviewList().front() finds it. Adding another view behind it would break them.
    std::shared_ptr<UIWindow> window;
};

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class Harness : public UITestCase {};

TEST_F(Harness, TheExtendedLaunchTestRunsFromLaunchAndTheAppEndsIt) {
    // The name equals what _extendLaunchTest returns, so the app starts the test itself during
    // launch and the delegate is not asked. The test then counts as running until the app is told
    // it has finished.
    ScopedEnv test("CORVEL_UI_RUN_TEST", "ShownAfterLaunch");
    auto app = UIApplication::launch("ExtendingApplication", "HarnessDelegate");
    ASSERT_NE(app, nullptr);
    auto delegate = platform::runtime::cast<HarnessDelegate>(app->delegate());
    EXPECT_TRUE(delegate->testsAsked.empty()) << "not a test the delegate runs";
    EXPECT_TRUE(app->isRunningTest("ShownAfterLaunch"));
    // Finishing by the app's own launch test name both ends the running state and adds the
    // "finished" event.
    app->finishedTestExtraResults(app->_launchTestName(), nullptr);
    EXPECT_FALSE(app->isRunningTest("ShownAfterLaunch"));
    EXPECT_EQ(app->testEvents(), (std::vector<std::string>{"started ShownAfterLaunch", "finished ShownAfterLaunch"}));

    // Another app class does not extend it: the name is a test to run.
    UIApplication::_reset();
    // The environment setting is still in force, but this app is not an ExtendingApplication. The
    // delegate is asked, answers false, and the log holds just the failure, with no "started"
    // event before it.
    app = UIApplication::launch("", "HarnessDelegate");
    delegate = platform::runtime::cast<HarnessDelegate>(app->delegate());
    EXPECT_EQ(delegate->testsAsked, std::vector<std::string>{"ShownAfterLaunch"});
    EXPECT_EQ(app->testEvents(), std::vector<std::string>{"failed ShownAfterLaunch: unknown test"});
}

TEST_F(Harness, OpensTheLaunchURLAndTellsWhetherTestHooksMayAnswer) {
    {
        // The inner scope ends this setting before the hooks are looked at, so the second half
        // runs without a launch URL.
        ScopedEnv url("CORVEL_UI_OPEN_URL", "FitRingsApp://steps");
        auto app = UIApplication::launch("", "HarnessDelegate");
        auto delegate = platform::runtime::cast<HarnessDelegate>(app->delegate());
        EXPECT_EQ(delegate->opened, std::vector<std::string>{"FitRingsApp://steps"});
    }
    EXPECT_FALSE(UIApplication::_testHooksEnabled()) << "off unless set";
    // No launch lies between the two checks, so the answer has to follow the environment at the
    // moment of the call and not a value kept from launch.
    ScopedEnv hooks("CORVEL_UI_TEST_HOOKS", "1");
    EXPECT_TRUE(UIApplication::_testHooksEnabled());
}

TEST_F(Harness, EverySettledScreenIsWrittenWithItsDumpAndAFlushDoesNotWaitForAnimations) {
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/screens";
    // Set before the launch, so that the first screen to settle is already written as number 001.
    setScreenPNGDirectory(dir);
    auto app = UIApplication::launch("", "HarnessDelegate");
    input::settle();
    auto written = writtenScreenPNGs();
    ASSERT_EQ(written.size(), 1u);
    // The dump lies beside the picture under the same number. Nothing has changed since settling,
    // so a fresh dump has to match the file exactly.
    EXPECT_EQ(corvel::testing::readFile(dir + "/screen-001.txt"), dumpScreen());

    auto delegate = platform::runtime::cast<HarnessDelegate>(app->delegate());
    auto label = delegate->window->subviewList().front();
    // Five seconds is longer than settle lets pass, so the fade is still under way at the next
    // check and the screen does not count as settled.
    UIView::animateWithDurationAnimations(5, [&] { label->setAlpha(0.5f); });
    input::settle();
    EXPECT_EQ(writtenScreenPNGs().size(), 1u) << "still animating";
    // Writes the screen in spite of the running fade. The dump carries the alpha that was set,
    // 0.5, not a value from partway through.
    flushSettledScreen();
    ASSERT_EQ(writtenScreenPNGs().size(), 2u);
    EXPECT_NE(corvel::testing::readFile(dir + "/screen-002.txt").find("alpha=0.5"), std::string::npos);
    // Nothing has changed since the last write, so a second flush must not use up another number.
    flushSettledScreen();
    EXPECT_EQ(writtenScreenPNGs().size(), 2u) << "the same screen once";
}

// A screen that pauses its animations as it leaves (its layer's speed 0)
// holds them still: they hold back no later screen, and run again once resumed.
TEST_F(Harness, AnimationsOfAPausedLayerHoldBackNoSettledScreen) {
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/screens";
    setScreenPNGDirectory(dir);
    auto app = UIApplication::launch("", "HarnessDelegate");
    input::settle();
    ASSERT_EQ(writtenScreenPNGs().size(), 1u);

    auto delegate = platform::runtime::cast<HarnessDelegate>(app->delegate());
    auto label = delegate->window->subviewList().front();
    UIView::animateWithDurationAnimations(5, [&] { label->setAlpha(0.5f); });
    auto layer = label->layer();
    // The layer's own time has to be read while its speed is still 1. Stored as the offset, it
    // keeps the layer at the present moment once the speed is 0; with the two steps swapped, the
    // time read would come from a layer that has already stopped.
    layer->setTimeOffset(layer->convertTimeFromLayer(CACurrentMediaTime(), nullptr));
    layer->setSpeed(0);
    // Gives the next settled screen a plain difference from the first one that does not hang on
    // the fade.
    label->setHidden(true);
    input::settle();
    // runningAnimationCount includes an animation that is held still; movingAnimationCount, used
    // after the layer resumes, is about those that make progress. Settling must wait for the
    // second kind alone.
    EXPECT_EQ(runningAnimationCount(), 1u) << "held, not ended";
    ASSERT_EQ(writtenScreenPNGs().size(), 2u) << "the next screen is written";
    EXPECT_NE(corvel::testing::readFile(dir + "/screen-002.txt"), corvel::testing::readFile(dir + "/screen-001.txt"));

    layer->setSpeed(1);
    EXPECT_EQ(movingAnimationCount(), 1u) << "resumed, it moves on again";
}

// A settled screen the folder could not take (gone, full) is written at the
// next chance, not taken for written.
TEST_F(Harness, ASettledScreenThatCouldNotBeWrittenIsWrittenAtTheNextChance) {
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/screens";
    setScreenPNGDirectory(dir);
    // Removed after it was set, so the setting still names a folder that is no longer there when
    // the first screen settles.
    std::filesystem::remove_all(dir);
    auto app = UIApplication::launch("", "HarnessDelegate");
    input::settle();
    EXPECT_TRUE(writtenScreenPNGs().empty());
    std::filesystem::create_directories(dir);
    flushSettledScreen();
    ASSERT_EQ(writtenScreenPNGs().size(), 1u);
    // The failed attempt must not use up a number: the first screen that gets written is still
    // 001.
    EXPECT_EQ(writtenScreenPNGs().front(), dir + "/screen-001.png");
    EXPECT_EQ(corvel::testing::readFile(dir + "/screen-001.txt"), dumpScreen());
}

// The folder is watched while the app runs (a test, a person, another
// process): a screen's picture and dump are there whole or not at all.
TEST_F(Harness, ASettledScreenIsReadWholeByWhoeverWatchesTheFolder) {
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/screens";
    setScreenPNGDirectory(dir);
    const std::vector<std::string> names = {dir + "/screen-001.png", dir + "/screen-001.txt"};
    // Holds the bytes of the first successful open of each file and is not read again, so a file
    // seen part written stays short here and fails the comparison below. An unset entry means the
    // file has not been seen yet.
    std::vector<std::optional<std::string>> firstRead(names.size());
    // The two flags are all that the threads share while both run. firstRead has no lock, so the
    // test may look at it only after the join.
    std::atomic<bool> stop{false}, sawBoth{false};
    // Started before the launch and looping without a pause, to have the best chance of opening a
    // file the moment its name appears.
    std::thread watcher([&] {
        while (!stop && !sawBoth) {
            for (size_t i = 0; i < names.size(); ++i)
                if (!firstRead[i])
                    if (std::ifstream in(names[i], std::ios::binary); in)
                        firstRead[i] = std::string(std::istreambuf_iterator<char>(in), {});
            sawBoth = firstRead[0] && firstRead[1];
        }
    });
    auto app = UIApplication::launch("", "HarnessDelegate");
    input::settle();
    // Kept in a variable and asserted after the join. A failing ASSERT returns from the test at
    // once, and destroying a thread that has not been joined ends the whole process.
    const bool written = writtenScreenPNGs().size() == 1;
    corvel::testing::waitUntil([&] { return sawBoth.load(); }, std::chrono::seconds(10));
    // Lets the watcher leave its loop even if one of the files did not turn up; without it the
    // join could wait forever.
    stop = true;
    watcher.join();
    ASSERT_TRUE(written);
    const std::string png = corvel::testing::readFile(names[0]), dump = corvel::testing::readFile(names[1]);
    EXPECT_EQ(dump, dumpScreen());
    // Guards the subtraction below, which would wrap around for a string shorter than 8 bytes.
    ASSERT_GT(png.size(), 12u);
    // A PNG ends with the IEND chunk: 4 bytes of length, 4 of type and 4 of checksum. The type
    // therefore starts 8 bytes before the end, and a picture cut short has something else there.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND") << "a whole picture";
    ASSERT_TRUE(firstRead[0] && firstRead[1]) << "the watcher saw both";
    EXPECT_EQ(firstRead[0]->size(), png.size()) << "the picture was first read part written";
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole pictures as text.
    EXPECT_TRUE(*firstRead[0] == png) << "the picture first read is not the one written";
    EXPECT_EQ(*firstRead[1], dump) << "the dump was first read part written";
}

TEST_F(Harness, TheNetworkActivityIndicatorIsInTheDumpWhileShownAndEndsWithTheApp) {
    corvel::testing::TempRoot root;
    std::string dir = root.path() + "/screens";
    setScreenPNGDirectory(dir);
    auto app = UIApplication::launch("", "HarnessDelegate");
    input::settle();
    ASSERT_EQ(writtenScreenPNGs().size(), 1u);
    EXPECT_EQ(dumpScreen().find("network activity"), std::string::npos);

    // Sent by selector here and called directly further down, so both ways in are covered.
    send<void(bool)>(app, "setNetworkActivityIndicatorVisible:"_sel, true);
    EXPECT_TRUE(send<bool>(app, "isNetworkActivityIndicatorVisible"_sel));
    input::settle();
    ASSERT_EQ(writtenScreenPNGs().size(), 2u) << "shown is a new settled screen";
    EXPECT_NE(corvel::testing::readFile(dir + "/screen-002.txt").find("status bar network activity\n"), std::string::npos);
    app->setNetworkActivityIndicatorVisible(false);
    input::settle();
    ASSERT_EQ(writtenScreenPNGs().size(), 3u);
    // A screen counts as new when it differs from the last one written. The third file is written
    // although its text equals that of the first.
    EXPECT_EQ(corvel::testing::readFile(dir + "/screen-003.txt"), corvel::testing::readFile(dir + "/screen-001.txt"));

    app->setNetworkActivityIndicatorVisible(true);
    UIApplication::_reset();
    EXPECT_EQ(dumpScreen().find("network activity"), std::string::npos) << "the next app starts without it";
}

// Snapshot delegates of both forms, and none.
class ReasonedSnapshots : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ReasonedSnapshots, QFObject)
    void prepare(int64_t reason, const Id &userInfo, const std::function<void()> &completion) {
        // Notes the request and keeps the completion without running it, which leaves the request
        // open until the test chooses to end it.
        reasons.push_back(reason);
        infos.push_back(userInfo);
        pending = completion;
    }
    std::vector<int64_t> reasons;
    std::vector<Id> infos;
    std::function<void()> pending;
};
PLATFORM_RUNTIME_REGISTER(ReasonedSnapshots) {
    // The selector is what marks this delegate as the form that takes a reason; the app has to
    // look for it to know which of the two calls to make.
    c.method<&ReasonedSnapshots::prepare>("prepareForSnapshotWithReason:userInfo:completion:");
}
// The form without a reason. It answers within the call and hands back an invalid context, which
// the test then expects to find as the app's snapshotContext.
class PlainSnapshots : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PlainSnapshots, QFObject)
    void prepare(bool, const std::function<void(Id)> &completion) { completion(KUICSnapshotContext::invalidSnapshotContext()); }
};
PLATFORM_RUNTIME_REGISTER(PlainSnapshots) { c.method<&PlainSnapshots::prepare>("prepareForSnapshot:completion:"); }

TEST_F(Harness, ASnapshotRequestCarriesItsReasonToTheDelegateOfEitherForm) {
    // An application may already be there, so one is launched only when there is none.
    auto app = KUICApplication::sharedKUICApplication();
    if (!app) app = platform::runtime::cast<KUICApplication>(Id(UIApplication::launch("KUICApplication", "")));
    ASSERT_TRUE(app);
    // Goes up by one for each finished request: 1 without a delegate, 2 when the test runs the
    // kept completion, 3 from the plain delegate, which answers at once.
    int done = 0;
    app->_requestSnapshotWithReasonUserInfo(3, nullptr, [&] { ++done; });
    EXPECT_EQ(done, 1);  // no delegate: taken at once

    auto reasoned = std::make_shared<ReasonedSnapshots>();
    app->setSnapshotDelegate(reasoned);
    auto info = std::make_shared<platform::runtime::QFString>("why");
    app->_requestSnapshotWithReasonUserInfo(3, info, [&] { ++done; });
    EXPECT_EQ(reasoned->reasons, std::vector<int64_t>{3});
    EXPECT_EQ(reasoned->infos, std::vector<Id>{info});
    EXPECT_EQ(done, 1);  // until the delegate is ready
    ASSERT_TRUE(reasoned->pending);
    reasoned->pending();
    EXPECT_EQ(done, 2);

    auto plain = std::make_shared<PlainSnapshots>();
    app->setSnapshotDelegate(plain);
    app->_requestSnapshotWithReasonUserInfo(0, nullptr, [&] { ++done; });
    EXPECT_EQ(done, 3);
    ASSERT_TRUE(platform::runtime::cast<KUICSnapshotContext>(app->snapshotContext()));
    EXPECT_TRUE(platform::runtime::cast<KUICSnapshotContext>(app->snapshotContext())->isInvalid());
}

TEST_F(Harness, AScrollViewsZoomStaysWithinItsBoundsAndShowsInTheDump) {
    auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 50));
    scroll->setZoomScale(3);
    EXPECT_EQ(scroll->zoomScale(), 1);  // both bounds 1 until set
    scroll->setMinimumZoomScale(0.5);
    scroll->setMaximumZoomScale(4);
    // With bounds of 0.5 and 4, a request for 9 is held at 4 and one for 0.1 at 0.5. NaN compares
    // false with everything, so an ordinary clamp could let it through; it has to end at the lower
    // bound. The last row leaves the zoom at 1 for the dump check that follows.
    struct Case {
        CGFloat asked, kept;
    } cases[] = {{2.5, 2.5}, {9, 4}, {0.1, 0.5}, {std::nanf(""), 0.5}, {1, 1}};
    for (const Case &c : cases) {
        scroll->setZoomScale(c.asked);
        EXPECT_EQ(scroll->zoomScale(), c.kept) << c.asked;
    }
    // A zoom of 1 is left out of the dump, so views that are not zoomed keep their text unchanged.
    EXPECT_EQ(dumpView(scroll).find("zoom="), std::string::npos);
    scroll->setZoomScale(2.5);
    EXPECT_NE(dumpView(scroll).find(" zoom=2.5"), std::string::npos) << dumpView(scroll);
}

TEST_F(Harness, TheStoreDemoProgramNumberIsTheStoresOrNotFound) {
    corvel::testing::TempRoot root;
    auto app = UIApplication::launch("", "HarnessDelegate");
    constexpr int64_t kNotFound = platform::storedemo::kStoreDemoProgramNumberNotFound;
    EXPECT_EQ(app->runningInStoreDemoModeFProgramNumber(), kNotFound) << "none set";
    // Numbers from 0 up to one below kNotFound are passed on. Everything else reads as not found:
    // kNotFound itself, a negative number, 1 << 40, which does not fit in 32 bits, and digits
    // stored as a string.
    const struct {
        platform::Value stored;
        int64_t expected;
    } cases[] = {
        {platform::Value(int64_t{0}), 0},
        {platform::Value(int64_t{4012}), 4012},
        {platform::Value(kNotFound - 1), kNotFound - 1},
        {platform::Value(kNotFound), kNotFound},
        {platform::Value(int64_t{-3}), kNotFound},
        {platform::Value(int64_t{1} << 40), kNotFound},
        {platform::Value("4012"), kNotFound},
    };
    for (const auto &c : cases) {
        // Each row overwrites the value under the same running app, so the number has to be read
        // afresh at every call and not kept from launch.
        ASSERT_TRUE(platform::prefs::setValue(platform::storedemo::kStoreDemoDomain,
                                              platform::storedemo::kStoreDemoProgramNumberKey, c.stored));
        EXPECT_EQ(send<int64_t>(app, "runningInStoreDemoModeFProgramNumber"_sel), c.expected) << c.stored.description();
    }
}

// A data source with four tiles of 156 by 100. In a layout 156 wide they stand one to a row, which
// makes the content 4 * 100 = 400 high.
class FourTiles : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FourTiles, QFObject)
    int64_t tiles(const Id &, int64_t) const { return 4; }
    CGSize size(const Id &, int64_t) const { return {156, 100}; }
    // Takes the tile from the layout itself, so the source owns no views.
    Id tile(const Id &layout, const Id &path) {
        return platform::runtime::cast<KUICTiledLayoutView>(layout)->dequeueTileOfClassForIndexPath(UIView::runtimeClass(), path);
    }
};

TEST_F(Harness, ATiledLayoutScrolledBeforeItsFirstLayoutMeasuresItsContentFirst) {
    auto source = std::make_shared<FourTiles>();
    auto layout = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel,
                                            CGRectMake(0, 0, 156, 176));
    layout->setDataSource(source);
    // Sent before anything has laid out, so the scroll has to measure the content first or it
    // would have no height to move within. The view is 176 high and the content 400, so offsets up
    // to 224 are possible and the 200 asked for is reached unchanged.
    send<void(CGRect, bool)>(layout, "scrollRectToVisible:animated:"_sel, CGRectMake(0, 200, 156, 176), false);
    EXPECT_EQ(layout->contentSize(), CGSizeMake(156, 400));
    EXPECT_EQ(layout->contentOffset().y, 200);
}

TEST_F(Harness, AnAlertButtonDismissesTheAlertThenRunsItsHandler) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto root = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    int ran = 0;
    auto alert = KUICAlertController::alertControllerWithTitleMessage("Not Saved", "Try again.");
    alert->addAction(KUICAlertAction::actionWithTitleStyleHandler("OK", 0, [&] { ++ran; }));
    // Presented without animation, so that settling is enough for the message to be on screen and
    // the button ready to be tapped.
    root->presentViewControllerAnimatedCompletion(alert, false, nullptr);
    input::settle();
    EXPECT_NE(dumpScreen().find("text=\"Try again.\""), std::string::npos);
    ASSERT_TRUE(input::tapText("OK"));
    // Gives the dismissal time to end; the presenter holds on to the alert until then.
    advance(1);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(Harness, AChildOfAContainerShownByANavigationControllerIsToldItWillAppear) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto nav = make<UINavigationController>(UINavigationController::runtimeClass(), "init"_sel);
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    auto container = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
    auto child = make<AppearanceCounter>(AppearanceCounter::runtimeClass(), "init"_sel);
    // Both links are made before the container is shown: the child relation, and the child's view
    // inside the container's view.
    container->addChildViewController(child);
    container->view()->addSubview(child->view());
    nav->setViewControllersAnimated(platform::ui::arrayOf({container}), false);
    // Exactly one call each: the message must not arrive twice, once through the container and
    // once through the view. Without animation both come within the call above, so nothing is
    // settled here.
    EXPECT_EQ(child->willAppear, 1);
    EXPECT_EQ(child->didAppear, 1);
}

TEST_F(Harness, ASubviewAlreadyInFrontOrBackStaysWithoutAskingForLayout) {
    auto parent = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 50, 50));
    auto back = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    auto front = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    parent->addSubview(back);
    parent->addSubview(front);
    // Clears the layout request left by adding the subviews, so that the checks below see the
    // effect of the reordering alone.
    parent->layoutIfNeeded();
    // A layoutSubviews that keeps its overlay in front must let the pass settle.
    parent->bringSubviewToFront(front);
    parent->sendSubviewToBack(back);
    EXPECT_FALSE(parent->needsLayout());
    // This move does change the order. The last entry of subviewList is the frontmost view, so the
    // view named back is now found at its end.
    parent->bringSubviewToFront(back);
    EXPECT_EQ(parent->subviewList().back(), back);
    EXPECT_TRUE(parent->needsLayout());
}

TEST_F(Harness, AButtonStretchesItsBackgroundImageAndHalvesItWhenDisabled) {
    cairo_surface_t *pixel = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    auto red = UIImage::imageWithSurface(pixel, 1, "red");
    cairo_surface_destroy(pixel);
    auto button = UIButton::buttonWithType(UIButtonTypeCustom);
    button->setTitleForState("Go", UIControlStateNormal);
    button->setBackgroundImageForState(red, UIControlStateNormal);
    button->setFrame(CGRectMake(0, 0, 80, 30));
    button->layoutIfNeeded();
    ASSERT_EQ(button->currentBackgroundImage(), red);
    // Earlier subviews lie behind later ones, so the first is the one drawn behind the title.
    auto background = platform::runtime::cast<UIImageView>(button->subviewList().front());
    ASSERT_NE(background, nullptr) << "behind the title";
    // The image is a single pixel; its view has to take the button's 80 by 30, not the image's own
    // size.
    EXPECT_EQ(background->frame(), CGRectMake(0, 0, 80, 30));
    button->setEnabled(false);
    EXPECT_FLOAT_EQ(background->alpha(), 0.5f);
    // The button is still disabled and no layout pass follows, so the change has to restore the
    // full alpha by itself.
    button->setAdjustsImageWhenDisabled(false);
    EXPECT_FLOAT_EQ(background->alpha(), 1);
}

}  // namespace

// Binds selector strings to the methods, which is how the toolkit finds them. A selector must
// match letter for letter, with one colon per argument, and the arguments arrive in the order of
// its parts.
PLATFORM_RUNTIME_REGISTER(AppearanceCounter) {
    c.method<&AppearanceCounter::viewWillAppear>("viewWillAppear:");
    c.method<&AppearanceCounter::viewDidAppear>("viewDidAppear:");
}

PLATFORM_RUNTIME_REGISTER(ExtendingApplication) { c.method<&ExtendingApplication::_extendLaunchTest>("_extendLaunchTest"); }
// A launch knows this class by its name alone: init makes the object, and the other entries are
// the delegate calls that the launch tests look at.
PLATFORM_RUNTIME_REGISTER(HarnessDelegate) {
    c.method<&HarnessDelegate::init>("init");
    c.method<&HarnessDelegate::runTest>("application:runTest:options:");
    c.method<&HarnessDelegate::openURL>("application:openURL:sourceApplication:annotation:");
    c.method<&HarnessDelegate::didFinish>("application:didFinishLaunchingWithOptions:");
}
// The count and the size are what the content height is worked out from; the third entry supplies
// the tiles themselves.
PLATFORM_RUNTIME_REGISTER(FourTiles) {
    c.method<&FourTiles::tiles>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&FourTiles::size>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&FourTiles::tile>("tiledLayoutView:tileAtIndexPath:");
}
