// The app registry against its service core in process, and the real
// corvel-appregistryd driven by its control commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/appregistry/bundle_folder.h"
#include "platform/dispatch/clock.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/app_bundles.h"
#include "platform/ipc/service_address.h"
#include "platform/notify/named.h"
#include "tests/support/file_modes_hold.h"
#include "tests/support/test_support.h"

namespace platform::appregistry {
namespace {

using corvel::testing::ChildProcess;
using corvel::testing::waitUntil;
using namespace std::chrono_literals;

using corvel::testing::selfPath;

// Both records are shared by the tests and never changed: a test that needs a variant copies one
// first. kRoad declares its protocol with capitals so that a lookup in another case has something
// to prove, and kPlain declares nothing, which makes it the bystander that protocol lookups must
// not return.
const ApplicationRecord kRoad{"com.example.road", "Road", {"com.example.Road-Protocol"}, {kBackgroundModeExternalAccessory}};
const ApplicationRecord kPlain{"com.example.plain", "Plain", {}, {}};

// Each test gets its own data root and a registry server running inside the test process. The free
// functions the tests call are the client side and reach that server by kServiceName, so this one
// process is both client and service, and the entitlement written for its own path decides which
// requests are allowed.
class AppRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override { start(true); }
    // The policy is written before the server exists, so no request is answered under an older
    // one. An ASSERT that fails here returns from this helper alone; server_ then stays null,
    // which TearDown allows for.
    void start(bool entitled) {
        Value::Dictionary e;
        if (entitled) e[kInstallEntitlement] = true;
        ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root_, {{selfPath(), e}}));
        auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.appregistry"));
        ASSERT_TRUE(listener);
        server_ = AppRegistryServer::createWithListener(listener);
    }
    // Ends the server and makes a new one over the same root_, so whatever is read afterwards must
    // come from the stored file and not from the old server's memory. The old server is cancelled
    // and released first because start() listens under the same service name again. It needs a
    // live server_; a test that has already reset it calls start() instead.
    void restart(bool entitled) {
        server_->cancel();
        server_.reset();
        start(entitled);
    }
    void TearDown() override {
        if (server_) server_->cancel();
    }

    // Declared before server_, so it is destroyed after it: the server is released while its data
    // root is still there.
    corvel::testing::TempRoot root_;
    std::shared_ptr<AppRegistryServer> server_;
};

TEST_F(AppRegistryTest, InstalledAppsAreFoundByBundleIDAndByTheProtocolsTheyDeclare) {
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID));
    ASSERT_TRUE(installApplication(kRoad));
    ASSERT_TRUE(installApplication(kPlain));
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
    EXPECT_EQ(installedApplications().size(), 2u);
    // The protocol was declared as com.example.Road-Protocol, so this match must ignore case. The
    // answer is a list of bundle IDs, not of records.
    EXPECT_EQ(applicationsDeclaringProtocol("COM.EXAMPLE.road-protocol"), std::vector<std::string>{kRoad.bundleID});
    EXPECT_TRUE(applicationsDeclaringProtocol("com.example.none").empty());

    // Installing again replaces the record; it outlives the service.
    ApplicationRecord renamed = kRoad;
    renamed.displayName = "Road II";
    ASSERT_TRUE(installApplication(renamed));
    restart(true);
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), renamed);
    ASSERT_TRUE(uninstallApplication(kRoad.bundleID));
    // Removing an app that is no longer there reports failure; it is not counted as already done.
    EXPECT_FALSE(uninstallApplication(kRoad.bundleID));
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID));
}

// A change the registry cannot write is refused and undone: the apps and
// the knowledge read afterwards are those a restart would read.
TEST_F(AppRegistryTest, AChangeThatCannotBeWrittenIsUndone) {
    ASSERT_TRUE(installApplication(kRoad));
    const auto knowledge = knowledgeState();
    ASSERT_TRUE(knowledge);
    // The registry's folder made a file: nothing can be written in it.
    const std::filesystem::path folder = std::filesystem::path(paths::resolve(kRegistryFile)).parent_path();
    // The running server still has kRoad in memory while its file is gone, so the checks below
    // read what the server kept after each failed write.
    std::filesystem::remove_all(folder);
    // A plain file under the folder's name makes every path below it fail, whoever runs the test;
    // taking away permission bits would not stop a privileged user. The temporary stream closes at
    // the end of the statement, so the file is in place before the first request.
    std::ofstream(folder.string()) << "not a folder";
    ApplicationRecord renamed = kRoad;
    renamed.displayName = "Road II";
    // The five requests cover the ways the registry changes: replacing a record, adding one,
    // removing one, changing state and rebuilding. Each must report the failed write to its
    // caller.
    EXPECT_FALSE(installApplication(renamed));
    EXPECT_FALSE(installApplication(kPlain));
    EXPECT_FALSE(uninstallApplication(kRoad.bundleID));
    EXPECT_FALSE(setApplicationState(kRoad.bundleID, ApplicationStateChange{.isRestricted = true}));
    EXPECT_FALSE(rebuildRegistry());
    // The knowledge is a uuid and a sequence number. Comparing both catches a rebuild that kept
    // its new uuid as well as a change that kept its raised number.
    EXPECT_EQ(knowledgeState(), knowledge);
    // One app means that kPlain was taken out again and kRoad was put back after the failed
    // removal.
    EXPECT_EQ(installedApplications().size(), 1u);
    auto road = applicationForBundleID(kRoad.bundleID);
    ASSERT_TRUE(road);
    EXPECT_EQ(road->displayName, "Road");
    EXPECT_FALSE(road->isRestricted);
}

