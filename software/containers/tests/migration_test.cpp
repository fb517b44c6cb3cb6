// Migrations: the status file (and the marker files it replaces), the first
// start after a boot on a new build (system container directories rolled,
// well-known ones moved to their names, old log files), the restore of the
// backup area, commands 24 and 30, and the stores kept before the database.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/devicefacts/device_facts.h"
#include "platform/value/plist.h"
#include "software/containers/client_connection.h"
#include "software/containers/code_signing_mapping.h"
#include "software/containers/configuration.h"
#include "software/containers/container_cache.h"
#include "software/containers/daemon.h"
#include "software/containers/file_manager.h"
#include "software/containers/migration.h"
#include "software/containers/tests/containers_fixture.h"
#include "software/containers/whitelist.h"

namespace software {
namespace {

namespace fs = std::filesystem;
namespace plist = platform::plist;
using testing::ContainersTest;

// Fixture for tests that set up containers and files on disk, run a migration and read back what
// it left. The migration is started by a direct call to the migrator, by
// admin.rebootContainerManagerSetup(), or by dispatch(), which sends a numbered command as a
// client would. Results are then checked through a fresh lookup, a newly loaded status or the
// files themselves. The tests share the library directory and the facts file with the code under
// test, so a helper that writes there changes what the next start sees.
class MigrationTest : public ContainersTest {
  protected:
    // Passes true for the create flag, so a missing container is made and an existing one is
    // returned. The error code is dropped; callers must check the pointer before they use it.
    std::shared_ptr<HSMMetadata> make(uint32_t user, const std::string &id, uint64_t cls) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, true, cls, false, true, &e);
    }
    // The same call as make() with the create flag false, so looking never brings a container into
    // being. A null result can therefore stand as proof that a migration created nothing.
    std::shared_ptr<HSMMetadata> find(uint32_t user, const std::string &id, uint64_t cls) {
        uint64_t e = kHSMSuccess;
        return admin.createOrLookupContainerForUserIdentifierCreateIfNecessaryContainerClassTransientUseLockingWithError(
            user, &id, false, cls, false, true, &e);
    }
    // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper; the
    // calling test carries on.
    void setInfo(const std::shared_ptr<HSMMetadata> &m, const char *key, Value value) {
        uint64_t e = kHSMSuccess;
        const Value k(key);
        // The call takes the key, value and identifier by pointer, so each needs a name that lives
        // until it returns. The const reference holds whether identifier() gives a reference or a
        // temporary.
        const std::string &id = m->identifier();
        ASSERT_TRUE(admin.setInfoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(
            &value, &k, m->uid(), m->uuid(), &id, m->containerClass(), true, &e));
    }
    // An empty optional is how the tests see that a key was removed from a container's metadata.
    // The error code is dropped, so a failed read looks the same.
    std::optional<Value> info(const std::shared_ptr<HSMMetadata> &m, const char *key) {
        uint64_t e = kHSMSuccess;
        const Value k(key);
        const std::string &id = m->identifier();
        return admin.infoValueForKeyUserIdUuidIdentifierContainerClassUseLockingWithError(&k, m->uid(), m->uuid(), &id,
                                                                                         m->containerClass(), true, &e);
    }
    // Writes the whole facts file anew, so a key that is not passed is gone afterwards. A test
    // that sets InternalBuild to false, for instance, leaves no BuildVersion from an earlier
    // write.
    static void facts(Value::Dictionary d) {
        fs::create_directories(fs::path(platform::devicefacts::factsFilePath()).parent_path());
        ASSERT_TRUE(plist::writeFileAtomically(platform::devicefacts::factsFilePath(), Value(std::move(d)),
                                               plist::Format::Xml));
    }
    static std::string library() { return HSMGlobalConfiguration::sharedInstance().libraryDirectory(); }
    static void writePlist(const std::string &path, Value v) {
        fs::create_directories(fs::path(path).parent_path());
        ASSERT_TRUE(plist::writeFileAtomically(path, v, plist::Format::Binary));
    }
    // Sends the command with just the entitlements given. A refused command still counts as
    // handled, so the dispatch is expected to return true and the refusal is read from ReplyError.
    // A reply without that key yields 0, which callers compare with kHSMSuccess.
    uint64_t dispatch(uint64_t command, Value::Dictionary entitlements) {
        HSMCaller caller;
        caller.signingIdentifier = "com.ovrin.datamigrator";
        caller.entitlements = std::move(entitlements);
        Value reply = Value::dictionary();
        EXPECT_TRUE(HSMDispatchRequest(Value(Value::Dictionary{{"Command", Value(command)}}), reply, caller));
        return reply.get("ReplyError") ? reply.get("ReplyError")->uintValue() : 0;
    }
    HSMClientConnection admin{std::string("com.ovrin.installer"), true};
};

