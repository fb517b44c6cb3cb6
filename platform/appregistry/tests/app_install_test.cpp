// Installing packages with the installer's options against the registry's
// service core in process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "platform/appregistry/app_install.h"
#include "platform/appregistry/workspace.h"
#include "platform/bundle/bundle.h"
#include "platform/containers/containers.h"
#include "platform/ipc/listener.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

namespace platform::appregistry {
namespace {

namespace fs = std::filesystem;

using corvel::testing::selfPath;

// Installs small package folders through the client calls against a registry service running in
// this process, then checks both the record returned and the files on disk. SetUp grants the
// test's own executable the install entitlement and starts the service; TearDown stops it.
// package() and roadWithMetadata() build the input under root_, while paths::resolve turns device
// paths into the real ones the checks read. Tests about updates call serveContainers first, so
// that successive versions land in one container. Several tests make the registry's folder or a
// state file unusable and check that what was there before is kept.
class AppInstallTest : public ::testing::Test {
  protected:
    // The test is its own client, so the policy names its own executable. It is written before the
    // service starts.
    void SetUp() override {
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), {{kInstallEntitlement, Value(true)}}}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.appinstall"));
        ASSERT_TRUE(listener);
        server_ = AppRegistryServer::createWithListener(listener);
    }
    // The container manager exists just in tests that called serveContainers.
    void TearDown() override {
        if (containerManager_) {
            containerManager_->cancel();
            // containerPeers_ is filled on this queue, so it is emptied there as well. Waiting for
            // the block also lets handlers queued earlier finish while the fixture still exists.
            containerQueue_->sync([this] {
                for (auto &peer : containerPeers_) peer->cancel();
                containerPeers_.clear();
            });
        }
        server_->cancel();
    }

    // A container manager that gives each app one bundle container, the
    // same at every install (an update lands where the version before it
    // was), and one data container.
    void serveContainers(const std::string &bundleContainer) {
        containerQueue_ = dispatch::Queue::createSerial("test.appinstall.containers");
        containerManager_ = ipc::Listener::create(containers::kServiceName, containerQueue_);
        ASSERT_TRUE(containerManager_);
        containerManager_->setEventHandler([this, bundleContainer](const ipc::ListenerEvent &event) {
            if (!event.peer) return;
            // The handler is stored in the peer itself; a strong pointer in it would make a cycle
            // and the connection would never be released.
            std::weak_ptr<ipc::Connection> weak = event.peer;
            event.peer->setEventHandler([weak, bundleContainer](const Value &m) {
                auto peer = weak.lock();
                Value reply = ipc::createReply(m);
                // No reply is built for a message that expects none, and a peer already gone
                // cannot be answered.
                if (!peer || reply.isNull()) return;
                const Value *cls = m.get(containers::kKeyContainerClass);
                // Requests of another class, or without one, get the data container.
                const bool bundle = cls && cls->uintValue() == containers::kClassAppBundle;
                reply.set(containers::kReplyError, Value(containers::kErrorNone));
                reply.set(containers::kReplyPath,
                          Value(paths::resolve(bundle ? bundleContainer : "/var/mobile/Containers/Data/ROAD")));
                // The path is the same at every request but the UUID is new each time, so tests
                // can rely on the path only.
                reply.set(containers::kReplyUUID, Value(Value::Uuid::random()));
                peer->send(reply);
            });
            // Keeps the connection alive beyond this handler, since the peer's own handler holds
            // it weakly.
            containerPeers_.push_back(event.peer);
            event.peer->activate();
        });
        containerManager_->activate();
    }

    // The Road app's package of this version, made anew, its store metadata
    // and artwork naming the version.
    std::string roadWithMetadata(const std::string &version) {
        // package() writes into whatever folder it finds, so the earlier version's files are
        // cleared first.
        fs::remove_all(root_.path() + "/packages/Road");
        const std::string folder = package("Road", "com.example.road", version);
        // Replaces the fixed text package() has just written, so that a test can tell from the
        // content which version's metadata it finds.
        std::ofstream(folder + "/" + kStoreMetadataFileName, std::ios::trunc) << "metadata of " << version;
        fs::create_directories(folder + "/MelistoArtwork");
        std::ofstream(folder + "/MelistoArtwork/cover", std::ios::trunc) << "cover of " << version;
        return folder;
    }

