// Preference domains read and written where their bundles say (ordinary
// preferences, an app's data or group container), the wire form of values,
// and the pairing facts and file locations of the daemon.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "companion/prefmirror/tps_device_registry.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/group_container.h"
#include "platform/ipc/listener.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;
namespace appregistry = platform::appregistry;

namespace {

std::string selfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

class TPSSettingAccessorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Value::Dictionary e;
        e[appregistry::kInstallEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
        auto listener = platform::ipc::Listener::create(appregistry::kServiceName,
                                                        platform::dispatch::Queue::createSerial("test.appregistry"));
        ASSERT_TRUE(listener);
        server_ = appregistry::AppRegistryServer::createWithListener(listener);
        appregistry::ApplicationRecord app{"com.example.app", "App", {}, {}};
        app.dataContainer = "/var/mobile/Containers/Data/Application/app";
        app.groupContainers = {"group.example"};
        ASSERT_TRUE(appregistry::installApplication(app));
    }
    void TearDown() override {
        if (server_) server_->cancel();
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<appregistry::AppRegistryServer> server_;
};

TEST_F(TPSSettingAccessorTest, ContainersResolveToTheAppsDataOrGroupContainer) {
    auto data = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer("d", "com.example.app",
                                                                                            std::nullopt);
    auto group = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer("d", "com.example.app",
                                                                                             "group.example");
    auto plain = TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer("d", std::nullopt,
                                                                                             "group.example");
    ASSERT_TRUE(data && group && plain);
    EXPECT_EQ(*data->containerPath(), "/var/mobile/Containers/Data/Application/app");
    EXPECT_EQ(*group->containerPath(), std::string(appregistry::kGroupContainerFolder) + "/group.example");
    EXPECT_FALSE(plain->containerPath());

    data->setObjectForKey(Value(1), "k");
    group->setObjectForKey(Value(2), "k");
    plain->setObjectForKey(Value(3), "k");
    EXPECT_EQ(platform::prefs::copyValueInContainer("d", *data->containerPath(), "k"), Value(1));
    EXPECT_EQ(platform::prefs::copyValueInContainer("d", *group->containerPath(), "k"), Value(2));
    EXPECT_EQ(platform::prefs::copyValue("d", "k"), Value(3));
    EXPECT_EQ(group->objectForKey("k"), Value(2));
    EXPECT_EQ(data->copyKeyList(), (std::set<std::string>{"k"}));
    data->setObjectForKey(Value(), "k");
    EXPECT_TRUE(data->copyKeyList().empty());

    platform::log::MemorySink sink;
    EXPECT_FALSE(TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer("d", "com.example.none",
                                                                                           std::nullopt));
    EXPECT_FALSE(TPSSettingAccessor::createWithUserDefaultsDomainContainerAppGroupContainer("d", "com.example.app",
                                                                                           "group.other"));
    EXPECT_TRUE(sink.contains("Could not resolve containerPath for container (com.example.none)"));
}

TEST(TPSSettingAccessor, WritingMarksAndSerializing) {
    corvel::testing::TempRoot root;
    auto a = TPSSettingAccessor::createWithUserDefaultsDomainContainerPath("d", std::nullopt);
    ASSERT_TRUE(a);
    EXPECT_FALSE(TPSSettingAccessor::createWithUserDefaultsDomainContainerPath("", std::nullopt));
    EXPECT_TRUE(a->synchronizeForWriting());
    EXPECT_FALSE(a->hasChangesToWrite());
    a->setObjectForKey(Value("v"), "k");
    EXPECT_TRUE(a->hasChangesToWrite());
    EXPECT_TRUE(a->synchronizeForWriting());
    EXPECT_TRUE(a->synchronizeForReading());

    platform::Error error;
    EXPECT_FALSE(TPSSettingAccessor::serializeObjectError(Value(), &error));
    EXPECT_EQ(error.code(), 0);
    auto data = a->serializedObjectForKeyError("k");
    ASSERT_TRUE(data);
    EXPECT_EQ(std::string(data->begin(), data->begin() + 8), "bplist00");
    EXPECT_EQ(TPSSettingAccessor::unserializeObjectError(data), Value("v"));
    platform::log::MemorySink sink;
    EXPECT_FALSE(TPSSettingAccessor::serializeObjectError(Value(Value::Array{Value()}), &error));
    EXPECT_NE(error.code(), 0);
    EXPECT_TRUE(TPSSettingAccessor::unserializeObjectError(platform::Bytes{1, 2, 3}, &error).isNull());
    EXPECT_TRUE(sink.contains("Failed to unserialized data"));
}

std::shared_ptr<platform::pairing::TRDevice> device(const std::string &id, const std::string &store) {
    Value entry = Value::dictionary();
    entry.set("id", Value(id));
    Value props = Value::dictionary();
    props.set("pairingID", Value(platform::Value::Uuid::random().string()));
    props.set("pairingDataStore", Value(store));
    entry.set("properties", props);
    return platform::pairing::TRDevice::createWithDictionary(entry);
}

TEST(TPSDeviceRegistry, PathsBeforeAndAfterPairingAndAPairingChange) {
    corvel::testing::TempRoot root;
    std::shared_ptr<platform::pairing::TRDevice> active;
    auto registry = TPSDeviceRegistry::create([&] { return active; });
    auto queue = platform::dispatch::Queue::createSerial("test.registry");
    registry->startMonitoringPairingEventsWithQueue(queue);

    EXPECT_FALSE(registry->isPaired());
    EXPECT_FALSE(registry->perQuibCacheDirectoryPath());
    EXPECT_EQ(registry->databasePath(), root.resolve("/var/mobile/Library/TikoPreferencesSync/database.db"));
    EXPECT_TRUE(std::filesystem::is_directory(root.resolve("/var/mobile/Library/TikoPreferencesSync")));
    EXPECT_EQ(registry->globalCacheDirectoryPath(), root.resolve("/var/mobile/Library/TikoPreferencesSync/Cache/"));

    active = device("one", root.path() + "/pairings/one/");
    platform::notify::Center::defaultCenter().post(platform::pairing::TRPairedDeviceRegistryDeviceDidPairNotification);
    queue->sync([] {});
    EXPECT_TRUE(registry->isPaired());
    EXPECT_EQ(*registry->perQuibCacheDirectoryPath(), root.path() + "/pairings/one/TikoPreferencesSync/Cache/");
    EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/pairings/one/TikoPreferencesSync/Cache"));

    active = device("two", root.path() + "/pairings/two/");
    platform::notify::Center::defaultCenter().post(platform::pairing::TRPairedDeviceRegistryDeviceDidUnpairNotification);
    queue->sync([] {});
    EXPECT_EQ(*registry->perQuibCacheDirectoryPath(), root.path() + "/pairings/two/TikoPreferencesSync/Cache/");
    EXPECT_EQ(registry->pairedDevice()->identifier(), "two");
}

}  // namespace
