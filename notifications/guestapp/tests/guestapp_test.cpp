// The installed guest-app registry and the guest-app long-look factory,
// against the app registry's service core in process and the shell's
// long-look host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "notifications/guestapp/gv_bulletin_client_factory.h"
#include "notifications/guestapp/gv_bulletin_glovel_app_info.h"
#include "notifications/guestapp/gv_constants.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/bulletin/user_notification.h"
#include "platform/shell/bulletin_client.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/ui/inspection.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

namespace reg = platform::appregistry;
namespace bb = platform::bulletin;
namespace shell = platform::shell;
using platform::Value;
using namespace std::chrono_literals;

// The entitlement policy is keyed by executable path, so the test process has to look up its own.
std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Runs the main run loop in 5 ms slices until the condition holds, so work sent to the main queue
// can run while the test waits. The condition is tried before the first slice, so one that already
// holds returns at once. After 20 seconds it gives up and returns false.
bool pumpUntil(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::dispatch::RunLoop::main().runFor(5ms, true);
    }
    return true;
}

// Calls can be nested, so a whole property list is written as one expression. Each entry is
// copied, since the elements of an initializer list are const.
Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value v = Value::dictionary();
    for (const auto &[k, e] : entries) v.set(k, e);
    return v;
}

// A guest app's bundle and record, as the tests vary them.
struct GuestApp {
    // The defaults describe an app that gets a record and serves two sections: its Info.plist and
    // the registry name the same phone app, it has an interface file, and its wristKit is not 0.
    std::string bundleID = "com.example.watch";
    std::string companion = "com.example.phone";  // the registry's pairing
    // Kept apart from the pairing above so a test can make the two disagree. Empty leaves the key
    // out of Info.plist.
    std::optional<std::string> infoCompanion = "com.example.phone";
    std::string team = "ABCDE12345";
    std::string sdk = "11.2";
    bool interfaceFile = true;
    int64_t wristKit = 2;
    // One category for each way a look can be chosen: "default" has only a static interface,
    // "chat" has both kinds plus a colour and a format, and "bare" exists but has neither.
    Value categories = dict({
        {"default", dict({{"static", dict({{"items", Value::array()}})}})},
        {"chat", dict({{"dynamic", dict({{"items", Value::array()}})},
                       {"static", dict({{"items", Value::array()}})},
                       {"GVNotificationCustomSashColor", Value("#FF8000")},
                       {"GVCoalescedBulletinsDescFormat", Value("COALESCED")}})},
        {"bare", dict({{"note", Value("neither look")}})},
    });
};

// Takes a device path and resolves it before touching the disk. Missing parent folders are made
// first, because the write needs them. A failed write returns false, but a folder that cannot be
// made throws.
bool writePlist(const std::string &devicePath, const Value &value) {
    std::filesystem::create_directories(std::filesystem::path(platform::paths::resolve(devicePath)).parent_path());
    return platform::plist::writeFileAtomically(platform::paths::resolve(devicePath), value,
                                                platform::plist::Format::Xml);
}

// Writes the bundle's files, builds a record from the folder and registers it. infoCompanion goes
// only into Info.plist and companion only into the record, which is how a test sets up an app
// whose claim the registry does not back. Returns false at the first step that fails; files
// written before it stay.
bool install(const GuestApp &app) {
    const std::string folder = "/Applications/" + app.bundleID + ".app";
    Value info = dict({{"CFBundleIdentifier", Value(app.bundleID)}, {"CFBundleName", Value("Guest")}});
    if (app.infoCompanion) info.set(GVInfoPlistCompanionAppBundleIDKey, *app.infoCompanion);
    Value types = Value::array();
    types.push(Value("com.example.activity"));
    info.set(GVInfoPlistUserActivityTypesKey, types);
    if (!writePlist(folder + "/Info.plist", info)) return false;
    if (!writePlist(folder + "/Interface.plist", dict({{"tintColor", Value("#00FF00")}}))) return false;
    if (app.interfaceFile && !writePlist(folder + "/Interface-notification.plist", dict({{"categories", app.categories}})))
        return false;
    // The folder is read only now that its property lists exist. The pairing, wristKit, team and
    // SDK version are then set over whatever the reading gave, so each test controls them
    // directly.
    auto record = reg::applicationRecordForBundleFolder(folder, reg::kBundleTypeUser);
    if (!record) return false;
    record->companionAppIdentifier = app.companion;
    record->wristKitVersion = app.wristKit;
    record->teamIdentifier = app.team;
    record->sdkVersion = app.sdk;
    return reg::installApplication(*record);
}