TEST_F(AppRegistryTest, WatchersHearInstallsAndRemovalsAndOnlyEntitledPeersMakeThem) {
    std::mutex mutex;
    std::vector<std::pair<WorkspaceObserver::Event, std::string>> heard;
    // The callback and the test both touch heard, so each takes the mutex. One event can carry
    // several records, and the list gets one entry for each of them.
    auto observer = WorkspaceObserver::create([&](WorkspaceObserver::Event e, const std::vector<ApplicationRecord> &apps) {
        std::lock_guard lock(mutex);
        for (const auto &a : apps) heard.emplace_back(e, a.bundleID);
    });
    ASSERT_TRUE(observer);
    // The observer has to exist before this install, or the event would have no one to hear it.
    ASSERT_TRUE(installApplication(kPlain));
    ASSERT_TRUE(uninstallApplication(kPlain.bundleID));
    // The events are not tied to the return of the calls that caused them, so the test waits for
    // both entries before it indexes the list.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heard[0], std::make_pair(WorkspaceObserver::Event::DidInstall, kPlain.bundleID));
        EXPECT_EQ(heard[1], std::make_pair(WorkspaceObserver::Event::DidUninstall, kPlain.bundleID));
    }
    // The callback holds references to the mutex and the list. Ending the watch here also keeps
    // the installs below out of it.
    observer->invalidate();

    // Installed while the process is still entitled, so that the state change further down is
    // refused for the missing entitlement and not for a missing app.
    ASSERT_TRUE(installApplication(kPlain));
    restart(false);
    Error error;
    EXPECT_FALSE(installApplication(kRoad, &error));
    EXPECT_EQ(error.code(), kErrorRefused);
    // Queries are still answered without the entitlement; it guards changes, not reading.
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID));
    // State changes and rebuilds need the entitlement too.
    const auto knowledge = knowledgeState();
    EXPECT_FALSE(setApplicationState(kPlain.bundleID, {.isRestricted = true}, &error));
    EXPECT_EQ(error.code(), kErrorRefused);
    EXPECT_FALSE(rebuildRegistry(&error));
    EXPECT_EQ(error.code(), kErrorRefused);
    EXPECT_FALSE(applicationForBundleID(kPlain.bundleID)->isRestricted);
    EXPECT_EQ(knowledgeState(), knowledge);
}

// The app and its extension name the same companion, so the two companion lookups can be told
// apart only by the kind of record they return.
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
    // The test program stands in for the extension's program, which gives the lookup by executable
    // a real file to resolve.
    ext.executable = selfPath();
    ASSERT_TRUE(installApplication(app));
    ASSERT_TRUE(installApplication(ext));
    ASSERT_TRUE(installApplication(kPlain));

    // Every field survives the service and its stored list.
    restart(true);
    // Equality has to leave the sequence number out: the registry stamps stored records with its
    // own numbers, while the records compared here were never given one.
    EXPECT_EQ(applicationForBundleID(app.bundleID), app);
    EXPECT_EQ(applicationProxyForCompanionIdentifier("com.example.companion"), app);
    EXPECT_EQ(extensionForCompanionIdentifier("com.example.companion"), ext);
    // An empty identifier finds nothing, though kPlain is installed and was given no companion.
    EXPECT_FALSE(applicationProxyForCompanionIdentifier(""));
    EXPECT_FALSE(extensionForCompanionIdentifier("com.example.none"));
    auto all = enumerateBundlesOfType(kBundleTypeInstalled);
    // Extensions are listed too, which makes three. The order follows the bundle ID, not the
    // installation: com.example.plain went in last and comes first, since p sorts before w.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].bundleID, "com.example.plain");
    EXPECT_TRUE(all[0].isApplication());
    EXPECT_TRUE(enumerateBundlesOfType(2).empty());

    // Executables compare as canonical paths: another spelling of the same
    // file matches, an app without one never does.
    const std::filesystem::path self = selfPath();
    // For a program at /a/b/test this gives /a/b/./../b/test, which is the same file but a
    // different string, so comparing the text alone would miss it.
    const std::string roundabout = (self.parent_path() / "." / ".." / self.parent_path().filename() / self.filename()).string();
    EXPECT_EQ(recordForExecutable(roundabout), ext);
    EXPECT_FALSE(recordForExecutable(""));
    EXPECT_FALSE(recordForExecutable("/bin/true"));

    // Removing the record has to end both ways of finding it, by program and by companion.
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

    // A missing kind reads as an application, but a kind that is present must be a known one. An
    // unknown word, an empty string and a number are all turned down, not treated as missing.
    for (const Value &kind : {Value("daemon"), Value(""), Value(int64_t{1})}) {
        Value v = old;
        v.set("kind", kind);
        EXPECT_FALSE(applicationRecordFromValue(v));
    }
    // The same rule is kept at the service: a client can fill in a record by hand, so an unknown
    // kind must be refused on install and not just when a stored value is read.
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
    // The handler runs on its own queue while the test thread reads the count, hence the atomic.
    ASSERT_EQ(notify::registerDispatch(kApplicationsChangedNotification, &token,
                                       dispatch::Queue::createSerial("test.appregistry.notify"), [&](int) { ++posts; }),
              notify::kStatusOK);
    ASSERT_TRUE(installApplication(kPlain));
    // Each post is awaited before the next change is made, so a count that goes up can be matched
    // to the change that raised it.
    ASSERT_TRUE(waitUntil([&] { return posts >= 1; }));
    ASSERT_TRUE(uninstallApplication(kPlain.bundleID));
    ASSERT_TRUE(waitUntil([&] { return posts >= 2; }));
    // A refused request changes nothing and tells nobody.
    EXPECT_FALSE(uninstallApplication(kPlain.bundleID));
    // This install comes after the refused removal and its post is awaited, which gives a wrong
    // post from the refusal time to arrive and be counted.
    ASSERT_TRUE(installApplication(kRoad));
    ASSERT_TRUE(waitUntil([&] { return posts >= 3; }));
    notify::cancel(token);
    // Exactly three: install, removal, install. A fourth would be the refused removal.
    EXPECT_EQ(posts, 3);
}

