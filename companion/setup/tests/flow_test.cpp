#include "companion/setup/flow/setup_controller.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "companion/setup/app/setup_defaults.h"
#include "companion/setup/tests/setup_test_support.h"
#include "platform/setuplink/setup_link_functions.h"
#include "platform/kdebug/kdebug.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"

namespace flowtest {

using namespace platform::ui;
using platform::runtime::Id;

// A screen of the flow, as the test wants it: whether its class needs to
// run, whether it holds, what it answers as the selected language.
class TestScreen : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TestScreen, UIViewController)
    void setDelegate(const Id &d) { delegate = d; }  // weak: the flow holds its screens
    // Looks itself up by its runtime class name, so this one inherited method serves all the
    // screens below. A test must insert the name before the flow asks.
    bool holdBeforeDisplaying() { return holds().count(objectClass()->name()) > 0; }
    std::string selectedLanguage() { return language; }
    std::weak_ptr<platform::runtime::QFObject> delegate;
    // A test overwrites this on a live screen to steer which screen the flow picks next.
    std::string language = "en";
    // One set shared by all the screen classes, because the macro's subclasses call this base
    // function. It outlives a single test, so a name left in it would change later ones; the
    // fixture clears it at both ends.
    static std::set<std::string> &skipped() {
        static std::set<std::string> s;
        return s;
    }
    // Shared and cleared like skipped(), but read on an instance, while skipped() is read on the
    // class.
    static std::set<std::string> &holds() {
        static std::set<std::string> s;
        return s;
    }
};

// Makes the instance methods callable by selector. The subclasses register just their own class
// method and get these from this base.
PLATFORM_RUNTIME_REGISTER(TestScreen) {
    c.conformsTo("WelkoController");
    c.method<&TestScreen::setDelegate>("setDelegate:");
    c.method<&TestScreen::holdBeforeDisplaying>("holdBeforeDisplaying");
    c.method<&TestScreen::selectedLanguage>("selectedLanguage");
}

