// Change objects of the mirroring with the phone, and the phone's changes
// applied to the database.
#include "system/consent/sync_actions.h"

#include <gtest/gtest.h>

#include "platform/archive/keyed_archive.h"
#include "platform/archive/value_objects.h"
#include "platform/log/log.h"
#include <sys/wait.h>

#include "platform/shell/app_states.h"
#include "platform/shell/shell_server.h"
#include "platform/value/plist.h"
#include "system/consent/service_table.h"
#include "system/consent/sync_database.h"
#include "system/consent/tests/client_fixture.h"

namespace sys {
namespace {

namespace fs = std::filesystem;
namespace archive = platform::archive;
using platform::Value;
using namespace sys::testing;

template <class T>
std::shared_ptr<T> roundTrip(const std::shared_ptr<T> &object, platform::Error *error = nullptr) {
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(object, error);
    if (!data) return nullptr;
    return archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<T>(*data, error);
}

TEST(SyncActions, CodingKeysRoundTripAndAMissingChangeTypeReadsAsZero) {
    auto update = std::make_shared<CNSDSyncUpdateAccessAction>("kCNSServiceMotion", "com.example.phone",
                                                               "com.example.watch", 0);
    update->setUpdateAccessActionStatus(kCNSDSyncAccessStatusDeny);
    update->setSyncChangeType(2);
    auto back = roundTrip(update);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->serviceIdentifier(), "kCNSServiceMotion");
    EXPECT_EQ(back->masterClientIdentifier(), "com.example.phone");
    EXPECT_EQ(back->slaveClientIdentifier(), "com.example.watch");
    EXPECT_EQ(back->clientType(), 0);
    EXPECT_EQ(back->updateAccessActionStatus(), kCNSDSyncAccessStatusDeny);
    EXPECT_EQ(back->syncChangeType(), 2);
    EXPECT_EQ(back->versionNumber(), 2);

    auto override_ = std::make_shared<CNSDSyncOverrideAccessAction>("kCNSServiceMotion");
    auto plain = roundTrip(override_);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->syncChangeType(), 0);
    EXPECT_EQ(plain->serviceIdentifier(), "kCNSServiceMotion");

    // An archive of one class is not another.
    auto data = archive::QFKeyedArchiver::archivedDataWithRootObject(override_);
    ASSERT_TRUE(data);
    platform::Error error;
    EXPECT_FALSE(archive::QFKeyedUnarchiver::unarchiveObjectOfClassWithData<CNSDSyncUpdateAccessAction>(*data, &error));
    EXPECT_FALSE(error.domain().empty());
}

TEST(SyncActions, SyncIdentifiersDescriptionsAndTheRequestMessage) {
    CNSDSyncUpdateAccessAction a("kCNSServiceMotion", "m1", "com.example.watch", 0), b("kCNSServiceMotion", "m2", "com.example.watch", 0);
    a.setUpdateAccessActionStatus(2);
    b.setUpdateAccessActionStatus(3);
    EXPECT_EQ(a.syncId(), b.syncId());
    EXPECT_EQ(a.syncId(), "CNSDSyncUpdateAccessAction-kCNSServiceMotion-com.example.watch");
    EXPECT_EQ(a.objectIdentifier(), a.syncId());
    CNSDSyncRequestAccessAction request("kCNSServiceMotion", "", "com.example.watch", 0);
    EXPECT_EQ(request.syncId(), "CNSDSyncRequestAccessAction-kCNSServiceMotion--com.example.watch");
    EXPECT_EQ(CNSDSyncOverrideAccessAction("kCNSServiceMotion").syncId(), "CNSDSyncOverrideAccessAction-kCNSServiceMotion");
    Value message = request.rlyMessageDictionary();
    ASSERT_TRUE(message.isDictionary());
    EXPECT_EQ(message.size(), 3u);
    EXPECT_EQ(message.get(kCNSDSyncAccessActionSlaveClientIdentifierKey)->stringValue(), "com.example.watch");
    EXPECT_TRUE(CNSDSyncRequestAccessAction("kCNSServiceMotion", "m", "", 0).rlyMessageDictionary().isNull());

    CNSDSyncUpdateAccessAction odd("kCNSServiceMotion", "", "w", 0);
    odd.setUpdateAccessActionStatus(7);
    EXPECT_NE(odd.description().find("updateAccessAction: <unknown>"), std::string::npos) << odd.description();
    EXPECT_EQ(odd.description().front(), '{');
    EXPECT_NE(odd.description().find(", master: , slave: w, clientType:0"), std::string::npos);
    // Without a slave identifier the master one stands in.
    CNSDSyncUpdateAccessAction masterOnly("kCNSServiceMotion", "com.example.phone", "", 0);
    EXPECT_EQ(masterOnly.syncId(), "CNSDSyncUpdateAccessAction-kCNSServiceMotion-com.example.phone");
}