TEST_F(AppRegistryTest, EveryChangeRaisesTheKnowledgeAndARebuildMakesANewDatabase) {
    auto start = knowledgeState();
    ASSERT_TRUE(start);
    ASSERT_TRUE(installApplication(kPlain));
    ASSERT_TRUE(installApplication(kRoad));
    auto after = knowledgeState();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->uuid, start->uuid);
    // Each install raises the number by one and leaves the uuid alone. From n, kPlain makes it n +
    // 1 and kRoad makes it n + 2.
    EXPECT_EQ(after->sequenceNumber, start->sequenceNumber + 2);
    // A record carries the number of the change that last touched it, so kRoad holds n + 2 and
    // kPlain still holds n + 1.
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID)->sequenceNumber, after->sequenceNumber);
    EXPECT_EQ(applicationForBundleID(kPlain.bundleID)->sequenceNumber, after->sequenceNumber - 1);

    // The knowledge outlives the service.
    restart(true);
    EXPECT_EQ(knowledgeState(), after);

    std::mutex mutex;
    std::vector<std::pair<WorkspaceObserver::Event, ApplicationRecord>> heard;
    auto observer = WorkspaceObserver::create([&](WorkspaceObserver::Event e, const std::vector<ApplicationRecord> &apps) {
        std::lock_guard lock(mutex);
        for (const auto &a : apps) heard.emplace_back(e, a);
    });
    ASSERT_TRUE(observer);
    // Two of the flags are named here. The one left unset must keep its value, which the check of
    // isRemovedSystemApp confirms.
    ASSERT_TRUE(setApplicationState(kPlain.bundleID, {.isRestricted = true, .isValid = false}));
    auto changed = applicationForBundleID(kPlain.bundleID);
    ASSERT_TRUE(changed);
    EXPECT_TRUE(changed->isRestricted);
    EXPECT_FALSE(changed->isRemovedSystemApp);
    EXPECT_FALSE(changed->isValid);
    // An unknown app cannot be given a state. The failure must not send an event either, or the
    // exact count of three below would not hold.
    EXPECT_FALSE(setApplicationState("com.example.none", {.isRestricted = true}));

    ASSERT_TRUE(rebuildRegistry());
    auto rebuilt = knowledgeState();
    ASSERT_TRUE(rebuilt);
    // A rebuild makes a new uuid, which tells clients that what they remember belongs to another
    // database. The number still goes up and does not start again.
    EXPECT_NE(rebuilt->uuid, after->uuid);
    EXPECT_GT(rebuilt->sequenceNumber, after->sequenceNumber);
    // Three entries are due: one for the state change, then two from the rebuild, one for each
    // installed app. Since the callback flattens the lists, it does not matter whether the rebuild
    // reports them in one event or two.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 3;
    }));
    // Held to the end of the test. It is declared after the observer and so released before the
    // observer is destroyed, which matters because the callback takes the same mutex.
    std::lock_guard lock(mutex);
    EXPECT_EQ(heard[0].first, WorkspaceObserver::Event::StateDidChange);
    EXPECT_EQ(heard[0].second.bundleID, kPlain.bundleID);
    EXPECT_TRUE(heard[0].second.isRestricted);
    // A rebuild reports every app as installed, stamped with the new number.
    for (size_t i : {1u, 2u}) {
        // Which of the two apps comes first is left open; both must carry the rebuilt number.
        EXPECT_EQ(heard[i].first, WorkspaceObserver::Event::DidInstall);
        EXPECT_EQ(heard[i].second.sequenceNumber, rebuilt->sequenceNumber);
    }
}

// A registry file that is there but cannot be read is not taken for a new
// database: nothing is written over it, changes are refused, and what it
// holds is read again once it can be.
TEST_F(AppRegistryTest, ARegistryThatCannotBeReadIsNotWrittenOver) {
    ASSERT_TRUE(installApplication(kRoad));
    const auto knowledge = knowledgeState();
    ASSERT_TRUE(knowledge);
    // The server is ended before the file mode changes, so that the next one meets the unreadable
    // file at its start.
    server_->cancel();
    server_.reset();
    const std::string file = paths::resolve(kRegistryFile);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    // Built by hand and not through start(), so that nothing but the creation of the server falls
    // inside the hold. The policy written by SetUp still applies, so the refusal below is not
    // about the entitlement.
    auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.appregistry"));
    ASSERT_TRUE(listener);
    {
        corvel::testing::FileModesHold hold;
        server_ = AppRegistryServer::createWithListener(listener);
    }
    // The service still comes up and answers when its file cannot be read; it just takes no
    // changes.
    ASSERT_TRUE(server_);
    EXPECT_FALSE(installApplication(kPlain));
    EXPECT_FALSE(applicationForBundleID(kPlain.bundleID));
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    restart(true);
    // The same uuid and number as before: neither the start that could not read the file nor the
    // refused install left a trace in it.
    EXPECT_EQ(knowledgeState(), knowledge);
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
    EXPECT_FALSE(applicationForBundleID(kPlain.bundleID));
}