class GuestAppTest : public ::testing::Test {
  protected:
    // The policy is written before the server starts and names this very process, since the tests
    // install and remove apps themselves. The shared instance is dropped last, so each test begins
    // without records and decides itself when the first scan happens.
    void SetUp() override {
        Value::Dictionary e;
        e[reg::kInstallEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
        auto listener = platform::ipc::Listener::create(reg::kServiceName, platform::dispatch::Queue::createSerial("test.reg"));
        ASSERT_TRUE(listener);
        server_ = reg::AppRegistryServer::createWithListener(listener);
        GVBulletinGlovelAppInfo::_resetSharedInstance();
    }
    // The shared instance goes first, then the main queue gets a moment to run what is left, and
    // only then is the server cancelled.
    void TearDown() override {
        GVBulletinGlovelAppInfo::_resetSharedInstance();
        // Work the registry left on the main queue finds it gone.
        platform::dispatch::RunLoop::main().runFor(1ms);
        // The server is null when an assertion ended SetUp early, because TearDown runs even then.
        if (server_) server_->cancel();
    }
    std::shared_ptr<GVBulletinGlovelAppInfo> registry() { return GVBulletinGlovelAppInfo::sharedInstance(); }

    // Declared before the server, so it is destroyed after it and the folder outlives the server
    // that uses it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<reg::AppRegistryServer> server_;
};

// Six apps are installed and four get records: the one without an interface file and the one that
// is no guest app are left out. Only one of the four has a valid phone app, so the section list
// has two entries.
TEST_F(GuestAppTest, RecordsHoldTheAppsWithANotificationInterfaceAndTheirPairedSections) {
    GuestApp plain;
    ASSERT_TRUE(install(plain));
    GuestApp noInterface;
    noInterface.bundleID = "com.example.nointerface";
    // Sets the Info.plist name and the pairing to the same text, so the missing interface file is
    // the only thing that keeps this app out.
    noInterface.companion = *(noInterface.infoCompanion = "com.example.nointerface.phone");
    noInterface.interfaceFile = false;
    ASSERT_TRUE(install(noInterface));
    GuestApp noCompanion;
    noCompanion.bundleID = "com.example.nocompanion";
    noCompanion.infoCompanion.reset();
    // The record stores this team as an empty text, which is checked below.
    noCompanion.team = ZeroTeamID;
    ASSERT_TRUE(install(noCompanion));
    GuestApp notGuest;
    notGuest.bundleID = "com.example.notguest";
    notGuest.wristKit = 0;
    ASSERT_TRUE(install(notGuest));
    // Names it the registry does not pair with the app, or the system's.
    GuestApp unpaired;
    // Its Info.plist names "com.example.victim" while the registry pairs it with
    // "com.example.thief.phone". The app keeps its record, but the record holds no phone app.
    unpaired.bundleID = "com.example.thief";
    unpaired.companion = "com.example.thief.phone";
    unpaired.infoCompanion = "com.example.victim";
    ASSERT_TRUE(install(unpaired));
    GuestApp system;
    system.bundleID = "com.example.system";
    // Here the two names agree, so it is the system prefix alone that makes the phone app not
    // count.
    system.companion = *(system.infoCompanion = "com.ovrin.TikoCalendar");
    ASSERT_TRUE(install(system));

    platform::log::MemorySink log;
    auto info = registry();
    // Nothing has been scanned yet, so this call scans while the main thread waits. The log sink
    // is made before it to catch the messages of that scan.
    const auto &apps = info->installedGlovelAppsWithCustomLongLook();
    EXPECT_EQ(apps.size(), 4u);
    EXPECT_FALSE(apps.count("com.example.nointerface"));
    EXPECT_FALSE(apps.count("com.example.notguest"));
    const Value &watch = apps.at("com.example.watch");
    EXPECT_EQ(*watch.get(GVBulletinAppInfoTeamID)->asString(), "ABCDE12345");
    EXPECT_FALSE(watch.get(GVBulletinAppInfoIsNativeBDK)->boolValue());
    EXPECT_EQ(*watch.get(GVInfoPlistCompanionAppBundleIDKey)->asString(), "com.example.phone");
    EXPECT_TRUE(watch.get(GVInfoPlistUserActivityTypesKey)->isArray());
    EXPECT_EQ(*apps.at("com.example.nocompanion").get(GVBulletinAppInfoTeamID)->asString(), "");
    EXPECT_FALSE(apps.at("com.example.thief").get(GVInfoPlistCompanionAppBundleIDKey));
    EXPECT_FALSE(apps.at("com.example.system").get(GVInfoPlistCompanionAppBundleIDKey));

    // Apps whose record has no phone app add no section at all, not even their own identifier:
    // "com.example.thief", "com.example.system" and "com.example.nocompanion" are absent.
    EXPECT_EQ(info->sectionIDsSupported(), (std::vector<std::string>{"com.example.phone", "com.example.watch"}));
    EXPECT_TRUE(log.contains("No BDKCompanionAppBundleIdentifier key found for com.example.nocompanion"));
    EXPECT_TRUE(log.contains("blocking main queue while we calculate"));
}

// The extension's SDK version decides when there is an extension, otherwise the app's own does,
// and the limit is 11.0. So "12.0" with an extension at "10.3" gives false, and an empty app
// version with an extension at "11.0" gives true. "11" passes because a missing part counts as
// zero, while "11.x" is malformed and fails.
TEST_F(GuestAppTest, CoalescingFollowsTheSDKVersionOfTheExtensionOrTheApp) {
    const struct {
        const char *app, *extension;
        bool coalescing;
    } cases[] = {
        {"10.3", nullptr, false}, {"11.0", nullptr, true}, {"11.2", nullptr, true}, {"", nullptr, false},
        {"11", nullptr, true},    {"10.10", nullptr, false}, {"11.x", nullptr, false}, {"12.0", "10.3", false},
        {"", "11.0", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.app) + " / " + (c.extension ? c.extension : "-"));
        reg::ApplicationRecord app;
        app.bundleID = "com.example.sdk";
        app.bundleFolder = "/Applications/com.example.sdk.app";
        app.wristKitVersion = 2;
        app.sdkVersion = c.app;
        GuestApp bundle;
        bundle.bundleID = app.bundleID;
        // Only puts the bundle's files on disk. The record under test is the hand-made one above,
        // with the SDK version of the case instead of the "11.2" installed here.
        ASSERT_TRUE(install(bundle));
        // Passing the list keeps the registry out of it: an extension exists for this call only
        // when it is in here.
        std::vector<reg::ApplicationRecord> installed{app};
        if (c.extension) {
            reg::ApplicationRecord ext;
            ext.bundleID = "com.example.sdk.extension";
            ext.kind = reg::kKindExtension;
            // Ties the extension to the app. Finding it is also what makes the app native, so
            // isNativeBDK is expected to be true exactly for the cases with an extension.
            ext.containingAppIdentifier = app.bundleID;
            ext.sdkVersion = c.extension;
            installed.push_back(ext);
        }
        auto info = installedAppInfoForLSAppProxy(app, &installed);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->get(GVBulletinAppInfoSupportsNotificationCoalescing)->boolValue(), c.coalescing);
        EXPECT_EQ(info->get(GVBulletinAppInfoIsNativeBDK)->boolValue(), c.extension != nullptr);
    }
}

// The first question scans an empty device and leaves an empty set of records. From then on the
// registry's reports have to bring the changes, and they arrive through the main queue, so the
// test pumps until the list follows.
TEST_F(GuestAppTest, InstallsAndRemovalsKeepTheSectionsCurrent) {
    auto info = registry();
    EXPECT_TRUE(info->sectionIDsSupported().empty());
    ASSERT_TRUE(install(GuestApp{}));
    ASSERT_TRUE(pumpUntil([&] { return info->sectionIDsSupported().size() == 2; }));
    EXPECT_EQ(info->sectionIDsSupported(), (std::vector<std::string>{"com.example.phone", "com.example.watch"}));
    ASSERT_TRUE(reg::uninstallApplication("com.example.watch"));
    ASSERT_TRUE(pumpUntil([&] { return info->sectionIDsSupported().empty(); }));
    EXPECT_FALSE(info->installedGlovelAppsWithCustomLongLook().count("com.example.watch"));
}

// Holds the scan queue so that the reading of a new app is still waiting when its removal is
// reported. When the queue goes on, the late reading must not bring the app back.
TEST_F(GuestAppTest, AnAppRemovedWhileItsInstallIsReadStaysRemoved) {
    platform::log::MemorySink log;
    auto info = registry();
    EXPECT_TRUE(info->installedGlovelAppsWithCustomLongLook().empty());
    // The scan queue is busy while both reports arrive.
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    info->updateInfoQueue()->async([&] {
        std::unique_lock lock(mutex);
        // Waiting on the flag and not just on the signal means that a release given before this
        // block starts is not lost.
        changed.wait(lock, [&] { return release; });
    });
    ASSERT_TRUE(install(GuestApp{}));
    // Waits for the log line of the report, not for a fixed time, so the removal is certain to
    // come after the install was reported.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("apps installed: (com.example.watch)"); }));
    ASSERT_TRUE(reg::uninstallApplication("com.example.watch"));
    ASSERT_TRUE(pumpUntil([&] { return log.contains("apps uninstalled: (com.example.watch)"); }));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    // An empty block run in turn on the scan queue returns once the readings held up behind the
    // first block are done. The marker sent to the main queue next does the same for the results
    // they passed on, so the checks below see the final state.
    info->updateInfoQueue()->sync([] {});
    bool drained = false;
    platform::dispatch::Queue::main()->async([&] { drained = true; });
    ASSERT_TRUE(pumpUntil([&] { return drained; }));
    EXPECT_FALSE(info->installedGlovelAppsWithCustomLongLook().count("com.example.watch"));
    EXPECT_TRUE(info->sectionIDsSupported().empty());
}

TEST_F(GuestAppTest, ARemovalReportBeforeTheFirstScanRunsAFullScan) {
    ASSERT_TRUE(install(GuestApp{}));
    auto info = registry();
    // No one has asked for the records yet, so the report meets an instance with nothing to
    // change.
    ASSERT_FALSE(info->hasRegistry());
    reg::ApplicationRecord gone;
    // The report claims that an app is gone which in fact is still installed, so its effect can be
    // told from that of a scan.
    gone.bundleID = "com.example.watch";
    // Reports do not come on the main thread, so a thread of its own delivers this one. The
    // records are installed on the main queue, which is why the test pumps after the join.
    std::thread([&] { info->applicationsDidUninstall({gone}); }).join();
    ASSERT_TRUE(pumpUntil([&] { return info->hasRegistry(); }));
    // The scan, not the report, decides: the app is still installed.
    EXPECT_TRUE(info->installedGlovelAppsWithCustomLongLook().count("com.example.watch"));
}