    // A package folder: Payload/<name>.app and the store's metadata beside it.
    std::string package(const std::string &name, const std::string &id, const std::string &version) {
        // The folder depends on the name alone: a second call for the same name rewrites
        // Info.plist and the metadata but leaves other files where they are.
        const std::string folder = root_.path() + "/packages/" + name;
        fs::create_directories(folder + "/Payload/" + name + ".app");
        // A failure is recorded without ending the function, because GoogleTest's fatal assertions
        // need a function that returns void.
        EXPECT_TRUE(plist::writeFileAtomically(folder + "/Payload/" + name + ".app/Info.plist",
                                               Value(Value::Dictionary{{"CFBundleIdentifier", Value(id)},
                                                                       {"CFBundleVersion", Value(version)}}),
                                               plist::Format::Xml));
        std::ofstream(folder + "/" + kStoreMetadataFileName) << "<plist><dict/></plist>";
        return folder;
    }

    // Declared first and so destroyed last, after the server and the listeners that work with
    // files under it.
    corvel::testing::TempRoot root_;
    std::shared_ptr<AppRegistryServer> server_;
    std::shared_ptr<dispatch::Queue> containerQueue_;
    std::shared_ptr<ipc::Listener> containerManager_;
    std::vector<std::shared_ptr<ipc::Connection>> containerPeers_;  // on containerQueue_
};

TEST_F(AppInstallTest, APlaceholderIsReplacedByTheRealBundleWhichKeepsItsMetadata) {
    // The placeholder's metadata comes as bytes in the options, because the path installed below
    // is the .app folder itself and not the package with the file beside it.
    const Value placeholderOptions(Value::Dictionary{{kInstallOptionPackageType, Value(kPackageTypePlaceholder)},
                                                     {kInstallOptionStoreMetadata, Value(Bytes{'m', 'd'})}});
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1") + "/Payload/Road.app",
                                          placeholderOptions, nullptr));
    auto placeholder = applicationForBundleID("com.example.road");
    ASSERT_TRUE(placeholder);
    EXPECT_TRUE(placeholder->isPlaceholder);
    // The folder around the bundle, where the store metadata is kept.
    const std::string first = paths::resolve(fs::path(placeholder->bundleFolder).parent_path().string());
    EXPECT_EQ(corvel::testing::readFile(first + "/" + kStoreMetadataFileName), "md");

    // The second install takes the package folder, and its identifier option agrees with the
    // bundle's.
    const Value options(Value::Dictionary{{kInstallOptionInstallType, Value(kInstallTypeMigrated)},
                                          {kInstallOptionBundleIdentifier, Value("com.example.road")},
                                          {kInstallOptionVerifyForMigrator, Value(true)}});
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "2"), options, nullptr));
    auto real = applicationForBundleID("com.example.road");
    ASSERT_TRUE(real);
    EXPECT_FALSE(real->isPlaceholder);
    // No container manager is served in this test, and the real app ends up in a different folder
    // from the placeholder. That is why the first can be expected to be gone while the second
    // exists.
    const std::string second = paths::resolve(fs::path(real->bundleFolder).parent_path().string());
    EXPECT_TRUE(fs::exists(second + "/" + kStoreMetadataFileName));
    EXPECT_FALSE(fs::exists(first)) << "the placeholder's bundle goes";
}

TEST_F(AppInstallTest, APackageIsRefusedForAnotherIdentifierOrWhenNotNewerThanTheSystemsCopy) {
    std::vector<std::string> errors;
    // Collects the error names sent as progress, in order, across the three refused installs
    // below.
    auto progress = [&](const Value &p) {
        if (const Value *e = p.get(kProgressErrorKey); e && e->asString()) errors.push_back(*e->asString());
    };
    Error error;
    // The option asks for "com.x" while the bundle says "com.example.road".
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
    // Registered directly as a record, not installed from a package, since it stands for an app
    // that came with the system.
    ApplicationRecord clock{"com.example.clock", "Clock", {}, {}};
    clock.bundleFolder = system;
    clock.bundleType = kBundleTypeSystem;
    ASSERT_TRUE(installApplication(clock));
    // "4.9" is older than the registered "5.0". "5" is the same version written shorter, so it is
    // not newer either, though the strings differ.
    for (const char *version : {"4.9", "5"})
        EXPECT_FALSE(installPackageWithOptions(package("Clock", "com.example.clock", version), Value::dictionary(),
                                               progress, &error))
            << version;
    // One entry for each refusal: the identifier first, then "4.9" and "5".
    EXPECT_EQ(errors, (std::vector<std::string>{"BundleIdentifierMismatch", kErrorApplicationAlreadyInstalled,
                                                kErrorApplicationAlreadyInstalled}));
    // "5.10" is newer than "5.0", so an app under the same identifier as the system's copy may be
    // installed.
    EXPECT_TRUE(installPackageWithOptions(package("Clock", "com.example.clock", "5.10"), Value::dictionary(), progress));
}

