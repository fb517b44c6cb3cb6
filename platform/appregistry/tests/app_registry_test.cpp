// The app registry against its service core in process, and the real
// corvel-appregistryd driven by its control commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "tests/support/test_support.h"

namespace platform::appregistry {
namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

const ApplicationRecord kRoad{"com.example.road", "Road", {"com.example.Road-Protocol"}, {kBackgroundModeExternalAccessory}};
const ApplicationRecord kPlain{"com.example.plain", "Plain", {}, {}};

class AppRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { start(true); }
    void start(bool entitled) {
        Value::Dictionary e;
        if (entitled) e[kInstallEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.appregistry"));
        ASSERT_TRUE(listener);
        server_ = AppRegistryServer::createWithListener(listener);
    }
    void restart(bool entitled) {
        server_->cancel();
        server_.reset();
        start(entitled);
    }
    void TearDown() override {
        if (server_) server_->cancel();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<AppRegistryServer> server_;
};

TEST_F(AppRegistryTest, InstalledAppsAreFoundByBundleIDAndByTheProtocolsTheyDeclare) {
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID));
    ASSERT_TRUE(installApplication(kRoad));
    ASSERT_TRUE(installApplication(kPlain));
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
    EXPECT_EQ(installedApplications().size(), 2u);
    EXPECT_EQ(applicationsDeclaringProtocol("COM.EXAMPLE.road-protocol"), std::vector<std::string>{kRoad.bundleID});
    EXPECT_TRUE(applicationsDeclaringProtocol("com.example.none").empty());

    // Installing again replaces the record; it outlives the service.
    ApplicationRecord renamed = kRoad;
    renamed.displayName = "Road II";
    ASSERT_TRUE(installApplication(renamed));
    restart(true);
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), renamed);
    ASSERT_TRUE(uninstallApplication(kRoad.bundleID));
    EXPECT_FALSE(uninstallApplication(kRoad.bundleID));
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID));
}

TEST_F(AppRegistryTest, WatchersHearInstallsAndRemovalsAndOnlyEntitledPeersMakeThem) {
    std::mutex mutex;
    std::vector<std::pair<WorkspaceObserver::Event, std::string>> heard;
    auto observer = WorkspaceObserver::create([&](WorkspaceObserver::Event e, const std::vector<ApplicationRecord> &apps) {
        std::lock_guard lock(mutex);
        for (const auto &a : apps) heard.emplace_back(e, a.bundleID);
    });
    ASSERT_TRUE(observer);
    ASSERT_TRUE(installApplication(kPlain));
    ASSERT_TRUE(uninstallApplication(kPlain.bundleID));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard[0], std::make_pair(WorkspaceObserver::Event::DidInstall, kPlain.bundleID));
        EXPECT_EQ(heard[1], std::make_pair(WorkspaceObserver::Event::DidUninstall, kPlain.bundleID));
    }
    observer->invalidate();

    restart(false);
    Error error;
    EXPECT_FALSE(installApplication(kRoad, &error));
    EXPECT_EQ(error.code(), kErrorRefused);
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID));
}

TEST_F(AppRegistryTest, WristAppsAndExtensionsAreFoundByCompanionAndByExecutable) {
    ApplicationRecord app{"com.example.watch", "Watch", {}, {}};
    app.companionAppIdentifier = "com.example.companion";
    app.wristKitVersion = 2;
    app.dataContainer = "/var/mobile/Containers/Data/watch";
    app.groupContainers = {"group.example"};
    app.diskUsage = 4096;
    ApplicationRecord ext{"com.example.watch.extension", "Watch Extension", {}, {}};
    ext.kind = kKindExtension;
    ext.companionAppIdentifier = app.companionAppIdentifier;
    ext.containingAppIdentifier = app.bundleID;
    ext.executable = selfPath();
    ASSERT_TRUE(installApplication(app));
    ASSERT_TRUE(installApplication(ext));
    ASSERT_TRUE(installApplication(kPlain));

    // Every field survives the service and its stored list.
    restart(true);
    EXPECT_EQ(applicationForBundleID(app.bundleID), app);
    EXPECT_EQ(applicationProxyForCompanionIdentifier("com.example.companion"), app);
    EXPECT_EQ(extensionForCompanionIdentifier("com.example.companion"), ext);
    EXPECT_FALSE(applicationProxyForCompanionIdentifier(""));
    EXPECT_FALSE(extensionForCompanionIdentifier("com.example.none"));
    auto all = enumerateBundlesOfType(kBundleTypeInstalled);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].bundleID, "com.example.plain");
    EXPECT_TRUE(all[0].isApplication());
    EXPECT_TRUE(enumerateBundlesOfType(2).empty());

    // Executables compare as canonical paths: another spelling of the same
    // file matches, an app without one never does.
    const std::filesystem::path self = selfPath();
    const std::string roundabout = (self.parent_path() / "." / ".." / self.parent_path().filename() / self.filename()).string();
    EXPECT_EQ(recordForExecutable(roundabout), ext);
    EXPECT_FALSE(recordForExecutable(""));
    EXPECT_FALSE(recordForExecutable("/bin/true"));

    ASSERT_TRUE(uninstallApplication(ext.bundleID));
    EXPECT_FALSE(recordForExecutable(selfPath()));
    EXPECT_FALSE(extensionForCompanionIdentifier("com.example.companion"));
}

