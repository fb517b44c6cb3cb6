// The five migrator bundles of the old layout's apps, the app index, the
// photo library, the music library and the health store, as upgradeshiftd
// runs them after corvel-migrationctl changed the build: each in its runner
// process, the runner talking to corvel-appregistryd, homesilod and
// corvel-mediad under corvel-launchd, answered to a client of the daemon.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/appregistry/app_install.h"
#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/workspace.h"
#include "platform/crashreport/crash_report.h"
#include "platform/health/store.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/service_address.h"
#include "platform/medialib/library_database.h"
#include "platform/medialib/media_library.h"
#include "platform/medialib/photo_files.h"
#include "platform/migration/migration_environment.h"
#include "platform/paths/paths.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/value/plist.h"
#include "tests/support/launched_system.h"
#include "tests/support/migration_rig.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using corvel::testing::ChildProcess;
using corvel::testing::userVersion;
using corvel::testing::waitUntil;
using platform::Value;
namespace fs = std::filesystem;

// SetUp grants this to the runner process and not to the test process, which has no need of it for
// its own calls.
constexpr const char *kHomeSiloAllowed = "com.ovrin.private.HomeSiloManager.allowed";

// Turns a path as the daemons' data spells it, such as /var/mobile/Media, into the place where the
// test reads and writes it. Paths stored inside planted data may stay unresolved, as HarborPathKey
// and Clock's bundleFolder do below.
std::string device(const std::string &path) { return platform::paths::resolve(path); }

// The parent folders are made first because an ofstream cannot create a file in a missing folder.
// An existing file is replaced.
void writeText(const std::string &path, const std::string &text = "x") {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
}

// The assertion needs a void function. When it fails it leaves this helper alone, and the calling
// test goes on with the failure recorded.
void writePlist(const std::string &path, const Value &value) {
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(platform::plist::writeFileAtomically(path, value, platform::plist::Format::Xml));
}

// The plist names no CFBundleExecutable, so a bundle written here is a folder with metadata and no
// program. Road gets a second plist with that key once it has a binary to sign.
void writeBundle(const std::string &path, const std::string &identifier) {
    writePlist(path + "/Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", Value(identifier)},
                                                             {"CFBundleDisplayName", Value(identifier)},
                                                             {"CFBundleVersion", Value("1.0")}}));
}

