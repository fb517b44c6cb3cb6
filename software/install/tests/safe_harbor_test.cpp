// Safe harbors become live data containers; new data containers get the
// protection class of their app's entitlement; built-in apps' data moves
// from the old per-app folders into their data containers.

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "software/install/bp_container.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_safe_harbor.h"
#include "software/install/bp_system_app_migrator.h"
#include "software/install/tests/bundle_fixtures.h"

namespace {

using namespace software;
using software::testing::BundleTest;
using platform::Value;
namespace fs = std::filesystem;

class SafeHarbor : public BundleTest {
  protected:
    std::string harbor(Value info = Value(Value::Dictionary{{"Name", Value("Saved")}})) {
        const std::string h = root_.path() + "/harbor";
        fs::create_directories(h + "/Info");
        fs::create_directories(h + "/Container/Library/Preferences");
        fs::create_directories(h + "/Container/Documents");
        EXPECT_TRUE(corvel::testing::writeBytes(h + "/Container/Documents/note.txt", {'h', 'i'}));
        EXPECT_TRUE(platform::plist::writeFileAtomically(h + "/Info/Info.plist", info, platform::plist::Format::Xml));
        return h;
    }
    int64_t create(const std::string &id, int64_t type, const std::string &h) {
        Error error;
        return BPSafeHarborManager::defaultManager().fromBPH_createSafeHarborWithIdentifierContainerTypeAndMigrateDataFromWithError(
                   id, type, h, &error)
                   ? 0
                   : error.code();
    }
};

TEST_F(SafeHarbor, RefusalsBeforeAnythingIsMade) {
    const std::string h = harbor();
    for (int64_t type : {1, 3, 5, 8, 0}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(create("com.x.app", type, h), 25);
    }
    EXPECT_EQ(stub_->lookups, 0);
    EXPECT_EQ(create("com.x.app", 2, harbor(Value(Value::Array{Value("x")}))), 31);
    EXPECT_EQ(stub_->lookups, 0);
    fs::remove(h + "/Info/Info.plist");
    EXPECT_EQ(create("com.x.app", 2, h), 31);

    auto existing = stub_->addLive(2, "com.x.taken");
    EXPECT_EQ(create("com.x.taken", 2, harbor()), 32);
    EXPECT_TRUE(fs::exists(h + "/Container/Documents/note.txt"));
    EXPECT_TRUE(stub_->destroyed.empty());
}

TEST_F(SafeHarbor, TheHarborBecomesALiveContainerAndGoes) {
    // A default "Library" in the new container is replaced by the harbor's.
    bool existed = false;
    auto temp = stub_->temporaryContainer(2, "com.x.app", &existed, nullptr);
    fs::create_directories(*temp->url + "/Library/Default");
    const std::string h = harbor();
    ASSERT_EQ(create("com.x.app", 2, h), 0);
    Error error;
    auto live = stub_->lookup(2, "com.x.app", &error);
    ASSERT_TRUE(live) << error.description();
    EXPECT_TRUE(fs::exists(*live->url + "/Documents/note.txt"));
    EXPECT_TRUE(fs::exists(*live->url + "/Library/Preferences"));
    EXPECT_FALSE(fs::exists(*live->url + "/Library/Default"));
    EXPECT_EQ(stub_->structureRecreations, 1);
    auto info = stub_->infoValue(*live, kBPSafeHarborInfoKey, &error);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->get("Name")->stringValue(), "Saved");
    EXPECT_FALSE(fs::exists(h));
}

TEST_F(SafeHarbor, AFailureAfterItemsMovedPutsThemBackBeforeTheContainerGoes) {
    const std::string h = harbor();
    stub_->failStructureRecreation = true;
    EXPECT_EQ(create("com.x.app", 2, h), 21);
    EXPECT_TRUE(fs::exists(h + "/Container/Documents/note.txt"));
    EXPECT_TRUE(fs::exists(h + "/Container/Library/Preferences"));
    ASSERT_EQ(stub_->destroyed.size(), 1u);
    EXPECT_EQ(stub_->destroyed[0], std::make_pair(uint64_t{2}, std::string("com.x.app")));
}