// Defines a subclass and registers it in one step. #Name turns the class name into text, so
// inserting "KWMagnetViewController" into skipped() makes exactly that class answer false. The
// answer is a class method and therefore needs no instance of the screen.
#define FLOW_TEST_SCREEN(Name)                                                          \
    class Name : public TestScreen {                                                    \
      public:                                                                           \
        PLATFORM_RUNTIME_CLASS(Name, TestScreen)                                        \
        static bool controllerNeedsToRun() { return !TestScreen::skipped().count(#Name); } \
    };                                                                                  \
    PLATFORM_RUNTIME_REGISTER(Name) { c.classMethod<&Name::controllerNeedsToRun>("controllerNeedsToRun"); }

// These names are matched as text by top(), by classFromString and by the two sets, so a renamed
// class has to be renamed in the strings as well.
FLOW_TEST_SCREEN(KWBringDevicesNearViewController)
FLOW_TEST_SCREEN(KWMagnetViewController)
FLOW_TEST_SCREEN(KWPlaceholderViewController)
FLOW_TEST_SCREEN(WelkoLanguageController)
FLOW_TEST_SCREEN(WelkoLocaleController)
FLOW_TEST_SCREEN(KWLaunchTrestloViewController)
FLOW_TEST_SCREEN(KWWelkoFinishedViewController)
FLOW_TEST_SCREEN(KWRadixReporterController)
FLOW_TEST_SCREEN(KWWristViewController)
FLOW_TEST_SCREEN(KWComplexPasscodeController)
FLOW_TEST_SCREEN(KWTermsViewController)
FLOW_TEST_SCREEN(KWUnknownViewController)
FLOW_TEST_SCREEN(KWVeyraViewController)
FLOW_TEST_SCREEN(KWPasscodeController)

}  // namespace flowtest

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::Id;
using testing::FakeRegistry;

class FlowTest : public UITestCase {
  protected:
    // The registry is made before the advertising controller that is built on it. The flow is
    // deliberately absent: tests first write files, preferences or a device, then start it.
    void SetUp() override {
        UITestCase::SetUp();
        flowtest::TestScreen::skipped().clear();
        flowtest::TestScreen::holds().clear();
        registry = std::make_shared<FakeRegistry>();
        advertising = KWAdvertisingController::createWithRegistry(registry, KWOutOfBandKeyManager::create());
    }
    void TearDown() override {
        // The flow owns a window and a navigation stack, so it goes before the base class takes
        // the UI down.
        flow.reset();
        // The test screens stand for the flow's classes in other suites too.
        flowtest::TestScreen::skipped().clear();
        flowtest::TestScreen::holds().clear();
        UITestCase::TearDown();
    }
    // Gives the flow no movie controller and waits a second, so the first screen has settled when
    // a test looks. Tests that need a movie or finer timing build the flow themselves.
    void start() {
        flow = SetupController::createWithPairing(registry, advertising, nullptr);
        // The handler captures the fixture, which is fine because TearDown drops the flow while
        // the fixture still exists.
        flow->setSuspendHandler([this] { ++suspended; });
        flow->run();
        advance(1);
    }
    // Gives an empty name for an empty stack, so a failed expectation prints text instead of
    // dereferencing null.
    std::string top() {
        Id t = flow->nav()->topViewController();
        return t ? t->objectClass()->name() : "";
    }
    // Reports the screen as finished, then waits out the move to the next one. It works for a
    // screen that isn't on top too, which one test relies on.
    void done(const Id &screen) {
        flow->welkoControllerDone(screen);
        advance(1);
    }

    // Declared first and so destroyed last of these members: the folder behind resolve() outlives
    // the objects that may use paths in it.
    corvel::testing::TempRoot root;
    std::shared_ptr<FakeRegistry> registry;
    std::shared_ptr<KWAdvertisingController> advertising;
    std::shared_ptr<SetupController> flow;
    // Counts calls of the suspend handler, so a test can tell one suspension from none or from
    // two.
    int suspended = 0;
};

TEST_F(FlowTest, FirstScreenPerRegistryState) {
    start();
    EXPECT_EQ(flow->initialControllerClass()->name(), "KWBatteryLevelWarningViewController");
    // The battery screen is first: the flow starts on bring-devices-near.
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");
    // One controller is recorded, although initialControllerClass names a class other than the one
    // on top.
    EXPECT_EQ(flow->welkoControllers().size(), 1u);
    // Shown: it advertises out of band.
    EXPECT_TRUE(advertising->shouldBeAdvertising());
    EXPECT_FALSE(advertising->securePairingEnabled());
    // The first class is worked out from the registry at the time of the call: the running flow
    // gives a new answer without being started again.
    registry->compatibility_ = 2;
    EXPECT_EQ(flow->initialControllerClass()->name(), "KWWristViewController");
}

TEST_F(FlowTest, AFirstTimeMarkMakesTheThreeEmptyFilesReplacingALinkUnderTheirNames) {
    namespace fs = std::filesystem;
    const std::string folder = root.resolve("/var/mobile/Media/Melisto_Control/Melisto");
    fs::create_directories(folder);
    // The unnamed stream closes at the end of the statement, so the mark is on disk before start()
    // runs.
    std::ofstream(folder + "/FirstTime") << "";
    const std::string elsewhere = root.resolve("/var/mobile/Library/kept.txt");
    fs::create_directories(fs::path(elsewhere).parent_path());
    std::ofstream(elsewhere) << "kept";
    // A link in the place of one of the files. Opening ShowLicense for writing would follow it and
    // empty kept.txt; replacing the name leaves the target alone. The last expectation tells the
    // two apart.
    fs::create_symlink(elsewhere, folder + "/ShowLicense");
    // Old content under a wanted name, so that leaving an existing file as it is fails the size
    // check.
    std::ofstream(folder + "/ShowMarketing") << "old";
    start();
    for (const char *name : {"ShowRegistration", "ShowLicense", "ShowMarketing"}) {
        const fs::path file = fs::path(folder) / name;
        // symlink_status doesn't follow links. With fs::status, a link left in place would pass as
        // the regular file it points to.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << name;
        EXPECT_EQ(fs::file_size(file), 0u) << name;
    }
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(FlowTest, AFirstTimeFileThatCannotBeMadeTakesTheOthersAwayAndTheFlowStillStarts) {
    namespace fs = std::filesystem;
    const std::string folder = root.resolve("/var/mobile/Media/Melisto_Control/Melisto");
    // A directory with a file inside can't be replaced by a plain file, which makes one of the
    // three fail. The file inside also shows that the flow doesn't clear the way by deleting the
    // tree.
    fs::create_directories(folder + "/ShowLicense");
    std::ofstream(folder + "/ShowLicense/inside") << "kept";
    std::ofstream(folder + "/FirstTime") << "";
    ASSERT_NO_THROW(start());
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");
    // It is all three files or none: the two that could have been made must be absent, not just
    // empty. A dangling link would count as present here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(folder) / "ShowRegistration")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(fs::path(folder) / "ShowMarketing")));
    EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "ShowLicense/inside"));
}