TEST_F(MigrationTest, MarkerFilesBecomeOneStatusFileAndAreRemovedOnlyOnceItIsWritten) {
    const char *markers[] = {"hsm_bundle_migration_complete.plist", "hsm_acl2_migration_complete.plist",
                             "hsm_group_id_migration_complete.plist", "hsm_code_signing_migration_complete.plist"};
    for (const char *m : markers)
        writePlist(library() + "/" + m, Value(Value::Dictionary{{"HSMMigrationVersionNumber", Value("0A1")}}));
    // Loading the status is what gathers the markers; no separate migration call is made. Each of
    // the four files turns into one recorded type.
    auto status = HSMMigrationStatus::initForSystemMigration();
    ASSERT_TRUE(status);
    for (const char *type : {kHSMMigrationTypeBundle, kHSMMigrationTypeACL, kHSMMigrationTypeGroupId,
                             kHSMMigrationTypeCodeSigning})
        EXPECT_TRUE(status->hasMigrationOccurredForType(type)) << type;
    for (const char *m : markers) EXPECT_FALSE(fs::exists(library() + "/" + m)) << m;
    auto again = HSMMigrationStatus::initForSystemMigration();
    ASSERT_TRUE(again);
    // The markers are gone by now, so these four entries can come only from the status file. The
    // subdirectory type had no marker and must not appear.
    EXPECT_EQ(again->migrationInfo().size(), 4u);
    EXPECT_FALSE(again->hasMigrationOccurredForType(kHSMMigrationTypeSubdirectory));

    // A status file that cannot be read: no status.
    std::ofstream(library() + "/" + kHSMSystemMigrationFileName, std::ios::trunc) << "garbage";
    EXPECT_FALSE(HSMMigrationStatus::initForSystemMigration());
}

TEST_F(MigrationTest, ABuildIsAnUpgradeUntilItIsRecordedAndAgainWhenItChanges) {
    // With no status file on disk the load still gives an object, one with nothing recorded. That
    // differs from a damaged file, for which it gives none.
    auto status = HSMMigrationStatus::initForSystemMigration();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->isBuildUpgrade());  // nothing recorded
    ASSERT_TRUE(status->writeCurrentBuildInfoToDisk());
    // Loaded again so that the answer comes from what was written to disk and not from the object
    // that wrote it.
    auto recorded = HSMMigrationStatus::initForSystemMigration();
    ASSERT_TRUE(recorded);
    EXPECT_FALSE(recorded->isBuildUpgrade());
    EXPECT_EQ(HSMMigrationStatus::currentBuildVersion(), "1A100");
    // The object loaded before this change is asked again. It holds 1A100 as recorded while the
    // facts now say 2B200, so the current build has to be looked up at the time of the call.
    facts({{"BuildVersion", Value("2B200")}, {"ReleaseType", Value("Beta")}});
    EXPECT_TRUE(recorded->isBuildUpgrade());
    // A recorded build of another type than a dictionary counts as none.
    Value::Dictionary d = recorded->migrationInfo();
    // The string names the very build that is current, so the value alone would match. It is the
    // wrong type that must make the build count as unrecorded.
    d[kHSMLastBuildInfoKey] = Value("2B200");
    writePlist(library() + "/" + kHSMSystemMigrationFileName, Value(d));
    EXPECT_TRUE(HSMMigrationStatus::initForSystemMigration()->isBuildUpgrade());
}