// The extension link as the tests see it.
struct FakeLink : platform::appruntime::GVNotificationCompanionConnection {
    // Neither this nor useRemoteInterface calls its completion, so a look given this link gets no
    // answer from it.
    void connectToAppBundleIDEnableImageCacheCompletion(const std::string &, bool, std::function<void()>) override {}
    void useRemoteInterface(std::function<void(bool, int32_t)>) override {}
    std::string serverIdentifier() const override { return "server"; }
    // Guards the calls, because the look's clean-up adds them on another thread while the test
    // counts them.
    std::mutex mutex;
    std::vector<std::string> calls;
    void note(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
    std::string clientIdentifier() const override { return "client"; }
    void interfaceControllerWillDisappear(const std::string &) override { note("will disappear"); }
    void interfaceControllerDeactivate(const std::string &) override { note("deactivated"); }
    void notificationWillDeactivate() override { note("notification will deactivate"); }
    void invalidate() override { note("invalidate"); }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

// Without a category the context has no such entry, and a null remote leaves out the remote
// payload, so the look sees a missing key and not an empty value.
bb::BBBulletinRequest bulletinOf(const std::string &section, std::optional<std::string> category,
                                 Value remote = Value()) {
    bb::BBBulletinRequest b;
    b.setSectionID(section);
    // The space and the slash show how the launch address escapes the identifier: the space
    // becomes "%20" and the slash stays.
    b.setPublisherBulletinID("bulletin 1/2");
    b.setTitle("Hello");
    b.setMessage("A message");
    if (category) b.setContextValueForKey(Value(*category), GVBulletinContextCategoryKey);
    if (!remote.isNull()) b.setContextValueForKey(remote, GVBulletinContextRemoteNotificationKey);
    return b;
}

// Builds just enough of a user notification to carry a category, then archives it in the form the
// bulletin context holds. It lets a test give a category without the plain context entry.
Value archivedNotification(const std::string &category) {
    auto n = std::make_shared<bb::UNNotification>();
    n->request = std::make_shared<bb::UNNotificationRequest>();
    n->request->content = std::make_shared<bb::UNNotificationContent>();
    n->request->content->categoryIdentifier = category;
    return Value(*bb::archiveUserNotification(n));
}

class GuestAppFactoryTest : public GuestAppTest {
  protected:
    void SetUp() override {
        GuestAppTest::SetUp();
        // Installed before any look is made, so the first scan already finds the app.
        ASSERT_TRUE(install(GuestApp{}));
        host_ = shell::WUISLongLookContentHost::create({.primaryPageTimeout = 30});
        host_->addFactoryClass(GVBulletinClientFactory::runtimeClass());
    }
    void TearDown() override {
        // The host goes first, and its looks with it, while the app records and the registry
        // server are still there.
        host_.reset();
        GuestAppTest::TearDown();
    }
    // The page the host shows for the bulletin, once it has one.
    std::shared_ptr<shell::WUISPrimaryPagePresentation> show(const bb::BBBulletinRequest &b) {
        host_->presentBulletin(b);
        // The host's page comes by way of the main queue, so the test pumps for it. On a time-out
        // the check only records a failure and a null page is returned, which is why callers
        // assert on it.
        EXPECT_TRUE(pumpUntil([&] { return host_->currentPage() != nullptr; }));
        return host_->currentPage();
    }
    // Null when the host has no factory for the current bulletin or one of another class.
    std::shared_ptr<GVBulletinClientFactory> factory() {
        return std::dynamic_pointer_cast<GVBulletinClientFactory>(host_->currentFactory());
    }
    std::shared_ptr<shell::WUISLongLookContentHost> host_;
};

// A category the app does not list, or none at all, falls back to "default". "bare" is listed, so
// it is used as it is, and with neither interface it ends in the default look. "chat" has a
// dynamic interface but no extension answers here, so it ends as static.
TEST_F(GuestAppFactoryTest, TheLookFollowsTheCategoryAndFallsBackFromDynamicToStatic) {
    const struct {
        const char *section;
        std::optional<std::string> category;
        bool forceStatic;
        const char *kind, *category_used;
    } cases[] = {
        {"com.example.phone", "chat", false, "static", "chat"},  // the link fails: static
        {"com.example.watch", "chat", true, "static", "chat"},   // "NFS"
        {"com.example.phone", "other", false, "static", "default"},
        {"com.example.phone", std::nullopt, false, "static", "default"},
        {"com.example.phone", "bare", false, "default", "bare"},
        {"com.example.unlisted", "chat", false, "default", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.category.value_or("-"));
        platform::log::MemorySink log;
        // The flag travels in the remote payload, as it would from a sender, and the look is then
        // static without trying the link.
        Value remote = c.forceStatic ? dict({{"NFS", Value(true)}}) : Value();
        auto page = show(bulletinOf(c.section, c.category, remote));
        ASSERT_TRUE(page);
        EXPECT_EQ(page->kind, c.kind);
        EXPECT_EQ(page->title, "Hello");
        auto f = factory();
        if (std::string(c.section) == "com.example.unlisted") {
            // The host asks no factory; one made anyway has no app and gives the default look.
            EXPECT_FALSE(f);
            f = std::make_shared<GVBulletinClientFactory>();
            f->initWithBulletins({bulletinOf(c.section, c.category)});
            std::shared_ptr<shell::WUISPrimaryPagePresentation> direct;
            // The completion runs before the call returns when there is no app to ask, so the
            // result can be checked on the next line without pumping.
            f->primaryPagePresentationWithCompletion([&](auto p) { direct = p; });
            ASSERT_TRUE(direct);
            EXPECT_EQ(direct->kind, "default");
            EXPECT_FALSE(f->appInfoDict());
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->firstBulletinCategory(), c.category_used);
        EXPECT_TRUE(f->presentedAlert());
        // Only an unforced "chat" has a dynamic interface to try, so only there must the log show
        // a failed link that was given up.
        if (std::string(c.category_used) == "chat" && !c.forceStatic) {
            EXPECT_TRUE(log.contains("Got error") && log.contains("tossing companionConnection"));
        }
        // The cases share one host, so each look is dismissed before the next bulletin is
        // presented.
        host_->dismiss(shell::kWUISDismissalReasonUserDismissed);
    }
}

// The values come from three places: the sash colour and the format from the "chat" category, the
// subtitle colour from the tint in the app's Interface.plist, and the launch target from the app
// record. The category sets no title colour, so that key must be absent and not empty.
TEST_F(GuestAppFactoryTest, TheCustomInfoCarriesTheColoursFormatAndLaunchAddress) {
    auto page = show(bulletinOf("com.example.phone", "chat"));
    ASSERT_TRUE(page);
    const auto &info = page->customInfo;
    // Colours are passed on in one form, lower case with the opacity added: "#FF8000" becomes
    // "#ff8000ff".
    EXPECT_EQ(*info.at(shell::kWUISLongLookPlatterColorKey).asString(), "#ff8000ff");
    EXPECT_EQ(*info.at(shell::kWUISQuickLookSubtitleColorKey).asString(), "#00ff00ff");
    EXPECT_EQ(*info.at(shell::kWUISQuickLookCoalescedSubtitleFormatKey).asString(), "COALESCED");
    // The bulletin was posted to the phone app's section, yet the header opens the wrist app that
    // serves it.
    EXPECT_EQ(*info.at(shell::kWUISHeaderLaunchBundleIdentifierKey).asString(), "com.example.watch");
    EXPECT_EQ(*info.at(shell::kWUISHeaderLaunchURLKey).asString(),
              "bandkit:///notification?id=bulletin%201/2&actionItemID=.GVNoAction");
    EXPECT_FALSE(info.count(shell::kWUISLongLookTitleColorKey));
}

// A bulletin joins a look only if its category is that of the first one and no static page is up
// yet. The second bulletin passes the first test and fails the second.
TEST_F(GuestAppFactoryTest, ALaterBulletinIsNotCoalescedOnceTheStaticPageIsShown) {
    auto b = bulletinOf("com.example.phone", "chat");
    ASSERT_TRUE(show(b));
    auto second = bulletinOf("com.example.phone", std::nullopt);
    // This bulletin has no plain category entry. Its category is read from the archive, and since
    // that gives "chat" too, the refusal below can only be about the static page.
    second.setContextValueForKey(archivedNotification("chat"), bb::kBulletinContextUserNotificationKey);
    EXPECT_EQ(categoryOfBulletin(second), "chat");
    platform::log::MemorySink log;
    EXPECT_FALSE(factory()->addBulletin(second));
    EXPECT_TRUE(log.contains("Static alert already presented. Can't coalesce"));
    // Another category is refused before that.
    EXPECT_FALSE(factory()->addBulletin(bulletinOf("com.example.phone", "other")));
    EXPECT_TRUE(log.contains("but first bulletin had category chat"));
}

TEST_F(GuestAppFactoryTest, AnArchivedNotificationThatDoesNotDecodeGivesNoCategory) {
    auto b = bulletinOf("com.example.phone", std::nullopt);
    // Four bytes that are no archive. Reading them must give no category instead of failing.
    b.setContextValueForKey(Value(platform::Bytes{1, 2, 3, 4}), bb::kBulletinContextUserNotificationKey);
    EXPECT_EQ(categoryOfBulletin(b), std::nullopt);
    auto f = std::make_shared<GVBulletinClientFactory>();
    f->initWithBulletins({bulletinOf("com.example.phone", "chat")});
    // A bulletin without a category does not join a look whose first bulletin is "chat", even
    // though no page has been shown yet.
    EXPECT_FALSE(f->addBulletin(b));
    EXPECT_EQ(f->extendedPrimaryPagePresentationTimeout(), 0.0);
}

// Gives a look a link by hand and destroys it. The clean-up runs on another thread after the look
// is gone, so it has to hold the link itself.
TEST_F(GuestAppFactoryTest, DestructionWithALinkHeldCleansUpOffTheMainThread) {
    auto link = std::make_shared<FakeLink>();
    {
        auto f = std::make_shared<GVBulletinClientFactory>();
        f->initWithBulletins({bulletinOf("com.example.phone", "chat", dict({{"NFS", Value(true)}}))});
        f->setCompanionConnection(link);
        platform::log::MemorySink log;
        f.reset();
    }
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return link->count() == 2; }));
    std::lock_guard lock(link->mutex);
    // The whole list is compared, so the order counts: the extension is told before the link is
    // cut. No page was made, so there are no messages about an interface controller either.
    EXPECT_EQ(link->calls, (std::vector<std::string>{"notification will deactivate", "invalidate"}));
}