TEST_F(FlowTest, DoneLeadsToTheNextScreenAndSkipsThoseThatNeedNotRun) {
    start();
    done(flow->nav()->topViewController());
    EXPECT_EQ(top(), "KWMagnetViewController");
    // The reason is 1 with the magnet screen on top and 0 with the placeholder screen, as the
    // second half shows.
    EXPECT_EQ(flow->screenAssertionReason(), 1);
    EXPECT_EQ(flow->welkoControllers().size(), 2u);

    // Runs the fixture's cycle by hand to get a fresh flow within one test. SetUp clears the
    // skipped names, so the insert has to come after it.
    FlowTest::TearDown();
    FlowTest::SetUp();
    flowtest::TestScreen::skipped().insert("KWMagnetViewController");
    start();
    done(flow->nav()->topViewController());
    EXPECT_EQ(top(), "KWPlaceholderViewController");
    EXPECT_EQ(flow->screenAssertionReason(), 0);
}

TEST_F(FlowTest, DoneFromAScreenNotOnTopIsLoggedAndIgnored) {
    start();
    Id first = flow->nav()->topViewController();
    done(first);
    // Created after the first done(), so the message it catches must come from the second, when
    // this screen is already covered by the magnet screen.
    log::MemorySink sink;
    done(first);
    EXPECT_TRUE(sink.contains("Tried to dismiss a controller which wasn't top-most"));
    EXPECT_EQ(top(), "KWMagnetViewController");
    // The ignored call adds nothing: still the first screen and the magnet screen.
    EXPECT_EQ(flow->welkoControllers().size(), 2u);
}

TEST_F(FlowTest, AHoldKeepsTheNextScreenBackUntilReleased) {
    flowtest::TestScreen::holds().insert("KWMagnetViewController");
    start();
    done(flow->nav()->topViewController());
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");
    // While the next screen is held, the finished one stays visible but takes no touches, so it
    // can't be finished a second time by hand.
    EXPECT_FALSE(flow->window()->isUserInteractionEnabled());
    // The test releases the hold with an instance of its own. The last line compares objects, not
    // names: the flow shows the very instance that was passed to the release.
    Id magnet = runtime::classFromString("KWMagnetViewController")->createInstance();
    flow->welkoControllerReleaseHold(magnet);
    advance(1);
    EXPECT_TRUE(flow->window()->isUserInteractionEnabled());
    EXPECT_EQ(flow->nav()->topViewController(), magnet);
}

TEST_F(FlowTest, NamedClassesPasscodesAndTheLogReporter) {
    start();
    Id first = flow->nav()->topViewController();
    flow->welkoControllerDoneNextControllerClass(first, runtime::classFromString("KWComplexPasscodeController"));
    advance(1);
    EXPECT_EQ(top(), "KWBringDevicesNearViewController");  // passcode screens come from passcode creation only
    // The refused request left the first screen on top, so it may still name a successor.
    flow->welkoControllerDoneNextControllerClass(first, runtime::classFromString("KWLaunchTrestloViewController"));
    advance(1);
    EXPECT_EQ(top(), "KWLaunchTrestloViewController");

    // The flow keeps its language screen; find it through the class it answers for.
    flow->welkoControllerDoneNextControllerClass(flow->nav()->topViewController(), runtime::classFromString("WelkoLanguageController"));
    advance(1);
    Id lang = flow->nav()->topViewController();
    ASSERT_EQ(top(), "WelkoLanguageController");
    // This text is what the flow reads back through selectedLanguage. With no class named in the
    // next call, it leads to the reporter screen.
    runtime::cast<flowtest::TestScreen>(lang)->language = "submit radix";
    flow->_welkoControllerDoneNextControllerClassNextControllerIntendedFireTimeOffset(lang, nullptr, nullptr, 0);
    advance(1);
    EXPECT_EQ(top(), "KWRadixReporterController");
}

