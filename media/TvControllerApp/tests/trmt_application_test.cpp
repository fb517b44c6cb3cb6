// The remote app in process, on the test clock, over an offline browser:
// the root screen it launches with, and its performance-test hooks.

#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>

#include "media/TvControllerApp/trmt_application.h"
#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/storedemo/store_demo.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_support.h"

using namespace platform;
using namespace platform::ui;
using namespace platform::remoteui;
using namespace platform::runtime::literals;
using platform::runtime::send;
using corvel::testing::ScopedEnv;

namespace {

// Fixture that owns the browser and the application for one test. The list is driven by calling
// _setPlayers on browser_, and the screens are reached through app_, so launch() must come before
// discovery(), hasFinished() or sentByTopScreen(), which dereference app_ unchecked.
class TvControllerApp : public UITestCase {
  protected:
    void SetUp() override {
        corvel::testing::processTempRoot();
        UITestCase::SetUp();
        // An offline browser with no players becomes the shared one before any launch, so the list
        // stays empty until a test calls _setPlayers.
        browser_ = TRUServiceBrowser::offlineBrowserWithPlayers({});
        TRUServiceBrowser::_setSharedBrowser(browser_);
        setDemo(false, std::nullopt);
    }
    void TearDown() override {
        // The application goes before the base teardown and before the shared browser is cleared,
        // so the fixture's reference no longer keeps its screens alive while what they use is
        // taken down.
        app_.reset();
        UITestCase::TearDown();
        TRUServiceBrowser::_setSharedBrowser(nullptr);
        browser_.reset();
        // The demo list and the program number live outside the application object, so they are
        // cleared again here; otherwise a demo case would change the root screen of the next
        // launch.
        setDemo(false, std::nullopt);
    }
    // Sets the two demo conditions independently: the list file is written or removed, and the
    // program number is stored or its key removed. It must run before launch(), because the root
    // screen is chosen there.
    void setDemo(bool file, std::optional<int64_t> program) {
        const std::string path = paths::resolve(media::kTRMTDemoPlistPath);
        if (file) {
            paths::makeDirectories(path.substr(0, path.rfind('/')), 0700);
            // The stream is a temporary, closed at the end of this statement, so the whole list is
            // on disk before the application reads it. Its single device, Showroom, is the text
            // the demo screen is later searched for.
            std::ofstream(path) << "<plist><dict><key>Devices</key><array><dict><key>Name</key><string>Showroom</string>"
                                   "</dict></array></dict></plist>";
        } else {
            ::unlink(path.c_str());
        }
        // An absent number removes the key instead of storing a value, since zero is itself a
        // valid program number.
        if (program) prefs::setValue(storedemo::kStoreDemoDomain, storedemo::kStoreDemoProgramNumberKey, Value(*program));
        else prefs::removeValue(storedemo::kStoreDemoDomain, storedemo::kStoreDemoProgramNumberKey);
    }
    // Starts the application under its runtime class name and lets queued work finish, so the root
    // screen is in place on return. A second launch in the same test replaces app_; such tests
    // call UIApplication::_reset() first.
    std::shared_ptr<media::TRMTApplication> launch() {
        const std::string name = media::TRMTApplication::runtimeClass()->name();
        app_ = runtime::cast<media::TRMTApplication>(Id(UIApplication::launch(name, name)));
        input::settle();
        return app_;
    }
    std::shared_ptr<TRUDiscoveryViewController> discovery() {
        return runtime::cast<TRUDiscoveryViewController>(app_->_discoveryViewController());
    }
    // Looks for the exact entry, for example "finished TestReconnect"; a test that has started but
    // not finished gives false.
    bool hasFinished(const std::string &name) {
        const auto &events = app_->testEvents();
        return std::find(events.begin(), events.end(), "finished " + name) != events.end();
    }
    // Gives an empty list both when the control screen has sent nothing and when the top screen is
    // no control screen, so an empty result alone does not show that one is up.
    std::vector<std::string> sentByTopScreen() {
        auto screen = runtime::cast<TRUControlSessionViewController>(app_->_controlViewController());
        return screen ? screen->controlSession()->_sentCommands() : std::vector<std::string>{};
    }
    // Selects row 0 by calling the table's delegate method directly. The control screen needs the
    // clock to move before it is up, hence the second of test time with the queue settled on both
    // sides. A player must already be listed.
    void openFirstPlayer() {
        discovery()->tableViewDidSelectRowAtIndexPath(discovery()->tableView(), QFIndexPath::indexPathForRowInSection(0, 0));
        input::settle();
        advance(1);
        input::settle();
    }