TEST_F(AppRegistryTest, TheNewRecordFieldsSurviveAndAListFromBeforeTheKnowledgeIsTakenUp) {
    // These fields are filled with values of their own, so that one lost on the way to the service
    // or the file shows up as a difference after the restart.
    ApplicationRecord app{"com.example.tagged", "Tagged", {}, {}};
    app.bundleType = kBundleTypeInternal;
    app.vendorName = "Example Vendor";
    app.itemName = "Tagged Item";
    app.isRemovedSystemApp = true;
    app.tags = {"hidden", "showInDockSettings"};
    ASSERT_TRUE(installApplication(app));
    restart(true);
    auto read = applicationForBundleID(app.bundleID);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, app);
    EXPECT_EQ(read->tags, app.tags);

    // The registry file as it was written before: the list alone.
    server_->cancel();
    server_.reset();
    // The root of this plist is the array of records itself, with no uuid or number beside it.
    ASSERT_TRUE(plist::writeFileAtomically(paths::resolve(kRegistryFile),
                                           Value(Value::Array{applicationRecordToValue(kPlain)}), plist::Format::Binary));
    // start() and not restart(), because server_ has already been released.
    start(true);
    EXPECT_EQ(applicationForBundleID(kPlain.bundleID), kPlain);
    auto k = knowledgeState();
    ASSERT_TRUE(k);
    // Taking up an old list does not count as a change, so the number begins at zero.
    EXPECT_EQ(k->sequenceNumber, 0u);
    // The old file held no uuid, so the one made while taking it up must last. If every start made
    // a new one, clients would take each restart for a new database.
    restart(true);
    EXPECT_EQ(knowledgeState(), k);
}

TEST_F(AppRegistryTest, BundleFoldersCountOnlyInsideTheApplicationFolders) {
    auto bundle = corvel::testing::simpleAppBundle("com.example.folder", "Folder");
    // CFBundleDisplayName is preferred for the display name. A bundle without it is shown under
    // CFBundleName, as the test of the system's bundles relies on.
    bundle.info["CFBundleDisplayName"] = "Folder Display";
    ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
    auto record = applicationRecordForBundleFolder(bundle.folder, kBundleTypeSystem);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->bundleID, "com.example.folder");
    EXPECT_EQ(record->displayName, "Folder Display");
    EXPECT_EQ(record->bundleFolder, bundle.folder);
    EXPECT_EQ(record->bundleType, kBundleTypeSystem);
    // The unchanged record is accepted, so the refusals below can come only from the folder each
    // copy is given.
    ASSERT_TRUE(installApplication(*record));

    // Outside, a link out, ".." out, the application folder itself, a relative path.
    auto outside = bundle;
    // A complete bundle is written outside, so that it is refused for where it lies and not for
    // something it lacks.
    outside.folder = "/var/tmp/Outside.app";
    ASSERT_TRUE(corvel::testing::writeAppBundle(outside));
    // The link's own path lies inside /Applications and its target is a readable bundle. Checking
    // the start of the path would let it through; following the link shows that it leads out.
    std::filesystem::create_directory_symlink(paths::resolve("/var/tmp/Outside.app"),
                                              paths::resolve("/Applications/Linked.app"));
    for (const std::string folder : {"/var/tmp/Outside.app", "/Applications/Linked.app", "/Applications/../var/tmp/Outside.app",
                                     "/Applications", "Applications/Folder.app", "/Applications/Missing.app"}) {
        SCOPED_TRACE(folder);
        // The rule is checked at three places: resolving the folder, making a record from it and
        // installing. The last has to check for itself, since a client can send a record it did
        // not get from the second.
        EXPECT_FALSE(resolveBundleFolder(folder));
        Error error;
        EXPECT_FALSE(applicationRecordForBundleFolder(folder, kBundleTypeUser, &error));
        ApplicationRecord r = *record;
        // An identifier of its own lets the check after the loop show that none of the refused
        // records was stored. With the original one, a wrongly accepted record would just replace
        // the good app.
        r.bundleID = "com.example.refused";
        r.bundleFolder = folder;
        EXPECT_FALSE(installApplication(r, &error));
        EXPECT_EQ(error.code(), kErrorRefused);
    }
    EXPECT_FALSE(applicationForBundleID("com.example.refused"));
}

