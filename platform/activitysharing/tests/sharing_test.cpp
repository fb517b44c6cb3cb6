/*
 * Drives the sharing client's fake push from end to end and reads the result back from the store.
 * A push runs on the client's queue, so each test waits for its completion before it looks at the
 * snapshots. One test checks who is reached, the other that a read which breaks off gives an error
 * and no partial list.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>

#include "platform/activitysharing/sharing.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace as = platform::activitysharing;

namespace {

// Take a new one for each push, since the wait is for a count of exactly 1.
struct Result {
    std::atomic<int> calls{0};
    std::atomic<bool> success{false};
    platform::runtime::Id error;
};

void push(as::ASClient &client, Result &r) {
    client.pushFakeActivityDataToAllFriendsWithCompletion([&r](bool ok, const platform::runtime::Id &e) {
        // The error is not atomic, so it is written before the count that the waiting thread
        // watches.
        r.error = e;
        r.success = ok;
        ++r.calls;
    });
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return r.calls.load() == 1; }));
}

TEST(SharingClient, AFakePushReachesTestFriendsOnly) {
    corvel::testing::TempRoot root;
    auto client = std::make_shared<as::ASClient>();
    client->initWithHealthStore(nullptr);
    Result none;
    push(*client, none);
    // The completion runs even when there is no friend at all, and reports failure.
    EXPECT_FALSE(none.success) << "nobody to push to";

    ASSERT_TRUE(as::addFriend({"ana", "Ana", false}));
    ASSERT_TRUE(as::addFriend({"tester-1", "Tester", true}));
    Result r;
    push(*client, r);
    EXPECT_TRUE(r.success);
    EXPECT_EQ(r.error, nullptr);
    EXPECT_TRUE(as::snapshotsSentTo("ana").empty()) << "a real friend gets no made-up activity";
    auto sent = as::snapshotsSentTo("tester-1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].fake);
    EXPECT_EQ(as::friends().size(), 2u);
}

// Snapshots that stop reading part way (a damaged page) are not what was
// sent: not the ones read so far, but an error.
TEST(SharingClient, SnapshotsThatFailToReadPartWayAreAnError) {
    corvel::testing::TempRoot root;
    auto client = std::make_shared<as::ASClient>();
    client->initWithHealthStore(nullptr);
    ASSERT_TRUE(as::addFriend({"tester-1", "Tester", true}));
    Result r;
    push(*client, r);
    ASSERT_TRUE(r.success);
    auto exec = [](const std::string &sql) {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(platform::paths::resolve(as::kDatabasePath).c_str(), &db), SQLITE_OK);
        // The client's push may still be closing its handle.
        sqlite3_busy_timeout(db, 10000);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
    };
    // A second snapshot, whose move no longer reads.
    exec("INSERT INTO snapshots (friend, day, move, exercise, stand, fake) VALUES ('tester-1', 1, 999, 0, 0, 0);"
         "ALTER TABLE snapshots RENAME COLUMN move TO kept;"
         "ALTER TABLE snapshots ADD COLUMN move GENERATED ALWAYS AS"
         " (CASE WHEN kept = 999 THEN abs(-9223372036854775807 - 1) ELSE kept END) VIRTUAL");
    platform::Error error;
    // The pushed snapshot still reads. Only the row with move 999 overflows, so a partial answer
    // would hold one snapshot.
    EXPECT_TRUE(as::snapshotsSentTo("tester-1", &error).empty()) << "snapshots read in part were answered";
    EXPECT_EQ(error.code(), as::kErrorStore);

    exec("ALTER TABLE snapshots DROP COLUMN move; ALTER TABLE snapshots RENAME COLUMN kept TO move");
    // Both rows are back: the pushed one and the inserted one.
    EXPECT_EQ(as::snapshotsSentTo("tester-1").size(), 2u);
}

}  // namespace
