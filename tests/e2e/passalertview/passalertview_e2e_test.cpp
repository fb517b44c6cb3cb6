// Pass notifications in the shell's long look and notification centre: the
// launcher starts the shell from its shipped description, the shell loads
// the installed PassAlertView and PassCenterView, corvel-passesctl stores
// the passes and the shell's tool shows their bulletins.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
using platform::Value;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

// Each test gets a freshly launched system with two stored passes that differ in style: BOARD-1
// has style 1 and colours, TRAM-1 has style 6 and none.
class PassAlertViewE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    // A failed ASSERT here returns at once, and GoogleTest then skips the test body, so no test
    // runs against a half-started system.
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-shelld", SHELLD_PATH}},
             {{PASSALERTVIEW_BUNDLE, "/System/Library/LongLookPlugins/PassAlertView.bundle"},
              {PASSCENTERVIEW_BUNDLE, "/System/Library/NotificationCenterPlugins/PassCenterView.bundle"}},
             {}}));
        // The passes are stored before the launch, so they exist by the time the shell starts. The
        // type equals the section ID used later for a bulletin of the pass type's own section.
        ASSERT_EQ(run(PASSESCTL_PATH, {"add", "BOARD-1", "Flight CV 12", "type=pass.com.example.boarding",
                                       "logoText=Corvel Air", "style=1", "foreground=255,255,255",
                                       "background=0,0,255", "barcode=M1DOE"})
                      .status,
                  0);
        ASSERT_EQ(run(PASSESCTL_PATH, {"add", "TRAM-1", "Tram", "type=pass.tram", "style=6", "enroute=1"}).status, 0);
        launch(LAUNCHD_PATH);
        // Waits for the shell's own log line, as launch() alone does not show that the plug-ins
        // are loaded.
        ASSERT_TRUE(launcherLogs("The notification centre is ready with 1 cell plug-ins", kWait)) << readFile(launcherLog);
    }
    ToolRun shell(const std::vector<std::string> &args) { return run(SHELLD_PATH, args); }
    // Writes a bulletin as a property list and returns its path for the shell's tool. The record
    // ID also names the file, so a second call with the same ID overwrites the first: "BOARD-1"
    // gives BOARD-1.plist, titled "Title BOARD-1".
    std::string bulletin(const std::string &section, const std::string &recordID, int64_t subtype,
                         const std::string &contextID = "") {
        Value b = Value::dictionary();
        b.set("sectionID", section);
        b.set("publisherBulletinID", "p:" + recordID);
        b.set("recordID", recordID);
        b.set("title", "Title " + recordID);
        b.set("message", "Gate 4");
        b.set("sectionSubtype", subtype);
        // Relevancy bulletins carry the pass's ID as their record ID and need no context; others
        // name the pass here.
        if (!contextID.empty()) {
            Value context = Value::dictionary();
            context.set("TTKPassBulletinPassUniqueIdentifier", contextID);
            b.set("context", context);
        }
        const std::string file = root.path() + "/" + recordID + ".plist";
        // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(platform::plist::writeFileAtomically(file, b, platform::plist::Format::Xml));
        return file;
    }
};

TEST_F(PassAlertViewE2ETest, RelevantPassesShowTheirPageAndPassBulletinsOpenThePassesApp) {
    ASSERT_EQ(shell({"longlook", "present", bulletin("com.ovrin.TicketFolderApp.Relevancy", "BOARD-1", 1)}).status, 0);
    std::string s = shell({"longlook", "state"}).output;
    EXPECT_NE(s.find("factory=TTKNotificationUIViewControllerFactory bulletins=1 kind=pass title=Title BOARD-1"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("actions=- activity=com.ovrin.passes.pass"), std::string::npos) << s;
    EXPECT_NE(s.find("dismiss=Close"), std::string::npos) << s;
    // The title takes the pass's foreground, 255,255,255, written as red, green, blue and alpha.
    // The platter's alpha of 00 makes it fully transparent.
    EXPECT_NE(s.find("WUISLongLookTitleColor=#FFFFFFFF"), std::string::npos) << s;
    EXPECT_NE(s.find("WUISLongLookPlatterColor=#00000000"), std::string::npos) << s;

    ASSERT_EQ(shell({"longlook", "present", bulletin("com.ovrin.TicketFolderApp.Relevancy", "TRAM-1", 1)}).status, 0);
    s = shell({"longlook", "state"}).output;
    EXPECT_NE(s.find("kind=transit"), std::string::npos) << s;
    // The colour key must be missing altogether for a transit pass, not merely hold another value.
    EXPECT_EQ(s.find("WUISLongLookPlatterColor"), std::string::npos) << s;

    // A bulletin of the pass type's own section: the plain page and a button into the app.
    ASSERT_EQ(shell({"longlook", "present", bulletin("pass.com.example.boarding", "n-1", 0, "BOARD-1")}).status, 0);
    // The record ID n-1 matches no stored pass, so BOARD-1 can come only from the context; the URL
    // checked below shows that it was used.
    s = shell({"longlook", "state"}).output;
    EXPECT_NE(s.find("kind=default"), std::string::npos) << s;
    EXPECT_NE(s.find("actions=VIEW_PASS"), std::string::npos) << s;
    ToolRun performed = shell({"longlook", "perform", "VIEW_PASS"});
    ASSERT_EQ(performed.status, 0) << performed.output;
    ToolRun launches;
    // Polls because the launch may be recorded after the perform command has returned; the last
    // output is kept for the failure message.
    EXPECT_TRUE(waitUntil(
        [&] {
            launches = shell({"launches"});
            return launches.output.find("ticketfolderapp://bulletin/BOARD-1") != std::string::npos;
        },
        kWait))
        << launches.output << readFile(launcherLog);
}

// The last argument is an app name, "Passes". The boarding pass's cell shows another name in its
// place, while the transit pass keeps it, which tells the plug-in's cell from the host's.
TEST_F(PassAlertViewE2ETest, TheNotificationCentrePaintsARelevantPassInItsColours) {
    ToolRun shown = shell({"center", "show", bulletin("com.ovrin.TicketFolderApp.Relevancy", "BOARD-1", 1), "Passes"});
    ASSERT_EQ(shown.status, 0) << shown.output << readFile(launcherLog);
    EXPECT_NE(shown.output.find("factory=TTKNotificationCenterCellFactory reuse=com.ovrin.TTKNotificationCenterUI"),
              std::string::npos)
        << shown.output;
    EXPECT_NE(shown.output.find("app=Stubfold"), std::string::npos) << shown.output;
    // The body is the stored background 0,0,255 with full alpha, so 0000FFFF. The header is a
    // lighter shade of it: red and green rise from 00 to 1F (31) while blue is already at FF. The
    // text is the foreground.
    EXPECT_NE(shown.output.find("header=#1F1FFFFF body=#0000FFFF text=#FFFFFFFF"), std::string::npos) << shown.output;
    // A transit pass keeps the host's cell.
    shown = shell({"center", "show", bulletin("com.ovrin.TicketFolderApp.Relevancy", "TRAM-1", 1), "Passes"});
    // A dash stands for no factory, so the plug-in did not take this bulletin although it came
    // from the same section.
    EXPECT_NE(shown.output.find("factory=- reuse=com.ovrin.shell.notification"), std::string::npos) << shown.output;
    EXPECT_NE(shown.output.find("app=Passes"), std::string::npos) << shown.output;
}

}  // namespace
