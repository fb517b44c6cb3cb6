// The global configuration: preference switches, paths and the directories
// it makes, the cached scans and the mount map.

#include "software/install/bp_global_configuration.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/keystore/file_protection.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/value/plist.h"
#include "platform/volume/volume.h"
#include "tests/support/test_support.h"

namespace {

using namespace software;
using platform::Value;
namespace fs = std::filesystem;

void setPref(const char *key, Value value) { ASSERT_TRUE(platform::prefs::setValue(kBPInstallationPreferences, key, value)); }

void makeApp(const std::string &folder, const std::string &name, const std::string &id) {
    fs::create_directories(folder + "/" + name);
    Value::Dictionary info{{"CFBundleVersion", Value("1")}};
    if (!id.empty()) info["CFBundleIdentifier"] = Value(id);
    ASSERT_TRUE(platform::plist::writeFileAtomically(folder + "/" + name + "/Info.plist", Value(info),
                                                     platform::plist::Format::Xml));
}

TEST(Configuration, PreferenceSwitches) {
    struct Case {
        std::optional<bool> lower;
        std::optional<int64_t> simultaneous;
        bool wantLower;
        int32_t wantSimultaneous;
    } cases[] = {
        {std::nullopt, std::nullopt, true, 4},
        {false, 0, false, 4},
        {true, -3, true, 4},
        {true, 1, true, 1},
    };
    for (const Case &c : cases) {
        corvel::testing::TempRoot root;
        platform::log::MemorySink sink;
        if (c.lower) setPref("LowerInstallPriority", Value(*c.lower));
        if (c.simultaneous) setPref("SimultaneousInstallsNumber", Value(*c.simultaneous));
        BPGlobalConfiguration config;
        EXPECT_EQ(config.lowerInstallPriority(), c.wantLower);
        EXPECT_EQ(config.nSimultaneousInstallations(), c.wantSimultaneous);
        EXPECT_EQ(sink.contains("Not running installation at background priority"), !c.wantLower);
        EXPECT_EQ(config.uid(), 33u);
    }
}

TEST(Configuration, CodeSigningEnforcementFollowsTheFactUnlessThePreferenceFakesIt) {
    {
        corvel::testing::TempRoot root;
        BPGlobalConfiguration config;
        EXPECT_FALSE(config.codeSigningEnforcementIsDisabled());  // the built-in status enforces
    }
    {
        corvel::testing::TempRoot root;
        fs::create_directories(root.resolve("/etc/corvel"));
        ASSERT_TRUE(platform::plist::writeFileAtomically(root.resolve("/etc/corvel/device-facts.plist"),
                                                         Value(Value::Dictionary{{"CodeSigningStatus", Value(int64_t{0})}}),
                                                         platform::plist::Format::Xml));
        BPGlobalConfiguration relaxed;
        EXPECT_TRUE(relaxed.codeSigningEnforcementIsDisabled());
        setPref("FakeCodeSigningNotDisabled", Value(true));
        BPGlobalConfiguration faked;
        EXPECT_FALSE(faked.codeSigningEnforcementIsDisabled());
    }
}

TEST(Configuration, DirectoriesAreMadeWithTheirClasses) {
    corvel::testing::TempRoot root;
    BPGlobalConfiguration config;
    const std::string staging = config.stagingRoot();
    EXPECT_EQ(staging, root.resolve("/var/appwrightd/Library/Caches/com.ovrin.mobile.appwrightd.staging"));
    struct Want {
        std::string path;
        bool classed;
    } wants[] = {{staging, true}, {config.cachesDirectory(), false}, {config.dataDirectory(), true},
                 {config.logDirectory(), true}, {config.backedUpStateDirectory(), false}};
    for (const Want &w : wants) {
        SCOPED_TRACE(w.path);
        struct stat st {};
        ASSERT_EQ(::stat(w.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        int cls = -1;
        EXPECT_EQ(::getxattr(w.path.c_str(), platform::keystore::kProtectionClassAttribute, nullptr, 0) >= 0, w.classed);
        if (w.classed) {
            ASSERT_EQ(platform::keystore::getProtectionClassOfPath(w.path, &cls), 0);
            EXPECT_EQ(cls, 4);
        }
    }
    EXPECT_EQ(config.roleUserMigrationMarkerFilePath(),
              root.resolve("/var/appwrightd/Library/BundlePlacement/RoleUserMigration.plist"));
    // No container manager client: no helper log directory.
    platform::log::MemorySink sink;
    EXPECT_FALSE(config.helperLogDirectory());
    EXPECT_TRUE(sink.contains("Failed to retrieve system group container: 1"));
}

TEST(Configuration, HelperLogDirectoryFromTheGroupContainerIsNotWorldWritable) {
    corvel::testing::TempRoot root;
    const std::string group = root.path() + "/group";
    BPGlobalConfiguration::setSystemGroupContainerLookup([&](const std::string &name, uint64_t *) {
        EXPECT_EQ(name, kBPHelperLogsGroup);
        return std::optional<std::string>(group);
    });
    BPGlobalConfiguration config;
    auto dir = config.helperLogDirectory();
    BPGlobalConfiguration::setSystemGroupContainerLookup(nullptr);
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, group + "/Library/Logs");
    EXPECT_EQ(fs::status(*dir).permissions(), fs::perms(0755));
}

TEST(Configuration, ScansAreCachedMissingFoldersAreEmptyAndTheLaterBundleWins) {
    corvel::testing::TempRoot root;
    BPGlobalConfiguration config;
    EXPECT_TRUE(config.systemAppBundleIDToInfoMap().empty());
    makeApp(root.resolve("/Applications"), "One.app", "com.x.one");
    EXPECT_TRUE(config.systemAppBundleIDToInfoMap().empty());  // kept until a re-scan
    config.reScanSystemApps();
    auto map = config.systemAppBundleIDToInfoMap();
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("com.x.one").get(kBPBundleURLKey)->stringValue(), root.resolve("/Applications/One.app"));

    makeApp(root.resolve("/Applications"), "NoID.app", "");
    makeApp(root.resolve("/Applications"), "Other.bundle", "com.x.other");
    fs::create_directories(root.resolve("/elsewhere"));
    makeApp(root.resolve("/elsewhere"), "Linked.app", "com.x.linked");
    fs::create_symlink(root.resolve("/elsewhere/Linked.app"), root.resolve("/Applications/Linked.app"));
    config.reScanSystemApps();
    EXPECT_EQ(config.systemAppBundleIDToInfoMap().size(), 1u);

    // Placeholders: their identifiers stay across a re-scan.
    makeApp(root.resolve("/System/Library/AppPlaceholders"), "P.app", "com.x.p");
    makeApp(root.resolve("/System/Library/AppPlaceholders/P.app/PlugIns"), "E.appex", "com.x.p.e");
    EXPECT_EQ(config.systemAppPlaceholderBundleIDs(), std::set<std::string>{"com.x.p"});
    EXPECT_EQ(config.systemAppPlaceholderPluginBundleIDs(), std::set<std::string>{"com.x.p.e"});
    makeApp(root.resolve("/System/Library/AppPlaceholders"), "Q.app", "com.x.q");
    config.reScanSystemApps();
    EXPECT_EQ(config.systemAppPlaceholderBundleIDToInfoMap().size(), 2u);
    EXPECT_EQ(config.systemAppPlaceholderBundleIDs(), std::set<std::string>{"com.x.p"});

    makeApp(root.resolve("/System/Library/Frameworks"), "F.framework", "com.x.f");
    config.reScanSystemApps();
    EXPECT_EQ(config.builtInFrameworkBundleIDs(), std::set<std::string>{"com.x.f"});
}

TEST(Configuration, MountMapAndDiskImageFolders) {
    corvel::testing::TempRoot root;
    BPGlobalConfiguration config;
    ASSERT_EQ(platform::volume::mountVolume("/dev/disk5s1", "/Developer", "hfs"), 0);
    auto map = config._mountFromToOnMap();
    ASSERT_TRUE(map);
    EXPECT_EQ(map->at("/dev/disk5s1"), "/Developer");
    EXPECT_EQ(map->at("/dev/disk0s1s2"), "/private/var");
    const auto dirs = config.diskImageApplicationsDirectories();
    ASSERT_EQ(dirs.size(), 1u);
    EXPECT_EQ(dirs.back(), config.developerAppsDirectory());
}

}  // namespace