// The system's own apps are installed with it, never through the registry:
// the registry takes in the bundles of its application folders at its start,
// each with the program the shell starts, and keeps what it knew of them.
TEST_F(AppRegistryTest, TheSystemsAppBundlesAreTakenInAtTheRegistrysStart) {
    auto system = corvel::testing::simpleAppBundle("com.example.monitor", "Monitor");
    system.info["CFBundleExecutable"] = "monitor";
    auto internal = corvel::testing::simpleAppBundle("com.example.inside", "Inside");
    internal.folder = "/OvrinInternal/Applications/Inside.app";
    auto escaping = corvel::testing::simpleAppBundle("com.example.escaping", "Escaping");
    // This program path climbs out of the bundle folder. The app is still taken in, but its
    // executable must stay empty.
    escaping.info["CFBundleExecutable"] = "../../bin/sh";
    for (const auto &b : {system, internal, escaping}) ASSERT_TRUE(corvel::testing::writeAppBundle(b));
    // Bundles written while the server runs go unnoticed; the application folders are read at its
    // start.
    EXPECT_FALSE(applicationForBundleID("com.example.monitor"));
    const auto before = knowledgeState();
    ASSERT_TRUE(before);

    restart(true);
    auto monitor = applicationForBundleID("com.example.monitor");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->bundleType, kBundleTypeSystem);
    EXPECT_EQ(monitor->bundleFolder, system.folder);
    EXPECT_EQ(monitor->displayName, "Monitor");
    // The executable is stored as a path resolved under the data root, while bundleFolder keeps
    // the unresolved spelling.
    EXPECT_EQ(monitor->executable, paths::resolve(system.folder) + "/monitor");
    auto inside = applicationForBundleID("com.example.inside");
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->bundleType, kBundleTypeInternal);
    // This bundle names no program, and none is made up from its name.
    EXPECT_TRUE(inside->executable.empty());
    auto escaped = applicationForBundleID("com.example.escaping");
    ASSERT_TRUE(escaped);
    EXPECT_TRUE(escaped->executable.empty());
    // New apps, the same app database.
    auto after = knowledgeState();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->uuid, before->uuid);
    EXPECT_GT(after->sequenceNumber, before->sequenceNumber);

    // What the bundle says is taken in again; the registry's own state stays.
    ASSERT_TRUE(setApplicationState("com.example.monitor", ApplicationStateChange{.isRestricted = true}));
    // The bundle gives the name and the registry owns the restriction, so the next start must
    // merge the two. Replacing the whole record would lose the flag, and keeping the old one would
    // miss the new name.
    system.info["CFBundleName"] = "Monitor II";
    ASSERT_TRUE(corvel::testing::writeAppBundle(system));
    restart(true);
    monitor = applicationForBundleID("com.example.monitor");
    ASSERT_TRUE(monitor);
    EXPECT_EQ(monitor->displayName, "Monitor II");
    EXPECT_TRUE(monitor->isRestricted);
    // Nothing changed: nothing written.
    const auto settled = knowledgeState();
    restart(true);
    EXPECT_EQ(knowledgeState(), settled);
}

// A bundle whose folder or Info.plist holds text that is not UTF-8 is no
// app: taken in at a start, it would leave the registry unable to write any
// change, its whole list being written at each.
TEST_F(AppRegistryTest, ABundleWithTextThatIsNotUTF8IsLeftOutAndChangesAreStillWritten) {
    // The entries are raw XML pasted into the dictionary of the Info.plist, and may be empty when
    // the bad text is in the folder or the identifier.
    struct Case {
        std::string folder, identifier, entries;
    };
    // The bytes 0xff and 0xfe never occur in UTF-8. Each case spoils one place: the name, a nested
    // URL scheme, the program, the folder, the identifier. A hex escape in a C++ string takes in
    // every hex digit after it, so the character that follows one must not be a hex digit.
    const std::vector<Case> cases{
        {"/Applications/Name.app", "com.example.name", "<key>CFBundleName</key><string>Bad\xff</string>"},
        {"/Applications/Scheme.app", "com.example.scheme",
         "<key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>sch\xfe</string>"
         "</array></dict></array>"},
        {"/Applications/Program.app", "com.example.program", "<key>CFBundleExecutable</key><string>run\xff</string>"},
        {"/Applications/\xff.app", "com.example.folder", ""},
        {"/Applications/Identifier.app", "com.example.\xfe", ""},
    };
    for (const Case &c : cases) {
        const std::string folder = paths::resolve(c.folder);
        std::filesystem::create_directories(folder);
        // The file is put together as text so that the bad bytes reach it as they are, without a
        // plist writer between. Its header still declares UTF-8.
        std::ofstream(folder + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            << "<string>" << c.identifier << "</string>" << c.entries << "</dict></plist>\n";
    }
    // A good bundle beside the bad ones shows that they are skipped one by one and do not stop the
    // whole scan.
    ASSERT_TRUE(corvel::testing::writeAppBundle(corvel::testing::simpleAppBundle("com.example.good", "Good")));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.identifier);
        Error error;
        EXPECT_FALSE(applicationRecordForBundleFolder(c.folder, kBundleTypeSystem, &error));
        EXPECT_NE(error.localizedDescription().find("not UTF-8"), std::string::npos) << error.localizedDescription();
    }

    restart(true);
    EXPECT_TRUE(applicationForBundleID("com.example.good"));
    for (const Case &c : cases) EXPECT_FALSE(applicationForBundleID(c.identifier)) << c.identifier;
    // Installing and then restarting shows that the change reached the file, which one bad string
    // in the stored list would have prevented.
    ASSERT_TRUE(installApplication(kPlain));
    restart(true);
    EXPECT_TRUE(applicationForBundleID(kPlain.bundleID));
    EXPECT_TRUE(applicationForBundleID("com.example.good"));
}