TEST_F(MigrationTest, AfterANewBuildSystemContainersRollExceptWellKnownOnesAndTheBuildIsRecorded) {
    auto &whitelist = HSMWhitelist::sharedWhitelist();
    // Taken from the whitelist itself, so the test does not depend on a particular name being
    // listed. The list must not be empty, since front() on an empty one is undefined.
    const std::string known = whitelist.wellknownSystemContainers().front();
    auto wellKnown = make(kHSMSystemUserId, known, 12);
    auto plain = make(kHSMSystemUserId, "com.ex.daemon", 12);
    auto analytics = make(kHSMSystemUserId, "systemgroup.com.ovrin.osanalytics", 13);
    auto group = make(kHSMSystemUserId, "systemgroup.com.ex.shared", 13);
    ASSERT_TRUE(wellKnown && plain && analytics && group);
    // Kept as strings before the start, so the later comparison does not rely on the metadata
    // objects still showing the old paths.
    const std::string plainURL = plain->url(), groupURL = group->url();
    // No build has been recorded yet, so this start counts as the first on a new build and rolls
    // the directories. The restart that follows makes the lookups below reflect what is on disk.
    admin.rebootContainerManagerSetup();
    ContainersTest::restart();
    auto plainAfter = find(kHSMSystemUserId, "com.ex.daemon", 12);
    auto groupAfter = find(kHSMSystemUserId, "systemgroup.com.ex.shared", 13);
    ASSERT_TRUE(plainAfter && groupAfter);
    EXPECT_NE(plainAfter->url(), plainURL);
    // A new path with the old UUID shows that the directory was moved and the container kept its
    // identity, rather than being deleted and made again.
    EXPECT_EQ(plainAfter->uuid(), plain->uuid());
    EXPECT_NE(groupAfter->url(), groupURL);
    EXPECT_EQ(find(kHSMSystemUserId, known, 12)->url(), wellKnown->url());
    // This group stays while the other group of class 13 moves, so the class alone does not decide
    // which containers roll.
    EXPECT_EQ(find(kHSMSystemUserId, "systemgroup.com.ovrin.osanalytics", 13)->url(), analytics->url());
    // The start that rolled the directories must also record the build. Without that record every
    // boot would count as an upgrade and move them again.
    EXPECT_FALSE(HSMMigrationStatus::initForSystemMigration()->isBuildUpgrade());
    // The same build at the next boot: nothing moves.
    admin.rebootContainerManagerSetup();
    ContainersTest::restart();
    EXPECT_EQ(find(kHSMSystemUserId, "com.ex.daemon", 12)->url(), plainAfter->url());
}

TEST_F(MigrationTest, AWellKnownContainerUnderAUUIDDirectoryMovesToItsName) {
    const std::string known = HSMWhitelist::sharedWhitelist().wellknownSystemContainers().front();
    auto m = make(kHSMSystemUserId, known, 12);
    ASSERT_TRUE(m);
    // The path the migration has to bring back. The check below makes sure its last component is
    // the whitelist's name for the container, otherwise the rename would not set up the case.
    const std::string fixed = m->url();
    ASSERT_EQ(fs::path(fixed).filename(), *HSMWhitelist::sharedWhitelist().wellknownSystemContainerForId(known));
    const std::string moved = fs::path(fixed).parent_path().string() + "/" + Value::Uuid::random().string();
    // Done behind the service's back, to a sibling directory named by a random UUID. The restart
    // is needed because the service would otherwise still know the old path.
    fs::rename(fixed, moved);
    ContainersTest::restart();
    // Confirms the starting point: the lookup follows the container to its UUID directory. If it
    // did not, the migration would have nothing to move and the checks after it would prove
    // little.
    ASSERT_EQ(find(kHSMSystemUserId, known, 12)->url(), moved);
    Error error;
    // Runs the whitelist step alone, so neither the roll nor the build check has a part in the
    // result.
    ASSERT_TRUE(HSMContainerMigrator::sharedInstance()._performWhitelistMigrationWithError(&error))
        << error.description();
    EXPECT_TRUE(fs::exists(fixed + "/" + kHSMMetadataFileName));
    EXPECT_FALSE(fs::exists(moved));
    // No restart comes before this lookup, so the migration itself has to leave the service
    // knowing the new path as well as moving the directory.
    EXPECT_EQ(find(kHSMSystemUserId, known, 12)->url(), fixed);
}