// An app registered with its bundle straight in the bundle container
// folder, or with a folder written through "..", takes only its own bundle
// with it; the folder and the other apps in it stay.
TEST_F(AppInstallTest, RemovingOrReplacingAnAppOutsideAContainerOfItsOwnLeavesTheOtherApps) {
    // Road is the neighbour whose bundle must survive the cases below.
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1"), Value::dictionary(), nullptr));
    const std::string road = paths::resolve(applicationForBundleID("com.example.road")->bundleFolder);
    ASSERT_TRUE(fs::is_directory(road));
    const std::string containers = "/var/containers/Bundle/Application";
    // Has to exist so that "Other/.." in the paths below leads back to the shared folder on disk.
    fs::create_directories(paths::resolve(containers + "/Other"));
    struct Case {
        std::string bundleFolder;
        bool reinstall;
    };
    // Two spellings of the same folder, each once removed and once reinstalled. The textual parent
    // of "Other/../Flat.app" is "Other/..", which is the shared folder again and not a container
    // of Flat's own.
    for (const Case &c : {Case{containers + "/Flat.app", false}, Case{containers + "/Flat.app", true},
                          Case{containers + "/Other/../Flat.app", false},
                          Case{containers + "/Other/../Flat.app", true}}) {
        SCOPED_TRACE(c.bundleFolder + (c.reinstall ? " reinstalled" : " removed"));
        // Made anew for each case, since the case before it took the bundle away.
        fs::create_directories(paths::resolve(containers + "/Flat.app"));
        ApplicationRecord flat{"com.example.flat", "Flat", {}, {}};
        flat.bundleFolder = c.bundleFolder;
        ASSERT_TRUE(installApplication(flat));
        if (c.reinstall) {
            // The old bundle is to be cleared away without touching the one just installed, so the
            // record is read again and its folder checked.
            ASSERT_TRUE(installPackageWithOptions(package("Flat", "com.example.flat", "2"), Value::dictionary(), nullptr));
            const auto now = applicationForBundleID("com.example.flat");
            ASSERT_TRUE(now);
            EXPECT_TRUE(fs::is_directory(paths::resolve(now->bundleFolder))) << "the new bundle stays";
        } else {
            ASSERT_TRUE(uninstallApplicationWithOptions("com.example.flat", Value(), nullptr));
        }
        // Would fail if the folder around Flat.app were taken for its container and removed whole.
        EXPECT_TRUE(fs::is_directory(road)) << "another app's bundle went with it";
        EXPECT_TRUE(fs::is_directory(paths::resolve(containers + "/Other")));
        // A reinstalled Flat is still registered; it goes so that the next case starts without it.
        if (c.reinstall) {
            ASSERT_TRUE(uninstallApplicationWithOptions("com.example.flat", Value(), nullptr));
        }
    }
}

// The executable an Info.plist names is a file of the bundle: a name that
// climbs out of it is refused rather than taken for the app's.
TEST_F(AppInstallTest, AnExecutableOutsideItsBundleIsRefused) {
    // From inside Road.app, "bin/../../road" goes down one and up two and ends beside the bundle,
    // and ".." is the folder around it. "MacOS/.." comes back to the bundle folder itself, which
    // is inside but is no file.
    for (const char *executable : {"../../../../../../usr/bin/env", "bin/../../road", "..", "MacOS/.."}) {
        SCOPED_TRACE(executable);
        const std::string folder = package("Road", "com.example.road", "1");
        // Overwrites the Info.plist that package() made; this one names an executable and has no
        // version.
        ASSERT_TRUE(plist::writeFileAtomically(
            folder + "/Payload/Road.app/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                    {"CFBundleExecutable", Value(executable)}}),
            plist::Format::Xml));
        Error error;
        EXPECT_FALSE(installPackageWithOptions(folder, Value::dictionary(), nullptr, &error));
        // A refused install must leave no record behind.
        EXPECT_FALSE(applicationForBundleID("com.example.road"));
    }
    // The counterpart: a plain name is accepted, so the refusals above are due to the names. The
    // package holds no file called Road, and the install succeeds all the same.
    const std::string folder = package("Road", "com.example.road", "1");
    ASSERT_TRUE(plist::writeFileAtomically(folder + "/Payload/Road.app/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                                                   {"CFBundleExecutable", Value("Road")}}),
                                           plist::Format::Xml));
    ASSERT_TRUE(installPackageWithOptions(folder, Value::dictionary(), nullptr));
    const auto road = applicationForBundleID("com.example.road");
    ASSERT_TRUE(road);
    // The record keeps the executable as a path below the bundle's device folder, not as the bare
    // name from Info.plist.
    EXPECT_EQ(road->executable, road->bundleFolder + "/Road");
}