// ---- the extension link, pages and actions ----

namespace rt = platform::appruntime;

// An extension's connection as the look sees it: answers come on the main
// queue, as the runtime's do.
struct FakeConnection : rt::GVNotificationCompanionConnection {
    // Weak, so the link does not keep the look alive. Tests that destroy the look while a request
    // is open depend on that.
    std::weak_ptr<rt::GVCompanionConnectionDelegate> delegate;
    // True stands for an extension running on this device; the look then needs an assertion for
    // its process.
    bool local = false;
    std::string client = "client-1";
    std::vector<std::string> calls;
    std::vector<Value> infos;
    void connectToAppBundleIDEnableImageCacheCompletion(const std::string &bundleID, bool cache,
                                                        std::function<void()> completion) override {
        calls.push_back("connect " + bundleID + (cache ? " cached" : ""));
        // Answers later even though the answer is known now, so a test has to pump the main queue
        // before the look goes on.
        platform::dispatch::Queue::main()->async(completion);
    }
    void useRemoteInterface(std::function<void(bool, int32_t)> completion) override {
        // Copies the flag as it is at the time of the call and does not capture the link, so the
        // answer can still be given after the link is gone.
        platform::dispatch::Queue::main()->async([completion, l = local] { completion(l, 4242); });
    }
    std::string clientIdentifier() const override { return client; }
    std::string serverIdentifier() const override { return "server-1"; }
    bool isLocal() const override { return local; }
    void notificationActivated() override { calls.push_back("activated"); }
    void interfaceControllerActivate(const std::string &) override { calls.push_back("activate"); }
    void createCompanionController(const std::string &, const std::string &cls, const Value &,
                                   const Value &info) override {
        calls.push_back("create " + cls);
        // Keeps what the look told the extension. Requests for suggestions add to the same list
        // later, so the newest entry is the one to read after such a request.
        infos.push_back(info);
    }
    void sendActionWithValue(const std::string &, const std::string &action, const Value &) override {
        calls.push_back("action " + action);
    }
    void fetchTextSuggestionsForRemoteNotification(const std::string &, const std::string &action,
                                                   const Value &n) override {
        calls.push_back("suggest remote " + action);
        infos.push_back(n);
    }
    void fetchTextSuggestionsForLocalNotification(const std::string &, const std::string &action,
                                                  const Value &n) override {
        calls.push_back("suggest local " + action);
        infos.push_back(n);
    }
    // Compares whole texts, so "action open" does not match a call that only begins that way.
    bool called(const std::string &c) const { return std::find(calls.begin(), calls.end(), c) != calls.end(); }
};

// The content host's side of one look.
struct HostSide : shell::WUISBulletinClientFactoryDelegate {
    int dismissals = 0;
    std::vector<std::string> performed;
    // Holds the look's callback until the test plays the user: false stands for a cancel, true
    // comes with what was typed.
    std::function<void(bool, const Value &)> input;
    void bulletinClientFactoryRequestsDismissal(platform::runtime::QFObject *) override { ++dismissals; }
    void bulletinClientFactoryPerformedAction(platform::runtime::QFObject *, const std::string &a) override {
        performed.push_back(a);
    }
    void bulletinClientFactoryRequestsTextInput(platform::runtime::QFObject *,
                                                std::function<void(bool, const Value &)> done) override {
        input = std::move(done);
    }
};

// The host's side of a page.
struct PageSide : shell::WUISBulletinClientViewControllerDelegate {
    int headers = 0, resizes = 0;
    void clientViewControllerNeedsResizeViews(const platform::runtime::Id &) override { ++resizes; }
    void clientViewControllerScrollToContentOffsetAnimated(const platform::runtime::Id &, platform::ui::CGFloat,
                                                           bool) override {}
    void clientViewControllerInvalidateBlurredHeader(const platform::runtime::Id &) override { ++headers; }
};

// What the look asked for, together with the object it got and the callback it waits on, so a test
// can grant the request later or see whether the object was ended.
struct AssertionRequest {
    int32_t pid;
    std::string name;
    uint32_t flags, reason;
    std::shared_ptr<shell::ProcessAssertion> assertion;
    std::function<void(bool)> handler;
};