TEST_F(MigrationTest, OldLogFilesMoveWhenTheLoggerKeepsThemAndOnlyRegularFiles) {
    // The old log directory is a per-user path, here that of user 501, while the files end up in
    // the one global log directory.
    const std::string old = HSMGlobalConfiguration::sharedInstance().getPerUserConfigurationForUserId(501)->oldLoggingPath();
    fs::create_directories(old);
    std::ofstream(old + "/homesilod.log.0") << "zero";
    std::ofstream(old + "/homesilod.log.3") << "three";
    const std::string secret = root_->path() + "/secret";
    std::ofstream(secret) << "secret";
    // The link's name ends in .0 like a log that would be kept, so it can be left behind only for
    // not being a regular file.
    fs::create_symlink(secret, old + "/link.0");
    HSMContainerMigrator::sharedInstance()._migrateLogFiles();
    const std::string logs = HSMGlobalConfiguration::sharedInstance().logDirectory();
    // The number goes up by one on the way: log.0 arrives as log.1. log.3 would become log.4,
    // which is not kept, so it disappears with the old directory.
    EXPECT_EQ(corvel::testing::readFile(logs + "/homesilod.log.1"), "zero");
    EXPECT_FALSE(fs::exists(logs + "/homesilod.log.4"));
    // symlink_status looks at the link itself. A plain exists() would follow it and report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs + "/link.1")));
    EXPECT_FALSE(fs::exists(old));
    // The old directory is removed with the link still in it, and the removal must take the link
    // without touching the file it points to.
    EXPECT_EQ(corvel::testing::readFile(secret), "secret");
}

// Lays out a backup area by hand and lets a start restore it. Saved containers of class 12 sit
// under Data and groups of class 13 under Shared, one directory per identifier. A start works on
// them under the same names with .inprogress added, and items it could not restore are found under
// .inprogress.failed.
class BackupRestoreTest : public MigrationTest {
  protected:
    void SetUp() override {
        MigrationTest::SetUp();
        facts({{"InternalBuild", Value(true)}});  // keeps the area to look at
        base_ = HSMGlobalConfiguration::sharedInstance().getPerUserConfigurationForCurrentMobileUser()
                    ->systemContainerBackupBaseDirectory();
    }
    std::string base_;
};

TEST_F(BackupRestoreTest, SavedSystemContainersAreRestoredAndWhatCannotBeGoesAside) {
    auto live = make(kHSMSystemUserId, "com.ex.saved", 12);
    ASSERT_TRUE(live);
    // The three names cover the merge. "replaced" is in both places and the saved copy wins, "new"
    // is only in the backup and is added, "kept" is only in the live container and stays.
    std::ofstream(live->url() + "/Library/replaced") << "live";
    std::ofstream(live->url() + "/kept") << "live";
    const std::string entry = base_ + "/Data/com.ex.saved";
    fs::create_directories(entry + "/Library");
    std::ofstream(entry + "/Library/replaced") << "saved";
    std::ofstream(entry + "/new") << "saved";
    // The link and the file others may write are each refused on their own. The rest of the same
    // entry is still restored.
    fs::create_symlink("/etc/passwd", entry + "/link");
    std::ofstream(entry + "/open") << "saved";
    fs::permissions(entry + "/open", fs::perms::others_write, fs::perm_options::add);
    fs::create_directories(base_ + "/Shared/systemgroup.com.ex.savedgroup");
    std::ofstream(base_ + "/Shared/systemgroup.com.ex.savedgroup/g") << "group";

    admin.rebootContainerManagerSetup();
    EXPECT_EQ(corvel::testing::readFile(live->url() + "/Library/replaced"), "saved");
    EXPECT_EQ(corvel::testing::readFile(live->url() + "/new"), "saved");
    EXPECT_EQ(corvel::testing::readFile(live->url() + "/kept"), "live");
    // The merge must leave the container's own metadata file in place, since the backup entry
    // holds none to put back.
    EXPECT_TRUE(fs::exists(live->url() + "/" + kHSMMetadataFileName));
    EXPECT_FALSE(fs::exists(fs::symlink_status(live->url() + "/link")));
    EXPECT_FALSE(fs::exists(live->url() + "/open"));
    // Refused items keep their identifier directory here, so it remains clear which container they
    // belonged to.
    const std::string failed = base_ + "/Data.inprogress.failed/com.ex.saved";
    EXPECT_TRUE(fs::is_symlink(failed + "/link"));
    EXPECT_TRUE(fs::exists(failed + "/open"));
    struct stat st {};
    ASSERT_EQ(::stat(failed.c_str(), &st), 0);
    // Only the owner may enter the directory set aside, whatever the modes of the items inside,
    // such as "open", which others may write.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No such group was made before the start and find() does not create, so the restore must have
    // created the container from the backup entry.
    auto group = find(kHSMSystemUserId, "systemgroup.com.ex.savedgroup", 13);
    ASSERT_TRUE(group);
    EXPECT_EQ(corvel::testing::readFile(group->url() + "/g"), "group");

    // On a customer build the area goes when restored.
    facts({{"InternalBuild", Value(false)}});
    fs::create_directories(base_ + "/Data/com.ex.saved");
    admin.rebootContainerManagerSetup();
    EXPECT_FALSE(fs::exists(base_));
}

