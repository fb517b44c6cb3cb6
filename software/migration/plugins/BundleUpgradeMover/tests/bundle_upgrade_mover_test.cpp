// BundleUpgradeMover over an old layout under a test root, with a stand-in
// installer that records what it is asked and keeps a small registry.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/log/log.h"
#include "platform/value/plist.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_bundle_upgrade_mover.h"
#include "tests/support/test_support.h"

namespace software {
namespace {

using platform::Value;
namespace fs = std::filesystem;

// The stream is a temporary, so the file is flushed and closed when the statement ends, before a
// mover reads it. Text already at the path is replaced.
void writeText(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// A failed ASSERT returns from this helper alone and the calling test runs on. The helper has to
// return void, since a fatal assertion cannot be used in a function that returns a value.
void writePlist(const std::string &path, const Value &value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, value, platform::plist::Format::Xml));
}

// `path` is the bundle directory itself, which comes into being as the parent of Info.plist. The
// identifier is set last, so it wins over a CFBundleIdentifier passed in `extra`.
void writeBundle(const std::string &path, const std::string &identifier, Value::Dictionary extra = {}) {
    extra["CFBundleIdentifier"] = Value(identifier);
    writePlist(path + "/Info.plist", Value(std::move(extra)));
}

// An install adds to or updates `apps`, and the two queries answer from the same map. So a
// placeholder installed for an unknown app gives that app a data container, which the next proxy
// query reports. Tests fill `apps` by hand when the app should be known from the start.
class FakeInstaller : public BPUpgradeInstaller {
  public:
    // The contents are copied at the moment of the call because the mover clears its staging
    // directories afterwards. A test that looked at `package` on disk later would find nothing.
    struct Install {
        std::string package, identifier, packageType;
        Value options;
        std::set<std::string> files;  // names in the package (and its Payload) when installed
        Value info;                   // the placeholder's Info.plist
    };
    // An empty `data` means that no data container is reported for the app. `groups` maps a group
    // identifier to the path of its new container.
    struct App {
        bool placeholder = false;
        std::string data;
        std::map<std::string, std::string> groups;
    };

