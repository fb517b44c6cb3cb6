// Guest apps' notifications in the shell's long look: the launcher starts the
// app registry and the shell from their shipped descriptions, the shell loads
// the installed GuestAppAlertView, the registry's tool installs and removes a
// guest app, and the shell's tool shows its notifications.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/bulletin/user_notification.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system_test.h"
#include "tests/support/test_support.h"

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::dict;
using corvel::testing::readFile;
using corvel::testing::ToolRun;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

namespace {

// Generous: CI runs every test program at once under the sanitizers.
constexpr auto kWait = 30s;

// SetUp brings up the launcher, registry and shell with a guest app on disk but not yet
// registered. A test then registers it through the registry's tool, optionally adds a native
// extension, presents bulletins through the shell's tool and reads the result from the look's
// state line and from the launcher's log. Whether a look is static, dynamic or the default depends
// on the section, the category and whether an extension can serve the app.
class GuestAppAlertViewE2ETest : public corvel::testing::LaunchedSystemTest {
  protected:
    void SetUp() override {
        setenv("CORVEL_NOTIFYD", NOTIFYD_PATH, 1);
        // The registry's program is both daemon and command-line tool, so the install entitlement
        // is granted to its path for the later install-bundle runs.
        ASSERT_TRUE(corvel::testing::installSystemImage(
            root, DELIVERABLES_DIR,
            {{{"corvel-appregistryd", APPREGISTRYD_PATH}, {"corvel-shelld", SHELLD_PATH}},
             {{GUESTAPPALERTVIEW_BUNDLE, "/System/Library/LongLookPlugins/GuestAppAlertView.bundle"}},
             {{fs::canonical(APPREGISTRYD_PATH).string(), {{"com.ovrin.corvel-appregistryd.install", true}}}}}));
        // This only writes files. The registry learns of the app when a test calls install().
        writeGuestApp();
        launch(LAUNCHD_PATH);
        // The log line shows that the shell has loaded the one plug-in, but says nothing of the
        // registry, so that is polled separately until its list command succeeds.
        ASSERT_TRUE(launcherLogs("The long look is ready with 1 content plug-ins", kWait)) << readFile(launcherLog);
        ASSERT_TRUE(waitUntil([&] { return run(APPREGISTRYD_PATH, {"list"}).status == 0; }, kWait))
            << readFile(launcherLog);
    }
    bool write(const std::string &devicePath, const Value &value) {
        fs::create_directories(fs::path(root.resolve(devicePath)).parent_path());
        return platform::plist::writeFileAtomically(root.resolve(devicePath), value, platform::plist::Format::Xml);
    }
    void writeGuestApp(const std::string &app = "/Applications/Guest.app", const std::string &id = "com.example.watch",
                       const std::string &phoneApp = "com.example.phone") {
        // The companion identifier is what ties bulletins of the phone app's section to this guest
        // app. It has to agree with the companion passed to install(), and the defaults of both
        // methods do.
        ASSERT_TRUE(write(app + "/Info.plist", dict({{"CFBundleIdentifier", Value(id)},
                                                     {"CFBundleName", Value("Guest")},
                                                     {"BDKCompanionAppBundleIdentifier", Value(phoneApp)}})));
        ASSERT_TRUE(write(app + "/Interface.plist", dict({{"tintColor", Value("#336699")}})));
        // The two categories steer the tests: "chat" offers a dynamic and a static look, "default"
        // only a static one.
        Value categories = dict({
            {"default", dict({{"static", dict({{"items", Value::array()}})}})},
            {"chat", dict({{"dynamic", dict({{"items", Value::array()}})},
                           {"static", dict({{"items", Value::array()}})}})},
        });
        ASSERT_TRUE(write(app + "/Interface-notification.plist", dict({{"categories", categories}})));
    }
    ToolRun install(const std::string &app = "/Applications/Guest.app", const std::string &phoneApp = "com.example.phone") {
        return run(APPREGISTRYD_PATH, {"install-bundle", app, "--companion", phoneApp, "--wristkit", "2", "--team",
                                       "ABCDE12345", "--sdk", "11.2"});
    }
    // The app's native extension: the test extension program as its executable.
    ToolRun installExtension(const std::string &app, const std::string &id) {
        const std::string ext = app + "/PlugIns/Notify.appex";
        // Writing the property list also creates the extension's directory, so it has to come
        // before the copy. The file is copied as "notify" to match CFBundleExecutable.
        EXPECT_TRUE(write(ext + "/Info.plist",
                          dict({{"CFBundleIdentifier", Value(id + ".notify")}, {"CFBundleExecutable", Value("notify")}})));
        // Without options copy_file fails if the target exists, so an app can be given its
        // extension once per root.
        fs::copy_file(COMPANION_EXTENSION_PATH, root.resolve(ext + "/notify"));
        return run(APPREGISTRYD_PATH, {"install-bundle", ext, "--containing", id, "--wristkit", "2", "--sdk", "11.2"});
    }
    bool logged(const std::string &file, const std::string &what) {
        // Polls until the text appears, as log lines may trail the tool's answer. It suits only
        // text that is expected; absence is checked by reading the file directly.
        return waitUntil([&] { return readFile(file).find(what) != std::string::npos; }, kWait);
    }
    // Shows a bulletin of the section and answers the tool's word.
    std::string present(const std::string &section, const std::string &id, std::optional<std::string> category,
                        bool forceStatic = false, const Value &actions = Value(), bool archived = false) {
        Value context = Value::dictionary();
        // With no category given, the key is left out rather than set to an empty string.
        if (category) context.set("category", *category);
        if (forceStatic) context.set("remoteNotification", dict({{"NFS", Value(true)}}));
        if (archived) context.set(platform::bulletin::kBulletinContextUserNotificationKey, userNotification(id));
        // The id serves as both bulletin identifiers and is part of the title, so "Title 2" in the
        // state line tells which bulletin is on show.
        Value bulletin = dict({{"sectionID", Value(section)}, {"publisherBulletinID", Value(id)},
                               {"recordID", Value(id)}, {"title", Value("Title " + id)},
                               {"message", Value("Message")}, {"context", context}});
        if (!actions.isNull()) bulletin.set("supplementaryActions", actions);
        // The one file is overwritten by each call, which works because the tool has finished
        // before present returns.
        const std::string file = root.path() + "/bulletin.plist";
        EXPECT_TRUE(platform::plist::writeFileAtomically(file, bulletin, platform::plist::Format::Xml));
        ToolRun r = run(SHELLD_PATH, {"longlook", "present", file});
        EXPECT_EQ(r.status, 0) << r.output;
        return r.output;
    }
    // The user notification as the notification server keeps it in the context.
    static Value userNotification(const std::string &id) {
        namespace bb = platform::bulletin;
        auto content = std::make_shared<bb::UNNotificationContent>();
        content->title = "Title " + id;
        // The archived content always says "chat", whatever category the bulletin's context
        // carries.
        content->categoryIdentifier = "chat";
        auto request = std::make_shared<bb::UNNotificationRequest>();
        request->identifier = id;
        request->content = content;
        auto notification = std::make_shared<bb::UNNotification>();
        notification->request = request;
        auto bytes = bb::archiveUserNotification(notification);
        EXPECT_TRUE(bytes);
        // A failed EXPECT does not leave the method, so the empty case needs its own answer
        // instead of being dereferenced.
        return bytes ? Value(*bytes) : Value();
    }
    std::string state() { return run(SHELLD_PATH, {"longlook", "state"}).output; }
    // Waits for a page and answers the state.
    std::string shown() {
        // "kind=-" marks a look that has no page yet. On a timeout the last state is still
        // returned, so a failed expectation can print it. The answer "none" does not contain the
        // mark either and is returned at once, so this belongs after a present.
        std::string s;
        waitUntil([&] { return (s = state()).find("kind=-") == std::string::npos; }, kWait);
        return s;
    }
};

TEST_F(GuestAppAlertViewE2ETest, AGuestAppsNotificationFallsBackToItsStaticLookAndUnlistedOnesGetTheDefault) {
    ToolRun installed = install();
    ASSERT_EQ(installed.status, 0) << installed.output << readFile(launcherLog);

    // Forwarded from the phone app: the extension link is tried, then the static look.
    EXPECT_EQ(present("com.example.phone", "1", "chat"), "shown\n");
    std::string s = shown();
    // "chat" has a dynamic look, but this test installs no extension and starts no phone, so the
    // static one is what remains.
    EXPECT_NE(s.find("factory=GVBulletinClientFactory bulletins=1 kind=static title=Title 1"), std::string::npos) << s;
    // The app's tintColor of #336699 comes back with its alpha, as #336699ff.
    EXPECT_NE(s.find("WUISQuickLookSubtitleColor=#336699ff"), std::string::npos) << s;
    EXPECT_NE(s.find("WUISHeaderLaunchURL=bandkit:///notification?id=1&actionItemID=.GVNoAction"), std::string::npos)
        << s;
    // The log of the failed extension attempt may trail the look, so both lines are waited for.
    ASSERT_TRUE(waitUntil([&] { return readFile(launcherLog).find("Got error") != std::string::npos &&
                                       readFile(launcherLog).find("tossing companionConnection") !=
                                       std::string::npos; },
                          kWait));
    // A second one does not join a static look.
    EXPECT_EQ(present("com.example.phone", "2", "chat"), "shown\n");
    // The count stays at 1 and the title changes, so the second bulletin got a look of its own.
    EXPECT_NE(shown().find("bulletins=1 kind=static title=Title 2"), std::string::npos);

    // Bulletin 3 forces the static look by its NFS flag, 4 names a category the app does not list
    // and still gets a static look, and 5 belongs to a section of no installed app, hence no
    // factory and the default look. The first two use the guest app's own section instead of the
    // phone app's.
    const struct {
        const char *section, *id;
        std::optional<std::string> category;
        bool forceStatic;
        const char *expected;
    } cases[] = {
        {"com.example.watch", "3", "chat", true, "factory=GVBulletinClientFactory bulletins=1 kind=static"},
        {"com.example.watch", "4", "unknown", false, "factory=GVBulletinClientFactory bulletins=1 kind=static"},
        {"com.example.other", "5", "chat", false, "factory=- bulletins=1 kind=default"},
    };
    for (const auto &c : cases) {
        present(c.section, c.id, c.category, c.forceStatic);
        s = shown();
        EXPECT_NE(s.find(c.expected), std::string::npos) << c.id << ": " << s;
    }
    ASSERT_EQ(run(SHELLD_PATH, {"longlook", "dismiss"}).status, 0);
    EXPECT_EQ(state(), "none\n");

    // Removed, the app's sections are no longer the factory's.
    ASSERT_EQ(run(APPREGISTRYD_PATH, {"uninstall", "com.example.watch"}).status, 0);
    for (const char *section : {"com.example.phone", "com.example.watch"}) {
        // The shell may learn of the removal a little later, and a look already on show proves
        // nothing about it, so each poll presents the bulletin afresh.
        ASSERT_TRUE(waitUntil([&] {
            present(section, "6", "chat");
            return shown().find("factory=- bulletins=1 kind=default") != std::string::npos;
        }, kWait)) << section << ": " << state();
    }
}

TEST_F(GuestAppAlertViewE2ETest, ADynamicLookIsFilledByTheNativeExtensionOrByThePhone) {
    // The phone, whose apps' extensions serve guest apps without one on the wrist.
    const std::string phoneLog = root.path() + "/phone.log";
    auto phone = ChildProcess::startWithOutputIn(phoneLog, PHONESIM_PATH,
                                                 {"--store", root.path() + "/phone", "--control", "com.example.test.phone"});
    // The phone must be serving before a look asks for it, or the remote app would have no
    // extension to fall back on.
    ASSERT_TRUE(logged(phoneLog, "The phone's extensions serve")) << readFile(phoneLog);

    ASSERT_EQ(install().status, 0);
    ToolRun ext = installExtension("/Applications/Guest.app", "com.example.watch");
    ASSERT_EQ(ext.status, 0) << ext.output;
    // This second app never gets an extension of its own on the watch, which leaves its dynamic
    // look to the phone.
    writeGuestApp("/Applications/Remote.app", "com.example.remote", "com.example.remotephone");
    ASSERT_EQ(install("/Applications/Remote.app", "com.example.remotephone").status, 0);

    // Native: the extension runs as a process of its own, fills the look and asks for it.
    Value actions = Value::array();
    // The identifier given here is the one performed below, and it returns in the launch URL as
    // actionItemID=reply.
    actions.push(dict({{"identifier", Value("reply")}, {"title", Value("Reply")}, {"behavior", Value(int64_t(1))},
                       {"activationMode", Value(int64_t(0))}}));
    EXPECT_EQ(present("com.example.watch", "1", "chat", false, actions), "shown\n");
    std::string s = shown();
    EXPECT_NE(s.find("factory=GVBulletinClientFactory bulletins=1 kind=dynamic title=Title 1"), std::string::npos)
        << s << readFile(launcherLog);
    EXPECT_TRUE(logged(launcherLog, "Test extension of com.example.watch got \"create\"")) << readFile(launcherLog);
    EXPECT_TRUE(logged(launcherLog, "successfully acquired assertion NOT-com.example.watch-")) << readFile(launcherLog);
    // A typed reply opens the app with it as the user's response.
    ToolRun replied = run(SHELLD_PATH, {"longlook", "perform", "reply", "--reply", "On my way"});
    ASSERT_EQ(replied.status, 0) << replied.output;
    ToolRun launches;
    // The result is assigned inside the poll, so the checks below look at the very run that first
    // listed the app.
    EXPECT_TRUE(waitUntil([&] { return (launches = run(SHELLD_PATH, {"launches"})).output.find("com.example.watch") !=
                                       std::string::npos; }, kWait));
    EXPECT_NE(launches.output.find("url bandkit:///notification?id=1&actionItemID=reply"), std::string::npos)
        << launches.output;
    // The reply must reach the app as its response text while the next check keeps it out of the
    // log.
    EXPECT_NE(launches.output.find("\"aur\": {\"text\": \"On my way\"}"), std::string::npos) << launches.output;
    EXPECT_EQ(readFile(launcherLog).find("On my way"), std::string::npos);  // never logged
    ASSERT_EQ(run(SHELLD_PATH, {"longlook", "dismiss"}).status, 0);
    // Waiting for the end shows that dismissing the look also ends the extension's process, before
    // the remote app's look is opened.
    EXPECT_TRUE(logged(launcherLog, "The extension of com.example.watch ended")) << readFile(launcherLog);

    // The phone's: no process here, the phone fills it.
    EXPECT_EQ(present("com.example.remote", "2", "chat"), "shown\n");
    s = shown();
    EXPECT_NE(s.find("factory=GVBulletinClientFactory bulletins=1 kind=dynamic title=Title 2"), std::string::npos)
        << s << readFile(launcherLog) << readFile(phoneLog);
    EXPECT_TRUE(logged(phoneLog, "The phone's extension of com.example.remote got \"create\"")) << readFile(phoneLog);
    ASSERT_EQ(run(SHELLD_PATH, {"longlook", "dismiss"}).status, 0);
    EXPECT_TRUE(logged(phoneLog, "The host of com.example.remote's extension is gone")) << readFile(phoneLog);
    // The native app's look acquired such an assertion above. This is read after the phone has
    // reported its host gone, when the remote look's whole life is already over.
    EXPECT_EQ(readFile(launcherLog).find("Requesting assertion with name NOT-com.example.remote"), std::string::npos);
}

// A dynamic look takes in a later bulletin of its app only with the first
// one's category and the archived notification the extension is handed.
TEST_F(GuestAppAlertViewE2ETest, ADynamicLookTakesInALaterBulletinOfItsCategoryWithItsArchivedNotification) {
    ASSERT_EQ(install().status, 0);
    ToolRun ext = installExtension("/Applications/Guest.app", "com.example.watch");
    ASSERT_EQ(ext.status, 0) << ext.output;

    EXPECT_EQ(present("com.example.watch", "1", "chat"), "shown\n");
    std::string s = shown();
    ASSERT_NE(s.find("bulletins=1 kind=dynamic title=Title 1"), std::string::npos) << s << readFile(launcherLog);
    // Without the archive there is nothing to hand on: a new look.
    EXPECT_EQ(present("com.example.watch", "2", "chat"), "shown\n");
    // A count of 1 with the new title means the look was replaced; had the bulletin been taken in,
    // the count would be 2.
    s = shown();
    ASSERT_NE(s.find("bulletins=1 kind=dynamic title=Title 2"), std::string::npos) << s << readFile(launcherLog);
    EXPECT_TRUE(logged(launcherLog, "The bulletin's context holds no archived user notification for com.example.watch"));
    // Another category: a new look, here the category's static one.
    EXPECT_EQ(present("com.example.watch", "3", "other", false, Value(), true), "shown\n");
    // Bulletin 3 carried an archive, so its category alone kept it out of the dynamic look. The
    // app lists no "other", and the static look is shown instead.
    s = shown();
    ASSERT_NE(s.find("bulletins=1 kind=static title=Title 3"), std::string::npos) << s << readFile(launcherLog);
    EXPECT_TRUE(logged(launcherLog, "Got additional bulletin for com.example.watch with category other but first "
                                    "bulletin had category chat"));

    // The static look of bulletin 3 cannot take anything in, so a fresh dynamic one is needed for
    // the case that succeeds.
    EXPECT_EQ(present("com.example.watch", "4", "chat"), "shown\n");
    ASSERT_NE(shown().find("kind=dynamic title=Title 4"), std::string::npos) << state();
    // Nothing was handed on before.
    EXPECT_EQ(readFile(launcherLog).find("got \"additional\""), std::string::npos);
    // Category and archive are both right this time, and the tool's word changes from "shown" to
    // "coalesced".
    EXPECT_EQ(present("com.example.watch", "5", "chat", false, Value(), true), "coalesced\n");
    s = state();
    // The count rises to 2 while the title stays that of bulletin 4, the one that opened the look.
    EXPECT_NE(s.find("bulletins=2 kind=dynamic title=Title 4"), std::string::npos) << s;
    EXPECT_TRUE(logged(launcherLog, "Test extension of com.example.watch got \"additional\"")) << readFile(launcherLog);
    ASSERT_EQ(run(SHELLD_PATH, {"longlook", "dismiss"}).status, 0);
}

}  // namespace