    std::shared_ptr<TRUServiceBrowser> browser_;
    std::shared_ptr<media::TRMTApplication> app_;
};

TEST_F(TvControllerApp, LaunchesTheDemoOnlyWithBothTheDemoListAndAProgramNumber) {
    constexpr int64_t kNotFound = storedemo::kStoreDemoProgramNumberNotFound;
    browser_->_setPlayers({{"den", "Den", true}});
    const struct {
        bool file;
        std::optional<int64_t> program;
        bool demo;
    } cases[] = {
        {true, 12, true}, {true, 0, true}, {true, std::nullopt, false}, {true, kNotFound, false},
        {false, 12, false}, {false, std::nullopt, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "file " << c.file << " program " << c.program.value_or(-1));
        // Each case launches anew in the same process, so the previous application state is
        // dropped first, and the demo settings are in place before the launch reads them.
        UIApplication::_reset();
        setDemo(c.file, c.program);
        auto app = launch();
        ASSERT_NE(app, nullptr);
        // Asked by selector, which also checks that the method is registered with the runtime
        // under this name.
        EXPECT_EQ(send<bool>(app, "_isDemoMode"_sel), c.demo);
        auto navigation = runtime::cast<TRUNavigationController>(app->_navigationController());
        ASSERT_NE(navigation, nullptr);
        auto root = navigation->stack().front();
        EXPECT_EQ(root->objectClass(), c.demo ? TRUDemoDiscoveryViewController::runtimeClass()
                                              : TRUDiscoveryViewController::runtimeClass());
        // Holds in the demo cases too, so the demo screen must stay castable to
        // TRUDiscoveryViewController, or the lookup would give null.
        EXPECT_EQ(app->_discoveryViewController(), Id(root));
        // With one screen on the stack, the top one is the discovery screen, and the cast to a
        // control screen gives null.
        EXPECT_EQ(app->_controlViewController(), nullptr);
        EXPECT_EQ(app->snapshotDelegate(), Id(root));
        ASSERT_NE(app->window(), nullptr);
        EXPECT_TRUE(app->window()->isKeyWindow());
        EXPECT_EQ(app->window()->backgroundColor()->description(), UIColor::blackColor()->description());
        EXPECT_NE(dumpScreen().find(c.demo ? "text=\"Showroom\"" : "text=\"Den\""), std::string::npos) << dumpScreen();
    }
}

TEST_F(TvControllerApp, HasDiscoveredADeviceOnceAnyListedServiceIsAvailable) {
    launch();
    EXPECT_FALSE(send<bool>(app_, "_hasDiscoveredAtLeastOneDevice"_sel)) << "none listed";
    // Being listed is not enough: both rows exist here, yet neither service is available. In the
    // next step the second row alone is enough, so the search must go past row 0.
    browser_->_setPlayers({{"den", "Den", false}, {"loft", "Loft", false}});
    input::settle();
    EXPECT_FALSE(app_->_hasDiscoveredAtLeastOneDevice()) << "none available";
    browser_->_setPlayers({{"den", "Den", false}, {"loft", "Loft", true}});
    input::settle();
    EXPECT_TRUE(app_->_hasDiscoveredAtLeastOneDevice());
}

TEST_F(TvControllerApp, TheHooksAnswerOnlyUnderTheTestHarnessAndAnUnknownTestStartsNothing) {
    browser_->_setPlayers({{"den", "Den", true}});
    launch();
    // A valid name with an available player would otherwise connect, so the refusal can come from
    // nothing but the switched-off hooks.
    EXPECT_FALSE(app_->runTestOptions("TestDiscoveryConnection", nullptr)) << "hooks off";
    EXPECT_FALSE(app_->runTestOptions("NoSuchTest", nullptr));
    // Five seconds is longer than the scroll tests' delays, which add up to four, so delayed work
    // started by mistake would show up here.
    advance(5);
    input::settle();
    EXPECT_TRUE(app_->testEvents().empty());
    EXPECT_EQ(app_->_controlViewController(), nullptr) << "nothing connected";

    // The hooks go on after the launch and count at once, since the check is made at each call.
    // The variable holds until the end of the test.
    ScopedEnv hooks("CORVEL_UI_TEST_HOOKS", "1");
    // True says that the hooks are on, not that a test began: an unknown name matches no branch
    // and leaves the event list empty.
    EXPECT_TRUE(send<bool>(app_, "runTest:options:"_sel, std::string("NoSuchTest"), Id()));
    advance(5);
    input::settle();
    EXPECT_TRUE(app_->testEvents().empty());
}

TEST_F(TvControllerApp, DiscoveryConnectionFinishesOnceADeviceIsAvailableAndItsControlScreenShows) {
    ScopedEnv hooks("CORVEL_UI_TEST_HOOKS", "1");
    launch();
    ASSERT_TRUE(app_->runTestOptions("TestDiscoveryConnection", nullptr));
    // The start is recorded inside the call, before any device is found, so the measured time
    // includes the discovery.
    EXPECT_EQ(app_->testEvents(), std::vector<std::string>{"started TestDiscoveryConnection"});
    browser_->_setPlayers({{"den", "Den", false}});
    advance(1);
    input::settle();
    EXPECT_EQ(app_->testEvents().size(), 1u) << "listed, not available";
    EXPECT_EQ(app_->_controlViewController(), nullptr);

    // The update makes the waiting block run and select a row, but the test finishes when the
    // control screen has appeared, which takes the further second below.
    browser_->_setPlayers({{"den", "Den", false}, {"loft", "Loft", true}});
    input::settle();
    EXPECT_FALSE(hasFinished("TestDiscoveryConnection")) << "the control screen is still coming";
    advance(1);
    input::settle();
    EXPECT_TRUE(hasFinished("TestDiscoveryConnection"));
    auto screen = runtime::cast<TRUControlSessionViewController>(app_->_controlViewController());
    ASSERT_NE(screen, nullptr);
    // Loft was given second but is opened through row 0, so the list places the available player
    // ahead of the unavailable one.
    EXPECT_EQ(screen->controlSession()->service()->identifier(), "loft") << "the first row, the available one";
    // The 1 and the 0 are the direction and the repeat count that _sendControlCommand passes.
    // Exactly one entry shows that the completion ran once.
    EXPECT_EQ(sentByTopScreen(), std::vector<std::string>{"touchMove 1 0"});
}

TEST_F(TvControllerApp, ReconnectAndControlWritesItsStartTimeAtAPathNamedByIt) {
    ScopedEnv hooks("CORVEL_UI_TEST_HOOKS", "1");
    browser_->_setPlayers({{"den", "Den", true}});
    launch();
    openFirstPlayer();
    ASSERT_NE(app_->_controlViewController(), nullptr);
    const std::string folder = paths::resolve("/tmp");
    // Collects the names in the folder that begin with the start-time prefix; a folder that cannot
    // be opened gives an empty list.
    auto written = [&] {
        std::vector<std::string> out;
        if (DIR *d = ::opendir(folder.c_str())) {
            while (dirent *e = ::readdir(d))
                if (std::string(e->d_name).rfind("TvControllerAppPPT-", 0) == 0) out.push_back(e->d_name);
            ::closedir(d);
        }
        return out;
    };
    // Files left by earlier runs are removed first, because the test later expects exactly one and
    // takes the time from its name.
    for (const auto &name : written()) ::unlink((folder + "/" + name).c_str());

    ASSERT_TRUE(app_->runTestOptions("TestReconnectAndControl", nullptr));
    // The file is written on another thread; the main queue turns here.
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        input::settle();
        return hasFinished("TestReconnectAndControl");
    }));
    // Both entries are added together after the file is written, so they mark the end of the test
    // and do not time it.
    EXPECT_EQ(app_->testEvents(),
              (std::vector<std::string>{"started TestReconnectAndControl", "finished TestReconnectAndControl"}));
    EXPECT_EQ(sentByTopScreen(), std::vector<std::string>{"touchMove 1 0"});
    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    const std::string stamp = files[0].substr(std::string("TvControllerAppPPT-").size());
    // The pattern follows the format MMMdd H:mm:ss.SSS, as in "Dec29 9:05:01.250". The hour has
    // one or two digits because a single H does not pad it.
    EXPECT_TRUE(std::regex_match(stamp, std::regex("[A-Z][a-z]{2}[0-9]{2} [0-9]{1,2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}"))) << stamp;
    // The content equals the part of the name after the prefix, with no newline or other text
    // added.
    EXPECT_EQ(corvel::testing::readFile(folder + "/" + files[0]), stamp);
    ::unlink((folder + "/" + files[0]).c_str());
}