TEST_F(FlowTest, LaunchIntoAFinishedSyncEndsAfterHalfASecond) {
    // Both the paired device and the finished sync must be in place before run(), which goes
    // straight to the finished screen.
    registry->device = pairing::TRDevice::createWithDictionary(Value(Value::Dictionary{{"id", Value("phone-1")}}));
    ASSERT_TRUE(prefs::setValue(setuplink::kPairedSyncDomain, "InitialSyncComplete", Value(true)));
    // start() won't do here: its one-second wait would run past the half second being measured.
    flow = SetupController::createWithPairing(registry, advertising, nullptr);
    flow->setSuspendHandler([this] { ++suspended; });
    flow->run();
    EXPECT_EQ(top(), "KWWelkoFinishedViewController");
    // The two steps bracket the delay: at 0.4 seconds nothing has happened, at 0.6 the flow has
    // suspended once.
    advance(0.4);
    EXPECT_EQ(suspended, 0);
    advance(0.2);
    EXPECT_EQ(suspended, 1);
    EXPECT_TRUE(flow->welkoDone());
    EXPECT_EQ(prefs::copyValue(kPairingGuideDomain, "SetupDone").intValue(), 1);
}

}  // namespace
}  // namespace companion

namespace companion {
namespace {

TEST_F(FlowTest, ThePairingCodeTestRendersTheSampleResourceOnlyOnInternalInstalls) {
    // The app bundle is built inside the temporary root, with the sample text copied in, and is
    // made the main bundle before the movie controller and the flow exist.
    const std::string bundle = root.path() + "/PairingGuide.app";
    std::filesystem::create_directories(bundle);
    std::ofstream(bundle + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
           "<string>com.ovrin.PairingGuide</string></dict></plist>";
    std::filesystem::copy_file(std::string(CORVEL_SETUP_TEST_RESOURCES) + "/MagicCodeSample.txt", bundle + "/MagicCodeSample.txt");
    setMainBundlePath(bundle);
    auto movie = KWSetupMovieController::createWithAdvertisingController(advertising);
    flow = SetupController::createWithPairing(registry, advertising, movie);
    flow->run();
    advance(1);
    EXPECT_FALSE(flow->_startMagicCodeTest(Value::dictionary()));  // not an internal install

    // Writing this file is the one change between the two calls. The same flow refuses first and
    // agrees afterwards, so the refusal isn't remembered.
    const std::string facts = root.resolve("/etc/corvel/device-facts.plist");
    std::filesystem::create_directories(std::filesystem::path(facts).parent_path());
    std::ofstream(facts) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>InternalBuild</key>"
                            "<true/></dict></plist>";
    ASSERT_TRUE(flow->_startMagicCodeTest(Value::dictionary()));
    advance(1);
    EXPECT_EQ(top(), "KWMagnetViewController");
    auto data = movie->movieView()->watermarkData();
    // Stops the test if there is no data, since the next line dereferences it.
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->begin() + 16), "7--0--04942CEB--");
    EXPECT_EQ(movie->movieView()->watermarkPixelBuffers().size(), 32u);
    // The flow was built with the movie controller and goes first. Otherwise the local movie
    // pointer would go out of scope while the flow lived on until TearDown.
    flow.reset();
    movie.reset();
}

}  // namespace
}  // namespace companion