// A start that ended midway (killed, or the device off) had taken the saved
// containers in hand: the next start goes on from them before the area goes.
TEST_F(BackupRestoreTest, ARestoreCutShortGoesOnAtTheNextStart) {
    auto live = make(kHSMSystemUserId, "com.ex.saved", 12);
    ASSERT_TRUE(live);
    // Only the .inprogress directories exist here, with no Data or Shared beside them. A start
    // that looked just for the plain names would find nothing to restore.
    const std::string entry = base_ + "/Data.inprogress/com.ex.saved";
    fs::create_directories(entry);
    std::ofstream(entry + "/left") << "saved";
    fs::create_directories(base_ + "/Shared.inprogress/systemgroup.com.ex.savedgroup");
    std::ofstream(base_ + "/Shared.inprogress/systemgroup.com.ex.savedgroup/g") << "group";

    // A customer build deletes the area at the end, so leftovers that were not restored first
    // would be gone for good.
    facts({{"InternalBuild", Value(false)}});
    admin.rebootContainerManagerSetup();
    EXPECT_EQ(corvel::testing::readFile(live->url() + "/left"), "saved") << "what was left to restore is lost";
    auto group = find(kHSMSystemUserId, "systemgroup.com.ex.savedgroup", 13);
    ASSERT_TRUE(group);
    EXPECT_EQ(corvel::testing::readFile(group->url() + "/g"), "group");
    EXPECT_FALSE(fs::exists(base_));
}

TEST_F(BackupRestoreTest, AnAreaOthersMayWriteIsNotRestored) {
    fs::create_directories(base_ + "/Data/com.ex.planted");
    std::ofstream(base_ + "/Data/com.ex.planted/f") << "planted";
    // The mode is set on the base directory, after its contents are in place. An open file inside
    // costs just that file, but an open base means nothing below it is restored.
    fs::permissions(base_, fs::perms::others_write, fs::perm_options::add);
    admin.rebootContainerManagerSetup();
    // A restore would have created the container, as it does for a saved group with no live
    // counterpart. A null lookup shows the entry was not used.
    EXPECT_FALSE(find(kHSMSystemUserId, "com.ex.planted", 12));
}

TEST_F(MigrationTest, Command30RecreatesEachContainersStructureOnce) {
    auto m = make(501, "com.ex.app", 2);
    ASSERT_TRUE(m);
    fs::remove_all(m->url() + "/Library");
    EXPECT_EQ(dispatch(30, {{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}}), kHSMSuccess);
    EXPECT_TRUE(fs::is_directory(m->url() + "/Library"));
    // Command 30 is recorded in the mobile user's status, which is loaded separately from the
    // system status the other tests read.
    auto status = HSMMigrationStatus::initForMobileUserMigration();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->hasMigrationOccurredForType(kHSMMigrationTypeSubdirectory));
    // Library is removed a second time to tell "already done" from "done again". The second
    // command still reports success but must leave the directory missing.
    fs::remove_all(m->url() + "/Library");
    EXPECT_EQ(dispatch(30, {{"com.ovrin.private.HomeSiloManager.allowed", Value(true)}}), kHSMSuccess);
    EXPECT_FALSE(fs::exists(m->url() + "/Library"));  // done once
    EXPECT_EQ(dispatch(30, {}), kHSMErrorNotEntitled);
}