TEST_F(TvControllerApp, ReconnectFinishesOnceTheControlScreenIsBackWithOneCommandSent) {
    ScopedEnv hooks("CORVEL_UI_TEST_HOOKS", "1");
    browser_->_setPlayers({{"den", "Den", true}});
    launch();
    openFirstPlayer();
    ASSERT_NE(app_->_controlViewController(), nullptr);
    ASSERT_TRUE(app_->runTestOptions("TestReconnect", nullptr));
    EXPECT_EQ(app_->testEvents(), std::vector<std::string>{"started TestReconnect"});
    // The reconnect has been requested, but the command waits for the screen's appearance, which
    // needs the queue and the clock to run.
    EXPECT_TRUE(sentByTopScreen().empty()) << "not before the screen is back";
    input::settle();
    advance(1);
    input::settle();
    EXPECT_TRUE(hasFinished("TestReconnect"));
    EXPECT_EQ(sentByTopScreen(), std::vector<std::string>{"touchMove 1 0"});
}

// Runs without the fixture and calls the writer directly, so it asks for the temporary root itself
// and needs no application.
TEST(TvControllerAppStartTime, IsWrittenWholeAndNeverThroughALink) {
    const std::string folder = corvel::testing::processTempRoot().resolve("/tmp");
    const std::string stamp = "Dec29 9:05:01.250";
    ASSERT_TRUE(media::TRMTWritePerformanceTestStartTime(stamp));
    const std::string file = folder + "/TvControllerAppPPT-" + stamp;
    EXPECT_EQ(corvel::testing::readFile(file), stamp);
    // Writing the same time again must replace the content: appending would leave the stamp in the
    // file twice.
    ASSERT_TRUE(media::TRMTWritePerformanceTestStartTime(stamp)) << "again, over the last";
    EXPECT_EQ(corvel::testing::readFile(file), stamp);
    ::unlink(file.c_str());

    const std::string target = corvel::testing::processTempRoot().path() + "/elsewhere";
    std::ofstream(target) << "kept";
    const std::string linked = folder + "/TvControllerAppPPT-Dec29 9:05:02.000";
    ::unlink(linked.c_str());
    // The link sits exactly where the writer will open its file. The open must fail instead of
    // following it, which leaves "kept" in the target.
    ASSERT_EQ(::symlink(target.c_str(), linked.c_str()), 0);
    EXPECT_FALSE(media::TRMTWritePerformanceTestStartTime("Dec29 9:05:02.000"));
    EXPECT_EQ(corvel::testing::readFile(target), "kept");
    ::unlink(linked.c_str());
}

