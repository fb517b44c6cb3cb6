// The message store: rows per message identifier, delivery and purge,
// detached rows for the resend pass, the stash, and a store that cannot be
// opened at first.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "companion/prefmirror/tps_database.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

using namespace companion;
using KeySet = TPSDatabase::KeySet;

namespace {

class TPSDatabaseTest : public ::testing::Test {
  protected:
    std::string path() const { return root_.path() + "/Library/TikoPreferencesSync/database.db"; }

    std::map<std::pair<std::string, bool>, KeySet> sync(const std::optional<std::string> &id) {
        std::map<std::pair<std::string, bool>, KeySet> out;
        db_->getSettingsSyncDataForMessageHandler(
            id, [&](const std::string &d, const KeySet &k, bool cloud) { out[{d, cloud}] = k; });
        return out;
    }
    int64_t count(const char *sql) {
        platform::sqlite::Db h;
        platform::sqlite::Options o;
        o.create = false;
        EXPECT_FALSE(platform::sqlite::open(h, path(), o));
        platform::sqlite::Statement s(h.db, sql);
        EXPECT_TRUE(s);
        return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : -1;
    }

    corvel::testing::TempRoot root_;
    std::shared_ptr<TPSDatabase> db_ = TPSDatabase::createWithPath(path());
};

TEST_F(TPSDatabaseTest, FreshFileHasEveryTableOwnerOnlyAndReopeningAddsNothing) {
    ASSERT_TRUE(db_ && db_->isOpen());
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE '%messageID_idx'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pragma_table_info('sync_msgs') WHERE name='cloudEnabled'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name='stashed_sync_msgs'"), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(std::filesystem::path(path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    db_.reset();
    db_ = TPSDatabase::createWithPath(path());
    EXPECT_EQ(count("SELECT COUNT(*) FROM meta"), 4);
}

TEST_F(TPSDatabaseTest, SendDeliverPurgeAndDetachedRows) {
    db_->sentSettingsSyncMessageForDomainKeysCloudEnabled("A", "d", {"a", "b"}, false);
    db_->sentSettingsSyncMessageForDomainKeysCloudEnabled("B", "d", {"b"}, true);
    int64_t type = -1;
    EXPECT_TRUE(db_->getMessageTypeForMessageID(&type, "A"));
    EXPECT_EQ(type, kTPSMessageTypeSettingsSync);
    EXPECT_EQ(sync("A"), (std::map<std::pair<std::string, bool>, KeySet>{{{"d", false}, {"a"}}}));

    db_->messageWasPurged("B");
    EXPECT_FALSE(db_->getMessageTypeForMessageID(&type, "B"));
    EXPECT_EQ(sync(std::nullopt), (std::map<std::pair<std::string, bool>, KeySet>{{{"d", true}, {"b"}}}));
    db_->messageWasDelivered("A");
    EXPECT_TRUE(sync("A").empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_msgs"), 1);
    db_->messageWasDelivered("unknown");
    db_->messageWasPurged("unknown");
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_msgs"), 1);

    db_->sentSettingsSyncMessageForDomainKeysCloudEnabled(std::nullopt, "e", {"x"}, false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM msgs_type"), 0);
    std::vector<bool> order;
    db_->getSettingsSyncDataForMessageHandler(std::nullopt, [&](const std::string &, const KeySet &, bool cloud) {
        order.push_back(cloud);
        // The pass records new messages from inside the handler.
        db_->sentSettingsSyncMessageForDomainKeysCloudEnabled(cloud ? "C" : "D", cloud ? "d" : "e",
                                                              cloud ? KeySet{"b"} : KeySet{"x"}, cloud);
    });
    EXPECT_EQ(order, (std::vector<bool>{false, true}));
    EXPECT_TRUE(sync(std::nullopt).empty());
}

TEST_F(TPSDatabaseTest, SecondRecordingUnderAKnownIdentifierIsRolledBackWhole) {
    db_->sentFileBackupMessageForFileAtPath("F", "/var/f1");
    db_->sentSettingsBackupMessageForContainerDomainKeys("F", std::nullopt, "d", {"k"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM backup_msgs"), 0);
    int64_t type = -1;
    EXPECT_TRUE(db_->getMessageTypeForMessageID(&type, "F"));
    EXPECT_EQ(type, kTPSMessageTypeFileBackup);
    EXPECT_FALSE(db_->setMessageTypeForMessageID(1, "F"));
    std::set<std::string> paths;
    db_->getFileBackupDataForMessageHandler("F", [&](const std::string &p) { paths.insert(p); });
    EXPECT_EQ(paths, (std::set<std::string>{"/var/f1"}));
    db_->untrackFileBackupMessageForFileAtPath("/var/f1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_backup_msgs"), 0);
}

TEST_F(TPSDatabaseTest, BackupWithoutContainerIsStoredEmptyAndReportedAbsent) {
    db_->sentSettingsBackupMessageForContainerDomainKeys("B", std::nullopt, "d", {"k1", "k2"});
    db_->sentSettingsBackupMessageForContainerDomainKeys("C", "com.example.app", "d", {"k3"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM backup_msgs WHERE container=''"), 2);
    std::vector<std::optional<std::string>> containers;
    db_->messageWasPurged("B");
    db_->getSettingsBackupDataForMessageHandler(
        std::nullopt, [&](const std::optional<std::string> &c, const std::string &d, const KeySet &k) {
            containers.push_back(c);
            EXPECT_EQ(d, "d");
            EXPECT_EQ(k, (KeySet{"k1", "k2"}));
        });
    EXPECT_EQ(containers, (std::vector<std::optional<std::string>>{std::nullopt}));
    db_->untrackSettingsBackupMessageForContainerDomainKeys(std::nullopt, "d", {"k1", "k2"});
    EXPECT_EQ(count("SELECT COUNT(*) FROM backup_msgs"), 1);
}

TEST_F(TPSDatabaseTest, UntrackMatchesRowsWithoutCloudFlagAsZero) {
    db_->sentSettingsSyncMessageForDomainKeysCloudEnabled(std::nullopt, "d", {"k", "j"}, false);
    {
        platform::sqlite::Db h;
        platform::sqlite::Options o;
        o.create = false;
        ASSERT_FALSE(platform::sqlite::open(h, path(), o));
        ASSERT_FALSE(platform::sqlite::exec(h.db, "UPDATE sync_msgs SET cloudEnabled=NULL"));
    }
    EXPECT_EQ(sync(std::nullopt), (std::map<std::pair<std::string, bool>, KeySet>{{{"d", false}, {"j", "k"}}}));
    db_->untrackSettingsSyncMessagesForDomainKeysCloudEnabled("d", {"k"}, true);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_msgs"), 2);
    db_->untrackSettingsSyncMessagesForDomainKeysCloudEnabled("d", {"k"}, false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_msgs"), 1);
}

TEST_F(TPSDatabaseTest, StashKeepsTheLatestValueAnAbsentTimestampAndSurvivesPurge) {
    db_->sentSettingsSyncMessageForDomainKeysCloudEnabled("A", "d", {"a"}, false);
    db_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(platform::Bytes{1}, "d", "k", true, 10.5);
    db_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(platform::Bytes{2}, "d", "k", true, 11.5);
    db_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(platform::Bytes{}, "d", "empty", false, std::nullopt);
    db_->purgePendingOutgoingMessages();
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_msgs"), 0);
    struct Row {
        std::optional<platform::Bytes> data;
        bool twoWay;
        std::optional<double> timestamp;
    };
    std::map<std::string, Row> rows;
    db_->getStashedSettingsSyncDataWithHandler([&](const std::string &, const std::string &key,
                                                   const std::optional<platform::Bytes> &data, bool twoWay,
                                                   std::optional<double> ts) { rows[key] = {data, twoWay, ts}; });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows["k"].data, (platform::Bytes{2}));
    EXPECT_TRUE(rows["k"].twoWay);
    EXPECT_EQ(rows["k"].timestamp, 11.5);
    EXPECT_FALSE(rows["empty"].data);
    EXPECT_FALSE(rows["empty"].timestamp);
    db_->flushStashedSettingsSyncData();
    EXPECT_EQ(count("SELECT COUNT(*) FROM stashed_sync_msgs"), 0);
}

TEST_F(TPSDatabaseTest, StashIsCapped) {
    db_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(platform::Bytes{1}, "d", "0", false, std::nullopt);
    {
        // The rest in one go: a transaction per row would make the test slow.
        platform::sqlite::Db h;
        platform::sqlite::Options o;
        o.create = false;
        ASSERT_FALSE(platform::sqlite::open(h, path(), o));
        const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(kTPSMaxStashedRows - 1) +
                                 ") INSERT INTO stashed_sync_msgs (domain, key, data) SELECT 'd', i, x'01' FROM n";
        ASSERT_FALSE(platform::sqlite::exec(h.db, fill.c_str()));
    }
    platform::log::MemorySink sink;
    db_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(platform::Bytes{1}, "d", "one more", false, 1);
    db_->stashSettingsSyncDataForDomainKeyIsTwoWaySyncTimestamp(platform::Bytes{2}, "d", "0", false, 1);
    EXPECT_TRUE(sink.contains("Stash is full"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM stashed_sync_msgs"), kTPSMaxStashedRows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM stashed_sync_msgs WHERE key='0' AND timestamp=1"), 1);
}

TEST_F(TPSDatabaseTest, ForeignFileIsMovedAsideAndAFailedOpenIsRetriedAtNextUse) {
    db_.reset();
    std::filesystem::remove_all(std::filesystem::path(path()).parent_path());
    std::filesystem::create_directories(std::filesystem::path(path()).parent_path());
    { std::ofstream(path()) << "this is not a database, only some text here"; }
    platform::log::MemorySink sink;
    db_ = TPSDatabase::createWithPath(path());
    ASSERT_TRUE(db_->isOpen());
    EXPECT_TRUE(sink.contains("aside"));
    EXPECT_TRUE(std::filesystem::exists(path() + ".bad"));

    // A folder where the file should be: nothing opens until it is gone.
    db_.reset();
    std::filesystem::remove_all(std::filesystem::path(path()).parent_path());
    std::filesystem::create_directories(path());
    db_ = TPSDatabase::createWithPath(path());
    ASSERT_TRUE(db_);
    EXPECT_FALSE(db_->isOpen());
    EXPECT_TRUE(sink.contains("Error opening SQLite3 DB at"));
    db_->sentFileBackupMessageForFileAtPath(std::nullopt, "/var/lost");
    std::filesystem::remove_all(path());
    db_->sentFileBackupMessageForFileAtPath(std::nullopt, "/var/kept");
    std::set<std::string> paths;
    db_->getFileBackupDataForMessageHandler(std::nullopt, [&](const std::string &p) { paths.insert(p); });
    EXPECT_EQ(paths, (std::set<std::string>{"/var/kept"}));
}

TEST(TPSDatabaseClassifyError, NamesOnlyExtendedIoErrors) {
    platform::log::MemorySink sink;
    EXPECT_TRUE(TPSDatabaseClassifyError(SQLITE_IOERR_READ));
    EXPECT_TRUE(TPSDatabaseClassifyError(SQLITE_IOERR_SEEK));
    EXPECT_FALSE(TPSDatabaseClassifyError(SQLITE_IOERR));
    EXPECT_FALSE(TPSDatabaseClassifyError(SQLITE_BUSY_SNAPSHOT));
    EXPECT_FALSE(TPSDatabaseClassifyError(10 + 256 * 23));
    EXPECT_TRUE(sink.contains("I/O error: READ"));
    EXPECT_TRUE(sink.contains("I/O error: SEEK"));
}

}  // namespace