class GuestAppLinkTest : public GuestAppTest {
  protected:
    void SetUp() override {
        GuestAppTest::SetUp();
        ASSERT_TRUE(install(GuestApp{}));
        // Takes the place of the real link for every look a test starts. The newest connection is
        // the last in the list, which is the one link() gives.
        rt::GVNotificationCompanionConnection::setConnectionMaker([this](auto delegate) {
            auto c = std::make_shared<FakeConnection>();
            c->delegate = delegate;
            // Read when the connection is made, so a test sets local_ before it starts the look.
            c->local = local_;
            connections_.push_back(c);
            return c;
        });
        auto &services = gvFactoryServices();
        // Stands in for the system's assertion service. The request is noted under the lock
        // because it may come from a pool thread, and the answer is given on another queue, as an
        // answer that comes on its own time would be.
        services.requestAssertion = [this](int32_t pid, const std::string &name, uint32_t flags, uint32_t reason,
                                           std::function<void(bool)> handler) {
            auto a = std::make_shared<shell::ProcessAssertion>(0, pid, name);
            std::lock_guard lock(mutex_);
            assertions_.push_back({pid, name, flags, reason, a, handler});
            // With no value in grant_ nobody answers, and the test has to call the kept handler
            // itself.
            if (grant_) platform::dispatch::Queue::global()->async([handler, g = *grant_] { handler(g); });
            return a;
        };
        services.openApplication = [this](const std::string &bundleID, const shell::OpenOptions &options,
                                          std::function<void(const platform::Error &)>) {
            opened_.emplace_back(bundleID, options);
        };
        services.sendResponse = [this](const bb::BBBulletinRequest &, const std::string &action,
                                       const Value::Dictionary &context) { responses_.emplace_back(action, context); };
        // Short, so the test in which the extension does not answer reaches the default replies
        // quickly.
        services.suggestionsWait = std::chrono::milliseconds(100);
        side_ = std::make_shared<HostSide>();
    }
    void TearDown() override {
        // The look goes while the replaced services are still in place, so its clean-up meets the
        // fakes. The connection maker and the services capture the fixture, so they must be put
        // back before it is destroyed.
        factory_.reset();
        rt::GVNotificationCompanionConnection::setConnectionMaker(nullptr);
        resetGVFactoryServices();
        // Handlers still running on the pool finish before the next case.
        platform::dispatch::RunLoop::main().runFor(20ms);
        GuestAppTest::TearDown();
    }
    // An extension record that names the wrist app as its container is enough to make that app
    // native. Tests call this before they start a look, so the first scan already sees it.
    void makeNative() {
        reg::ApplicationRecord ext;
        ext.bundleID = "com.example.watch.extension";
        ext.kind = reg::kKindExtension;
        ext.containingAppIdentifier = "com.example.watch";
        ext.sdkVersion = "11.2";
        ASSERT_TRUE(reg::installApplication(ext));
    }
    // A look waiting for its first page, its extension asked for its
    // controller.
    void start(const bb::BBBulletinRequest &b) {
        // A new look replaces the one before, which is destroyed unless the test keeps it. For a
        // static look the completion runs before this returns; a dynamic one waits for the
        // extension.
        factory_ = std::make_shared<GVBulletinClientFactory>();
        factory_->initWithBulletins({b});
        factory_->setDelegate(side_);
        factory_->primaryPagePresentationWithCompletion([this](auto p) {
            page_ = p;
            ++pages_;
        });
    }
    void startDynamic(const bb::BBBulletinRequest &b) {
        start(b);
        // "activate" means that the controller was created and the look now waits for the
        // extension to present, so present() can follow at once.
        ASSERT_TRUE(pumpUntil([&] { return !connections_.empty() && connections_.back()->called("activate"); }));
    }
    // Plays the extension's answer. It names both the link and the controller's identifier, as the
    // look takes messages only for the page its own link drives.
    void present(const std::string &type) {
        factory_->companionConnectionInterfaceViewControllerPresentNotificationWithType(
            connections_.back().get(), factory_->gvClientViewController()->identifier(), type);
    }
    FakeConnection &link() { return *connections_.back(); }

    bool local_ = false;
    // True grants, false refuses, and empty leaves the request open.
    std::optional<bool> grant_ = true;
    std::mutex mutex_;
    std::vector<AssertionRequest> assertions_;
    std::vector<std::shared_ptr<FakeConnection>> connections_;
    std::vector<std::pair<std::string, shell::OpenOptions>> opened_;
    std::vector<std::pair<std::string, Value::Dictionary>> responses_;
    std::shared_ptr<HostSide> side_;
    std::shared_ptr<GVBulletinClientFactory> factory_;
    std::shared_ptr<shell::WUISPrimaryPagePresentation> page_;
    // Counts completions, so a second page delivered for the same look would be noticed.
    int pages_ = 0;
};

// The extension is not on this device, so there is no process here to keep running and no
// assertion is asked for. The page comes only when the extension presents, and nothing after that
// replaces it.
TEST_F(GuestAppLinkTest, APhoneSideExtensionFillsTheDynamicPageWithoutAnAssertion) {
    startDynamic(bulletinOf("com.example.phone", "chat"));
    EXPECT_TRUE(link().called("connect com.example.watch cached"));
    EXPECT_TRUE(link().called("activated"));
    EXPECT_TRUE(assertions_.empty());
    EXPECT_FALSE(factory_->processAssertion());
    EXPECT_EQ(pages_, 0);
    present("nc");
    ASSERT_EQ(pages_, 1);
    EXPECT_EQ(page_->kind, "dynamic");
    auto wrapper = std::dynamic_pointer_cast<GVBulletinClientViewController>(page_->contentViewController);
    ASSERT_TRUE(wrapper);
    EXPECT_EQ(wrapper->gvInterfaceViewController(), factory_->gvClientViewController().get());
    // Not native: the info has the frame and the identifier only.
    ASSERT_EQ(link().infos.size(), 1u);
    // The frame is sent as four numbers.
    EXPECT_EQ(link().infos[0].get("s")->asArray()->size(), 4u);
    EXPECT_EQ(*link().infos[0].get("ni")->asString(), "bulletin 1/2");
    EXPECT_FALSE(link().infos[0].get("nC"));
    // A page is there: the time-out and a late "nd" change nothing.
    factory_->primaryPagePresentationWillExpire();
    present("nd");
    EXPECT_EQ(pages_, 1);
    EXPECT_FALSE(factory_->staticAlertPresented());
    // The hand-off of the app's record, for the paired device with its team.
    auto activity = factory_->bdkUserActivity();
    ASSERT_TRUE(activity);
    // The type comes from the list in the app's Info.plist and the team from its record, so the
    // activity is there without any message from the extension.
    EXPECT_EQ(activity->activityType(), "com.example.activity");
    EXPECT_TRUE(activity->isForPairedDevice());
    EXPECT_EQ(activity->teamIdentifierOverride(), "ABCDE12345");
}

TEST_F(GuestAppLinkTest, ANativeExtensionIsKeptRunningByANamedAssertion) {
    makeNative();
    local_ = true;
    // The bulletin has a remote payload, local data and an archived notification, to show which of
    // them the extension gets: the archive goes along in any case, but of the other two only the
    // remote payload.
    auto b = bulletinOf("com.example.phone", "chat", dict({{"aps", Value("remote")}}));
    b.setContextValueForKey(Value("local data"), GVBulletinContextLocalNotificationKey);
    b.setContextValueForKey(archivedNotification("chat"), bb::kBulletinContextUserNotificationKey);
    // Not startDynamic, because the assertion has to be seen before the controller is activated.
    start(b);
    ASSERT_TRUE(pumpUntil([&] { return factory_->processAssertion() != nullptr; }));
    {
        // The lock is held in a block of its own, so a request from another thread is not held up
        // while the test pumps again.
        std::lock_guard lock(mutex_);
        ASSERT_EQ(assertions_.size(), 1u);
        const auto &a = assertions_[0];
        EXPECT_EQ(a.pid, 4242);
        EXPECT_EQ(a.flags, 0x23u);
        EXPECT_EQ(a.reason, 10000u);
        // A search that may only match at position 0 checks the beginning of the name. The 36
        // characters after it are checked by their number alone.
        EXPECT_EQ(a.name.rfind("NOT-com.example.watch-client-1-", 0), 0u) << a.name;
        EXPECT_EQ(a.name.size(), std::string("NOT-com.example.watch-client-1-").size() + 36);
    }
    ASSERT_TRUE(pumpUntil([&] { return link().called("activate"); }));
    // The remote payload wins over the local data.
    ASSERT_EQ(link().infos.size(), 1u);
    EXPECT_TRUE(link().infos[0].get("nC"));
    EXPECT_FALSE(link().infos[0].get("nD"));
    EXPECT_TRUE(link().infos[0].get("nUD"));
    // Kept here because the look lets go of its own reference; otherwise the test could not see
    // that the assertion was really ended and not merely forgotten.
    auto held = factory_->processAssertion();
    factory_->invalidate();
    EXPECT_FALSE(factory_->processAssertion());
    EXPECT_TRUE(held->isInvalidated());
}