    // The hook runs before the lookup, so a test can look at the disk at the moment the mover
    // asks. A placeholder answers false here although bundleProxyForIdentifier does return a proxy
    // for it.
    bool isApplicationInstalled(const std::string &identifier) override {
        if (onInstalledQuery) onInstalledQuery(identifier);
        auto it = apps.find(identifier);
        return it != apps.end() && !it->second.placeholder;
    }
    std::optional<BundleProxy> bundleProxyForIdentifier(const std::string &identifier) override {
        auto it = apps.find(identifier);
        if (it == apps.end()) return std::nullopt;
        BundleProxy proxy;
        proxy.bundleIdentifier = identifier;
        if (!it->second.data.empty()) proxy.dataContainerURL = it->second.data;
        proxy.groupContainerURLs = it->second.groups;
        return proxy;
    }
    // The app is known by the identifier in `options`, not by the one in the package's Info.plist.
    // The two are kept apart in the record so that a test can check each.
    bool installPackage(const std::string &package, const Value &options, const Progress &progress,
                        platform::Error *error) override {
        Install made{package, "", "", options, {}, Value()};
        if (const Value *id = options.get("CFBundleIdentifier"); id && id->asString()) made.identifier = *id->asString();
        if (const Value *t = options.get("PackageType"); t && t->asString()) made.packageType = *t->asString();
        // With the error code, a package that cannot be listed gives an empty or partial set
        // instead of an exception. Names are relative to the package, as in
        // "Payload/Road.app/Info.plist".
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(package, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            made.files.insert(fs::relative(it->path(), package).string());
        if (auto info = platform::plist::readFile(package + "/Info.plist")) made.info = *info;
        // Recorded before the outcome is decided, so refused installs are listed too. A test that
        // runs a second migration clears the list first.
        installs.push_back(made);
        // The reason goes out through `progress` and the error returned is the same for every
        // reason. A mover that treats "ApplicationAlreadyInstalled" differently from
        // "InstallFailed" must therefore take it from the progress value.
        if (!failWith.empty()) {
            if (progress) progress(Value(Value::Dictionary{{"Error", Value(failWith)}}));
            if (error) *error = platform::Error::make("test", 1, "refused");
            return false;
        }
        // An entry that exists keeps its data path and groups. For a new app the Placeholder
        // install creates the entry and its container, and the Customer install that follows just
        // clears the flag, so data moved in between stays in place.
        App &app = apps[made.identifier];
        app.placeholder = made.packageType == "Placeholder";
        if (app.data.empty()) {
            app.data = dataRoot + "/" + made.identifier;
            fs::create_directories(app.data);
        }
        return true;
    }
    bool createSafeHarbor(const std::string &harbor, const std::string &identifier, int64_t type,
                          const Value &) override {
        // Noted as identifier@path#type, even when the call then reports failure.
        harbors.push_back(identifier + "@" + harbor + "#" + std::to_string(type));
        return !failHarbors;
    }
    // With `giveIcon` off this is the case of an app that has no icon to offer. The four bytes are
    // enough because the tests check that an icon file is there, not what it shows.
    std::optional<platform::Bytes> homeScreenIconPNGForBundle(const std::string &) override {
        if (!giveIcon) return std::nullopt;
        return platform::Bytes{0x89, 'P', 'N', 'G'};
    }

    std::string dataRoot;
    std::map<std::string, App> apps;
    std::vector<Install> installs;
    std::vector<std::string> harbors;
    std::string failWith;  // a progress "Error" and a failed install
    bool failHarbors = false, giveIcon = true;
    std::function<void(const std::string &)> onInstalledQuery;
};

// Each test has its own root, log and installer. What lasts from one run to the next inside a test
// is the disk and `installer_`, so building another mover on them plays the part of a later
// migration run.
class BundleUpgradeMoverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The data root is resolved below the test root, and must exist before an app container is
        // created in it.
        installer_ = std::make_shared<FakeInstaller>();
        installer_->dataRoot = root_.resolve("/var/mobile/Containers/Data/Application");
        fs::create_directories(installer_->dataRoot);
    }
    const BPGlobalConfiguration &config() { return BPGlobalConfiguration::sharedInstance(); }
    std::string oldContainers() { return config().oldContainerPath(); }
    std::string container(const std::string &name) { return oldContainers() + "/" + name; }
    // Construction already acts on the disk: it removes an empty old containers directory together
    // with the install map. Lay out the files a test needs before calling this.
    std::unique_ptr<BPBundleUpgradeMover> mover() { return std::make_unique<BPBundleUpgradeMover>(installer_); }

    // An old app container with its data and store metadata.
    std::string oldApp(const std::string &name, const std::string &identifier) {
        // The container and the bundle share one name: "Road" gives Road/Road.app. The store
        // metadata lies beside the bundle, not inside it. The container path is returned.
        const std::string c = container(name);
        writeBundle(c + "/" + name + ".app", identifier, {{"CFBundleDisplayName", Value(name)}});
        writeText(c + "/Documents/notes.txt", "notes of " + name);
        writeText(c + "/Library/Preferences/p.plist", "prefs");
        writeText(c + "/MelistoMetadata.plist", "<plist><dict/></plist>");
        return c;
    }

    corvel::testing::TempRoot root_;
    platform::log::MemorySink log_;
    std::shared_ptr<FakeInstaller> installer_;
};