TEST_F(SafeHarbor, ProtectionClassFromTheEntitlementAndThirdPartyByBundleType) {
    struct Case {
        const char *name;
        Value value;
        int32_t cls;
    } classes[] = {
        {"complete", Value("QFFileProtectionComplete"), 1},
        {"unless open", Value("QFFileProtectionCompleteUnlessOpen"), 2},
        {"until first authentication", Value("QFFileProtectionCompleteUntilFirstUserAuthentication"), 3},
        {"none", Value("QFFileProtectionNone"), 4},
        {"write only", Value("QFFileProtectionWriteOnly"), 2},
        {"until authentication", Value("QFFileProtectionCompleteUntilUserAuthentication"), 3},
        {"unknown", Value("Sometimes"), 0},
        {"number", Value(int64_t{2}), 0},
    };
    for (auto &c : classes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_GetDataProtectionClass(&c.value), c.cls);
    }
    EXPECT_EQ(_GetDataProtectionClass(nullptr), 0);

    auto &config = BPGlobalConfiguration::sharedInstance();
    struct Bundle {
        std::string dir, name, extension;
        bool thirdParty;
    } bundles[] = {
        {root_.path() + "/staging", "User", "app", true},
        {root_.path() + "/staging", "Vpn", "vpnplugin", true},
        {root_.path() + "/staging", "Ext", "appex", true},
        {config.systemAppsDirectory(), "Sys", "app", false},
    };
    for (auto &b : bundles) {
        SCOPED_TRACE(b.name);
        const std::string path = writeBundle(b.dir, b.name, {}, b.extension);
        ASSERT_TRUE(sign(path, "com.x." + b.name, false, {{"data-protection-class", Value("QFFileProtectionWriteOnly")}}));
        Error error;
        auto bundle = BPExecutableBundle::initWithBundleURLError<BPExecutableBundle>(path, &error);
        ASSERT_TRUE(bundle) << error.description();
        auto container = BPDataContainer::wrap<BPDataContainer>(stub_->addLive(2, "com.x." + b.name));
        stub_->protectionRequests.clear();
        BPContainerProtectionManager::defaultManager().setDataProtectionOnDataContainerForNewBundleRetryIfLocked(*container, *bundle, true);
        ASSERT_EQ(stub_->protectionRequests.size(), 1u);
        EXPECT_EQ(stub_->protectionRequests[0].protectionClass, 2);
        EXPECT_EQ(stub_->protectionRequests[0].isThirdParty, b.thirdParty);
        EXPECT_TRUE(stub_->protectionRequests[0].retryIfLocked);
        EXPECT_EQ(stub_->protectionRequests[0].identifier, "com.x." + b.name);
    }
}

class SystemAppMigration : public BundleTest {
  protected:
    std::string old() { return BPGlobalConfiguration::sharedInstance().oldContainerPath(); }
    // An old container of a built-in app: a link to it, an identifier and data.
    std::string oldContainer(const std::string &name, const std::optional<std::string> &id, const std::string &app) {
        const std::string c = old() + "/" + name;
        fs::create_directories(c + "/Documents");
        fs::create_directories(c + "/Library/Caches");
        EXPECT_TRUE(corvel::testing::writeBytes(c + "/Documents/data.txt", {'d'}));
        if (!app.empty()) fs::create_directory_symlink(app, c + "/" + fs::path(app).filename().string());
        if (id) {
            std::string value = *id;
            value.push_back('\0');
            EXPECT_EQ(::lsetxattr(c.c_str(), kBPOldContainerBundleIDAttribute, value.data(), value.size(), 0), 0);
        }
        return c;
    }
    std::string systemApp(const std::string &name, const std::string &id) {
        const std::string path = writeBundle(BPGlobalConfiguration::sharedInstance().systemAppsDirectory(), name,
                                             {{"CFBundleIdentifier", Value(id)}});
        EXPECT_TRUE(sign(path, id, true));
        rescan();
        return path;
    }
    bool migrate() {
        Error error;
        BPSystemAppDataContainerMigrator migrator;
        const bool ok = migrator.performMigrationWithError(&error);
        EXPECT_TRUE(ok) << error.description();
        return ok;
    }
    static std::vector<std::string> listing(const std::string &dir) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto &e : fs::recursive_directory_iterator(dir, ec)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SystemAppMigration, NoOldFolderChangesNothing) {
    ASSERT_FALSE(fs::exists(old()));
    EXPECT_TRUE(migrate());
    EXPECT_EQ(stub_->lookups, 0);
}