// Without the assertion the extension could not be kept running, so the look gives up the link as
// well and shows what it can draw by itself.
TEST_F(GuestAppLinkTest, ARefusedAssertionShowsTheStaticPage) {
    makeNative();
    local_ = true;
    grant_ = false;
    platform::log::MemorySink log;
    start(bulletinOf("com.example.phone", "chat"));
    ASSERT_TRUE(pumpUntil([&] { return pages_ == 1; }));
    EXPECT_EQ(page_->kind, "static");
    EXPECT_TRUE(log.contains("failed to acquire assertion NOT-com.example.watch-client-1-"));
    EXPECT_FALSE(factory_->processAssertion());
    EXPECT_FALSE(factory_->companionConnection());
}

// The grant arrives before the request has returned the assertion object. The look waits a bounded
// time for the object, gives up and turns to the static page, and an object that comes after that
// has to be ended or it would be held for nothing.
TEST_F(GuestAppLinkTest, AnAssertionHandedOverTooLateIsDroppedAndTheStaticPageShown) {
    makeNative();
    local_ = true;
    platform::log::MemorySink log;
    // Short, so the wait runs out while the request below is still held back.
    gvFactoryServices().assertionWait = 20ms;
    std::shared_ptr<shell::ProcessAssertion> late;
    gvFactoryServices().requestAssertion = [&](int32_t pid, const std::string &name, uint32_t, uint32_t,
                                               std::function<void(bool)> handler) {
        // Grants from inside the request, at a moment when the look cannot have the object yet.
        handler(true);
        // The request returns only once the wait for its object gave up.
        EXPECT_TRUE(corvel::testing::waitUntil([&] { return log.contains("failed to acquire assertion"); }));
        late = std::make_shared<shell::ProcessAssertion>(0, pid, name);
        return late;
    };
    start(bulletinOf("com.example.phone", "chat"));
    ASSERT_TRUE(pumpUntil([&] { return pages_ == 1; }));
    EXPECT_EQ(page_->kind, "static");
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->isInvalidated());
    EXPECT_FALSE(factory_->processAssertion());
}

// The look is destroyed while its request is open. The grant that follows finds no one to use it,
// so the assertion must be ended and no page may be delivered.
TEST_F(GuestAppLinkTest, AnAssertionAcquiredAfterTheLookWentIsDroppedAtOnce) {
    makeNative();
    local_ = true;
    grant_.reset();  // held back until the factory is gone
    start(bulletinOf("com.example.phone", "chat"));
    ASSERT_TRUE(pumpUntil([&] {
        std::lock_guard lock(mutex_);
        return !assertions_.empty();
    }));
    factory_.reset();
    AssertionRequest request;
    {
        std::lock_guard lock(mutex_);
        // Copied out so that the handler runs without the lock held.
        request = assertions_[0];
    }
    request.handler(true);
    EXPECT_TRUE(corvel::testing::waitUntil([&] { return request.assertion->isInvalidated(); }));
    platform::dispatch::RunLoop::main().runFor(20ms);
    EXPECT_EQ(pages_, 0);
}

// The form of the action's name decides. The launch prefix opens the app with the rest of the
// name, the dont-dismiss prefix sends the rest and keeps the look, and a plain name is sent and
// closes the look.
TEST_F(GuestAppLinkTest, ExtensionActionsLaunchSendOrKeepTheLook) {
    startDynamic(bulletinOf("com.example.phone", "chat"));
    present("nc");
    auto *controller = factory_->gvClientViewController().get();
    const struct {
        const char *action;
        const char *sent;       // to the extension, or null
        const char *launched;   // item opened, or null
        int dismissals;
    } cases[] = {
        {"_launchWithActionItemID_reply", nullptr, "reply", 1},
        {".dontDismiss.peek", "action peek", nullptr, 0},
        {"open", "action open", nullptr, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.action);
        side_->dismissals = 0;
        link().calls.clear();
        opened_.clear();
        factory_->interfaceViewControllerSendActionWithValue(controller, c.action, Value(1));
        EXPECT_EQ(side_->dismissals, c.dismissals);
        // "-" is no call the link records, so the case that sends nothing looks for something that
        // cannot be there.
        EXPECT_EQ(link().called(c.sent ? c.sent : "-"), c.sent != nullptr);
        if (c.sent) {
            EXPECT_EQ(link().calls.size(), 1u);
        }
        ASSERT_EQ(opened_.size(), c.launched ? 1u : 0u);
        if (c.launched) {
            // Only the posting app's record is opened.
            EXPECT_EQ(opened_[0].first, "com.example.watch");
            EXPECT_EQ(opened_[0].second.payloadURL,
                      std::string("bandkit:///notification?id=bulletin%201/2&actionItemID=") + c.launched);
        }
    }
}

// The values 0 to 19 are stored at once, but the page is told only once for the whole burst, so
// many updates do not lay it out twenty times.
TEST_F(GuestAppLinkTest, ABurstOfValueUpdatesGivesOneHeaderRefreshAndOneResize) {
    startDynamic(bulletinOf("com.example.phone", "chat"));
    present("nc");
    auto page = std::make_shared<PageSide>();
    factory_->bulletinClientViewController()->setDelegate(page);
    const std::string id = factory_->gvClientViewController()->identifier();
    for (int i = 0; i < 20; ++i)
        factory_->companionConnectionInterfaceViewControllerSetValueForKeyProperty(&link(), id, Value(i), "label",
                                                                                   "text");
    // Read before the main queue runs again: the value itself does not wait for the joined
    // refresh.
    EXPECT_EQ(factory_->gvClientViewController()->interfaceValue("label", "text")->intValue(), 19);
    // Due on the main queue after every refresh and resize the burst set:
    // a second of either would have come before it.
    auto burstPassed = std::make_shared<bool>(false);
    platform::dispatch::Queue::main()->after(51ms, [burstPassed] { *burstPassed = true; });
    ASSERT_TRUE(pumpUntil([&] { return page->resizes > 0; }));
    ASSERT_TRUE(pumpUntil([&] { return *burstPassed; }));
    EXPECT_EQ(page->headers, 1);
    EXPECT_EQ(page->resizes, 1);
}

// A message counts only when it comes over the look's own link and names the look's own page. The
// cases break one half at a time, then use no link and an unknown page, and end with the one right
// pair.
TEST_F(GuestAppLinkTest, AnExtensionSetsValuesOnlyOnThePageItsOwnLinkDrives) {
    startDynamic(bulletinOf("com.example.phone", "chat"));
    present("nc");
    // Held here, because starting the second look replaces the fixture's factory.
    auto first = factory_;
    auto firstLink = connections_.back();
    const std::string firstID = first->gvClientViewController()->identifier();
    // Another look in the same process, with a link of its own.
    startDynamic(bulletinOf("com.example.phone", "chat"));
    present("nc");
    auto second = factory_;
    ASSERT_NE(second, first);
    const std::string secondID = second->gvClientViewController()->identifier();

    struct Case {
        FakeConnection *from;
        std::string page;
        bool taken;
    } cases[] = {{&link(), firstID, false}, {firstLink.get(), secondID, false}, {nullptr, secondID, false},
                 {&link(), "GVInterfaceController-none", false}, {&link(), secondID, true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(n);
        // Each case writes its own number, so a value left by an earlier case cannot pass for the
        // present one. Only the fifth is taken, so the page ends with 5.
        second->companionConnectionInterfaceViewControllerSetValueForKeyProperty(c.from, c.page, Value(++n), "label",
                                                                                 "text");
        // Null as long as no message was taken.
        const Value *mine = second->gvClientViewController()->interfaceValue("label", "text");
        EXPECT_EQ(mine && mine->intValue() == n, c.taken);
        EXPECT_FALSE(first->gvClientViewController()->interfaceValue("label", "text"));
    }
}

// Each message replaces the activity as a whole, and the one before is made invalid so it is no
// longer offered. A message without a type leaves no activity.
TEST_F(GuestAppLinkTest, HandOffMessagesReplaceOrDropTheActivity) {
    startDynamic(bulletinOf("com.example.phone", "chat"));
    factory_->companionConnectionUserActivity(
        &link(), dict({{"uat", Value("com.example.read")},
                       {"uai", dict({{"page", Value(3)}})},
                       {"uau", Value("https://example.com/a")}}));
    auto first = factory_->bdkUserActivity();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->activityType(), "com.example.read");
    EXPECT_EQ(first->userInfo().get("page")->intValue(), 3);
    EXPECT_EQ(first->webpageURL(), "https://example.com/a");
    // Only web addresses are handed off.
    factory_->companionConnectionUserActivity(
        &link(), dict({{"uat", Value("com.example.read")}, {"uau", Value("file:///etc/passwd")}}));
    // The file address does not cancel the hand-off: a new activity takes over, only without an
    // address.
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(factory_->bdkUserActivity()->webpageURL(), "");
    auto second = factory_->bdkUserActivity();
    factory_->companionConnectionUserActivity(&link(), dict({{"uai", dict({})}}));
    EXPECT_FALSE(factory_->bdkUserActivity());
    EXPECT_FALSE(second->isValid());
}

