// The installed guest-app registry and the guest-app long-look factory,
// against the app registry's service core in process and the shell's
// long-look host.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "notifications/guestapp/gv_bulletin_client_factory.h"
#include "notifications/guestapp/gv_bulletin_glovel_app_info.h"
#include "notifications/guestapp/gv_constants.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/bulletin/user_notification.h"
#include "platform/dispatch/runloop.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace notifications {
namespace {

namespace reg = platform::appregistry;
namespace bb = platform::bulletin;
namespace shell = platform::shell;
using platform::Value;
using namespace std::chrono_literals;

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool pumpUntil(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        platform::dispatch::RunLoop::main().runFor(5ms, true);
    }
    return true;
}

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value v = Value::dictionary();
    for (const auto &[k, e] : entries) v.set(k, e);
    return v;
}

// A guest app's bundle and record, as the tests vary them.
struct GuestApp {
    std::string bundleID = "com.example.watch";
    std::string companion = "com.example.phone";  // the registry's pairing
    std::optional<std::string> infoCompanion = "com.example.phone";
    std::string team = "ABCDE12345";
    std::string sdk = "11.2";
    bool interfaceFile = true;
    int64_t wristKit = 2;
    Value categories = dict({
        {"default", dict({{"static", dict({{"items", Value::array()}})}})},
        {"chat", dict({{"dynamic", dict({{"items", Value::array()}})},
                       {"static", dict({{"items", Value::array()}})},
                       {"GVNotificationCustomSashColor", Value("#FF8000")},
                       {"GVCoalescedBulletinsDescFormat", Value("COALESCED")}})},
        {"bare", dict({{"note", Value("neither look")}})},
    });
};

bool writePlist(const std::string &devicePath, const Value &value) {
    std::filesystem::create_directories(std::filesystem::path(platform::paths::resolve(devicePath)).parent_path());
    return platform::plist::writeFileAtomically(platform::paths::resolve(devicePath), value,
                                                platform::plist::Format::Xml);
}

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
    void SetUp() override {
        Value::Dictionary e;
        e[reg::kInstallEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
        auto listener = platform::ipc::Listener::create(reg::kServiceName, platform::dispatch::Queue::createSerial("test.reg"));
        ASSERT_TRUE(listener);
        server_ = reg::AppRegistryServer::createWithListener(listener);
        GVBulletinGlovelAppInfo::_resetSharedInstance();
    }
    void TearDown() override {
        GVBulletinGlovelAppInfo::_resetSharedInstance();
        // Work the registry left on the main queue finds it gone.
        platform::dispatch::RunLoop::main().runFor(1ms);
        if (server_) server_->cancel();
    }
    std::shared_ptr<GVBulletinGlovelAppInfo> registry() { return GVBulletinGlovelAppInfo::sharedInstance(); }

    corvel::testing::TempRoot root_;
    std::shared_ptr<reg::AppRegistryServer> server_;
};

TEST_F(GuestAppTest, RecordsHoldTheAppsWithANotificationInterfaceAndTheirPairedSections) {
    GuestApp plain;
    ASSERT_TRUE(install(plain));
    GuestApp noInterface;
    noInterface.bundleID = "com.example.nointerface";
    noInterface.companion = *(noInterface.infoCompanion = "com.example.nointerface.phone");
    noInterface.interfaceFile = false;
    ASSERT_TRUE(install(noInterface));
    GuestApp noCompanion;
    noCompanion.bundleID = "com.example.nocompanion";
    noCompanion.infoCompanion.reset();
    noCompanion.team = ZeroTeamID;
    ASSERT_TRUE(install(noCompanion));
    GuestApp notGuest;
    notGuest.bundleID = "com.example.notguest";
    notGuest.wristKit = 0;
    ASSERT_TRUE(install(notGuest));
    // Names it the registry does not pair with the app, or the system's.
    GuestApp unpaired;
    unpaired.bundleID = "com.example.thief";
    unpaired.companion = "com.example.thief.phone";
    unpaired.infoCompanion = "com.example.victim";
    ASSERT_TRUE(install(unpaired));
    GuestApp system;
    system.bundleID = "com.example.system";
    system.companion = *(system.infoCompanion = "com.ovrin.TikoCalendar");
    ASSERT_TRUE(install(system));

    platform::log::MemorySink log;
    auto info = registry();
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

    EXPECT_EQ(info->sectionIDsSupported(), (std::vector<std::string>{"com.example.phone", "com.example.watch"}));
    EXPECT_TRUE(log.contains("No BDKCompanionAppBundleIdentifier key found for com.example.nocompanion"));
    EXPECT_TRUE(log.contains("blocking main queue while we calculate"));
}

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
        ASSERT_TRUE(install(bundle));
        std::vector<reg::ApplicationRecord> installed{app};
        if (c.extension) {
            reg::ApplicationRecord ext;
            ext.bundleID = "com.example.sdk.extension";
            ext.kind = reg::kKindExtension;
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

TEST_F(GuestAppTest, ARemovalReportBeforeTheFirstScanRunsAFullScan) {
    ASSERT_TRUE(install(GuestApp{}));
    auto info = registry();
    ASSERT_FALSE(info->hasRegistry());
    reg::ApplicationRecord gone;
    gone.bundleID = "com.example.watch";
    std::thread([&] { info->applicationsDidUninstall({gone}); }).join();
    ASSERT_TRUE(pumpUntil([&] { return info->hasRegistry(); }));
    // The scan, not the report, decides: the app is still installed.
    EXPECT_TRUE(info->installedGlovelAppsWithCustomLongLook().count("com.example.watch"));
}

// The extension link as the tests see it.
struct FakeLink : GVCompanionConnectionLink {
    std::mutex mutex;
    std::vector<std::string> calls;
    void note(std::string c) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(c));
    }
    std::string clientIdentifier() const override { return "client"; }
    void interfaceControllerWillDisappear(const std::string &) override { note("will disappear"); }
    void interfaceControllerDeactivated(const std::string &) override { note("deactivated"); }
    void notificationWillDeactivate() override { note("notification will deactivate"); }
    void invalidate() override { note("invalidate"); }
    size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
};