namespace companion {
namespace {

TEST(PhoneDrivenScreens, TypesNameTheirScreensAndTheInsigniaRule) {
    // Includes types without a screen of their own, such as 0, 13 and 999: they give the unknown
    // screen, never a null class.
    struct Case {
        uint64_t type;
        const char *screen;
    } cases[] = {{0, "KWUnknownViewController"},  {1, "KWUnknownViewController"}, {13, "KWUnknownViewController"},
                 {20, "KWUnknownViewController"}, {999, "KWUnknownViewController"}, {2, "KWMagnetViewController"},
                 {4, "KWWristViewController"},    {18, "KWWristViewController"},  {9, "KWPasscodeController"},
                 {17, "KWPasscodeController"},    {3, "KWTermsViewController"}};
    for (const auto &c : cases) {
        Class *cls = ViewControllerClassForControllerType(c.type, false);
        ASSERT_TRUE(cls) << c.type;
        EXPECT_EQ(cls->name(), c.screen) << c.type;
    }
    // Starts the count from zero. Type 5 is then looked up twice with just the flag changed: no
    // event with false, one with true, so the event depends on the flag.
    kdebug::clearRecordedEvents();
    ViewControllerClassForControllerType(5, false);
    EXPECT_EQ(kdebug::countOfCode(0x2BBA00B0), 0u);
    ViewControllerClassForControllerType(5, true);
    EXPECT_EQ(kdebug::countOfCode(0x2BBA00B0), 1u);
    // Collects all the blocking types below 25 and compares whole sets, so an extra type fails as
    // surely as a missing one. Type 13 is among them although its screen is the unknown one.
    std::set<uint64_t> hiding;
    for (uint64_t t = 0; t < 25; ++t)
        if (SetupController::controllerBlocksInsignia(t)) hiding.insert(t);
    EXPECT_EQ(hiding, (std::set<uint64_t>{9, 10, 13, 14, 15, 16}));
}

// Adds what is needed to test requests by type: counting a class on the stack, and putting
// something over the top screen.
class PhoneDrivenFlow : public FlowTest {
  protected:
    size_t count(const char *name) {
        size_t n = 0;
        // The comparison adds 1 or 0, so a double push shows up as 2.
        for (auto &vc : flow->nav()->stack()) n += vc->objectClass()->name() == name;
        return n;
    }