TEST_F(BundleUpgradeMoverTest, WithoutAnOldLayoutTheEstimateIsTwentyAndOnlySafeHarborsAreRegistered) {
    auto m = mover();
    // With nothing to move there are no items to count, so the estimate is the bare base and the
    // progress is a fixed half, not 0 or 1.
    EXPECT_FALSE(m->itemsToMigrate());
    EXPECT_EQ(m->estimatedDuration(), 20.0f);
    EXPECT_EQ(m->migrationProgress(), 0.5f);
    EXPECT_EQ(m->dataClassName(), "BPBundleUpgradeMover");
    EXPECT_TRUE(m->performMigration());
    EXPECT_TRUE(installer_->installs.empty());

    // An empty old containers directory goes at initialisation, with the install map.
    fs::create_directories(oldContainers());
    writePlist(config().oldInstallMapPath(), Value::dictionary());
    const std::string harbors = config().oldDataDirectoryPath() + "/SafeHarbor.plist";
    writePlist(harbors, Value(Value::Dictionary{
                            {"com.example.kept", Value(Value::Dictionary{{"HarborPathKey", Value("/var/harbor/kept")}})},
                            {"com.example.bad", Value("no entry")}}));
    // A new mover is needed, as the clean-up happens when one is built; the first mover was built
    // before these files were there.
    m = mover();
    EXPECT_FALSE(fs::exists(oldContainers()));
    EXPECT_FALSE(fs::exists(config().oldInstallMapPath()));
    EXPECT_FALSE(m->itemsToMigrate());
    EXPECT_EQ(m->estimatedDuration(), 20.0f);
    installer_->failHarbors = true;
    EXPECT_FALSE(m->performMigration());
    EXPECT_TRUE(fs::exists(harbors)) << "a failed registration keeps the harbor map";
    installer_->failHarbors = false;
    // The refused attempt was recorded too, and would show up as a second entry in the comparison
    // below.
    installer_->harbors.clear();
    EXPECT_TRUE(mover()->performMigration());
    // The entry that holds a string instead of a dictionary is passed over. It neither fails the
    // run nor keeps the harbor map from being removed.
    EXPECT_EQ(installer_->harbors, std::vector<std::string>{"com.example.kept@/var/harbor/kept#2"});
    EXPECT_FALSE(fs::exists(harbors));
}