TEST_F(TvControllerApp, TheScrollTestsStartAfterTheirDelays) {
    ScopedEnv hooks("CORVEL_UI_TEST_HOOKS", "1");
    for (const std::string name : {"ScrollDiscoveryView", "ScrollEditView"}) {
        SCOPED_TRACE(name);
        UIApplication::_reset();
        std::vector<RemotePlayer> many;
        for (int i = 0; i < 12; ++i) many.push_back({"p" + std::to_string(i), "Player " + std::to_string(i), true});
        browser_->_setPlayers(many);
        launch();
        // The scroll hook reads these two keys as integers; a missing key, or a value of another
        // type, would count as 0.
        auto options = std::make_shared<runtime::QFDictionary>(runtime::QFDictionary::Entries{
            {"iterations", std::make_shared<runtime::QFNumber>(int64_t{1})},
            {"offset", std::make_shared<runtime::QFNumber>(int64_t{20})}});
        ASSERT_TRUE(app_->runTestOptions(name, options));
        // Stops just short of the 2 s delay; the next 0.2 s brings the total to 2.1 s and passes
        // it.
        advance(1.9);
        input::settle();
        EXPECT_TRUE(app_->testEvents().empty());
        advance(0.2);
        input::settle();
        const bool edit = name == "ScrollEditView";
        EXPECT_EQ(discovery()->tableView()->isEditing(), edit);
        // With one iteration the scroll may already be over when it is looked at, so running and
        // finished both count as started. For the edit view neither may hold yet.
        EXPECT_EQ(app_->isRunningTest(name) || hasFinished(name), !edit) << "the edit view waits 2 s more";
        if (edit) {
            // The second delay is counted from the moment the first one ended, so another 2.1 s is
            // enough to pass it.
            advance(2.1);
            input::settle();
            EXPECT_TRUE(app_->isRunningTest(name) || hasFinished(name));
        }
    }
}

}  // namespace