// A record to install whose text is not UTF-8 is refused as such, not as a
// registry that cannot be written, and the registry still takes changes.
TEST_F(AppRegistryTest, AnInstallWithTextThatIsNotUTF8IsRefusedForWhatItIs) {
    // Each function spoils one field of a record. Besides bytes that UTF-8 never uses, 0xc3 begins
    // a two-byte character whose second byte is missing, and ed a0 80 is the encoded form of the
    // surrogate U+D800, which UTF-8 does not allow although its bytes look well formed.
    const std::vector<std::pair<const char *, void (*)(ApplicationRecord &)>> cases{
        {"name", [](ApplicationRecord &r) { r.displayName = "Bad\xff"; }},
        {"identifier", [](ApplicationRecord &r) { r.bundleID = "com.example.\xfe"; }},
        {"protocol", [](ApplicationRecord &r) { r.supportedAccessoryProtocols = {"com.example.\xc3"}; }},
        {"scheme", [](ApplicationRecord &r) { r.urlSchemes = {"sch\xed\xa0\x80"}; }},
    };
    for (const auto &[field, spoil] : cases) {
        SCOPED_TRACE(field);
        // A fresh copy for each case, so that the refusal is down to a single field.
        ApplicationRecord record = kRoad;
        spoil(record);
        Error error;
        EXPECT_FALSE(installApplication(record, &error));
        EXPECT_NE(error.localizedDescription().find("not UTF-8"), std::string::npos) << error.localizedDescription();
    }
    ASSERT_TRUE(installApplication(kRoad));
    restart(true);
    // One app after the restart: none of the four refused records was kept or written.
    EXPECT_EQ(installedApplications().size(), 1u);
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
}

// A newer copy of a system app installed over it is the app from then on: the
// built-in bundle, still in its folder, does not take its place at a start.
TEST_F(AppRegistryTest, AnUpdateOfASystemAppOutlastsTheRegistrysStart) {
    auto builtIn = corvel::testing::simpleAppBundle("com.example.updated", "Built In");
    builtIn.info["CFBundleExecutable"] = "updated";
    auto update = corvel::testing::simpleAppBundle("com.example.updated", "Updated");
    // The update lies in the container folder, where the start's scan does not take in bundles;
    // the check for a system type below depends on that.
    update.folder = "/var/containers/Bundle/Application/0A1B/Updated.app";
    update.info["CFBundleExecutable"] = "updated";
    for (const auto &b : {builtIn, update}) ASSERT_TRUE(corvel::testing::writeAppBundle(b));
    restart(true);
    auto record = applicationForBundleID("com.example.updated");
    ASSERT_TRUE(record);
    ASSERT_EQ(record->bundleType, kBundleTypeSystem);
    // The record taken in at the start is turned into that of the update. It keeps the identifier,
    // so installing it replaces the built-in app's record and adds no second one.
    record->bundleType = kBundleTypeUser;
    record->bundleFolder = update.folder;
    record->displayName = "Updated";
    record->executable = update.folder + "/updated";
    ASSERT_TRUE(installApplication(*record));
    const auto installed = knowledgeState();
    ASSERT_TRUE(installed);

    restart(true);
    auto after = applicationForBundleID("com.example.updated");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->bundleType, kBundleTypeUser);
    EXPECT_EQ(after->bundleFolder, update.folder);
    EXPECT_EQ(after->executable, update.folder + "/updated");
    // The start met the built-in bundle again and wrote nothing for it, so even the sequence
    // number is the same.
    EXPECT_EQ(knowledgeState(), installed);
}

// One identifier in both application folders is one app, the first folder's:
// two bundles taking turns would change the list at every start.
TEST_F(AppRegistryTest, AnIdentifierInBothApplicationFoldersChangesNothingAtTheNextStart) {
    auto system = corvel::testing::simpleAppBundle("com.example.twice", "System");
    auto internal = corvel::testing::simpleAppBundle("com.example.twice", "Internal");
    internal.folder = "/OvrinInternal/Applications/Twice.app";
    for (const auto &b : {system, internal}) ASSERT_TRUE(corvel::testing::writeAppBundle(b));
    // The first start takes the identifier in once. The second must find nothing to change, so the
    // knowledge recorded between them has to match.
    restart(true);
    auto twice = applicationForBundleID("com.example.twice");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->bundleFolder, system.folder);
    const auto settled = knowledgeState();
    ASSERT_TRUE(settled);
    restart(true);
    EXPECT_EQ(knowledgeState(), settled);
    twice = applicationForBundleID("com.example.twice");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->bundleFolder, system.folder);
}

TEST_F(AppRegistryTest, AnAppIsFoundByTheURLSchemesItsInfoPlistDeclares) {
    struct Case {
        const char *name;
        Value info;
        std::vector<std::string> schemes;
    };
    // Schemes come out in lower case and in the order declared: TicketBox gives ticketbox, and
    // rings, Rings and the number 3 give a single rings. A URL type without schemes, or a key of
    // the wrong type, adds nothing and is no error. The first case is used again below for a whole
    // bundle, so it must stay first.
    const Case cases[] = {
        {"types", Value::Dictionary{{"CFBundleURLTypes", Value::Array{Value::Dictionary{{"CFBundleURLSchemes",
                                                                                         Value::Array{"TicketBox", "cratel"}}},
                                                                      Value::Dictionary{{"CFBundleURLName", "x"}}}}},
         {"ticketbox", "cratel"}},
        {"own key, repeated", Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"rings", "Rings", int64_t{3}}}}, {"rings"}},
        {"wrong types", Value::Dictionary{{"CFBundleURLTypes", "rings"}, {"CFBundleURLSchemes", Value::Dictionary{}}}, {}},
        {"none", Value::Dictionary{}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(urlSchemesOfInfoDictionary(c.info), c.schemes);
    }

    auto bundle = corvel::testing::simpleAppBundle("com.example.tickets", "Tickets");
    bundle.info["CFBundleURLTypes"] = *cases[0].info.get("CFBundleURLTypes");
    ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
    auto record = applicationRecordForBundleFolder(bundle.folder, kBundleTypeSystem);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->urlSchemes, (std::vector<std::string>{"ticketbox", "cratel"}));
    ASSERT_TRUE(installApplication(*record));
    restart(true);
    // Lookups ignore case but match the whole scheme: TICKETBOX is found, while ticket, the
    // beginning of a declared scheme, is not.
    for (const char *scheme : {"ticketbox", "TICKETBOX", "cratel"}) {
        auto found = applicationForURLScheme(scheme);
        ASSERT_TRUE(found) << scheme;
        EXPECT_EQ(found->bundleID, "com.example.tickets");
        EXPECT_EQ(found->urlSchemes, record->urlSchemes);
    }
    EXPECT_FALSE(applicationForURLScheme("ticket"));
    EXPECT_FALSE(applicationForURLScheme(""));
}

