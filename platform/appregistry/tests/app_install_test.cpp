// Installing packages with the installer's options against the registry's
// service core in process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/appregistry/app_install.h"
#include "platform/appregistry/workspace.h"
#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::appregistry {
namespace {

namespace fs = std::filesystem;

using corvel::testing::selfPath;

class AppInstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), {{kInstallEntitlement, Value(true)}}}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.appinstall"));
        ASSERT_TRUE(listener);
        server_ = AppRegistryServer::createWithListener(listener);
    }
    void TearDown() override { server_->cancel(); }

    // A package folder: Payload/<name>.app and the store's metadata beside it.
    std::string package(const std::string &name, const std::string &id, const std::string &version) {
        const std::string folder = root_.path() + "/packages/" + name;
        fs::create_directories(folder + "/Payload/" + name + ".app");
        EXPECT_TRUE(plist::writeFileAtomically(folder + "/Payload/" + name + ".app/Info.plist",
                                               Value(Value::Dictionary{{"CFBundleIdentifier", Value(id)},
                                                                       {"CFBundleVersion", Value(version)}}),
                                               plist::Format::Xml));
        std::ofstream(folder + "/" + kStoreMetadataFileName) << "<plist><dict/></plist>";
        return folder;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<AppRegistryServer> server_;
};

TEST_F(AppInstallTest, APlaceholderIsReplacedByTheRealBundleWhichKeepsItsMetadata) {
    const Value placeholderOptions(Value::Dictionary{{kInstallOptionPackageType, Value(kPackageTypePlaceholder)},
                                                     {kInstallOptionStoreMetadata, Value(Bytes{'m', 'd'})}});
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1") + "/Payload/Road.app",
                                          placeholderOptions, nullptr));
    auto placeholder = applicationForBundleID("com.example.road");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->isPlaceholder);
    const std::string first = paths::resolve(fs::path(placeholder->bundleFolder).parent_path().string());
    EXPECT_EQ(corvel::testing::readFile(first + "/" + kStoreMetadataFileName), "md");

    const Value options(Value::Dictionary{{kInstallOptionInstallType, Value(kInstallTypeMigrated)},
                                          {kInstallOptionBundleIdentifier, Value("com.example.road")},
                                          {kInstallOptionVerifyForMigrator, Value(true)}});
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "2"), options, nullptr));
    auto real = applicationForBundleID("com.example.road");
    ASSERT_TRUE(real);
    EXPECT_FALSE(real->isPlaceholder);
    const std::string second = paths::resolve(fs::path(real->bundleFolder).parent_path().string());
    EXPECT_TRUE(fs::exists(second + "/" + kStoreMetadataFileName));
    EXPECT_FALSE(fs::exists(first)) << "the placeholder's bundle goes";
}

TEST_F(AppInstallTest, APackageIsRefusedForAnotherIdentifierOrWhenNotNewerThanTheSystemsCopy) {
    std::vector<std::string> errors;
    auto progress = [&](const Value &p) {
        if (const Value *e = p.get(kProgressErrorKey); e && e->asString()) errors.push_back(*e->asString());
    };
    Error error;
    EXPECT_FALSE(installPackageWithOptions(package("Road", "com.example.road", "1"),
                                           Value(Value::Dictionary{{kInstallOptionBundleIdentifier, Value("com.x")}}),
                                           progress, &error));

    // A system app of version 5 is built in.
    const std::string system = "/Applications/Clock.app";
    fs::create_directories(paths::resolve(system));
    ASSERT_TRUE(plist::writeFileAtomically(paths::resolve(system) + "/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.clock")},
                                                                   {"CFBundleVersion", Value("5.0")}}),
                                           plist::Format::Xml));
    ApplicationRecord clock{"com.example.clock", "Clock", {}, {}};
    clock.bundleFolder = system;
    clock.bundleType = kBundleTypeSystem;
    ASSERT_TRUE(installApplication(clock));
    for (const char *version : {"4.9", "5"})
        EXPECT_FALSE(installPackageWithOptions(package("Clock", "com.example.clock", version), Value::dictionary(),
                                               progress, &error))
            << version;
    EXPECT_EQ(errors, (std::vector<std::string>{"BundleIdentifierMismatch", kErrorApplicationAlreadyInstalled,
                                                kErrorApplicationAlreadyInstalled}));
    EXPECT_TRUE(installPackageWithOptions(package("Clock", "com.example.clock", "5.10"), Value::dictionary(), progress));
}