// Only update and override changes travel; their bytes come back with the
// session's change type, and bytes of anything else give nothing.
TEST(SyncActions, OnlyUpdateAndOverrideChangesAreSerialized) {
    auto update = std::make_shared<CNSDSyncUpdateAccessAction>("kCNSServiceMotion", "", "com.example.watch", 0);
    update->setUpdateAccessActionStatus(kCNSDSyncAccessStatusAllow);
    auto data = sync_data_from_change(update);
    ASSERT_TRUE(data);
    auto back = sync_change_from_data(*data, platform::companionsync::SYChangeTypeDelete);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->syncChangeType(), 3);
    EXPECT_EQ(back->syncId(), update->syncId());
    EXPECT_TRUE(sync_data_from_change(std::make_shared<CNSDSyncOverrideAccessAction>("kCNSServiceMotion")));

    platform::log::MemorySink sink;
    EXPECT_FALSE(sync_data_from_change(std::make_shared<CNSDSyncRequestAccessAction>("kCNSServiceMotion", "", "w", 0)));
    EXPECT_TRUE(sink.contains("dataFromChange: Failing to archive class CNSDSyncRequestAccessAction"));
    for (const auto &other : std::vector<platform::runtime::Id>{
             std::make_shared<CNSDSyncRequestAccessAction>("kCNSServiceMotion", "", "w", 0),
             std::make_shared<CNSDSyncAccessAction>("kCNSServiceMotion")}) {
        auto bytes = archive::QFKeyedArchiver::archivedDataWithRootObject(other);
        ASSERT_TRUE(bytes);
        EXPECT_FALSE(sync_change_from_data(*bytes, platform::companionsync::SYChangeTypeAdd));
    }
    auto plain = archive::archiveValue(Value(Value::Dictionary{{"a", "b"}}));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(sync_change_from_data(*plain, platform::companionsync::SYChangeTypeAdd));
    EXPECT_FALSE(sync_change_from_data(platform::Bytes{1, 2, 3}, platform::companionsync::SYChangeTypeAdd));
    EXPECT_TRUE(sink.contains("changeFromData: Invalid class"));
}

// The phone's changes: wrist app com.example.watch (a bandkit plug-in's
// app) and the device's own app com.example.cam.
class SyncDatabaseTest : public ClientTest {
  protected:
    void SetUp() override {
        ClientTest::SetUp();
        consentd_sync_forget_version_for_testing();
        app();
        const std::string watch = makeBundle("/Applications/Watch.app", "com.example.watch", "com.example.watch");
        install("com.example.watch", "Watch", "/Applications/Watch.app", watch);
        const std::string ext = makeBundle(
            "/Applications/Watch.app/PlugIns/Band.appex", "com.example.watch.band", "com.example.watch.band", {},
            {{"QFExtension", Value::Dictionary{{"QFExtensionPointIdentifier", kBandkitExtensionPoint},
                                               {"QFExtensionAttributes",
                                                Value::Dictionary{{kBandkitAppBundleIdentifierKey, "com.example.watch"}}}}}});
        install("com.example.watch.band", "Band", "/Applications/Watch.app/PlugIns/Band.appex", ext, "com.example.watch");
        // A plug-in of another extension point makes no wrist app.
        const std::string share = makeBundle(
            "/Applications/Cam.app/PlugIns/Share.appex", "com.example.cam.share", "com.example.cam.share", {},
            {{"QFExtension", Value::Dictionary{{"QFExtensionPointIdentifier", "com.ovrin.share"},
                                               {"QFExtensionAttributes",
                                                Value::Dictionary{{kBandkitAppBundleIdentifierKey, "com.example.cam"}}}}}});
        install("com.example.cam.share", "Share", "/Applications/Cam.app/PlugIns/Share.appex", share, "com.example.cam");
    }
    static void apply(const std::string &service, const std::string &client, uint32_t status, bool kill = false) {
        CNSDSyncUpdateAccessAction action(service, "", client, 0);
        action.setUpdateAccessActionStatus(status);
        action.updateDatabaseKillClient(kCNSDSyncUpdateTypeUpdate, kill);
    }
    static int64_t allowedOf(const std::string &service, const std::string &client) {
        int64_t out = -1;
        db_statement(("SELECT allowed FROM access WHERE service = '" + service + "' AND client = '" + client + "'").c_str(),
                     nullptr, [&](sqlite3_stmt *s) { out = sqlite3_column_int64(s, 0); });
        return out;
    }
};