TEST_F(AppRegistryTest, ThreadsAskingAtOnceEachGetTheirOwnAnswers) {
    constexpr int kThreads = 8;
    for (int t = 0; t < kThreads; ++t)
        ASSERT_TRUE(installApplication({"com.example.t" + std::to_string(t), "T" + std::to_string(t), {}, {}}));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Each thread takes its own copy of t, because the loop variable goes on changing. Every
    // thread expects its own name back, so an answer handed to the wrong caller is seen at once.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &wrong] {
            const std::string id = "com.example.t" + std::to_string(t);
            for (int i = 0; i < 40; ++i) {
                auto found = applicationForBundleID(id);
                // Mistakes are counted and checked after the join, so a wrong answer gives one
                // failure on the test's thread and not hundreds from the workers.
                if (!found || found->displayName != "T" + std::to_string(t)) ++wrong;
                // Nothing is installed or removed while the threads run, so the size must be eight
                // in every answer.
                if (installedApplications().size() != kThreads) ++wrong;
            }
        });
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The list is kept between calls while the knowledge stands.
TEST_F(AppRegistryTest, TheListFollowsEveryChange) {
    ASSERT_TRUE(installApplication(kRoad));
    ASSERT_EQ(installedApplications().size(), 1u);
    EXPECT_FALSE(installedApplications()[0].isRestricted);
    // The number of apps stays the same here, so only the flag can show that a list kept from the
    // earlier call was wrongly used again.
    ASSERT_TRUE(setApplicationState(kRoad.bundleID, {.isRestricted = true}));
    ASSERT_EQ(installedApplications().size(), 1u);
    EXPECT_TRUE(installedApplications()[0].isRestricted);
    ASSERT_TRUE(installApplication(kPlain));
    EXPECT_EQ(installedApplications().size(), 2u);
    ASSERT_TRUE(uninstallApplication(kRoad.bundleID));
    ASSERT_EQ(installedApplications().size(), 1u);
    EXPECT_EQ(installedApplications()[0].bundleID, kPlain.bundleID);
    // A registry of another data root is another list.
    corvel::testing::TempRoot other;
    // The first server is still running. The service name now belongs to the new data root, so the
    // client must notice the move and not answer from the list it kept. No policy is written for
    // this root, since reading needs no entitlement.
    auto listener = ipc::Listener::create(kServiceName, dispatch::Queue::createSerial("test.other"));
    ASSERT_TRUE(listener);
    auto elsewhere = AppRegistryServer::createWithListener(listener);
    EXPECT_TRUE(installedApplications().empty());
    elsewhere->cancel();
}

TEST_F(AppRegistryTest, AskingWhileTheServiceIsGoneFailsAndTheNextAskFindsItAgain) {
    ASSERT_TRUE(installApplication(kRoad));
    server_->cancel();
    server_.reset();
    Error error;
    EXPECT_FALSE(applicationForBundleID(kRoad.bundleID, &error));
    // An empty result alone could mean that the app is not installed; the code tells a service
    // that cannot be reached from one that has no such app.
    EXPECT_EQ(error.code(), kErrorUnavailable);
    start(true);
    // Nothing is reset on the client side between the two calls, so it has to find the new server
    // by itself.
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
}

TEST_F(AppRegistryTest, AWatcherIsToldWhenTheRegistryThatEndedWatchesAgain) {
    // The watcher asks again a second apart: seconds on the test clock.
    auto clock = dispatch::TestClock::install();
    std::atomic<int> again{0};
    std::mutex mutex;
    std::vector<std::string> heard;
    auto observer = WorkspaceObserver::create([&](WorkspaceObserver::Event, const std::vector<ApplicationRecord> &apps) {
        std::lock_guard lock(mutex);
        for (const auto &a : apps) heard.push_back(a.bundleID);
    });
    ASSERT_TRUE(observer);
    // This handler is for a watch that was lost and then taken up again. The first watch does not
    // count, as the zero below checks.
    observer->setWatchedAgainHandler([&] { ++again; });
    ASSERT_TRUE(installApplication(kRoad));
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 1;
    }));
    EXPECT_EQ(again.load(), 0) << "the registry never ended";
    restart(true);
    // Each poll moves the clock on by 100 ms, so about ten polls cover the second between two
    // attempts without the test waiting that long.
    ASSERT_TRUE(waitUntil([&] {
        clock->advance(100ms);
        return again.load() == 1;
    }));
    // Watched again: the next change is heard.
    ASSERT_TRUE(installApplication(kPlain));
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return heard.size() == 2;
    }));
    observer->invalidate();
}