TEST_F(MigrationTest, Command24MovesTheLegacyStoresIntoTheDatabaseAndNeverReplacesAValidEntry) {
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    ASSERT_TRUE(mapping);
    const std::string valid = "com.ex.valid";
    const Value validInfo(Value::Dictionary{{kHSMEntitlementsKey, Value(Value::Dictionary{{"e", Value("kept")}})}});
    // This valid entry is in the database before the command runs. Two legacy stores below also
    // name com.ex.valid, and neither may change it.
    ASSERT_EQ(mapping->processCodeSigningInfoForIdentifierWithOptions(validInfo, &valid, Value()), kHSMSuccess);
    // Data containers of user 501 naming their groups.
    auto grouped = make(501, "com.ex.grouped", 2);
    auto validData = make(501, valid, 2);
    auto both = make(501, "com.ex.both", 2);
    ASSERT_TRUE(grouped && validData && both);
    const Value groups(Value::Array{Value("group.com.ex.g")});
    setInfo(grouped, "com.ovrin.BundlePlacement.GroupContainerIDs", groups);
    setInfo(validData, "com.ovrin.BundlePlacement.GroupContainerIDs", groups);
    setInfo(both, "com.ovrin.BundlePlacement.GroupContainerIDs", groups);
    // Bundle containers with the installer's cached information.
    auto bundle = make(kHSMBundleUserId, "com.ex.both", 1);
    // A framework container with cached information but no data container, which leaves no class
    // to take over.
    auto framework = make(kHSMBundleUserId, "com.ex.framework", 8);
    ASSERT_TRUE(bundle && framework);
    const Value cached(Value::Dictionary{{"Entitlements", Value(Value::Dictionary{{"cached", Value(true)}})},
                                         {"SignerType", Value(uint64_t{1})}});
    setInfo(bundle, "com.ovrin.BundlePlacement.CachedCodeSigningInfo", cached);
    setInfo(framework, "com.ovrin.BundlePlacement.CachedCodeSigningInfo", cached);
    // The legacy entitlements file.
    writePlist(library() + "/hsm_entitlements.plist",
               Value(Value::Dictionary{
                   {"com.ex.legacy", Value(Value::Dictionary{{"legacy", Value(true)}})},
                   {"com.ex.registered", Value(Value::Dictionary{{"registered", Value(true)}})},
                   {valid, Value(Value::Dictionary{{"e", Value("legacy")}})},
                   {"com.ovrin.HomeSiloManager.ChildPluginBundleIDs",
                    Value(Value::Dictionary{{"com.ex.legacy", Value(Value::Array{Value("com.ex.legacy.ext")})}})},
                   {"com.ovrin.HomeSiloManager.EntitlementsRegisteredByCaller",
                    Value(Value::Dictionary{{"com.ex.registered", Value(true)}})},
                   {"com.ovrin.HomeSiloManager.PlaceholderEntitlements",
                    Value(Value::Dictionary{{"com.ex.registered", Value(true)}})},
               }));

    EXPECT_EQ(dispatch(24, {{"com.ovrin.private.HomeSiloManager.dataMigration", Value(true)}}), kHSMSuccess);
    auto &db = *mapping->database();
    auto entry = [&](const std::string &id) { return db.codeSigningEntryWithIdentifierError(id, nullptr); };
    // Copies the entitlements out, or gives a null Value when the entry has none. The entry must
    // hold codeSigningInfo, because the pointer is followed unchecked.
    auto ents = [](const HSMCodeSigningEntry &e) {
        return Value(*e.codeSigningInfo).get(kHSMEntitlementsKey) ? *Value(*e.codeSigningInfo).get(kHSMEntitlementsKey)
                                                                  : Value();
    };
    auto g = entry("com.ex.grouped");
    ASSERT_TRUE(g);
    // Group identifiers alone do not amount to signing information, so the entry is marked
    // invalid. It still takes class 2 from the data container and carries the groups under the app
    // groups entitlement.
    EXPECT_TRUE(g->isInvalid());
    EXPECT_EQ(g->dataContainerClass, 2u);
    EXPECT_EQ(*ents(*g).get(kHSMAppGroupsEntitlement), groups);
    auto v = entry(valid);
    ASSERT_TRUE(v);
    EXPECT_FALSE(v->isInvalid());
    // The legacy file gives "legacy" for the same key, so "kept" shows that the entry already
    // there won.
    EXPECT_EQ(ents(*v).get("e")->stringValue(), "kept");
    auto b = entry("com.ex.both");
    ASSERT_TRUE(b);
    // The entry joins two stores: the bundle's cached information makes it valid, and the data
    // container supplies class 2.
    EXPECT_FALSE(b->isInvalid());
    EXPECT_TRUE(ents(*b).get("cached"));
    EXPECT_EQ(b->dataContainerClass, 2u);
    auto f = entry("com.ex.framework");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->dataContainerClass, 0u);
    // Besides identifiers, the legacy file holds three reserved keys with tables of their own. The
    // child plugin table gives this entry its child bundle. Entitlements alone leave it invalid,
    // like the entry made from groups.
    auto legacy = entry("com.ex.legacy");
    ASSERT_TRUE(legacy);
    EXPECT_TRUE(legacy->isInvalid());
    ASSERT_TRUE(legacy->childBundleIdentifiers);
    EXPECT_EQ(*legacy->childBundleIdentifiers, std::vector<std::string>{"com.ex.legacy.ext"});
    auto registered = entry("com.ex.registered");
    ASSERT_TRUE(registered);
    // Being listed as registered by its caller sets this entry apart from com.ex.legacy: it is
    // valid. The placeholder flag comes from a separate table in the same file.
    EXPECT_FALSE(registered->isInvalid());
    EXPECT_TRUE(registered->isRegisteredByCaller());
    EXPECT_TRUE(registered->isPlaceholder());
    // Moved stores are emptied and marked.
    EXPECT_FALSE(fs::exists(library() + "/hsm_entitlements.plist"));
    // The key goes from validData too, although its groups were not used. A store is emptied even
    // where the database entry takes precedence.
    for (const auto &m : {grouped, validData, both}) EXPECT_FALSE(info(m, "com.ovrin.BundlePlacement.GroupContainerIDs"));
    EXPECT_FALSE(info(bundle, "com.ovrin.BundlePlacement.CachedCodeSigningInfo"));
    auto status = HSMMigrationStatus::initForSystemMigration();
    EXPECT_TRUE(status->hasMigrationOccurredForType(kHSMMigrationTypeGroupId));
    EXPECT_TRUE(status->hasMigrationOccurredForType(kHSMMigrationTypeCodeSigning));
    EXPECT_TRUE(status->hasMigrationOccurredForType(kHSMMigrationTypeBundle));
    EXPECT_EQ(dispatch(24, {}), kHSMErrorNotEntitled);
}