TEST_F(AppRegistryTest, RecordsWithoutTheWristAppKeysReadAsApplicationsAndUnknownKindsAreRefused) {
    // A record as stored before the wrist-app keys.
    Value old = Value::dictionary();
    old.set("bundleID", "com.example.old");
    old.set("displayName", "Old");
    old.set("supportedAccessoryProtocols", Value(Value::Array{Value("com.example.p")}));
    auto read = applicationRecordFromValue(old);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (ApplicationRecord{"com.example.old", "Old", {"com.example.p"}, {}}));
    EXPECT_TRUE(read->isApplication());

    for (const Value &kind : {Value("daemon"), Value(""), Value(int64_t{1})}) {
        Value v = old;
        v.set("kind", kind);
        EXPECT_FALSE(applicationRecordFromValue(v));
    }
    ApplicationRecord daemon{"com.example.daemon", "Daemon", {}, {}};
    daemon.kind = "daemon";
    Error error;
    EXPECT_FALSE(installApplication(daemon, &error));
    EXPECT_EQ(error.code(), kErrorRefused);
    EXPECT_FALSE(applicationForBundleID(daemon.bundleID));
}

TEST_F(AppRegistryTest, EachChangePostsTheNamedNotification) {
    std::atomic<int> posts{0};
    int token = 0;
    ASSERT_EQ(notify::registerDispatch(kApplicationsChangedNotification, &token,
                                       dispatch::Queue::createSerial("test.appregistry.notify"), [&](int) { ++posts; }),
              notify::kStatusOK);
    ASSERT_TRUE(installApplication(kPlain));
    ASSERT_TRUE(waitUntil([&] { return posts >= 1; }));
    ASSERT_TRUE(uninstallApplication(kPlain.bundleID));
    ASSERT_TRUE(waitUntil([&] { return posts >= 2; }));
    // A refused request changes nothing and tells nobody.
    EXPECT_FALSE(uninstallApplication(kPlain.bundleID));
    ASSERT_TRUE(installApplication(kRoad));
    ASSERT_TRUE(waitUntil([&] { return posts >= 3; }));
    notify::cancel(token);
    EXPECT_EQ(posts, 3);
}

TEST(AppRegistryDaemonTest, TheControlCommandsInstallListAndRemove) {
    corvel::testing::TempRoot root;
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{CORVEL_APPREGISTRYD_PATH, {{kInstallEntitlement, true}}}}));
    auto daemon = ChildProcess::start(CORVEL_APPREGISTRYD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kServiceName)); }));
    auto run = [](const std::vector<std::string> &args) {
        auto tool = ChildProcess::start(CORVEL_APPREGISTRYD_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    EXPECT_EQ(run({"install", "com.example.road", "Road", "com.example.road-protocol", "--background"}), 0);
    EXPECT_EQ(applicationForBundleID("com.example.road"),
              (ApplicationRecord{"com.example.road", "Road", {"com.example.road-protocol"}, {kBackgroundModeExternalAccessory}}));
    EXPECT_EQ(run({"list"}), 0);
    EXPECT_EQ(run({"uninstall", "com.example.road"}), 0);
    EXPECT_EQ(run({"uninstall", "com.example.road"}), 1);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace platform::appregistry