TEST_F(SyncDatabaseTest, UpdatesFollowTheirStatusAgainstTheStoredRow) {
    EXPECT_EQ(installed_wrist_apps(), std::set<std::string>{"com.example.watch"});
    struct Case {
        int64_t stored;  // -1: no row
        uint32_t status;
        int64_t after;   // -1: no row
    } cases[] = {
        {-1, kCNSDSyncAccessStatusAllow, 1},  {-1, kCNSDSyncAccessStatusDeny, 0},
        {1, kCNSDSyncAccessStatusAllow, 1},   {0, kCNSDSyncAccessStatusDeny, 0},
        {1, kCNSDSyncAccessStatusDeny, -1},   {0, kCNSDSyncAccessStatusAllow, -1},  // conflicts reset both sides
        {1, kCNSDSyncAccessStatusMasterSetDeny, 0}, {0, kCNSDSyncAccessStatusMasterSetAllow, 1},
        {1, 7, 0},                            {-1, kCNSDSyncAccessStatusError, -1},
        {1, kCNSDSyncAccessStatusError, 1},   {1, kCNSDSyncAccessStatusReset, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.stored) + " " + std::to_string(c.status));
        ASSERT_FALSE(db_statement("DELETE FROM access"));
        if (c.stored >= 0) {
            ASSERT_FALSE(db_statement(("INSERT INTO access VALUES ('kCNSServiceMotion', 'com.example.watch', 0, " +
                                       std::to_string(c.stored) + ", 1, NULL, NULL)").c_str()));
        }
        apply("kCNSServiceMotion", "com.example.watch", c.status);
        EXPECT_EQ(allowedOf("kCNSServiceMotion", "com.example.watch"), c.after);
    }
}

TEST_F(SyncDatabaseTest, ThePhoneChangesOnlyWristAppsAndServicesOfTheTable) {
    platform::log::MemorySink sink;
    apply("kCNSServiceCamera", "com.example.cam", kCNSDSyncAccessStatusMasterSetAllow);
    EXPECT_EQ(allowedOf("kCNSServiceCamera", "com.example.cam"), -1);
    EXPECT_TRUE(sink.contains("which is no installed wrist app"));
    apply("kCNSServiceNone", "com.example.watch", kCNSDSyncAccessStatusMasterSetAllow);
    EXPECT_EQ(allowedOf("kCNSServiceNone", "com.example.watch"), -1);
    CNSDSyncUpdateAccessAction path("kCNSServiceCamera", "", "/bin/sh", 1);
    path.setUpdateAccessActionStatus(kCNSDSyncAccessStatusMasterSetAllow);
    path.updateDatabaseKillClient(0, false);
    EXPECT_TRUE(sink.contains("an invalid client type: 1"));
    CNSDSyncUpdateAccessAction nobody("kCNSServiceCamera", "m", "", 0);
    nobody.setUpdateAccessActionStatus(kCNSDSyncAccessStatusMasterSetAllow);
    nobody.updateDatabaseKillClient(0, false);
    EXPECT_TRUE(sink.contains("because the client identifier is nil"));
    EXPECT_EQ(rowCount("1"), 0);

    // A reset of every client of a service reaches the wrist apps only.
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceMotion', 'com.example.watch', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceMotion', 'com.example.cam', 0, 1, 1, NULL, NULL)"));
    CNSDSyncUpdateAccessAction all(kCNSServiceAll, "", kCNSClientAll, 0);
    all.setUpdateAccessActionStatus(kCNSDSyncAccessStatusReset);
    all.updateDatabaseKillClient(0, false);
    EXPECT_EQ(rowCount("client = 'com.example.watch'"), 0);
    EXPECT_EQ(rowCount("client = 'com.example.cam'"), 1);
}

