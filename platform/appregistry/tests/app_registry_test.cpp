// The app registry against its service core in process, and the real
// corvel-appregistryd driven by its control commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <mutex>

#include "platform/appregistry/app_registry.h"
#include "platform/ipc/service_address.h"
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