// Types 1 and 3 can be shown on a static page. Type 4 is dropped with a log line and reported as
// 0, and the page still appears with its texts.
TEST_F(GuestAppLinkTest, TheStaticPageShowsTheTextsAndOnlyDisplayableAttachments) {
    const struct {
        int64_t type;
        bool shown;
    } cases[] = {{1, true}, {3, true}, {4, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        auto b = bulletinOf("com.example.phone", "chat", dict({{"NFS", Value(true)}}));
        // The test writes no file at this path: which type is shown does not depend on the image
        // being readable.
        b.setPrimaryAttachment({c.type, "file:///var/mobile/Library/none.png"});
        platform::log::MemorySink log;
        pages_ = 0;
        start(b);
        ASSERT_EQ(pages_, 1);
        EXPECT_EQ(page_->kind, "static");
        auto controller = factory_->gvClientViewController();
        EXPECT_EQ(controller->staticAlertLabelText(), "A message");
        EXPECT_EQ(controller->staticTitleLabelText(), "Hello");
        EXPECT_EQ(controller->attachmentType(), c.shown ? c.type : 0);
        EXPECT_EQ(factory_->staticAttachmentType(), c.shown ? c.type : 0);
        EXPECT_EQ(log.contains("Attachment type 4 can't be displayed in a static Bandkit notification. Ignoring."),
                  !c.shown);
    }
}

// An address on the web is passed on for the host to use and no image is loaded from it. With no
// address at all, the page takes the image set on the factory.
TEST_F(GuestAppLinkTest, TheDefaultPageTakesOnlyFileImagesAsImages) {
    auto b = bulletinOf("com.example.phone", "bare");
    b.setPrimaryAttachment({1, "https://example.com/cat.png"});
    start(b);
    ASSERT_EQ(pages_, 1);
    EXPECT_EQ(page_->kind, "default");
    EXPECT_EQ(page_->audioVisualAttachmentURL, "https://example.com/cat.png");
    EXPECT_FALSE(page_->attachment);
    // No address: the image the host gave the factory.
    auto image = std::make_shared<platform::ui::UIImage>();
    auto plain = bulletinOf("com.example.phone", "bare");
    factory_ = std::make_shared<GVBulletinClientFactory>();
    factory_->initWithBulletins({plain});
    factory_->setAttachment(image);
    auto page = factory_->defaultPrimaryPagePresentation();
    EXPECT_EQ(page->attachment, image);
    EXPECT_EQ(page->audioVisualAttachmentURL, "");
}

// A file URL names a file of this device from its root: with no host or
// "localhost"; another host, or a path with no root, names none here (and
// is not read from the shell's working folder).
TEST_F(GuestAppLinkTest, TheDefaultPageReadsTheImageOfTheFileTheURLNames) {
    const std::filesystem::path folder = std::filesystem::path(root_.path()) / "attached";
    std::filesystem::create_directories(folder);
    // A real picture, so an image that is missing below means that the file was not read, not that
    // it could not be decoded.
    const std::vector<uint8_t> png = platform::ui::renderScreenPNG(1);
    ASSERT_FALSE(png.empty());
    // Two of the three files are bait. If the host part were taken for a folder,
    // "elsewhere/cat.png" and "localhost/cat.png" would be found from the working folder and an
    // image would appear where none may.
    for (const auto &file : {folder / "cat.png", folder / "localhost" / "cat.png", folder / "elsewhere" / "cat.png"}) {
        std::filesystem::create_directories(file.parent_path());
        FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_TRUE(f);
        ASSERT_EQ(std::fwrite(png.data(), 1, png.size(), f), png.size());
        std::fclose(f);
    }
    const std::string cat = (folder / "cat.png").string();
    // Puts the working folder back when the test ends, also when an assertion ends it early. The
    // old folder is stored before the change below.
    struct WorkingFolder {
        std::filesystem::path before = std::filesystem::current_path();
        ~WorkingFolder() { std::filesystem::current_path(before); }
    } working;
    // Makes a path without a root lead to a real file: "cat.png" exists here, so the fourth case
    // would show an image if the path were read from the working folder.
    std::filesystem::current_path(folder);
    const struct {
        std::string url;
        bool shown;
    } cases[] = {
        {"file://" + cat, true},
        {"file://localhost" + cat, true},
        {"file://elsewhere/cat.png", false},
        {"file://cat.png", false},
        {"file://localhost/cat.png", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        auto b = bulletinOf("com.example.phone", "bare");
        b.setPrimaryAttachment({1, c.url});
        factory_ = std::make_shared<GVBulletinClientFactory>();
        factory_->initWithBulletins({b});
        auto page = factory_->defaultPrimaryPagePresentation();
        ASSERT_TRUE(page);
        EXPECT_EQ(page->attachment != nullptr, c.shown);
        EXPECT_EQ(page->audioVisualAttachmentURL, "");
    }
}

// A finite height is rounded up to whole pixels: at scale 2, 100.2 is 200.4 pixels, which becomes
// 201 and so 100.5. If the given size or the fitted one has a part that is infinite or not a
// number, the base size {1, 2} comes back whole.
TEST(GuestAppClientView, SizeThatFitsFallsBackToTheBaseForSizesThatAreNotFinite) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    const struct {
        GVSize given, fitted, expected;
    } cases[] = {
        {{184, 400}, {184, 100.2}, {184, 100.5}},  // snapped at scale 2
        {{inf, 400}, {184, 100}, {1, 2}},
        {{184, 400}, {nan, 100}, {1, 2}},
        {{184, 400}, {184, nan}, {1, 2}},
        {{184, 400}, {184, inf}, {1, 2}},
    };
    for (const auto &c : cases) {
        auto size = GVBulletinClientViewSizeThatFits(c.given, c.fitted, 2, {1, 2});
        EXPECT_EQ(size.width, c.expected.width);
        EXPECT_EQ(size.height, c.expected.height);
    }
}

// Three actions that behave differently: "like" acts in the background, "reply" asks for text and
// "open" launches the app. Their order matters, since tests choose them by position.
bb::BBBulletinRequest withActions(bb::BBBulletinRequest b) {
    b.setSupplementaryActions({{"like", "Like", {}, 0, 0, 1},
                               {"reply", "Reply", {}, 0, 1, 0},
                               {"open", "Open", {}, 1, 0, 0}});
    return b;
}

TEST_F(GuestAppLinkTest, ActionsAreTaggedInOrderAndActInTheBackgroundOrLaunch) {
    start(withActions(bulletinOf("com.example.phone", "chat", dict({{"NFS", Value(true)}}))));
    // The menu is built before an item is chosen, and the tags used below are the positions in
    // this list.
    EXPECT_EQ(factory_->actionMenuPresentation(), (std::vector<std::string>{"like", "reply", "open"}));
    // Tag 0: a background action sends a response and opens nothing.
    factory_->actionItemSelected(0);
    ASSERT_EQ(responses_.size(), 1u);
    EXPECT_EQ(responses_[0].first, "like");
    EXPECT_TRUE(opened_.empty());
    // Tag 1 is the second action: text input, but the app is not native, so
    // it opens the app like a plain action.
    factory_->actionItemSelected(1);
    EXPECT_FALSE(side_->input);
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0].second.payloadURL, "bandkit:///notification?id=bulletin%201/2&actionItemID=reply");
    EXPECT_EQ(opened_[0].second.sequenceNumber.has_value(), true);
    factory_->performActionMenuItem("open");
    EXPECT_EQ(opened_.size(), 2u);
    // The host hears of each action once it is carried out, whether it went to the background or
    // opened the app, and whether it was chosen by tag or by name.
    EXPECT_EQ(side_->performed, (std::vector<std::string>{"like", "reply", "open"}));
}