// An executable reached through a link (the file itself, or a folder on
// its way) is another program's, whatever its name: refused as well.
TEST_F(AppInstallTest, AnExecutableThatIsALinkOutOfItsBundleIsRefused) {
    const std::string program = root_.path() + "/elsewhere/daemon";
    fs::create_directories(fs::path(program).parent_path());
    std::ofstream(program) << "another program";
    struct Case {
        const char *executable;
        std::string link, target;
    };
    // In turn: the executable is a link, a folder on the way to it is a link, and the linked file
    // is named with a leading slash.
    for (const Case &c : {Case{"Road", "Road", program}, Case{"MacOS/Road", "MacOS", fs::path(program).parent_path()},
                          Case{"/Road", "Road", program}}) {
        SCOPED_TRACE(c.executable);
        const std::string folder = package("Road", "com.example.road", "1");
        const std::string bundle = folder + "/Payload/Road.app";
        // The link is made in the package before the install, so the installer meets it while
        // examining the bundle.
        fs::create_symlink(c.target, bundle + "/" + c.link);
        ASSERT_TRUE(plist::writeFileAtomically(
            bundle + "/Info.plist",
            Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                    {"CFBundleExecutable", Value(c.executable)}}),
            plist::Format::Xml));
        Error error;
        EXPECT_FALSE(installPackageWithOptions(folder, Value::dictionary(), nullptr, &error));
        EXPECT_FALSE(applicationForBundleID("com.example.road"));
        // package() would keep the old link, and creating one of the same name again would throw.
        fs::remove_all(folder);
    }
    // A file of the bundle itself, beside a link to another, is the app's.
    const std::string folder = package("Road", "com.example.road", "1");
    const std::string bundle = folder + "/Payload/Road.app";
    std::ofstream(bundle + "/Road") << "the app";
    // Nothing names Helper as the executable, so a link out of the bundle is no reason by itself
    // to refuse the app.
    fs::create_symlink(program, bundle + "/Helper");
    ASSERT_TRUE(plist::writeFileAtomically(bundle + "/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.road")},
                                                                   {"CFBundleExecutable", Value("Road")}}),
                                           plist::Format::Xml));
    ASSERT_TRUE(installPackageWithOptions(folder, Value::dictionary(), nullptr));
    const auto road = applicationForBundleID("com.example.road");
    ASSERT_TRUE(road);
    EXPECT_EQ(road->executable, road->bundleFolder + "/Road");
}

// A link inside a package's store metadata travels as a link: the
// installer never reads what it points at into the app's container.
TEST_F(AppInstallTest, LinksInsideStoreMetadataAreNotFollowed) {
    const std::string secret = root_.path() + "/secret";
    std::ofstream(secret) << "not for apps";
    const std::string folder = package("Road", "com.example.road", "1");
    fs::create_directories(folder + "/MelistoArtwork");
    // Takes the place of the artwork file an ordinary package has there.
    fs::create_symlink(secret, folder + "/MelistoArtwork/cover");
    ASSERT_TRUE(installPackageWithOptions(folder, Value::dictionary(), nullptr));
    const auto road = applicationForBundleID("com.example.road");
    ASSERT_TRUE(road);
    const fs::path copied =
        fs::path(paths::resolve(road->bundleFolder)).parent_path() / "MelistoArtwork" / "cover";
    // symlink_status looks at the entry itself. A plain status would follow the link and report
    // the type of its target.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(copied))) << "the link's target was copied";
}

