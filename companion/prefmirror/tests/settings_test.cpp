// The sync bundles' model: what is mirrored, accepted and backed up, and how
// faults in one bundle are logged and skipped. Which of two bundles is read
// first is the folder listing's order, so conflicts are staged in one bundle.

#include <gtest/gtest.h>

#include <filesystem>

#include "companion/prefmirror/tps_settings.h"
#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

using namespace companion;
using platform::Value;

namespace {

class TPSSettingsTest : public ::testing::Test {
  protected:
    void bundle(const std::string &name, Value info) {
        const std::string dir = root_.path() + "/bundles/" + name;
        std::filesystem::create_directories(dir);
        info.set("CFBundleIdentifier", Value("com.example." + name));
        ASSERT_TRUE(platform::plist::writeFileAtomically(dir + "/Info.plist", info, platform::plist::Format::Xml));
    }
    static Value entry(const std::string &domain, const std::string &action, Value::Array keys,
                       Value::Dictionary extra = {}) {
        Value e = Value(std::move(extra));
        e.set("TPSDefaultsDomain", Value(domain));
        e.set("TPSAction", Value(action));
        e.set("TPSDefaultsKeys", Value(std::move(keys)));
        return e;
    }
    static Value domains(Value::Array entries) {
        Value info = Value::dictionary();
        info.set("TPSDomains", Value(std::move(entries)));
        return info;
    }
    void load() { settings_.loadSettingsBundlesFromDirectory(root_.path() + "/bundles"); }