    // The screen on top after the phone pushed the types in turn, and what
    // it presents over itself as the pairing screen's PIN path does.
    struct Presenting {
        // Strong pointers, so both can still be questioned after the flow has let go of them.
        std::shared_ptr<UIViewController> screen, path;
    };
    // Starts a new flow on each call, then lets each push finish before the next. For {3, 2} the
    // terms screen lies under the magnet screen.
    Presenting presentOverTheTopAfterPushes(std::initializer_list<uint64_t> types) {
        start();
        for (uint64_t type : types) {
            flow->pushControllerTypeWithIntendedFireTime(type, 0);
            advance(1);
        }
        Presenting p;
        p.screen = runtime::cast<UIViewController>(flow->nav()->topViewController());
        p.path = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
        p.path->setModalPresentationStyle(17);
        // An ASSERT can't be used in a function that returns a value, so a missing screen is
        // passed over here and the callers check it.
        if (p.screen) p.screen->presentViewControllerAnimatedCompletion(p.path, true, nullptr);
        advance(1);
        return p;
    }
};

TEST_F(PhoneDrivenFlow, PushesWaitInTurnAndPopsThatChangeNothingFinishAtOnce) {
    start();
    flow->pushControllerTypeWithIntendedFireTime(3, 0);
    flow->pushControllerTypeWithIntendedFireTime(4, 0);
    // Runs the queued work without waiting out the transition. The first push is on the stack but
    // not finished, so both requests still count as pending.
    testing::drainMain();
    EXPECT_EQ(top(), "KWTermsViewController");  // the second waits for the first to show
    EXPECT_EQ(flow->pendingNavigationOperations(), 2u);
    advance(1);
    EXPECT_EQ(top(), "KWWristViewController");
    EXPECT_EQ(flow->pendingNavigationOperations(), 0u);
    EXPECT_EQ(flow->screenAssertionReason(), 0);

    // A push of what is on top is skipped; the assertion is still taken.
    flow->pushControllerTypeWithIntendedFireTime(2, 0);
    advance(1);
    EXPECT_EQ(top(), "KWMagnetViewController");
    flow->pushControllerTypeWithIntendedFireTime(2, 0);
    advance(1);
    EXPECT_EQ(count("KWMagnetViewController"), 1u);
    EXPECT_EQ(flow->screenAssertionReason(), 1);

    // A pop to an absent class or to the top finishes at once, and the next request runs.
    flow->popToControllerTypeWithIntendedFireTime(5, 0);
    flow->pushControllerTypeWithIntendedFireTime(3, 0);
    advance(1);
    EXPECT_EQ(top(), "KWTermsViewController");
    EXPECT_EQ(flow->pendingNavigationOperations(), 0u);
    // The pushes so far end in terms, wrist, magnet, terms. Popping to type 4 drops the upper two
    // and uncovers the wrist screen.
    flow->popToControllerTypeWithIntendedFireTime(4, 0);
    advance(1);
    EXPECT_EQ(top(), "KWWristViewController");
}

TEST_F(PhoneDrivenFlow, ASkippedDoublePushLeavesThePendingOneAlone) {
    start();
    flow->pushControllerTypeWithIntendedFireTime(4, 0);
    testing::drainMain();  // the push runs; its screen is on the stack, still moving in
    // Asks for the same screen while its first push is still in transition. The skip must neither
    // add a second one nor finish the wrong operation, hence one screen and nothing pending.
    flow->pushControllerTypeWithIntendedFireTime(4, 0);
    testing::drainMain();
    advance(1);
    EXPECT_EQ(count("KWWristViewController"), 1u);
    EXPECT_EQ(flow->pendingNavigationOperations(), 0u);
}

// What a screen on the stack presents itself (the pairing screen's PIN path)
// goes before the phone's next push or pop, as what the navigation presents
// does: the next screen is never left under it.
TEST_F(PhoneDrivenFlow, APushOrPopTakesAwayWhatTheTopScreenPresents) {
    // The request takes the flow as an argument because each round works on a new one.
    struct Case {
        const char *what;
        std::function<void(SetupController &)> request;
        const char *screen;
    } cases[] = {
        {"push", [](SetupController &f) { f.pushControllerTypeWithIntendedFireTime(4, 0); }, "KWWristViewController"},
        {"pop", [](SetupController &f) { f.popToControllerTypeWithIntendedFireTime(3, 0); }, "KWTermsViewController"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Terms lies under magnet, so the two requests end differently: pushing type 4 leads to
        // the wrist screen, popping to type 3 goes back to terms.
        const auto [screen, path] = presentOverTheTopAfterPushes({3, 2});
        ASSERT_EQ(top(), "KWMagnetViewController");
        ASSERT_TRUE(screen);
        // Having a window proves that the presented view is really on screen; without this the
        // later check for no window would pass for nothing.
        ASSERT_TRUE(path->view()->window());
        c.request(*flow);
        advance(1);
        EXPECT_EQ(top(), c.screen);
        EXPECT_FALSE(screen->presentedViewController());
        EXPECT_FALSE(path->view()->window()) << "the next screen shows under the presented one";
        // start() builds the next flow before its assignment drops the old one, so without this
        // two flows would exist for a moment.
        flow.reset();
    }
}

// A push or pop of the screen already on top changes no screen: what that
// screen presents (the pairing screen's PIN path while a PIN pairing runs)
// stays over it.
TEST_F(PhoneDrivenFlow, ASkippedPushOrPopOfTheTopScreenKeepsWhatItPresents) {
    struct Case {
        const char *what;
        std::function<void(SetupController &)> request;
    } cases[] = {
        {"double push", [](SetupController &f) { f.pushControllerTypeWithIntendedFireTime(2, 0); }},
        {"pop to the top", [](SetupController &f) { f.popToControllerTypeWithIntendedFireTime(2, 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Type 2 is the screen on top, so both requests ask for what is already there.
        const auto [screen, path] = presentOverTheTopAfterPushes({2});
        ASSERT_EQ(top(), "KWMagnetViewController");
        ASSERT_TRUE(screen);
        ASSERT_TRUE(path->view()->window());
        c.request(*flow);
        advance(1);
        EXPECT_EQ(top(), "KWMagnetViewController");
        // Compares the object itself, so a different presented controller in its place would fail.
        EXPECT_EQ(screen->presentedViewController(), path);
        EXPECT_TRUE(path->view()->window()) << "the PIN path went while its screen stayed";
        flow.reset();
    }
}

}  // namespace
}  // namespace companion