TEST_F(BundleUpgradeMoverTest, AnOldAppMovesItsDataIntoItsNewContainerAndIsReinstalledFromItsContainer) {
    const std::string c = oldApp("Road", "com.example.road");
    // A loose file beside the containers. It must not stop the old directory from being removed at
    // the end.
    writeText(oldContainers() + "/" + kBPWhereDidMyApplicationsGo, "they moved");
    writePlist(config().oldInstallMapPath(), Value::dictionary());
    // The marker is on disk before the installer is first asked.
    bool markedFirst = false;
    installer_->onInstalledQuery = [&](const std::string &) {
        markedFirst = fs::exists(c + "/" + kBPContainerMarkerName);
    };
    auto m = mover();
    ASSERT_TRUE(m->itemsToMigrate());
    // Two entries lie in the old directory, the Road container and the loose file, so the estimate
    // is 20 + 4.5 = 24.5. These values are exact in binary, which lets the floats be compared with
    // EXPECT_EQ.
    EXPECT_EQ(m->estimatedDuration(), 20.0f + 2.25f * 2);
    EXPECT_EQ(m->migrationProgress(), 0.0f);
    EXPECT_TRUE(m->performMigration()) << "log";
    EXPECT_EQ(m->migrationProgress(), 1.0f);
    EXPECT_EQ(m->countItemsMigrated(), 2u);
    EXPECT_TRUE(markedFirst);

    // First a placeholder (the registry did not know the app), then the bundle.
    ASSERT_EQ(installer_->installs.size(), 2u);
    const auto &placeholder = installer_->installs[0];
    EXPECT_EQ(placeholder.packageType, "Placeholder");
    EXPECT_EQ(placeholder.identifier, "com.example.road");
    // The whole dictionary is compared, so a further key copied from the app's Info.plist would
    // fail here. The icon key is added by the mover; oldApp writes none.
    EXPECT_EQ(placeholder.info, Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                                        {"CFBundleDisplayName", Value("Road")},
                                                        {"CFBundleIconFile", Value("Icon.png")}}));
    EXPECT_TRUE(placeholder.files.count("Icon.png"));
    // This comes from the MelistoMetadata.plist in the container; without that file the option is
    // left out, as the last test shows.
    ASSERT_TRUE(placeholder.options.get("StoreMetadata"));
    // Verification for the migrator is asked for the real bundle alone, since the placeholder
    // holds no app to verify.
    EXPECT_FALSE(placeholder.options.get("VerifyForMigrator"));
    EXPECT_EQ(placeholder.options.get("InstallType")->intValue(0), 6);
    EXPECT_FALSE(fs::exists(BPBundleUpgradeMover::placeholderStagingDirectory() + "/com.example.road.app"));

    const auto &real = installer_->installs[1];
    EXPECT_EQ(real.packageType, "Customer");
    // The package is built inside the old container, with the bundle moved below Payload and the
    // metadata next to it. The names were collected during the install; by now the container is
    // gone.
    EXPECT_EQ(real.package, c + "/Staging");
    EXPECT_TRUE(real.files.count("Payload/Road.app/Info.plist"));
    EXPECT_TRUE(real.files.count("MelistoMetadata.plist"));
    EXPECT_TRUE(real.options.get("VerifyForMigrator")->boolValue(false));
    EXPECT_TRUE(real.options.get("SkipBlacklist")->boolValue(false));

    // The path was set by the placeholder install, here the data root plus "/com.example.road".
    // The old files arriving there shows that the data is moved into the container the installer
    // gave out.
    const std::string data = installer_->apps["com.example.road"].data;
    EXPECT_EQ(corvel::testing::readFile(data + "/Documents/notes.txt"), "notes of Road");
    EXPECT_TRUE(fs::exists(data + "/Library/Preferences/p.plist"));
    EXPECT_FALSE(fs::exists(c));
    EXPECT_FALSE(fs::exists(oldContainers()));
    EXPECT_FALSE(fs::exists(config().oldInstallMapPath()));
}