// The container manager answers each app with one bundle container, the
// same at every install: an update lands where the version before it was.
TEST_F(AppInstallTest, AnUpdateInTheSameContainerBringsItsOwnStoreMetadata) {
    const std::string containerDevice = "/var/containers/Bundle/Application/ROAD";
    serveContainers(containerDevice);

    // Both installs get the same container, so the second finds the metadata and artwork of the
    // first already there.
    ASSERT_TRUE(installPackageWithOptions(roadWithMetadata("1"), Value::dictionary(), nullptr));
    ASSERT_TRUE(installPackageWithOptions(roadWithMetadata("2"), Value::dictionary(), nullptr));
    const auto road = applicationForBundleID("com.example.road");
    ASSERT_TRUE(road);
    // The container manager answers with a path on this machine, but the record holds the device
    // path.
    EXPECT_EQ(road->bundleFolder, containerDevice + "/Road.app");
    const std::string container = paths::resolve(containerDevice);
    // Both kinds of metadata are checked, the single file and the artwork folder, as either could
    // be left from version 1.
    EXPECT_EQ(corvel::testing::readFile(container + "/" + kStoreMetadataFileName), "metadata of 2");
    EXPECT_EQ(corvel::testing::readFile(container + "/MelistoArtwork/cover"), "cover of 2");
}

// An update whose registration fails leaves the version it was to replace
// in its place, as does an install that ended after moving it aside.
TEST_F(AppInstallTest, AnUpdateThatIsNotRegisteredLeavesTheVersionBeforeIt) {
    const std::string containerDevice = "/var/containers/Bundle/Application/ROAD";
    serveContainers(containerDevice);
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1"), Value::dictionary(), nullptr));
    const std::string bundle = paths::resolve(containerDevice) + "/Road.app";
    // Reads the version from the bundle on disk, not from the registry, because the registry's
    // folder is made unusable below.
    auto versionThere = [&] {
        auto info = plist::readFile(bundle + "/Info.plist");
        const Value *v = info ? info->get("CFBundleVersion") : nullptr;
        return v && v->asString() ? *v->asString() : std::string("(none)");
    };
    ASSERT_EQ(versionThere(), "1");

    // The registry's folder made a file: an update cannot be registered.
    const fs::path registry = fs::path(paths::resolve(kRegistryFile)).parent_path();
    // The hidden name beside the bundle under which the installer keeps the version being
    // replaced.
    const std::string aside = paths::resolve(containerDevice) + "/.Road.app.previous";
    // The real folder is moved away whole so that it can be put back later with its content.
    fs::rename(registry, root_.path() + "/registry-aside");
    // With a plain file at the folder's path nothing can be created below it, whatever rights the
    // test runs with.
    std::ofstream(registry.string()) << "not a folder";
    for (const char *version : {"2", "3"}) {
        SCOPED_TRACE(version);
        // Before the second, an install ended just after moving it aside.
        if (std::string(version) == "3") fs::rename(bundle, aside);
        fs::remove_all(root_.path() + "/packages/Road");
        EXPECT_FALSE(installPackageWithOptions(package("Road", "com.example.road", version), Value::dictionary(), nullptr));
        // In the run for "3" the bundle exists only under its set-aside name when the install
        // begins. The install has to bring version 1 back even though its own registration fails.
        EXPECT_EQ(versionThere(), "1");
        EXPECT_FALSE(fs::exists(aside));
    }
    // The file must go before the folder can take its place again.
    fs::remove(registry);
    fs::rename(root_.path() + "/registry-aside", registry);
    fs::remove_all(root_.path() + "/packages/Road");
    // With the registry back the update succeeds, so the failed attempts left nothing that blocks
    // a later one.
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "4"), Value::dictionary(), nullptr));
    EXPECT_EQ(versionThere(), "4");
    EXPECT_FALSE(fs::exists(aside));
}