TEST_F(AppInstallTest, SafeHarborsAreRecordedForFoldersOnly) {
    fs::create_directories(paths::resolve("/var/harbors/road"));
    EXPECT_TRUE(createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom("com.example.road", 2, "/var/harbors/road",
                                                                              Value()));
    EXPECT_FALSE(createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom("com.example.none", 2, "/var/harbors/none",
                                                                               Value()));
    EXPECT_EQ(safeHarbors(),
              (Value::Dictionary{{"com.example.road", Value(Value::Dictionary{{"Path", Value("/var/harbors/road")},
                                                                             {"ContainerType", Value(int64_t(2))}})}}));
}

TEST_F(AppInstallTest, ARebuildRegistersTheBundlesOfTheChosenFoldersAndKeepsWhatWasKnown) {
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1"), Value::dictionary(), nullptr));
    ApplicationRecord known = *applicationForBundleID("com.example.road");
    known.groupContainers = {"/var/mobile/Containers/Shared/AppGroup/road"};
    ASSERT_TRUE(installApplication(known));
    const std::string system = paths::resolve("/Applications/Clock.app");
    fs::create_directories(system);
    ASSERT_TRUE(plist::writeFileAtomically(system + "/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.clock")}}),
                                           plist::Format::Xml));
    fs::create_directories(fs::path(paths::resolve(kNeedsRebuildMarker)).parent_path());
    std::ofstream(paths::resolve(kNeedsRebuildMarker)) << "";
    EXPECT_TRUE(privateDatabaseNeedsRebuild());

    ASSERT_TRUE(rebuildApplicationDatabases(false, false, true));
    EXPECT_FALSE(applicationForBundleID("com.example.clock")) << "system apps were not asked for";
    EXPECT_EQ(applicationForBundleID("com.example.road")->groupContainers, known.groupContainers);
    EXPECT_FALSE(privateDatabaseNeedsRebuild());
    ASSERT_TRUE(rebuildApplicationDatabases(true, true, true));
    EXPECT_EQ(applicationForBundleID("com.example.clock")->bundleType, kBundleTypeSystem);

    ASSERT_TRUE(updateAppRemovalRestrictions());
    ASSERT_TRUE(updateAppRemovalRestrictions());
    EXPECT_EQ(plist::readFile(paths::resolve(kRemovalRestrictionsFile)),
              Value(Value::Dictionary{{"UpdateCount", Value(int64_t(2))}}));
}

}  // namespace
}  // namespace platform::appregistry

namespace platform::appregistry {
namespace {

// A proxy made after its app's bundle changed on disk reads it as it is now,
// also once earlier reads of it are kept.
TEST_F(AppInstallTest, AProxyReadsItsAppsInfoPlistAsItIsNow) {
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1"), Value(), nullptr));
    auto record = applicationForBundleID("com.example.road");
    ASSERT_TRUE(record);
    auto version = [&] { return ApplicationProxy(*record).valueForProperty("bundleVersion"); };
    const std::string folder = paths::resolve(record->bundleFolder);
    ASSERT_TRUE(corvel::testing::waitUntil([&] {
        version();
        auto kept = bundle::Bundle::bundleWithPathCurrent(folder);
        return kept && kept == bundle::Bundle::bundleWithPathCurrent(folder);
    }));
    EXPECT_EQ(version(), Value("1"));

    // Rewritten in place: the same file.
    std::ofstream(folder + "/Info.plist", std::ios::trunc)
        << "<plist><dict><key>CFBundleIdentifier</key><string>com.example.road</string>"
           "<key>CFBundleVersion</key><string>2</string></dict></plist>";
    EXPECT_EQ(version(), Value("2"));
    fs::remove_all(folder);
    EXPECT_EQ(version(), Value());
    EXPECT_TRUE(ApplicationProxy(*record).infoDictionary().empty());
}

}  // namespace
}  // namespace platform::appregistry