TEST_F(SyncDatabaseTest, OverridesAndTheDeletionOfEverythingSynced) {
    CNSDSyncOverrideAccessAction motion("kCNSServiceMotion");
    motion.updateDatabaseKillClient(kCNSDSyncUpdateTypeAddition, false);
    int64_t overrides = -1;
    auto countOverrides = [&] {
        db_statement("SELECT count(*) FROM access_overrides", nullptr, [&](sqlite3_stmt *s) { overrides = sqlite3_column_int64(s, 0); });
        return overrides;
    };
    EXPECT_EQ(countOverrides(), 1);
    motion.updateDatabaseKillClient(kCNSDSyncUpdateTypeDeletion, false);
    EXPECT_EQ(countOverrides(), 0);
    motion.updateDatabaseKillClient(kCNSDSyncUpdateTypeUpdate, false);
    ASSERT_FALSE(db_statement("INSERT INTO access_overrides VALUES ('kCNSServiceCamera')"));
    ASSERT_FALSE(db_statement("INSERT INTO access VALUES ('kCNSServiceMotion', 'com.example.watch', 0, 1, 1, NULL, NULL),"
                              "('kCNSServicePhotos', 'com.example.watch', 0, 0, 1, NULL, NULL),"
                              "('kCNSServiceMotion', 'com.example.cam', 0, 1, 1, NULL, NULL),"
                              "('kCNSServiceMotion', '/bin/sh', 1, 1, 1, NULL, NULL)"));
    ASSERT_FALSE(db_statement("INSERT INTO access_times VALUES ('kCNSServiceMotion', 'com.example.watch', 0, 3, NULL)"));
    const uint64_t posts = access_changed_post_count();
    consentd_slave_sync_delete_all_synced_state();
    EXPECT_EQ(access_changed_post_count(), posts);
    EXPECT_EQ(rowCount("client = 'com.example.watch'"), 0);
    EXPECT_EQ(rowCount("1"), 2);
    EXPECT_EQ(countOverrides(), 1);  // the camera's stays
    int64_t times = -1;
    db_statement("SELECT count(*) FROM access_times", nullptr, [&](sqlite3_stmt *s) { times = sqlite3_column_int64(s, 0); });
    EXPECT_EQ(times, 0);
}

// With killClient a running wrist app is ended before its new row is stored.
TEST_F(SyncDatabaseTest, AnUpdateThatKillsEndsTheRunningWristAppFirst) {
    auto shell = platform::shell::ShellServer::createWithListener(platform::ipc::Listener::create(
        platform::shell::kShellServiceName, platform::dispatch::Queue::createSerial("test.shell")));
    ASSERT_TRUE(shell);
    const std::string exe = makeBundle("/Applications/Run.app", "com.example.run", "com.example.run", {}, {}, SHELL_APP_PATH);
    install("com.example.run", "Run", "/Applications/Run.app", exe);
    const std::string ext = makeBundle(
        "/Applications/Run.app/PlugIns/Band.appex", "com.example.run.band", "com.example.run.band", {},
        {{"QFExtension", Value::Dictionary{{"QFExtensionPointIdentifier", kBandkitExtensionPoint},
                                           {"QFExtensionAttributes",
                                            Value::Dictionary{{kBandkitAppBundleIdentifierKey, "com.example.run"}}}}}});
    install("com.example.run.band", "Band", "/Applications/Run.app/PlugIns/Band.appex", ext, "com.example.run");
    const std::string out = root_.path() + "/run.out";
    corvel::testing::ChildProcess running =
        corvel::testing::ChildProcess::start(exe, {out, std::to_string(platform::shell::kApplicationStateForeground)});
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return corvel::testing::readFile(out) == "reported\n"; }));

    apply("kCNSServiceMotion", "com.example.run", kCNSDSyncAccessStatusAllow, /*kill=*/true);
    auto status = running.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(allowedOf("kCNSServiceMotion", "com.example.run"), 1);
    auto ends = platform::shell::reasonedTerminations();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].reason, "Access to service kCNSServiceMotion changed.");
    shell->cancel();
}

TEST_F(SyncDatabaseTest, TheSyncVersionIsReadOnceAndZeroWithoutItsRow) {
    EXPECT_EQ(consentd_sync_get_version(), 0);
    ASSERT_FALSE(db_statement("INSERT OR REPLACE INTO admin (key, value) VALUES ('sync_version', 4)"));
    EXPECT_EQ(consentd_sync_get_version(), 0);  // cached
    consentd_sync_forget_version_for_testing();
    EXPECT_EQ(consentd_sync_get_version(), 4);
}

}  // namespace
}  // namespace sys