TEST(AppRegistryDaemonTest, ARegistryThatRestartsIsAskedAgainOnTheNextCall) {
    corvel::testing::TempRoot root;
    // The install below is sent by the test program itself, so its own path needs the entitlement
    // as well as the daemon's.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(
        root, {{CORVEL_APPREGISTRYD_PATH, {{kInstallEntitlement, true}}}, {selfPath(), {{kInstallEntitlement, true}}}}));
    // A started process is not yet listening, so readiness is judged by whether its socket accepts
    // a connection.
    auto accepting = [] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kServiceName)); };
    auto daemon = ChildProcess::start(CORVEL_APPREGISTRYD_PATH);
    ASSERT_TRUE(waitUntil(accepting));
    ASSERT_TRUE(installApplication(kRoad));
    EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
    // Asked first while it is away, then only once it is back.
    for (bool askWhileAway : {true, false}) {
        // SIGKILL leaves the daemon no chance to save on the way out, so kRoad must have been on
        // disk by the time the install returned. In the round that does not ask while it is away,
        // the client's next call is the first to meet the lost connection and must still succeed.
        daemon.signal(SIGKILL);
        ASSERT_TRUE(daemon.wait(10s));
        if (askWhileAway) {
            EXPECT_FALSE(knowledgeState());
        }
        daemon = ChildProcess::start(CORVEL_APPREGISTRYD_PATH);
        ASSERT_TRUE(waitUntil(accepting));
        EXPECT_EQ(applicationForBundleID(kRoad.bundleID), kRoad);
    }
    daemon.signal(SIGTERM);
    EXPECT_TRUE(daemon.wait(10s));
}

TEST(AppRegistryDaemonTest, TheControlCommandsInstallListAndRemove) {
    corvel::testing::TempRoot root;
    // The control commands are the daemon's own program started with arguments, so its path alone
    // needs the entitlement. The test process just reads here.
    ASSERT_TRUE(corvel::testing::writeEntitlementPolicy(root, {{CORVEL_APPREGISTRYD_PATH, {{kInstallEntitlement, true}}}}));
    auto daemon = ChildProcess::start(CORVEL_APPREGISTRYD_PATH);
    ASSERT_TRUE(waitUntil([] { return corvel::testing::socketAccepting(ipc::serviceSocketPath(kServiceName)); }));
    // Returns the tool's exit code, or -1 when it was ended by a signal or was still running after
    // 30 seconds, which no exit code can be mistaken for.
    auto run = [](const std::vector<std::string> &args) {
        auto tool = ChildProcess::start(CORVEL_APPREGISTRYD_PATH, args);
        auto status = tool.wait(30s);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    EXPECT_EQ(run({"install", "com.example.road", "Road", "com.example.road-protocol", "--background"}), 0);
    EXPECT_EQ(applicationForBundleID("com.example.road"),
              (ApplicationRecord{"com.example.road", "Road", {"com.example.road-protocol"}, {kBackgroundModeExternalAccessory}}));
    EXPECT_EQ(run({"list"}), 0);

    auto bundle = corvel::testing::simpleAppBundle("com.example.bundled", "Bundled");
    ASSERT_TRUE(corvel::testing::writeAppBundle(bundle));
    // A repeated --tag adds to the list in the order given and does not replace the tag before it.
    EXPECT_EQ(run({"install-bundle", bundle.folder, "--type", kBundleTypeInternal, "--vendor", "V", "--tag", "t1",
                   "--tag", "t2"}),
              0);
    auto bundled = applicationForBundleID("com.example.bundled");
    ASSERT_TRUE(bundled);
    EXPECT_EQ(bundled->bundleType, kBundleTypeInternal);
    EXPECT_EQ(bundled->vendorName, "V");
    EXPECT_EQ(bundled->tags, (std::vector<std::string>{"t1", "t2"}));
    // A misspelt type is refused, not stored as a type nobody knows.
    EXPECT_EQ(run({"install-bundle", bundle.folder, "--type", "system"}), 2);
    // The exit codes keep two failures apart: 2 for arguments that make no sense, such as this
    // type, and 1 for a proper request that could not be carried out, such as a missing bundle or
    // a second removal.
    EXPECT_EQ(applicationForBundleID("com.example.bundled")->bundleType, kBundleTypeInternal);
    EXPECT_EQ(run({"install-bundle", "/var/tmp/None.app"}), 1);
    // Several flags can be set with one command, each written as a name and yes or no. Any other
    // word is turned down as a bad argument with code 2.
    EXPECT_EQ(run({"set-state", "com.example.bundled", "restricted=yes", "valid=no"}), 0);
    EXPECT_TRUE(applicationForBundleID("com.example.bundled")->isRestricted);
    EXPECT_FALSE(applicationForBundleID("com.example.bundled")->isValid);
    EXPECT_EQ(run({"set-state", "com.example.bundled", "restricted=maybe"}), 2);
    const auto before = knowledgeState();
    EXPECT_EQ(run({"rebuild"}), 0);
    ASSERT_TRUE(before);
    EXPECT_NE(knowledgeState()->uuid, before->uuid);
    EXPECT_EQ(run({"uninstall", "com.example.road"}), 0);
    EXPECT_EQ(run({"uninstall", "com.example.road"}), 1);
    daemon.signal(SIGTERM);
    auto status = daemon.wait(10s);
    ASSERT_TRUE(status);
    // On SIGTERM the daemon must leave by its own exit with code 0, not be ended by the signal.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace platform::appregistry