TEST_F(MigrationTest, TheLegacyMappingFileMovesInWhenTheMappingIsMadeAndAnEmptyOneStays) {
    const std::string file = library() + "/hsm_code_signing_info.plist";
    writePlist(file, Value(Value::Dictionary{}));
    // The file is read while the shared mapping is being made, so the existing instance has to be
    // dropped before each version of the file is tried.
    HSMCodeSigningMapping::resetSharedInstanceForTesting();
    ASSERT_TRUE(HSMCodeSigningMapping::sharedInstance());
    EXPECT_TRUE(fs::exists(file));
    writePlist(file, Value(Value::Dictionary{
                         {"com.ex.mapped", Value(Value::Dictionary{
                                               {"CodeSigningInfo", Value(Value::Dictionary{{"k", Value("v")}})},
                                               {"DataContainerClass", Value(uint64_t{4})}})}}));
    HSMCodeSigningMapping::resetSharedInstanceForTesting();
    auto mapping = HSMCodeSigningMapping::sharedInstance();
    ASSERT_TRUE(mapping);
    EXPECT_FALSE(fs::exists(file));
    auto e = mapping->database()->codeSigningEntryWithIdentifierError("com.ex.mapped", nullptr);
    ASSERT_TRUE(e);
    // The class comes from the file alone, as no container of class 4 is made in this test.
    EXPECT_EQ(e->dataContainerClass, 4u);
}

}  // namespace
}  // namespace software