// Both tests keep one order: install the bundles, plant the old data, changeBuild, startLauncher,
// migrate. The old build set in SetUp makes the later change a real one, from 1A100 to 2B200.
class OldLayoutTest : public corvel::testing::MigrationTest {
  protected:
    void SetUp() override {
        MigrationTest::SetUp();
        // Still the old release: corvel-migrationctl moves it on.
        ASSERT_TRUE(platform::migration::setCurrentBuildVersion("1A100"));
        // Grants go by program path. The test process needs the client right to ask for a
        // migration and the install right to register Clock itself. The runner holds the rights
        // the migrators use, since they work inside its process. The daemons are listed with no
        // grants.
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
            root_, {{corvel::testing::selfPath(),
                     {{"com.ovrin.upgradeshiftd.client", Value(true)},
                      {platform::medialib::kControlEntitlement, Value(true)},
                      {platform::appregistry::kInstallEntitlement, Value(true)}}},
                    {UPGRADESHIFTD_PATH, {}},
                    {RUNNER_PATH,
                     {{platform::medialib::kMigrationEntitlement, Value(true)},
                      {platform::appregistry::kInstallEntitlement, Value(true)},
                      {kHomeSiloAllowed, Value(true)}}},
                    {MEDIAD_PATH, {}},
                    {APPREGISTRYD_PATH, {}},
                    {HOMESILOD_PATH, {}}}));
    }
    void TearDown() override { corvel::testing::stopLauncher(launcher_, 20s); }

    void install(const std::string &name) { installMigrator(BUNDLES_DIR, name); }

    // The release changes as corvel-migrationctl changes it.
    void changeBuild() {
        // The tool runs to its end here, so the build has already changed when a test goes on to
        // start the launcher.
        auto tool = ChildProcess::start(MIGRATIONCTL_PATH, {"update", "2B200"});
        // An empty status means the tool did not end within 30 seconds. WEXITSTATUS has a meaning
        // only after WIFEXITED, so the checks below keep this order.
        auto status = tool.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }

    void startLauncher() {
        ASSERT_TRUE(corvel::testing::installLaunchDescriptions(root_, DELIVERABLES_DIR,
                                                               {{"upgradeshiftd", UPGRADESHIFTD_PATH},
                                                                {"corvel-mediad", MEDIAD_PATH},
                                                                {"corvel-appregistryd", APPREGISTRYD_PATH},
                                                                {"homesilod", HOMESILOD_PATH}}));
        launchMigrationService(LAUNCHD_PATH);
        // The first test registers an app right after this returns, so the registry's socket has
        // to accept connections by then. Without the wait, that call could come before the daemon
        // listens.
        ASSERT_TRUE(waitUntil([] {
            return corvel::testing::socketAccepting(platform::ipc::serviceSocketPath(platform::appregistry::kServiceName));
        })) << logText();
    }
    // Hides the base's migrate to give the run 90 seconds. The tests expect 1 from a run that did
    // its work, 0 from a failed one, and 2 when asked again on the same build.
    static int64_t migrate() { return MigrationTest::migrate(90s); }

    // An old app container: the bundle, its data and its store metadata.
    std::string oldApp(const std::string &folder, const std::string &name, const std::string &identifier) {
        // The path returned is already resolved, so callers append to it directly. For "ROAD-1"
        // and "Road" the bundle is ROAD-1/Road.app and the notes hold "notes of Road", the text
        // looked for later in the new data container.
        const std::string c = device("/var/mobile/Applications/" + folder);
        writeBundle(c + "/" + name + ".app", identifier);
        writeText(c + "/Documents/notes.txt", "notes of " + name);
        writeText(c + "/MelistoMetadata.plist", "<plist><dict/></plist>");
        return c;
    }
};