// The store metadata beside the bundle goes back with it when an update is
// not registered: the version left in place keeps its own, and an install
// that ended after setting it aside leaves it there for the next.
TEST_F(AppInstallTest, AnUpdateThatIsNotRegisteredLeavesTheStoreMetadataBeforeIt) {
    const std::string containerDevice = "/var/containers/Bundle/Application/ROAD";
    serveContainers(containerDevice);
    const std::string container = paths::resolve(containerDevice);
    ASSERT_TRUE(installPackageWithOptions(roadWithMetadata("1"), Value::dictionary(), nullptr));

    // The registry is blocked in the same way as in the test above, by a file where its folder
    // was.
    const fs::path registry = fs::path(paths::resolve(kRegistryFile)).parent_path();
    fs::rename(registry, root_.path() + "/registry-aside");
    std::ofstream(registry.string()) << "not a folder";
    EXPECT_FALSE(installPackageWithOptions(roadWithMetadata("2"), Value::dictionary(), nullptr));
    // Here the metadata comes as option bytes while the package also has a file, so the undoing is
    // tested for both sources.
    EXPECT_FALSE(installPackageWithOptions(roadWithMetadata("3"), Value(Value::Dictionary{{kInstallOptionStoreMetadata,
                                                                                       Value(Bytes{'m', 'd'})}}),
                                           nullptr));
    // After two failed updates the content is still that of version 1, neither a later package's
    // nor the "md" of the options.
    EXPECT_EQ(corvel::testing::readFile(container + "/" + kStoreMetadataFileName), "metadata of 1");
    EXPECT_EQ(corvel::testing::readFile(container + "/MelistoArtwork/cover"), "cover of 1");

    // An install that ended just after setting the metadata aside.
    fs::rename(container + "/MelistoArtwork", container + "/.MelistoArtwork.previous");
    // The container has the artwork only under its set-aside name when this install starts, and
    // the failing install must still end with the cover of version 1 in its usual place.
    EXPECT_FALSE(installPackageWithOptions(roadWithMetadata("4"), Value::dictionary(), nullptr));
    EXPECT_EQ(corvel::testing::readFile(container + "/MelistoArtwork/cover"), "cover of 1");

    fs::remove(registry);
    fs::rename(root_.path() + "/registry-aside", registry);
    ASSERT_TRUE(installPackageWithOptions(roadWithMetadata("5"), Value::dictionary(), nullptr));
    EXPECT_EQ(corvel::testing::readFile(container + "/" + kStoreMetadataFileName), "metadata of 5");
    EXPECT_EQ(corvel::testing::readFile(container + "/MelistoArtwork/cover"), "cover of 5");
    // Set-aside copies have names that begin with a dot, so one such entry after the successful
    // install means something was not cleared away.
    for (const auto &entry : fs::directory_iterator(container))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path() << " is left over";
}

TEST_F(AppInstallTest, SafeHarborsAreRecordedForFoldersOnly) {
    // Only road's folder is made; the one for "com.example.none" is missing, which is why it is
    // refused.
    fs::create_directories(paths::resolve("/var/harbors/road"));
    EXPECT_TRUE(createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom("com.example.road", 2, "/var/harbors/road",
                                                                              Value()));
    EXPECT_FALSE(createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom("com.example.none", 2, "/var/harbors/none",
                                                                               Value()));
    // Comparing the whole dictionary also shows that the refused harbor left no entry.
    EXPECT_EQ(safeHarbors(),
              (Value::Dictionary{{"com.example.road", Value(Value::Dictionary{{"Path", Value("/var/harbors/road")},
                                                                             {"ContainerType", Value(int64_t(2))}})}}));
}

// A record of safe harbors that is there but cannot be read is not taken
// for an empty one: a new harbor is refused and those recorded stay.
TEST_F(AppInstallTest, ASafeHarborIsNotRecordedOverARecordThatCannotBeRead) {
    fs::create_directories(paths::resolve("/var/harbors/road"));
    // Lane's folder exists too, so its refusal below cannot be put down to a missing folder.
    fs::create_directories(paths::resolve("/var/harbors/lane"));
    ASSERT_TRUE(createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom("com.example.road", 2, "/var/harbors/road",
                                                                              Value()));
    const auto recorded = safeHarbors();
    const std::string file = paths::resolve(kSafeHarborFile);
    // Without any permission bits the file is still there but cannot be opened, which differs from
    // having no record yet.
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    {
        corvel::testing::FileModesHold hold;
        Error error;
        EXPECT_FALSE(createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom("com.example.lane", 2,
                                                                                   "/var/harbors/lane", Value(), &error));
        EXPECT_EQ(error.code(), kErrorRefused);
    }
    // The file has to be readable again before its content can be compared with the earlier copy.
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    EXPECT_EQ(safeHarbors(), recorded);
}