// Calls the inspection step directly, so what happens to a container can be seen without a full
// run. A container with nothing to install is deleted during the inspection itself.
TEST_F(BundleUpgradeMoverTest, ContainersAreRecognisedByWhatTheyHold) {
    struct Case {
        // An empty identifier makes a bare directory without Info.plist. `type`, `bundle` and
        // `second` are null where nothing is expected, and a null `second` beside a record means
        // that the key must be absent.
        const char *name;
        std::vector<std::pair<std::string, std::string>> bundles;  // file name, identifier
        bool regularFile, expectRecord;
        const char *type, *bundle, *second;
        bool removed;
    };
    // The two mixed rows swap the names so that the VPN plug-in sorts first in one of them. The
    // app is the main bundle in both, so the choice does not hang on the order of the directory
    // listing.
    const Case cases[] = {
        {"regular file", {}, true, false, nullptr, nullptr, nullptr, true},
        {"nothing installable", {{"Data.bin", ""}}, false, false, nullptr, nullptr, nullptr, true},
        {"app then vpn", {{"a.app", "com.a"}, {"b.vpnplugin", "com.b"}}, false, true, "App", "a.app", "b.vpnplugin", false},
        {"vpn then app", {{"a.vpnplugin", "com.a"}, {"b.app", "com.b"}}, false, true, "App", "b.app", "a.vpnplugin", false},
        {"vpn only", {{"v.vpnplugin", "com.v"}}, false, true, "VPNBundle", "v.vpnplugin", nullptr, false},
        {"app without identifier", {{"n.app", ""}}, false, false, nullptr, nullptr, nullptr, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string c = container(k.name);
        // Rows share one old directory, so what an earlier row left has to go before the next is
        // laid out.
        fs::remove_all(oldContainers());
        if (k.regularFile) {
            writeText(c, "not a folder");
        } else {
            fs::create_directories(c);
            for (const auto &[file, id] : k.bundles) {
                if (id.empty())
                    fs::create_directories(c + "/" + file);
                else
                    writeBundle(c + "/" + file, id);
            }
        }
        bool early = false;
        auto record = mover()->_introspectContainerOrderResultEarly(c, &early);
        // Must end the test on a mismatch: the record is dereferenced below whenever it exists.
        ASSERT_EQ(record.has_value(), k.expectRecord);
        // symlink_status looks at the entry itself, so a link whose target is gone would still
        // count as present.
        EXPECT_EQ(fs::exists(fs::symlink_status(c)), !k.removed);
        if (!record) continue;
        EXPECT_EQ(*record->get("ContainerType")->asString(), k.type);
        // An app asks to have its result early, a container with a VPN plug-in alone does not.
        EXPECT_EQ(early, std::string(k.type) == "App");
        EXPECT_EQ(*record->get("BundlePath")->asString(), c + "/" + k.bundle);
        if (k.second)
            EXPECT_EQ(*record->get("SecondBundlePath")->asString(), c + "/" + k.second);
        else
            EXPECT_FALSE(record->get("SecondBundlePath"));
    }
}

// Both containers are refused before an installer call is made, and both stay on disk. The run has
// to report failure, or the user's data left in them would pass for migrated.
TEST_F(BundleUpgradeMoverTest, LinkedBundlesAndInvalidMarkersLeaveTheContainerAndFailTheRun) {
    // A linked app: the container is skipped, not removed.
    const std::string linked = container("Linked");
    writeBundle(root_.path() + "/elsewhere/Real.app", "com.example.real");
    fs::create_directories(linked);
    // The link carries the .app name and leads to a real bundle with a valid Info.plist, so a
    // check that follows links would take it for an ordinary app.
    fs::create_directory_symlink(root_.path() + "/elsewhere/Real.app", linked + "/Real.app");
    // An app beside a marker that is no record.
    const std::string marked = oldApp("Marked", "com.example.marked");
    writeText(marked + "/" + kBPContainerMarkerName, "not a property list");
    auto m = mover();
    EXPECT_FALSE(m->performMigration());
    EXPECT_TRUE(installer_->installs.empty());
    // Read through the link, so this holds only while the link and the bundle it leads to are both
    // still there.
    EXPECT_TRUE(fs::exists(linked + "/Real.app/Info.plist"));
    EXPECT_TRUE(fs::exists(marked + "/Marked.app"));
    // Containers that were given up count as handled. The number measures progress, and success
    // has to be read from the result of performMigration.
    EXPECT_EQ(m->countItemsMigrated(), 2u);
    EXPECT_TRUE(log_.contains("Skipping container with app symlink"));
    EXPECT_TRUE(log_.contains("items remain unmigrated"));
}

// The marker decides which paths a later run moves and deletes, so a record that names a path
// outside its own container must not be accepted.
TEST_F(BundleUpgradeMoverTest, AMarkerCountsOnlyForItsOwnContainerAndBundlesDirectlyInIt) {
    const std::string c = oldApp("Road", "com.example.road");
    const std::string marker = c + "/" + kBPContainerMarkerName;
    // Builds a complete record, so each row that uses it differs from the valid one in its paths
    // alone. Without a `second` the key is left out instead of being stored empty.
    auto record = [&](std::string containerPath, std::string bundle, std::optional<std::string> second) {
        Value::Dictionary d{{"ContainerPath", Value(containerPath)},
                            {"BundlePath", Value(bundle)},
                            {"BundleIdentifier", Value("com.example.road")},
                            {"ContainerType", Value("App")}};
        if (second) d["SecondBundlePath"] = Value(*second);
        return Value(std::move(d));
    };
    struct Case {
        const char *name;
        Value marker;
        bool valid;
    };
    // The valid row names a Road.vpnplugin that oldApp never made, so the check is about paths and
    // not about files being there. In the dot-dot row the text before the last slash is the
    // container, yet the path leads to the directory above; comparing parents alone would let it
    // through. An optional key of the wrong type spoils the record and is not treated as missing.
    const Case cases[] = {
        {"its own", record(c, c + "/Road.app", c + "/Road.vpnplugin"), true},
        {"another container", record(root_.path() + "/etc", root_.path() + "/etc/Road.app", std::nullopt), false},
        {"bundle elsewhere", record(c, root_.path() + "/etc/Road.app", std::nullopt), false},
        {"bundle nested", record(c, c + "/Documents/Road.app", std::nullopt), false},
        {"bundle by dot-dot", record(c, c + "/..", std::nullopt), false},
        {"second bundle elsewhere", record(c, c + "/Road.app", std::string("/etc")), false},
        {"second bundle no string", Value(Value::Dictionary{{"ContainerPath", Value(c)},
                                                            {"BundlePath", Value(c + "/Road.app")},
                                                            {"BundleIdentifier", Value("x")},
                                                            {"ContainerType", Value("App")},
                                                            {"SecondBundlePath", Value(int64_t(3))}}),
         false},
        {"no identifier", Value(Value::Dictionary{{"ContainerPath", Value(c)},
                                                  {"BundlePath", Value(c + "/Road.app")},
                                                  {"ContainerType", Value("App")}}),
         false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Each row overwrites the marker of the one before; the container around it stays the
        // same.
        writePlist(marker, k.marker);
        EXPECT_EQ(mover()->_loadAndValidateMigrationMarkerAtURL(marker).has_value(), k.valid);
    }
}

TEST_F(BundleUpgradeMoverTest, AFailedInstallKeepsTheContainerWholeForTheNextRun) {
    const std::string c = oldApp("Road", "com.example.road");
    // Known and not a placeholder, so the run goes straight to the data move and the real install.
    // That leaves the refused install as the one failure in this test.
    installer_->apps["com.example.road"] = {false, installer_->dataRoot + "/road", {}};
    fs::create_directories(installer_->dataRoot + "/road");
    installer_->failWith = "InstallFailed";
    EXPECT_FALSE(mover()->performMigration());
    EXPECT_TRUE(fs::exists(c + "/Road.app/Info.plist")) << "the bundle is back in its container";
    EXPECT_TRUE(fs::exists(c + "/MelistoMetadata.plist"));
    // The staging is undone after the refusal: bundle and metadata go back to where they were, and
    // the marker stays, so its BundlePath is still right for the next run.
    EXPECT_FALSE(fs::exists(c + "/Staging"));
    EXPECT_TRUE(fs::exists(c + "/" + kBPContainerMarkerName));
    // The data was moved before the install was tried and is not moved back. The next run
    // therefore has to cope with a container whose documents are already gone.
    EXPECT_TRUE(fs::exists(installer_->dataRoot + "/road/Documents/notes.txt"));

    // The next run migrates it from its marker.
    installer_->failWith.clear();
    // The refused Customer install is still listed from the first run and would make the count 2.
    installer_->installs.clear();
    EXPECT_TRUE(mover()->performMigration());
    ASSERT_EQ(installer_->installs.size(), 1u) << "installed already: no placeholder";
    EXPECT_EQ(installer_->installs[0].packageType, "Customer");
    EXPECT_FALSE(fs::exists(oldContainers()));
}

// The installer returns false just as in the test before, and the one difference is the reason
// sent through `progress`. With this reason the old bundle is given up and its container removed.
TEST_F(BundleUpgradeMoverTest, AnAppOlderThanTheSystemsOwnCountsAsMigrated) {
    const std::string c = oldApp("Road", "com.example.road");
    installer_->apps["com.example.road"] = {false, installer_->dataRoot + "/road", {}};
    fs::create_directories(installer_->dataRoot + "/road");
    installer_->failWith = "ApplicationAlreadyInstalled";
    EXPECT_TRUE(mover()->performMigration());
    EXPECT_FALSE(fs::exists(c));
    EXPECT_TRUE(log_.contains("older than what's built into the system"));
}

TEST_F(BundleUpgradeMoverTest, APlaceholderMarkedBundleIsNotReinstalled) {
    const std::string c = oldApp("Road", "com.example.road");
    // The mark is put on the bundle in the old container before the mover is built. The registry
    // knows the app as fully installed, so no placeholder is due either.
    ASSERT_TRUE(BPFileManager::defaultManager().markBundleAsPlaceholderWithError(c + "/Road.app", nullptr));
    installer_->apps["com.example.road"] = {false, installer_->dataRoot + "/road", {}};
    fs::create_directories(installer_->dataRoot + "/road");
    EXPECT_TRUE(mover()->performMigration());
    EXPECT_TRUE(installer_->installs.empty());
    // Leaving out the install does not leave out the data: the documents still move before the
    // container goes.
    EXPECT_TRUE(fs::exists(installer_->dataRoot + "/road/Documents/notes.txt"));
    EXPECT_FALSE(fs::exists(c));
}

// The install map names the old group containers and the app's proxy the new ones, and a move
// needs both. The first run has one full pair, the second a pair whose source must not be touched.
TEST_F(BundleUpgradeMoverTest, GroupContainersMoveAndWhatCannotMoveStaysWithItsSource) {
    const std::string mobile = config().mobilePath();
    const std::string oldGroup = mobile + "Containers/Shared/AppGroup/OLD-1";
    const std::string foreign = root_.path() + "/etc/secrets";
    writeText(oldGroup + "/shared.db", "shared");
    writeText(foreign + "/key", "key");
    // Under GroupContainers each group identifier leads to a dictionary with its old path in
    // "Container".
    writePlist(config().oldInstallMapPath(),
               Value(Value::Dictionary{
                   {"GroupContainers",
                    Value(Value::Dictionary{
                        {"group.road", Value(Value::Dictionary{{"Container", Value(oldGroup)}})},
                        {"group.foreign", Value(Value::Dictionary{{"Container", Value(foreign)}})},
                        {"group.nopath", Value(Value::Dictionary{{"Other", Value("x")}})}})}}));
    const std::string newGroup = root_.path() + "/groups/road", newForeign = root_.path() + "/groups/foreign";
    fs::create_directories(newGroup);
    fs::create_directories(newForeign);
    const std::string c = oldApp("Road", "com.example.road");
    // The proxy does not list group.foreign, so that source plays no part in the first run.
    // group.nopath is listed but has no old path in the map; there is nothing to move and the run
    // still succeeds.
    installer_->apps["com.example.road"] = {
        false, installer_->dataRoot + "/road",
        {{"group.road", newGroup}, {"group.nopath", root_.path() + "/groups/nopath"}}};
    fs::create_directories(installer_->dataRoot + "/road");
    EXPECT_TRUE(mover()->performMigration());
    EXPECT_EQ(corvel::testing::readFile(newGroup + "/shared.db"), "shared");
    EXPECT_FALSE(fs::exists(oldGroup));

    // A source outside the mobile root is never moved or removed.
    const std::string c2 = oldApp("Other", "com.example.other");
    // Written anew because a successful run removes the old install map. Now the app does have
    // group.foreign, which pairs the outside source with a real destination.
    writePlist(config().oldInstallMapPath(),
               Value(Value::Dictionary{
                   {"GroupContainers",
                    Value(Value::Dictionary{{"group.foreign", Value(Value::Dictionary{{"Container", Value(foreign)}})}})}}));
    installer_->apps["com.example.other"] = {false, installer_->dataRoot + "/other", {{"group.foreign", newForeign}}};
    fs::create_directories(installer_->dataRoot + "/other");
    // Refusing the source fails the container too, unlike a group without a path, because known
    // data was left behind.
    EXPECT_FALSE(mover()->performMigration());
    EXPECT_TRUE(fs::exists(foreign + "/key"));
    EXPECT_FALSE(fs::exists(newForeign + "/key"));
    EXPECT_TRUE(fs::exists(c2)) << "the container stays for a later run";
}

TEST_F(BundleUpgradeMoverTest, AGroupItemThatCannotMoveKeepsItsSourceAndFailsTheContainer) {
    const std::string oldGroup = config().mobilePath() + "Containers/Shared/AppGroup/OLD-2";
    writeText(oldGroup + "/a.db", "a");
    writePlist(config().oldInstallMapPath(),
               Value(Value::Dictionary{{"GroupContainers", Value(Value::Dictionary{{"group.road", Value(Value::Dictionary{
                                                                                                   {"Container", Value(oldGroup)}})}})}}));
    // The destination is a file: nothing can be moved into it.
    const std::string badGroup = root_.path() + "/groups/file";
    // writeText makes a regular file where the group directory should be, so the move fails at the
    // destination while the source is in order.
    writeText(badGroup, "file");
    const std::string c = oldApp("Road", "com.example.road");
    installer_->apps["com.example.road"] = {false, installer_->dataRoot + "/road", {{"group.road", badGroup}}};
    fs::create_directories(installer_->dataRoot + "/road");
    EXPECT_FALSE(mover()->performMigration());
    // The source keeps its item, and the old app container stays as well, so a later run can try
    // the pair again.
    EXPECT_EQ(corvel::testing::readFile(oldGroup + "/a.db"), "a");
    EXPECT_TRUE(fs::exists(c));
}

TEST_F(BundleUpgradeMoverTest, APlaceholderTakesOnlyShortStringsFromTheAppsInfo) {
    // Each dropped key fails for its own reason: the display name is one character over the limit,
    // the executable is a number, and the principal class is a short string but not a key that
    // placeholders take.
    const Value info(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                       {"CFBundleDisplayName", Value(std::string(kBPPlaceholderInfoValueMax + 1, 'x'))},
                                       {"CFBundleExecutable", Value(int64_t(7))},
                                       {"CFBundleVersion", Value("1.2")},
                                       {"NSPrincipalClass", Value("Other")}});
    EXPECT_EQ(BPBundleUpgradeMover::placeholderInfoFromBundleInfo(info),
              Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                      {"CFBundleVersion", Value("1.2")}}));

    // Without an icon the placeholder goes without one; an identifier that
    // is no single name builds nothing.
    installer_->giveIcon = false;
    const std::string c = oldApp("Road", "com.example.road");
    // Without the metadata file the option is left out quietly; a missing file is not logged as a
    // failed read.
    fs::remove(c + "/MelistoMetadata.plist");
    auto m = mover();
    // Called directly, so neither a marker nor the data move is involved and the one recorded
    // install is the placeholder.
    EXPECT_TRUE(m->_stageAndInstallPlaceholderForBundleAtURLWithIdentifierInContainerURL(c + "/Road.app",
                                                                                        "com.example.road", c));
    ASSERT_EQ(installer_->installs.size(), 1u);
    EXPECT_FALSE(installer_->installs[0].info.get("CFBundleIconFile"));
    EXPECT_FALSE(installer_->installs[0].options.get("StoreMetadata"));
    EXPECT_FALSE(log_.contains("Failed to read"));
    // The identifier becomes a file name in the staging directory, as in "com.example.road.app",
    // so "../x" would lead out of it.
    EXPECT_FALSE(m->_stageAndInstallPlaceholderForBundleAtURLWithIdentifierInContainerURL(c + "/Road.app", "../x", c));
}

}  // namespace
}  // namespace software