TEST_F(SystemAppMigration, WhatIsLeftAndWhatIsRemoved) {
    const std::string app = systemApp("Notes", "com.x.notes");
    fs::create_directories(old());
    ASSERT_TRUE(corvel::testing::writeBytes(old() + "/plain-file", {'x'}));
    const std::string real = old() + "/REAL";
    fs::create_directories(real);
    writeBundle(real, "Copy", {{"CFBundleIdentifier", Value("com.x.notes")}});
    const std::string unknown = oldContainer("UNKNOWN", std::string("com.x.gone"), app);
    const std::string unnamed = oldContainer("UNNAMED", std::nullopt, app);
    const std::string vpn = oldContainer("VPN", std::string("com.x.notes"), "");
    writeBundle(vpn, "A-Tunnel", {}, "vpnplugin");
    fs::create_directory_symlink(app, vpn + "/Z-Notes.app");
    const auto realBefore = listing(real), vpnBefore = listing(vpn);
    EXPECT_TRUE(migrate());
    EXPECT_TRUE(fs::exists(old() + "/plain-file"));
    EXPECT_EQ(listing(real), realBefore);
    EXPECT_FALSE(fs::exists(unknown));
    EXPECT_FALSE(fs::exists(unnamed));
    EXPECT_EQ(listing(vpn), vpnBefore);
}

TEST_F(SystemAppMigration, ABuiltInAppsDataMovesIntoItsDataContainerAndTheOldFolderGoes) {
    const std::string app = systemApp("Notes", "com.x.notes");
    const std::string c = oldContainer("NOTES", std::string("com.x.notes"), app);
    // A same-named item of the new container is replaced by the old one.
    bool existed = false;
    auto temp = stub_->temporaryContainer(2, "com.x.notes", &existed, nullptr);
    fs::create_directories(*temp->url + "/Documents/empty-default");
    EXPECT_TRUE(migrate());
    EXPECT_FALSE(fs::exists(c));
    Error error;
    auto live = stub_->lookup(2, "com.x.notes", &error);
    ASSERT_TRUE(live) << error.description();
    EXPECT_TRUE(fs::exists(*live->url + "/Documents/data.txt"));
    EXPECT_FALSE(fs::exists(*live->url + "/Documents/empty-default"));
    EXPECT_TRUE(fs::exists(*live->url + "/Library/Caches"));
    ASSERT_EQ(stub_->protectionRequests.size(), 1u);
    EXPECT_FALSE(stub_->protectionRequests[0].retryIfLocked);

    const auto after = listing(root_.path());
    const int replaces = stub_->replaces;
    EXPECT_TRUE(migrate());
    EXPECT_EQ(listing(root_.path()), after);
    EXPECT_EQ(stub_->replaces, replaces);
}

TEST_F(SystemAppMigration, AnItemTheOldContainerLacksKeepsTheNewContainersOwn) {
    const std::string app = systemApp("Notes", "com.x.notes");
    const std::string c = oldContainer("NOTES", std::string("com.x.notes"), app);
    // As a pass finds it that runs again after one that moved the documents
    // and stopped before the rest.
    fs::remove_all(c + "/Documents");
    auto live = stub_->addLive(2, "com.x.notes");
    fs::create_directories(*live->url + "/Documents");
    ASSERT_TRUE(corvel::testing::writeBytes(*live->url + "/Documents/data.txt", {'d'}));
    EXPECT_TRUE(migrate());
    EXPECT_TRUE(fs::exists(*live->url + "/Documents/data.txt"));
    EXPECT_TRUE(fs::exists(*live->url + "/Library/Caches"));
    EXPECT_FALSE(fs::exists(c));
}

TEST_F(SystemAppMigration, AnUnreadableIdentifierLeavesTheContainer) {
    const std::string app = systemApp("Notes", "com.x.notes");
    const std::string c = oldContainer("BIG", std::nullopt, app);
    // A value longer than the buffer cannot be read (ERANGE): the data stays.
    const std::string huge(2000, 'x');
    ASSERT_EQ(::lsetxattr(c.c_str(), kBPOldContainerBundleIDAttribute, huge.data(), huge.size(), 0), 0);
    EXPECT_TRUE(migrate());
    EXPECT_TRUE(fs::exists(c + "/Documents/data.txt"));
}

}  // namespace
