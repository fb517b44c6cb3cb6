// The voicemail store: its schema versions, listing order and visibility,
// and marks that change only the stored row's flags and files of the folder.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "platform/paths/paths.h"
#include "telephony/voicemail/voicemail_db.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using corvel::testing::TempRoot;
using telephony::TPHMutableVoicemailDb;
using telephony::TPHVoicemail;

TPHVoicemail voicemail(int64_t id, double date, int32_t flags = 2) {
    TPHVoicemail v;
    v.voicemailNumber = id + 100;
    v.identifier = id;
    v.remoteUID = id * 7;
    v.date = date;
    v.sender = "+1555000" + std::to_string(id);
    v.callbackNumber = "+1555999";
    v.duration = 12;
    v.dataPath = telephony::TPHVoicemailRecordingPath(v.voicemailNumber);
    v.flags = flags;
    return v;
}

// Runs SQL on the store file; the first column of the last row, or -1.
int64_t sql(const std::string &file, const std::string &text) {
    sqlite3 *db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *stmt = nullptr;
    int64_t out = -1;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) out = sqlite3_column_int64(stmt, 0);
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

bool hasTranscriptColumn(const std::string &file) {
    return sql(file, "select count(*) from pragma_table_info('vmmeta') where name = 'transcript_string';") == 1;
}

void touch(const std::string &path) { std::ofstream(path) << "amr"; }

class VoicemailDbTest : public ::testing::Test {
  protected:
    std::string file() const { return root.resolve(telephony::kVoicemailDatabasePath); }
    std::string recording(int64_t number) const { return root.resolve(telephony::TPHVoicemailRecordingPath(number)); }
    void insert(const std::shared_ptr<TPHMutableVoicemailDb> &db, const TPHVoicemail &v) {
        bool written = false;
        db->insertVoicemail(v, [&](bool ok) { written = ok; });
        db->count();  // after the insert on the one queue
        EXPECT_TRUE(written);
    }
    TempRoot root;
};