bb::BBBulletinRequest bulletinOf(const std::string &section, std::optional<std::string> category,
                                 Value remote = Value()) {
    bb::BBBulletinRequest b;
    b.setSectionID(section);
    b.setPublisherBulletinID("bulletin 1/2");
    b.setTitle("Hello");
    b.setMessage("A message");
    if (category) b.setContextValueForKey(Value(*category), GVBulletinContextCategoryKey);
    if (!remote.isNull()) b.setContextValueForKey(remote, GVBulletinContextRemoteNotificationKey);
    return b;
}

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
        ASSERT_TRUE(install(GuestApp{}));
        host_ = shell::WUISLongLookContentHost::create({.primaryPageTimeout = 30});
        host_->addFactoryClass(GVBulletinClientFactory::runtimeClass());
    }
    void TearDown() override {
        host_.reset();
        GuestAppTest::TearDown();
    }
    // The page the host shows for the bulletin, once it has one.
    std::shared_ptr<shell::WUISPrimaryPagePresentation> show(const bb::BBBulletinRequest &b) {
        host_->presentBulletin(b);
        EXPECT_TRUE(pumpUntil([&] { return host_->currentPage() != nullptr; }));
        return host_->currentPage();
    }
    std::shared_ptr<GVBulletinClientFactory> factory() {
        return std::dynamic_pointer_cast<GVBulletinClientFactory>(host_->currentFactory());
    }
    std::shared_ptr<shell::WUISLongLookContentHost> host_;
};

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
            f->primaryPagePresentationWithCompletion([&](auto p) { direct = p; });
            ASSERT_TRUE(direct);
            EXPECT_EQ(direct->kind, "default");
            EXPECT_FALSE(f->appInfoDict());
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->firstBulletinCategory(), c.category_used);
        EXPECT_TRUE(f->presentedAlert());
        if (std::string(c.category_used) == "chat" && !c.forceStatic) {
            EXPECT_TRUE(log.contains("failed to set up companion connection. showing static instead"));
        }
        host_->dismiss(shell::kWUISDismissalReasonUserDismissed);
    }
}

TEST_F(GuestAppFactoryTest, TheCustomInfoCarriesTheColoursFormatAndLaunchAddress) {
    auto page = show(bulletinOf("com.example.phone", "chat"));
    ASSERT_TRUE(page);
    const auto &info = page->customInfo;
    EXPECT_EQ(*info.at(shell::kWUISLongLookPlatterColorKey).asString(), "#ff8000ff");
    EXPECT_EQ(*info.at(shell::kWUISQuickLookSubtitleColorKey).asString(), "#00ff00ff");
    EXPECT_EQ(*info.at(shell::kWUISQuickLookCoalescedSubtitleFormatKey).asString(), "COALESCED");
    EXPECT_EQ(*info.at(shell::kWUISHeaderLaunchBundleIdentifierKey).asString(), "com.example.watch");
    EXPECT_EQ(*info.at(shell::kWUISHeaderLaunchURLKey).asString(),
              "bandkit:///notification?id=bulletin%201/2&actionItemID=.GVNoAction");
    EXPECT_FALSE(info.count(shell::kWUISLongLookTitleColorKey));
}

TEST_F(GuestAppFactoryTest, ALaterBulletinIsNotCoalescedOnceTheStaticPageIsShown) {
    auto b = bulletinOf("com.example.phone", "chat");
    ASSERT_TRUE(show(b));
    auto second = bulletinOf("com.example.phone", std::nullopt);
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
    b.setContextValueForKey(Value(platform::Bytes{1, 2, 3, 4}), bb::kBulletinContextUserNotificationKey);
    EXPECT_EQ(categoryOfBulletin(b), std::nullopt);
    auto f = std::make_shared<GVBulletinClientFactory>();
    f->initWithBulletins({bulletinOf("com.example.phone", "chat")});
    EXPECT_FALSE(f->addBulletin(b));
    EXPECT_EQ(f->extendedPrimaryPagePresentationTimeout(), 0.0);
}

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
    EXPECT_EQ(link->calls, (std::vector<std::string>{"notification will deactivate", "invalidate"}));
}

}  // namespace
}  // namespace notifications