    corvel::testing::TempRoot root_;
    TPSSettings settings_;
};

TEST_F(TPSSettingsTest, FileBackupOnlyBundleStandardizesPathsAndDirectories) {
    Value info = Value::dictionary();
    Value fb = Value::dictionary();
    fb.set("TPSFilePaths", Value("/var/mobile//Library/./a.plist"));
    fb.set("TPSDirectoryPaths", Value(Value::Array{Value("/var/mobile/Media/"), Value("/var/mobile/Media"),
                                                   Value("/var/x/../y")}));
    info.set("TPSFileBackup", fb);
    bundle("files.bundle", info);
    load();
    EXPECT_TRUE(settings_.syncedUserDefaults().empty());
    EXPECT_EQ(settings_.backupableFiles(), (std::set<std::string>{"/var/mobile/Library/a.plist"}));
    EXPECT_EQ(settings_.backupableDirectories(), (std::set<std::string>{"/var/mobile/Media/", "/var/y/"}));
    EXPECT_TRUE(settings_.isBackupableFile("/var/mobile/Media/sub/f"));
    EXPECT_TRUE(settings_.isBackupableFile("/var/mobile//Library/a.plist"));
    EXPECT_FALSE(settings_.isBackupableFile("/var/mobile/MediaX"));
    EXPECT_FALSE(settings_.isBackupableFile("/var/mobile/Media"));
}

TEST_F(TPSSettingsTest, SyncWhitelistAndFirstDeclarationWins) {
    bundle("a.bundle",
           domains({entry("d", "TwoWaySync", {Value("tw")},
                          {{"TPSChangeNotificationName", Value("com.example.changed")}, {"TPSCloudEnabled", Value(1)}}),
                    entry("d", "OneWaySync", {Value("ow")}, {{"TPSChangeNotificationName", Value("dropped")}}),
                    entry("d", "OneWaySync", {Value("ow")}, {{"TPSContainer", Value("com.example.app")}})}));
    platform::log::MemorySink sink;
    load();
    auto d = settings_.syncedUserDefaults().at("d");
    ASSERT_EQ(d->keys.size(), 2u);
    EXPECT_TRUE(d->keys.at("tw")->twoWaySync);
    EXPECT_TRUE(d->keys.at("tw")->isCloudEnabled);
    EXPECT_FALSE(d->keys.at("ow")->container.has_value());
    EXPECT_TRUE(sink.contains("already syncing in domain d for bundle"));

    auto w = settings_.whitelisedUserDefaults().at("d");
    ASSERT_EQ(w->keys.size(), 1u);
    EXPECT_TRUE(w->keys.at("tw")->twoWaySync);
    EXPECT_EQ(*w->keys.at("tw")->notificationNames, (std::set<std::string>{"com.example.changed"}));
}

TEST_F(TPSSettingsTest, WhitelistContainersMergeOrConflict) {
    bundle("a.bundle", domains({entry("d", "Whitelist", {Value("k"), Value("j")},
                                      {{"TPSContainer", Value("c1")}, {"TPSChangeNotificationName", Value("n1")}}),
                                entry("d", "Whitelist", {Value("k")},
                                      {{"TPSContainer", Value("c1")}, {"TPSChangeNotificationName", Value("n2")}}),
                                entry("d", "TwoWaySync", {Value("j")}, {{"TPSContainer", Value("c2")}})}));
    platform::log::MemorySink sink;
    load();
    auto w = settings_.whitelisedUserDefaults().at("d");
    EXPECT_EQ(*w->keys.at("k")->notificationNames, (std::set<std::string>{"n1", "n2"}));
    EXPECT_FALSE(w->keys.at("k")->twoWaySync);
    EXPECT_EQ(*w->keys.at("j")->container, "c1");
    EXPECT_FALSE(w->keys.at("j")->twoWaySync);
    EXPECT_TRUE(sink.contains("Cannot overwrite existing container c1 with c2 for whitelisted <d, j> in bundle"));
}

TEST_F(TPSSettingsTest, BackupEntriesGroupByContainer) {
    bundle("a.bundle", domains({entry("d1", "Backup", {Value("k1")}, {{"TPSContainer", Value("c")}}),
                                entry("d2", "Backup", {Value("k2")}, {{"TPSContainer", Value("c")}}),
                                entry("d3", "Backup", {Value("k3")}, {{"TPSChangeNotificationName", Value("n")}})}));
    load();
    const auto &containers = settings_.backupableUserDefaultContainers();
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_EQ(containers.at("c")->domains.size(), 2u);
    EXPECT_FALSE(containers.at("")->container.has_value());
    auto d3 = settings_.backupableUserDefaultDomainForContainerDomain(std::nullopt, "d3");
    ASSERT_TRUE(d3);
    EXPECT_EQ(d3->container.lock(), containers.at(""));
    auto k3 = settings_.backupableUserDefaultKeyForContainerDomainKey(std::nullopt, "d3", "k3");
    ASSERT_TRUE(k3);
    EXPECT_EQ(*k3->notificationNames, (std::set<std::string>{"n"}));
    EXPECT_EQ(k3->domain.lock(), d3);
    EXPECT_FALSE(settings_.backupableUserDefaultDomainForContainerDomain("c", std::nullopt));
    EXPECT_FALSE(settings_.backupableUserDefaultDomainForContainerDomain("c", "d3"));
}

TEST_F(TPSSettingsTest, FaultyEntriesAreSkippedWithTheirMessages) {
    Value prefixOnly = entry("p", "OneWaySync", {});
    prefixOnly.set("TPSDefaultsKeyPrefixes", Value(Value::Array{Value("pre.")}));
    bundle("a.bundle",
           domains({entry("e", "OneWaySync", {}), prefixOnly,
                    entry("c", "OneWaySync", {Value("k")}, {{"TPSCloudEnabled", Value("yes")}}),
                    entry("x", "Mirror", {Value("k")}), Value("not a dictionary"),
                    entry("ok", "OneWaySync", {Value("k")})}));
    Value notArray = Value::dictionary();
    notArray.set("TPSDomains", Value("d"));
    Value fb = Value::dictionary();
    fb.set("TPSFilePaths", Value("/skipped"));
    notArray.set("TPSFileBackup", fb);
    bundle("b.bundle", notArray);
    std::filesystem::create_directories(root_.path() + "/bundles/broken.bundle");
    std::filesystem::create_directories(root_.path() + "/bundles/ignored.bundlex");

    platform::log::MemorySink sink;
    load();
    EXPECT_TRUE(sink.contains("Missing TPSDefaultsKeys or TPSDefaultsKeyPrefixes entry for bundle: a.bundle."));
    EXPECT_TRUE(sink.contains("Malformed bundle plist for bundle: a.bundle. Key TPSCloudEnabled expected to be of "
                              "type number."));
    EXPECT_TRUE(sink.contains("Action Mirror not supported in bundle (a.bundle)."));
    EXPECT_TRUE(sink.contains("Unable to read bundle: broken.bundle"));
    EXPECT_FALSE(sink.contains("ignored.bundlex"));
    const auto &synced = settings_.syncedUserDefaults();
    EXPECT_EQ(synced.size(), 2u);
    EXPECT_TRUE(synced.count("ok"));
    ASSERT_TRUE(synced.count("p"));
    EXPECT_EQ(synced.at("p")->entryForKey("pre.x")->key, "pre.");
    EXPECT_FALSE(synced.at("p")->entryForKey("other"));
    EXPECT_TRUE(settings_.backupableFiles().empty());
}

TEST_F(TPSSettingsTest, MissingOrPlainFileFolderLeavesEverythingEmpty) {
    platform::log::MemorySink sink;
    load();
    EXPECT_TRUE(sink.contains("does not exist"));
    std::filesystem::create_directories(root_.path());
    FILE *f = std::fopen((root_.path() + "/bundles").c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    load();
    EXPECT_TRUE(sink.contains("is not a directory"));
    EXPECT_TRUE(settings_.syncedUserDefaults().empty());
}

}  // namespace