TEST_F(VoicemailDbTest, SchemaVersionsOnOpening) {
    struct Case {
        const char *name;
        const char *before;  // SQL run on a file made first; null: no file
        int64_t version;
        bool column;
    };
    const Case cases[] = {
        {"new file", nullptr, 1, true},
        {"version 0 without transcripts",
         "create table vmmeta (vm_number INTEGER,ident INTEGER,remote_uid TEXT,date REAL,sender TEXT,callback "
         "TEXT,duration REAL,datapath TEXT,flags INTEGER, primary key (date,ident));"
         "insert into vmmeta (ident, date, flags) values (4, 1.0, 2);",
         1, true},
        // Made by an earlier start at version 0: the addition fails and is rolled back, data kept.
        {"version 0 with transcripts",
         "create table vmmeta (vm_number INTEGER,ident INTEGER,remote_uid TEXT,date REAL,sender TEXT,callback "
         "TEXT,duration REAL,datapath TEXT,flags INTEGER,transcript_string TEXT, primary key (date,ident));"
         "insert into vmmeta (ident, date, flags) values (4, 1.0, 2);",
         0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root.resolve(telephony::kVoicemailFolder));
        if (c.before) {
            fs::create_directories(root.resolve(telephony::kVoicemailFolder));
            sqlite3 *db = nullptr;
            ASSERT_EQ(sqlite3_open(file().c_str(), &db), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(db, c.before, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        auto db = TPHMutableVoicemailDb::create();
        EXPECT_EQ(db->count(), c.before ? 1u : 0u);
        EXPECT_EQ(sql(file(), "PRAGMA user_version;"), c.version);
        EXPECT_EQ(hasTranscriptColumn(file()), c.column);
        if (c.before) {
            EXPECT_TRUE(db->getById(4));
        }
    }
}

TEST_F(VoicemailDbTest, ListsVisibleVoicemailsNewestFirst) {
    auto db = TPHMutableVoicemailDb::create();
    insert(db, voicemail(1, 100));
    insert(db, voicemail(2, 300));
    insert(db, voicemail(3, 300));  // same date: the larger identifier first
    insert(db, voicemail(4, 400, 2 | 4));  // hidden
    insert(db, voicemail(5, 500, 8));  // trashed
    TPHVoicemail withTranscript = voicemail(6, 50);
    withTranscript.voicemailTranscript = platform::telephony::TPHVoicemailTranscript{106, "call me back"};
    insert(db, withTranscript);
    insert(db, voicemail(1, 100));  // already stored: no change

    EXPECT_EQ(db->count(), 4u);
    std::vector<int64_t> order;
    for (int64_t i = 0; i < 4; ++i) order.push_back(db->getObjectAtIndex(i)->identifier);
    EXPECT_EQ(order, (std::vector<int64_t>{3, 2, 1, 6}));
    EXPECT_EQ(*db->getObjectAtIndex(0), voicemail(3, 300));
    EXPECT_EQ(db->getObjectAtIndex(-5)->identifier, 3);
    EXPECT_EQ(*db->getObjectAtIndex(4), TPHVoicemail());
    ASSERT_TRUE(db->getById(4));
    EXPECT_EQ(db->getById(4)->flags, 6);
    EXPECT_FALSE(db->getById(77));
    ASSERT_TRUE(db->getById(6) && db->getById(6)->voicemailTranscript);
    EXPECT_EQ(db->getById(6)->voicemailTranscript->transcriptionString, "call me back");
    EXPECT_EQ(db->getById(6)->voicemailTranscript->voicemailNumber, 106);
    EXPECT_FALSE(db->getById(1)->voicemailTranscript);
}

TEST_F(VoicemailDbTest, MarksChangeOnlyTheStoredRowsFlags) {
    auto db = TPHMutableVoicemailDb::create();
    TPHVoicemail stored = voicemail(1, 100);
    stored.voicemailTranscript = platform::telephony::TPHVoicemailTranscript{101, "stored"};
    insert(db, stored);
    touch(recording(101));
    const std::string outside = root.path() + "/precious";
    touch(outside);

    // The client's copy claims other flags, a transcript and a path of its choosing.
    TPHVoicemail client = stored;
    client.flags = 4;
    client.voicemailTranscript = platform::telephony::TPHVoicemailTranscript{101, "forged"};
    client.dataPath = outside;
    auto read = db->markAsRead(client);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->flags, 3);
    EXPECT_EQ(db->getById(1)->flags, 3);
    EXPECT_EQ(db->getById(1)->voicemailTranscript->transcriptionString, "stored");

    bool done = false;
    auto trashed = db->markAsTrash(client, [&](bool ok) { done = ok; });
    ASSERT_TRUE(trashed);
    EXPECT_EQ(trashed->flags, 1 | 8);
    EXPECT_EQ(db->count(), 0u);
    EXPECT_TRUE(done);
    EXPECT_FALSE(db->getById(1));
    EXPECT_FALSE(fs::exists(recording(101)));
    EXPECT_TRUE(fs::exists(outside));

    // A voicemail that is not stored: nothing is removed.
    client.identifier = 9;
    EXPECT_FALSE(db->markAsTrash(client));
    EXPECT_FALSE(db->markAsRead(client));
    EXPECT_TRUE(fs::exists(outside));
}

TEST_F(VoicemailDbTest, DeletingAllRemovesTheFolderRecordingsTheTableNames) {
    auto db = TPHMutableVoicemailDb::create();
    insert(db, voicemail(1, 1));
    insert(db, voicemail(2, 2));
    TPHVoicemail foreign = voicemail(3, 3);
    const std::string outside = root.path() + "/precious";
    foreign.dataPath = outside;  // a row written by an earlier version
    insert(db, foreign);
    touch(recording(101));
    touch(recording(102));
    touch(recording(500));  // not named by the table
    touch(outside);
    db->deleteAllVoicemailMetaAndBody();
    EXPECT_EQ(db->count(), 0u);
    EXPECT_FALSE(db->getById(3));
    EXPECT_FALSE(fs::exists(recording(101)));
    EXPECT_FALSE(fs::exists(recording(102)));
    EXPECT_TRUE(fs::exists(recording(500)));
    EXPECT_TRUE(fs::exists(outside));
}

// Recordings the store fails to list to the end (a damaged page) keep
// their rows: a recording past the failure, once its row went, would be
// named by none and stay for good.
TEST_F(VoicemailDbTest, DeletingAllOverRowsThatFailToReadKeepsThemForTheNextTime) {
    {
        auto db = TPHMutableVoicemailDb::create();
        insert(db, voicemail(1, 1));
        insert(db, voicemail(2, 2));
    }
    touch(recording(101));
    touch(recording(102));
    // The second row's recording path claims more than the row holds: read,
    // it fails; counted or cleared, it is not read. The row's values start
    // 102, 2, "14", 2, right after its header, whose last types are those
    // of the flags (a small integer) and of the empty transcript (null).
    std::string bytes;
    {
        std::ifstream in(file(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const size_t sender = bytes.find("+15550002+1555999");
    ASSERT_NE(sender, std::string::npos);
    size_t values = std::string::npos;
    for (size_t before : {5, 12})
        if (sender >= before + 4 && bytes[sender - before] == 102 && bytes[sender - before + 1] == 2 &&
            bytes[sender - before - 1] == 0x00 && bytes[sender - before - 2] == 0x01)
            values = sender - before;
    ASSERT_NE(values, std::string::npos);
    if (static_cast<unsigned char>(bytes[values - 4]) & 0x80) bytes[values - 4] = '\xff';
    bytes[values - 3] = 0x7f;
    {
        std::ofstream out(file(), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    ASSERT_EQ(sql(file(), "select count(*) from vmmeta;"), 2);

    auto db = TPHMutableVoicemailDb::create();
    db->deleteAllVoicemailMetaAndBody();
    EXPECT_TRUE(fs::exists(recording(101)));
    EXPECT_TRUE(fs::exists(recording(102)));
    EXPECT_EQ(sql(file(), "select count(*) from vmmeta;"), 2) << "rows went whose recordings were not read";
}

TEST(VoicemailRecordingPath, OnlyNumberedRecordingsOfTheFolder) {
    EXPECT_EQ(telephony::TPHVoicemailRecordingPath(-3), "/var/mobile/Library/Voicemail/-3.amr");
    for (const char *yes : {"/var/mobile/Library/Voicemail/12.amr", "/var/mobile/Library/Voicemail/-1.amr"})
        EXPECT_TRUE(telephony::TPHVoicemailIsRecordingPath(yes)) << yes;
    for (const char *no : {"", "/etc/passwd", "/var/mobile/Library/Voicemail/../x/1.amr",
                           "/var/mobile/Library/Voicemail/tiko.db", "/var/mobile/Library/Voicemail/.amr",
                           "/var/mobile/Library/Voicemail/1.amr/2.amr", "/var/mobile/Library/Voicemail/a1.amr"})
        EXPECT_FALSE(telephony::TPHVoicemailIsRecordingPath(no)) << no;
}

}  // namespace