// One run has to serve five migrators, so the old data for each is planted before the build
// changes. The checks after it follow the data to its new places, and a second request shows that
// the run was recorded as done.
TEST_F(OldLayoutTest, ARunCarriesTheOldReleasesDataIntoTheNewLayout) {
    for (const char *name : {"AppIndexMover", "BundleUpgradeMover", "VitalsStoreMover", "SongLibraryMover",
                             "PhotoLibraryMover"})
        install(name);
    // Two old app containers, one with a VPN plug-in beside its app; the
    // other's program is signed with its application group.
    const std::string road = oldApp("ROAD-1", "Road", "com.example.road");
    // The test root certificate becomes a code signing anchor in this root, ready for the
    // signature made with the test signer below.
    ASSERT_TRUE(platform::trust::testing::installAnchor("codesigning-root-ca", platform::trust::kCodeSigningAnchorsFolder));
    // Replaces the plist oldApp wrote. CFBundleExecutable must match the file name of the program
    // copied in next, Road.
    writePlist(road + "/Road.app/Info.plist", Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                                                      {"CFBundleExecutable", Value("Road")},
                                                                      {"CFBundleVersion", Value("1.0")}}));
    // Any real program will do, as the test needs something to sign and does not run it. It has to
    // be in place before the signing tool is called.
    fs::copy_file("/bin/true", road + "/Road.app/Road");
    const std::string entitlements = root_.path() + "/road.entitlements.plist";
    // The name group.road appears three times and must agree: in this entitlement, as the key in
    // the install map, and in the AppGroup path checked after the run.
    writePlist(entitlements, Value(Value::Dictionary{{platform::appregistry::kApplicationGroupsEntitlement,
                                                      Value(Value::Array{Value("group.road")})}}));
    {
        using platform::trust::testing::authorityFile;
        // The signing identifier equals the bundle identifier in Info.plist, and the entitlements
        // travel inside the signature. That is how the group name gets into the app's program.
        auto tool = ChildProcess::start(
            CODESIGN_TOOL_PATH, {"sign", "--identifier", "com.example.road", "--entitlements", entitlements,
                                 "--certificate", authorityFile("codesigning-signer"), "--key",
                                 authorityFile("codesigning-signer", ".key.pem"), "--chain",
                                 authorityFile("codesigning-signer", "-chain.pem"), road + "/Road.app/Road"});
        auto status = tool.wait(30s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    }
    // Tunnel stays unsigned and has no program, so the run is tried with a plain bundle as well as
    // with a signed one.
    const std::string tunnel = oldApp("TUNNEL-2", "Tunnel", "com.example.tunnel");
    writeBundle(tunnel + "/Tunnel.vpnplugin", "com.example.tunnel.vpn");
    // An old group container named by the install map, and a safe harbor.
    const std::string oldGroup = device("/var/mobile/Library/GroupContainers/OLD-GROUP");
    writeText(oldGroup + "/shared.txt", "shared");
    // Container holds the resolved path of the old group folder, unlike the safe harbor entry
    // below, which keeps the /var/mobile form.
    writePlist(device("/var/mobile/Library/Caches/com.ovrin.mobile.installation.plist"),
               Value(Value::Dictionary{{"GroupContainers",
                                        Value(Value::Dictionary{{"group.road", Value(Value::Dictionary{
                                                                                  {"Container", Value(oldGroup)}})}})}}));
    // The folder exists because the plist below points to it. No app planted here has the
    // identifier com.example.gone, so the harbor stands on its own.
    fs::create_directories(device("/var/mobile/Library/BundlePlacement/Harbors/gone"));
    writePlist(device("/var/mobile/Library/BundlePlacement/SafeHarbor.plist"),
               Value(Value::Dictionary{
                   {"com.example.gone",
                    Value(Value::Dictionary{{"HarborPathKey", Value("/var/mobile/Library/BundlePlacement/Harbors/gone")}})}}));
    // The app registry's old preference file.
    writeText(device("/var/mobile/Library/Preferences/com.ovrin.RegistryCore/com.ovrin.AppIndex.plist"), "registry");
    // An old camera roll: a photo with its thumbnail beside it, and the old list.
    writeText(device("/var/mobile/Media/DCIM/100OVRIN/IMG_0001.JPG"), "photo");
    writeText(device("/var/mobile/Media/DCIM/100OVRIN/IMG_0001.THM"), "thumb");
    writePlist(device("/var/mobile/Media/DCIM/.MISC/Info.plist"),
               Value(Value::Dictionary{{"Items", Value(Value::Array{Value("IMG_0001.JPG")})}}));
    // An older music library and health store.
    {
        // The inner block ends the life of this handle before corvel-mediad is started on the same
        // library. openStore and exec return an error value, so false means success.
        platform::sqlite::Db db;
        ASSERT_FALSE(platform::medialib::openStore(db));
        ASSERT_FALSE(platform::sqlite::exec(db.db, "INSERT INTO settings (key, value) VALUES ('databaseVersion', 1510000)"));
    }
    const std::string health = platform::health::databasePath();
    fs::create_directories(fs::path(health).parent_path());
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(health.c_str(), &db), SQLITE_OK);
        // A new SQLite database has user_version 0 and this statement does not change it. The
        // check for at least 1 after the run therefore fails unless the store was upgraded.
        ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE settings (key TEXT PRIMARY KEY, value BLOB NOT NULL)", nullptr, nullptr,
                               nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }

    // The change comes before the launcher, so upgradeshiftd starts on a build that differs from
    // the one the data was left by.
    changeBuild();
    startLauncher();
    // The system's own app, as the registry knows it after boot.
    writeBundle(device("/Applications/Clock.app"), "com.example.clock");
    // This has to follow startLauncher, as installApplication needs the registry daemon. It comes
    // before migrate, so the run meets a registry that already holds a system app.
    platform::appregistry::ApplicationRecord clock{"com.example.clock", "Clock", {}, {}};
    clock.bundleFolder = "/Applications/Clock.app";
    clock.bundleType = platform::appregistry::kBundleTypeSystem;
    ASSERT_TRUE(platform::appregistry::installApplication(clock));
    EXPECT_EQ(migrate(), 1) << logText();

    // Both apps are installed, their data in their new data containers.
    for (const auto &[id, name] : {std::pair{"com.example.road", "Road"}, std::pair{"com.example.tunnel", "Tunnel"}}) {
        auto app = platform::appregistry::applicationForBundleID(id);
        ASSERT_TRUE(app) << id << logText();
        EXPECT_FALSE(app->isPlaceholder) << id;
        // With an empty container the path below would shrink to /Documents/notes.txt under the
        // root, so the test stops here instead of reading a wrong file.
        ASSERT_FALSE(app->dataContainer.empty()) << id;
        EXPECT_EQ(corvel::testing::readFile(device(app->dataContainer) + "/Documents/notes.txt"),
                  std::string("notes of ") + name);
    }
    // The group's items are in the group container the app's signature names.
    EXPECT_EQ(corvel::testing::readFile(device("/var/mobile/Containers/Shared/AppGroup/group.road/shared.txt")),
              "shared")
        << logText();
    // The old places must be gone as well, which tells a move from a copy. The Applications folder
    // can disappear only when both old containers have left it.
    EXPECT_FALSE(fs::exists(oldGroup));
    EXPECT_FALSE(fs::exists(device("/var/mobile/Applications")));
    EXPECT_FALSE(fs::exists(device("/var/mobile/Library/Caches/com.ovrin.mobile.installation.plist")));
    EXPECT_TRUE(platform::appregistry::safeHarbors().count("com.example.gone"));
    EXPECT_FALSE(fs::exists(device("/var/mobile/Library/BundlePlacement/SafeHarbor.plist")));
    // The content is a plain word and not a plist, so an equal text shows that the file was
    // carried over as it was.
    EXPECT_EQ(corvel::testing::readFile(device(platform::appregistry::kPreferencesFile)), "registry");
    // The camera roll in the library's layout.
    EXPECT_EQ(corvel::testing::readFile(device("/var/mobile/Media/PhotoData/Metadata/DCIM/100OVRIN/IMG_0001.THM")),
              "thumb");
    // The list name is appended after resolving, so the folder path needs its closing slash.
    EXPECT_TRUE(fs::exists(device("/var/mobile/Media/PhotoData/MISC/") + platform::medialib::kCameraRollListName));
    EXPECT_EQ(platform::medialib::recordedMigrationCalls().size(), 3u);
    // The stores at this release's schema.
    auto library = platform::medialib::Store::open();
    ASSERT_TRUE(library);
    EXPECT_EQ(library->databaseVersion(), platform::medialib::kLibraryDatabaseVersion);
    EXPECT_GE(userVersion(health), 1);
    // Nothing is left to do on the same build.
    EXPECT_EQ(migrate(), 2) << logText();
}