TEST_F(AppInstallTest, ARebuildRegistersTheBundlesOfTheChosenFoldersAndKeepsWhatWasKnown) {
    ASSERT_TRUE(installPackageWithOptions(package("Road", "com.example.road", "1"), Value::dictionary(), nullptr));
    ApplicationRecord known = *applicationForBundleID("com.example.road");
    // Nothing in the bundle's Info.plist mentions group containers. If they are there after the
    // rebuild, they came from the earlier record.
    known.groupContainers = {"/var/mobile/Containers/Shared/AppGroup/road"};
    ASSERT_TRUE(installApplication(known));
    // Clock exists on disk alone and is not registered, so a record for it can only come from a
    // rebuild that looks at the system folder.
    const std::string system = paths::resolve("/Applications/Clock.app");
    fs::create_directories(system);
    ASSERT_TRUE(plist::writeFileAtomically(system + "/Info.plist",
                                           Value(Value::Dictionary{{"CFBundleIdentifier", Value("com.example.clock")}}),
                                           plist::Format::Xml));
    fs::create_directories(fs::path(paths::resolve(kNeedsRebuildMarker)).parent_path());
    // An empty file is enough: the marker counts by being there.
    std::ofstream(paths::resolve(kNeedsRebuildMarker)) << "";
    EXPECT_TRUE(privateDatabaseNeedsRebuild());

    // Takes in the folder Road is in but not the system apps, so Clock stays unknown until the
    // second rebuild.
    ASSERT_TRUE(rebuildApplicationDatabases(false, false, true));
    EXPECT_FALSE(applicationForBundleID("com.example.clock")) << "system apps were not asked for";
    EXPECT_EQ(applicationForBundleID("com.example.road")->groupContainers, known.groupContainers);
    // A rebuild that succeeds takes the marker away, even when not all the folders were chosen.
    EXPECT_FALSE(privateDatabaseNeedsRebuild());
    ASSERT_TRUE(rebuildApplicationDatabases(true, true, true));
    // Nobody gave Clock a type; the rebuild derives it from the folder the bundle was found in.
    EXPECT_EQ(applicationForBundleID("com.example.clock")->bundleType, kBundleTypeSystem);

    // Called twice from a state without a file: the count goes from nothing to 1 and then to 2.
    ASSERT_TRUE(updateAppRemovalRestrictions());
    ASSERT_TRUE(updateAppRemovalRestrictions());
    EXPECT_EQ(plist::readFile(paths::resolve(kRemovalRestrictionsFile)),
              Value(Value::Dictionary{{"UpdateCount", Value(int64_t(2))}}));
    // A stored count at the top of its range stays there.
    const int64_t top = std::numeric_limits<int64_t>::max();
    ASSERT_TRUE(plist::writeFileAtomically(paths::resolve(kRemovalRestrictionsFile),
                                           Value(Value::Dictionary{{"UpdateCount", Value(top)}}), plist::Format::Xml));
    // Adding one to the largest int64_t would overflow, so the call succeeds and leaves the count
    // as it is.
    ASSERT_TRUE(updateAppRemovalRestrictions());
    EXPECT_EQ(plist::readFile(paths::resolve(kRemovalRestrictionsFile)),
              Value(Value::Dictionary{{"UpdateCount", Value(top)}}));
    // A count that cannot be read is not started again over it.
    const std::string file = paths::resolve(kRemovalRestrictionsFile);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    {
        corvel::testing::FileModesHold hold;
        Error error;
        EXPECT_FALSE(updateAppRemovalRestrictions(&error));
        // The error comes from reading the plist, which shows that the call stopped there and did
        // not go on to write.
        EXPECT_EQ(error.domain(), plist::kErrorDomain);
    }
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // Still the top value: had the unreadable file been taken for a missing one, the count would
    // be 1.
    EXPECT_EQ(plist::readFile(file), Value(Value::Dictionary{{"UpdateCount", Value(top)}}));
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
    // Each call makes a new proxy from the same record, so an outdated answer could only come from
    // bundle reads kept below the proxy.
    auto version = [&] { return ApplicationProxy(*record).valueForProperty("bundleVersion"); };
    const std::string folder = paths::resolve(record->bundleFolder);
    // Waits until two look-ups in a row return the same object, which means the bundle is now
    // being kept. Without this the checks below could pass merely because nothing was cached yet.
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
    // The path and the record have not changed, so the new version can only have been read from
    // the rewritten file.
    EXPECT_EQ(version(), Value("2"));
    fs::remove_all(folder);
    // Once the bundle is gone the property is a null value, not the "2" read a moment before.
    EXPECT_EQ(version(), Value());
    EXPECT_TRUE(ApplicationProxy(*record).infoDictionary().empty());
}

}  // namespace
}  // namespace platform::appregistry