// The app is native here, so a text action asks the host for input first. What happens next waits
// for the answer: a background action sends a response, the other one launches the app, and a
// cancel leaves no trace.
TEST_F(GuestAppLinkTest, ATypedReplyGoesWithTheResponseOrTheLaunchAndACancelDoesNothing) {
    makeNative();
    auto b = withActions(bulletinOf("com.example.phone", "chat", dict({{"NFS", Value(true)}})));
    // Takes the place of the three actions above, so tag 0 is "quick", which acts in the
    // background, and tag 1 is "reply", which opens the app.
    b.setSupplementaryActions({{"quick", "Quick", {}, 0, 1, 1}, {"reply", "Reply", {}, 0, 1, 0}});
    b.setContextValueForKey(archivedNotification("chat"), bb::kBulletinContextUserNotificationKey);
    start(b);
    factory_->actionMenuPresentation();
    // Cancelled: nothing sent, opened or reported; nothing pending.
    factory_->actionItemSelected(1);
    ASSERT_TRUE(side_->input);
    // Set while the host collects the text, so suggestions can be asked for the right action, and
    // cleared again by the cancel.
    EXPECT_EQ(factory_->pendingTextSuggestionActionID(), "reply");
    side_->input(false, Value());
    EXPECT_FALSE(factory_->pendingTextSuggestionActionID());
    EXPECT_TRUE(opened_.empty() && responses_.empty() && side_->performed.empty());
    // Sent in the background: the response carries what was typed.
    Value typed = dict({{bb::kBulletinUserResponseInfoKey, Value("On my way")}});
    factory_->actionItemSelected(0);
    side_->input(true, typed);
    ASSERT_EQ(responses_.size(), 1u);
    EXPECT_EQ(*responses_[0].second.at(bb::kBulletinUserResponseInfoKey).asString(), "On my way");
    // Sent to the app: the launch annotation carries it as "aur".
    factory_->actionItemSelected(1);
    side_->input(true, typed);
    ASSERT_EQ(opened_.size(), 1u);
    const Value &annotation = *opened_[0].second.payloadAnnotation;
    EXPECT_EQ(*annotation.get("aur")->asString(), "On my way");
    // The archived notification goes along with the reply, so the app can tell what was answered.
    EXPECT_TRUE(annotation.get("nUD"));
    EXPECT_EQ(side_->performed, (std::vector<std::string>{"quick", "reply"}));
}

TEST_F(GuestAppLinkTest, ReplySuggestionsOfTheStaticPageStopAtTheFirstMissingKey) {
    // The static page: the messaging framework's table, up to its first gap.
    const std::string table = std::string(kMessagingFrameworkBundlePath) + "/fr.lproj/Localizable.strings";
    // Gives the framework's folder the Info.plist of a bundle, so its tables can be looked up as
    // those of a bundle.
    ASSERT_TRUE(writePlist(std::string(kMessagingFrameworkBundlePath) + "/Info.plist",
                           dict({{"CFBundleIdentifier", Value("com.ovrin.messaging")}})));
    // Key 4 is left out on purpose. The keys are read from 0 upwards until one is missing, so the
    // text under 5 is not reached and four replies come back.
    ASSERT_TRUE(writePlist(table, dict({{"DEFAULT_REPLY_0", Value("Oui")},
                                        {"DEFAULT_REPLY_1", Value("Non")},
                                        {"DEFAULT_REPLY_2", Value("Peut-être")},
                                        {"DEFAULT_REPLY_3", Value("Merci")},
                                        {"DEFAULT_REPLY_5", Value("Après la lacune")}})));
    start(bulletinOf("com.example.phone", "chat", dict({{"NFS", Value(true)}})));
    std::vector<std::string> got;
    // A static page has no extension to ask, so the answer is there when the call returns.
    factory_->textReplySuggestionsForLanguageCompletion("fr", [&](const auto &s) { got = s; });
    EXPECT_EQ(got, (std::vector<std::string>{"Oui", "Non", "Peut-être", "Merci"}));
}

// The question goes to the extension and its answer counts only for the action whose text is being
// entered. If no answer comes in time, the default replies are given instead, and each request is
// answered once.
TEST_F(GuestAppLinkTest, ReplySuggestionsOfTheDynamicPageAreTheExtensionsForThePendingAction) {
    makeNative();
    std::vector<std::string> got;
    auto b = withActions(bulletinOf("com.example.phone", "chat"));
    // The bulletin has local data and no remote payload, so the request goes out as one for a
    // local notification.
    b.setContextValueForKey(Value("local data"), GVBulletinContextLocalNotificationKey);
    startDynamic(b);
    present("nc");
    factory_->actionMenuPresentation();
    // Tag 1 is "reply". Choosing it makes it the pending action that the suggestions are for.
    factory_->actionItemSelected(1);
    int answers = 0;
    factory_->textReplySuggestionsForLanguageCompletion("fr", [&](const auto &s) {
        got = s;
        ++answers;
    });
    EXPECT_TRUE(link().called("suggest local reply"));
    EXPECT_EQ(*link().infos.back().get("nSL")->asString(), "fr");
    EXPECT_EQ(*link().infos.back().get("nD")->asString(), "local data");
    const std::string id = factory_->gvClientViewController()->identifier();
    // An answer for "like" while "reply" is pending is ignored, and the request stays open for the
    // right one.
    factory_->companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(&link(), {"late"}, "like", id);
    EXPECT_EQ(answers, 0);
    factory_->companionConnectionTextSuggestionsForNotificationActionWithIDControllerWithID(&link(), {"Sure", "Later"},
                                                                                           "reply", id);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(got, (std::vector<std::string>{"Sure", "Later"}));
    // No answer at all: the default replies after the bound.
    factory_->textReplySuggestionsForLanguageCompletion("fr", [&](const auto &s) {
        got = s;
        ++answers;
    });
    // Due on the main queue after every bound set so far: a second answer
    // would have come before it.
    auto boundsPassed = std::make_shared<bool>(false);
    platform::dispatch::Queue::main()->after(gvFactoryServices().suggestionsWait + 1ms,
                                             [boundsPassed] { *boundsPassed = true; });
    ASSERT_TRUE(pumpUntil([&] { return answers == 2; }));
    EXPECT_TRUE(got.empty());  // this root's framework has no table
    ASSERT_TRUE(pumpUntil([&] { return *boundsPassed; }));
    EXPECT_EQ(answers, 2);
}

}  // namespace
}  // namespace notifications