// The counterpart of the run above: when an app cannot be moved, its old container must survive,
// because it may hold the user's sole copy.
TEST_F(OldLayoutTest, AnAppThatCannotBeInstalledFailsTheRunAndKeepsItsContainer) {
    install("BundleUpgradeMover");
    const std::string c = oldApp("ROAD-1", "Road", "com.example.road");
    // A pipe in the bundle: the installer cannot copy it.
    ASSERT_EQ(::mkfifo((c + "/Road.app/pipe").c_str(), 0644), 0);
    changeBuild();
    startLauncher();
    EXPECT_EQ(migrate(), 0) << logText();
    EXPECT_TRUE(fs::exists(c + "/Road.app/Info.plist")) << logText();
    // This plist was not planted by the test, so its presence shows that the migrator reached the
    // container and left a record there.
    EXPECT_TRUE(fs::exists(c + "/com.ovrin.mobile.installation.container_migrator.plist"));
    const std::string reason =
        "com.ovrin.BundlePlacement.-BundleUpgradeMover (BundleUpgradeMover.migrator, user-agnostic) - Returned NO from "
        "-performMigration:";
    // Reports are searched repeatedly because one may appear after the client has its answer. The
    // text is matched as a part of the file, so whatever surrounds it does not matter.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto &path : platform::crashreport::reportPaths())
            if (corvel::testing::readFile(path).find(reason) != std::string::npos) return true;
        return false;
    })) << logText();
    // The failed run still counts for this build: asking again gives 2, not a second attempt with
    // another 0.
    EXPECT_EQ(migrate(), 2) << logText();
}

}  // namespace
