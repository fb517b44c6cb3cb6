/*
 * Tests the messages database through its C++ interface, the records calls and the database
 * server's event handler. The fixture gives each test an empty store on disk, which seedFromValue
 * fills. Failures are staged through a second, raw SQLite connection to the same file, which swaps
 * a table for a view that raises an error or adds a trigger that refuses rows. ServedDatabase puts
 * a real listener and client around the event handler, so its answers are checked as a peer
 * receives them.
 */
#include "platform/chatdb/chat_database.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>

#include "platform/chatdb/chat_seed.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/sqlite/store.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace platform::chatdb {
namespace {

namespace fs = std::filesystem;

// Each test starts from a new store, so the row numbers begin at 1 and the tests can count on
// them.
class ChatDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The temporary root has to be set up before any path is resolved, because the next lines
        // delete the directory the path resolves to.
        corvel::testing::processTempRoot();
        std::error_code ec;
        // Removing the directory rather than the file also takes the journal files and the
        // temporary database beside it. It must happen before the open, or the new connection
        // would hold deleted files.
        fs::remove_all(fs::path(paths::resolve(kChatDatabasePath)).parent_path(), ec);
        db_ = ChatDatabase::open();
        ASSERT_TRUE(db_);
    }
    // A failed ASSERT leaves only this helper: the test is marked failed but goes on running with
    // an empty store.
    void seed(const Value &rows) {
        std::string why;
        ASSERT_TRUE(seedFromValue(*db_, rows, &why)) << why;
    }
    std::shared_ptr<ChatDatabase> db_;
};

// Builds one message entry for a seed; guid and chat replace the same keys in extra. An empty chat
// makes a message that belongs to no chat.
Value message(const char *guid, const char *chat, Value::Dictionary extra = {}) {
    extra["guid"] = guid;
    extra["chat"] = chat;
    return Value(std::move(extra));
}

// Flags of 4 are kMessageFlagFromMe, so m1 and m2 are both outgoing Chatrel messages, and what
// sets them apart in the undelivered listing is the number of handles in their chats.
TEST_F(ChatDatabaseTest, RecordsChatsAndAttachmentsReadBack) {
    seed(Value(Value::Dictionary{
        {"chats", Value::Array{Value(Value::Dictionary{{"guid", "one"},
                                                       {"handles", Value::Array{Value("+15550001")}},
                                                       {"properties", Value::Dictionary{{"k", 1}}}}),
                               Value(Value::Dictionary{{"guid", "group"},
                                                       {"handles", Value::Array{Value("b@x"), Value("a@x")}}})}},
        {"messages", Value::Array{message("m1", "one", {{"text", "hi"}, {"service", "Chatrel"}, {"flags", 4},
                                                        {"date", int64_t{5'000'000'000}}, {"handle", "+15550001"}}),
                                  message("m2", "group", {{"service", "Chatrel"}, {"flags", 4}})}},
        {"attachments", Value::Array{Value(Value::Dictionary{
                            {"guid", "a1"}, {"message", "m1"}, {"path", "/x.jpg"}, {"utiType", "public.jpeg"},
                            {"isSticker", true}})}},
    }));
    auto m1 = db_->messageWithGUID("m1");
    ASSERT_TRUE(m1);
    EXPECT_EQ(m1->text, "hi");
    // Five seconds after the reference date, in units of 10^-9 s; the value does not fit in 32
    // bits.
    EXPECT_EQ(m1->date, 5'000'000'000);
    EXPECT_EQ(m1->handle, "+15550001");
    auto chats = db_->chatsForMessage(m1->rowID);
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].handles, std::vector<std::string>{"+15550001"});
    EXPECT_EQ(ChatPropertiesFromData(chats[0].propertyData), Value(Value::Dictionary{{"k", 1}}));
    // The handles were seeded with b before a, so a listing that sorted them would fail here.
    EXPECT_EQ(db_->chatWithGUID("group")->handles, (std::vector<std::string>{"b@x", "a@x"}));
    auto attachments = db_->attachmentsForMessage(m1->rowID);
    ASSERT_EQ(attachments.size(), 1u);
    EXPECT_TRUE(attachments[0].isSticker);
    EXPECT_FALSE(db_->messageWithGUID("nope"));
    // Only the one-to-one chat's message is a downgrade candidate.
    auto undelivered = db_->undeliveredOneToOneChatrelMessagesAbove(0);
    ASSERT_EQ(undelivered.size(), 1u);
    EXPECT_EQ(undelivered[0].guid, "m1");
    // The watermark itself is excluded, which drops m1; m2 lies above it but is in the group chat,
    // so nothing is left.
    EXPECT_TRUE(db_->undeliveredOneToOneChatrelMessagesAbove(m1->rowID).empty());
    auto candidates = db_->undeliveredOneToOneChatrelCandidatesAbove(0);
    ASSERT_EQ(candidates.size(), 1u);
    ASSERT_TRUE(candidates[0].firstChat);
    EXPECT_EQ(candidates[0].firstChat->guid, "one");
    EXPECT_EQ(candidates[0].firstChat->handles, std::vector<std::string>{"+15550001"});
    ASSERT_EQ(candidates[0].attachments.size(), 1u);
    EXPECT_EQ(candidates[0].attachments[0].guid, "a1");
}

// The six rows get expireState 1, 2, 3, 0, 1, 2; rows 4 to 6 are sent, and row 2 alone carries an
// error.
TEST_F(ChatDatabaseTest, ListingsSequenceAndRowRanges) {
    EXPECT_EQ(db_->sequenceNumber(), 0);
    Value::Array rows;
    for (int i = 1; i <= 6; ++i)
        rows.push_back(message(("m" + std::to_string(i)).c_str(), "",
                               {{"flags", 4}, {"expireState", i % 4}, {"isSent", i > 3}, {"error", i == 2 ? 7 : 0}}));
    seed(Value(Value::Dictionary{{"messages", rows}}));
    EXPECT_EQ(db_->sequenceNumber(), 6);
    EXPECT_EQ(db_->messageCount(), 6);

    std::vector<std::string> expiring;
    for (const auto &m : db_->expiringOrExpiredMessagesAbove(1)) expiring.push_back(m.guid);
    // Row 1 is at the watermark, row 4 has state 0 and row 3 has state 3, so states 1 and 2 are
    // the ones listed.
    EXPECT_EQ(expiring, (std::vector<std::string>{"m2", "m5", "m6"}));
    std::vector<std::string> unsent;
    for (const auto &m : db_->unsentUnfailedMessagesAbove(0)) unsent.push_back(m.guid);
    // Row 2 is unsent too, but its error 7 marks it as failed.
    EXPECT_EQ(unsent, (std::vector<std::string>{"m1", "m3"}));

    // The lower bound is excluded and the upper one included: rows 3 and 4.
    EXPECT_EQ(db_->messagesBetweenRowIDs(2, 4).size(), 2u);
    // The records calls take no database argument, yet must see the rows written through db_.
    EXPECT_EQ(IMDMessageRecordCountMessages(), 6);
    auto copied = IMDMessageRecordCopyMessagesBetweenRowIDs(0, 1000);
    ASSERT_TRUE(copied);
    const auto &records = *copied;
    ASSERT_EQ(records.size(), 6u);
    // Starts at -1 so that the expected 0 shows the value was really written.
    int64_t leading = -1, row = 0;
    IMDMessageRecordBulkCopy(records[0], &leading, &row, nullptr, nullptr, nullptr);
    EXPECT_EQ(leading, 0);
    EXPECT_EQ(row, 1);
    // A message seeded without a handle gives an empty identifier.
    EXPECT_EQ(IMDHandleRecordCopyID(IMDMessageRecordCopyHandle(records[0])), "");
}

// All cases share one store, so a row left behind by one would also show in the count of the next.
TEST_F(ChatDatabaseTest, BadSeedsAreRefusedWhole) {
    // In the wrong-type and duplicate cases the first message is good and is added before the
    // second fails, so a count of 0 proves the rollback. In the quote case the empty guid of the
    // second message is enough to refuse the seed, and the count afterwards needs the message
    // table to be still there.
    struct Case {
        const char *name;
        Value seed;
    } cases[] = {
        {"not a dictionary", Value("x")},
        {"chats not an array", Value(Value::Dictionary{{"chats", 3}})},
        {"text of the wrong type", Value(Value::Dictionary{{"messages", Value::Array{message("a", "", {}),
                                                                                      message("b", "", {{"text", 1}})}}})},
        {"duplicate guid", Value(Value::Dictionary{{"messages", Value::Array{message("a", ""), message("a", "")}}})},
        {"quote in a guid is only text",
         Value(Value::Dictionary{{"messages", Value::Array{message("x'); DROP TABLE message; --", ""),
                                                          message("", "")}}})},
        // An error code past its 32 bits would be kept as another code, or as none.
        {"error past 32 bits",
         Value(Value::Dictionary{{"messages", Value::Array{message("a", "", {{"error", int64_t{1} << 32}})}}})},
        {"negative error", Value(Value::Dictionary{{"messages", Value::Array{message("a", "", {{"error", -1}})}}})},
    };
    for (const auto &c : cases) {
        std::string why;
        EXPECT_FALSE(seedFromValue(*db_, c.seed, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        EXPECT_EQ(db_->messageCount(), 0) << c.name;
    }
}

// Deletion is checked with a database that was really opened and written to, then once more with
// nothing there.
TEST_F(ChatDatabaseTest, TemporaryUnprotectedDatabaseIsDeletedWhole) {
    EXPECT_FALSE(IMDTemporaryUnprotectedDatabaseExists());
    {
        // The inner scope closes this connection before the files are deleted.
        auto temporary = ChatDatabase::open(nullptr, true, kTemporaryUnprotectedDatabasePath);
        ASSERT_TRUE(temporary);
        temporary->addMessage({}, "");
    }
    EXPECT_TRUE(IMDTemporaryUnprotectedDatabaseExists());
    EXPECT_TRUE(IMDDeleteTemporaryUnprotectedDatabase());
    EXPECT_FALSE(IMDTemporaryUnprotectedDatabaseExists());
    // The write-ahead log is a separate file beside the database and would outlive a removal of
    // the main file alone.
    EXPECT_FALSE(fs::exists(paths::resolve(kTemporaryUnprotectedDatabasePath) + "-wal"));
    // True means that none is left, not that something was removed, so a second call succeeds as
    // well.
    EXPECT_TRUE(IMDDeleteTemporaryUnprotectedDatabase());
}

// The database server on an anonymous listener, and a client of it.
struct ServedDatabase {
    // The members below are initialized before this body runs, so the queue, the listener and the
    // peer list already exist. Tests must check client, which is null when no connection could be
    // made.
    ServedDatabase() {
        // The handler captures the shared list and not this, so it does not depend on the lifetime
        // of the object.
        listener->setEventHandler([served = served](const ipc::ListenerEvent &e) {
            if (!e.peer) return;
            served->push_back(e.peer);
            // The peer holds its own event handler; a strong reference captured there would be a
            // cycle that keeps the peer alive.
            std::weak_ptr<ipc::Connection> weak = e.peer;
            e.peer->setEventHandler([weak](const Value &m) {
                if (auto peer = weak.lock()) IMDXPCEventHandlerForPeer(peer, m);
            });
            e.peer->activate();
        });
        listener->activate();
        client = ipc::Connection::createWithEndpoint(listener->makeEndpoint(),
                                                     dispatch::Queue::createSerial("com.ovrin.test.chatdb.client"));
        if (!client) return;
        // Events are ignored here because the answers come back through sendWithReplySync.
        client->setEventHandler([](const Value &) {});
        client->activate();
    }
    ~ServedDatabase() {
        if (client) client->cancel();
        listener->cancel();
        // The list is walked on the queue the listener was created with, after the listener is
        // cancelled, so that it is not read while a new peer is being added. Since sync waits for
        // that serial queue, the destructor must not run on it.
        serverQueue->sync([served = served] {
            for (auto &peer : *served) peer->cancel();
        });
    }
    // Blocks until the answer comes, for 30 seconds at most.
    Value messagesBetween(int64_t from, int64_t to) {
        return client->sendWithReplySync(
            Value(Value::Dictionary{{"selector", "messagesBetween"}, {"from", from}, {"to", to}}),
            std::chrono::seconds(30));
    }
    // Has to stay declared before listener, whose initializer uses it: members are initialized in
    // the order of declaration.
    const std::shared_ptr<dispatch::Queue> serverQueue = dispatch::Queue::createSerial("com.ovrin.test.chatdb.server");
    const std::shared_ptr<ipc::Listener> listener = ipc::Listener::createAnonymous("com.ovrin.test.chatdb", serverQueue);
    const std::shared_ptr<std::vector<std::shared_ptr<ipc::Connection>>> served =
        std::make_shared<std::vector<std::shared_ptr<ipc::Connection>>>();
    std::shared_ptr<ipc::Connection> client;
};

// Bounds come from the peer and may be any 64-bit integers; at these edges a plain from + 1 or to
// - from can overflow.
TEST_F(ChatDatabaseTest, PeersAskForRowRangesAtTheEdgesOfTheIntegers) {
    Value::Array rows;
    for (int i = 1; i <= 3; ++i) rows.push_back(message(("m" + std::to_string(i)).c_str(), ""));
    seed(Value(Value::Dictionary{{"messages", rows}}));
    // A row at the top of the row numbers, as a store long in use may hold.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(paths::resolve(kChatDatabasePath).c_str(), &raw), SQLITE_OK);
    // Written by raw SQL because a seed has no key for the row number.
    const std::string top = "INSERT INTO message (ROWID, guid) VALUES (" + std::to_string(INT64_MAX - 5) + ", 'top')";
    EXPECT_EQ(sqlite3_exec(raw, top.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    ServedDatabase server;
    ASSERT_TRUE(server.client);

    // The top row is INT64_MAX - 5. A range from INT64_MAX - 10 contains it, while one starting at
    // its own number does not, as from is excluded. The last range ends at 0, below the first row.
    struct Case {
        int64_t from, to;
        size_t rows;
    } cases[] = {
        {0, 2, 2},
        {0, INT64_MAX, 3},
        {INT64_MAX - 10, INT64_MAX, 1},
        {INT64_MAX - 5, INT64_MAX, 0},
        {INT64_MAX, INT64_MAX, 0},
        {INT64_MIN, 0, 0},
    };
    for (const auto &c : cases) {
        Value reply = server.messagesBetween(c.from, c.to);
        // An empty range must still be answered with an array, not with an error or a missing key.
        ASSERT_TRUE(reply.get("messages") && reply.get("messages")->isArray()) << c.from << " " << c.to;
        EXPECT_EQ(reply.get("messages")->asArray()->size(), c.rows) << c.from << " " << c.to;
    }
}


// Each message has a handle of its own, so the failure can be placed at a chosen row: messages 1
// to 3 stay readable and the later ones do not.
TEST_F(ChatDatabaseTest, ARangeWhoseReadFailsPartWayIsNoAnswer) {
    Value::Array rows;
    for (int i = 1; i <= 6; ++i)
        rows.push_back(message(("m" + std::to_string(i)).c_str(), "", {{"handle", "+1555000" + std::to_string(i)}}));
    seed(Value(Value::Dictionary{{"messages", rows}}));
    // The handles of the later rows cannot be read, as a damaged page
    // would leave them: the read fails after the first rows.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(paths::resolve(kChatDatabasePath).c_str(), &raw), SQLITE_OK);
    // Waits up to ten seconds for a lock held by another connection instead of failing at once.
    sqlite3_busy_timeout(raw, 10000);
    // The view takes the table's name, so queries on handle meet it unchanged. SQLite's abs raises
    // an overflow error for the smallest 64-bit integer, which has no positive counterpart; it is
    // written as a subtraction because the literal 9223372036854775808 would be read as a real.
    // CASE evaluates just the chosen branch, so handles 1 to 3 read normally.
    ASSERT_EQ(sqlite3_exec(raw,
                           "ALTER TABLE handle RENAME TO handle_kept;"
                           "CREATE VIEW handle (ROWID, id) AS SELECT ROWID, CASE WHEN ROWID > 3"
                           " THEN abs(-9223372036854775807 - 1) ELSE id END FROM handle_kept",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);

    // The keyboard's reader moves past a range it was given: a range read
    // only in part is none, and the rows are offered again.
    EXPECT_FALSE(IMDMessageRecordCopyMessagesBetweenRowIDs(0, 6)) << "a range read in part was given as whole";
    // This range ends before the first unreadable handle, so it is whole, and the store as such
    // still answers.
    auto first = IMDMessageRecordCopyMessagesBetweenRowIDs(0, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 3u);

    // A peer of the database server hears of the failure, not of fewer rows.
    ServedDatabase server;
    ASSERT_TRUE(server.client);
    Value reply = server.messagesBetween(0, 6);
    EXPECT_FALSE(reply.get("messages")) << "a range read in part was answered as whole";
    EXPECT_TRUE(reply.get("error"));
    // The same connection goes on working after an error answer.
    reply = server.messagesBetween(0, 3);
    ASSERT_TRUE(reply.get("messages") && reply.get("messages")->isArray());
    EXPECT_EQ(reply.get("messages")->asArray()->size(), 3u);
}

// Both messages are candidates and each has one attachment; only the second attachment is made
// unreadable.
TEST_F(ChatDatabaseTest, DowngradeCandidatesWhoseAttachmentsFailToReadAreNotGiven) {
    Value::Array messages, attachments;
    for (int i = 1; i <= 2; ++i) {
        const std::string n = std::to_string(i);
        messages.push_back(message(("m" + n).c_str(), "one", {{"service", "Chatrel"}, {"flags", 4}}));
        attachments.push_back(Value(Value::Dictionary{
            {"guid", "a" + n}, {"message", "m" + n}, {"path", "/p" + n + ".jpg"}, {"utiType", "public.jpeg"}}));
    }
    seed(Value(Value::Dictionary{
        {"chats", Value::Array{Value(Value::Dictionary{{"guid", "one"}, {"handles", Value::Array{Value("+15550001")}}})}},
        {"messages", messages},
        {"attachments", attachments}}));
    // Shows that both are given while the store is whole, so an empty listing later comes from the
    // failed read and not from the filter.
    ASSERT_EQ(db_->undeliveredOneToOneChatrelCandidatesAbove(0).size(), 2u);
    // The second attachment cannot be read, as a damaged page would leave it.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(paths::resolve(kChatDatabasePath).c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    // The guid of attachment 2 raises the same overflow error as in the handle test, while
    // attachment 1 still reads. Even so m1 must not be given, though its own attachment is fine:
    // the listing is all or nothing.
    ASSERT_EQ(sqlite3_exec(raw,
                           "ALTER TABLE attachment RENAME TO attachment_kept;"
                           "CREATE VIEW attachment (ROWID, guid, filename, uti, mime_type, is_outgoing, is_sticker,"
                           " hide_attachment) AS SELECT ROWID, CASE WHEN ROWID > 1 THEN abs(-9223372036854775807 - 1)"
                           " ELSE guid END, filename, uti, mime_type, is_outgoing, is_sticker, hide_attachment"
                           " FROM attachment_kept",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);
    // A candidate without the attachments it has would be judged (and
    // sent) as a text alone: none is given until the store reads whole.
    for (const auto &c : db_->undeliveredOneToOneChatrelCandidatesAbove(0))
        ADD_FAILURE() << c.message.guid << " given with " << c.attachments.size() << " attachment(s)";
}

// A record is a row in its own table plus a row in a join table. Each case makes the second write
// fail and checks that the first is undone.
TEST_F(ChatDatabaseTest, ARecordWhoseJoinFailsLeavesNoRow) {
    ASSERT_TRUE(db_->addChat({0, "chat", {}, {"+15550001"}}));
    MessageRecord first;
    first.guid = "first";
    ASSERT_TRUE(db_->addMessage(first, "chat"));
    // Each join table in turn refuses its rows, as a full or failing disk would.
    struct Case {
        const char *table;
        // Called twice for each case: first while the trigger refuses the join row, then after it
        // is dropped.
        std::function<int64_t()> add;
        const char *count;
    } cases[] = {
        {"chat_handle_join", [&] { return db_->addChat({0, "other", {}, {"+15550002"}}); },
         "SELECT COUNT(*) FROM chat WHERE guid = 'other'"},
        {"chat_message_join",
         [&] {
             MessageRecord m;
             m.guid = "second";
             return db_->addMessage(m, "chat");
         },
         "SELECT COUNT(*) FROM message WHERE guid = 'second'"},
        {"message_attachment_join", [&] { return db_->addAttachment({0, "a1", "/x", "", "", false, false, false}, "first"); },
         "SELECT COUNT(*) FROM attachment WHERE guid = 'a1'"},
    };
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(paths::resolve(kChatDatabasePath).c_str(), &raw), SQLITE_OK);
    sqlite3_busy_timeout(raw, 10000);
    for (const auto &c : cases) {
        // A trigger belongs to the database file, so it also fires for inserts made through db_.
        // RAISE(ABORT) undoes the failing statement alone; the record row inserted before it stays
        // unless the add rolls it back itself.
        const std::string trigger = std::string("CREATE TRIGGER refuse BEFORE INSERT ON ") + c.table +
                                    " BEGIN SELECT RAISE(ABORT, 'refused'); END";
        ASSERT_EQ(sqlite3_exec(raw, trigger.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.table;
        EXPECT_EQ(c.add(), 0) << c.table;
        // Dropped before the count, and in time for the second add to succeed.
        ASSERT_EQ(sqlite3_exec(raw, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK) << c.table;
        sqlite3_stmt *count = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(raw, c.count, -1, &count, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
        // Counted on the other connection, which sees what was committed and not what db_ might
        // still hold in an open transaction.
        EXPECT_EQ(sqlite3_column_int64(count, 0), 0) << c.table << ": a half-written record was left";
        // An unfinalized statement would make sqlite3_close refuse to close the connection.
        sqlite3_finalize(count);
        // Once the joins take rows again the same record goes in whole.
        EXPECT_NE(c.add(), 0) << c.table;
    }
    sqlite3_close(raw);
    // The refused attempts must leave no trace: after the successful retry there is exactly one
    // handle, one chat and one attachment, not two.
    EXPECT_EQ(db_->chatWithGUID("other")->handles, std::vector<std::string>{"+15550002"});
    EXPECT_EQ(db_->chatsForMessage(db_->messageWithGUID("second")->rowID).size(), 1u);
    EXPECT_EQ(db_->attachmentsForMessage(db_->messageWithGUID("first")->rowID).size(), 1u);
}

}  // namespace
}  // namespace platform::chatdb

namespace platform::chatdb {
namespace {

// Rows whose texts together pass what one message may carry: the peer is
// told so at once instead of waiting out its time-out for an answer that
// never comes; a range that fits is answered as before.
TEST_F(ChatDatabaseTest, ARangeTooLargeForOneAnswerIsRefusedNotLeftUnanswered) {
    // Five texts of 4,000,000 bytes make 20 MB, which is over the limit; the first two make 8 MB,
    // which is under it.
    Value::Array rows;
    for (int i = 1; i <= 5; ++i)
        rows.push_back(message(("big" + std::to_string(i)).c_str(), "", {{"text", std::string(4'000'000, 'x')}}));
    seed(Value(Value::Dictionary{{"messages", rows}}));

    ServedDatabase server;
    ASSERT_TRUE(server.client);

    Value reply = server.messagesBetween(0, 5);
    // The description is cut to 200 characters because a wrongly given answer would print
    // megabytes of text.
    EXPECT_FALSE(reply.get("messages")) << reply.description().substr(0, 200);
    ASSERT_TRUE(reply.get("error")) << reply.description().substr(0, 200);
    EXPECT_EQ(reply.get("error")->intValue(), EMSGSIZE);
    // Asked on the same connection, which must survive the refusal.
    reply = server.messagesBetween(0, 2);
    ASSERT_TRUE(reply.get("messages") && reply.get("messages")->isArray()) << reply.description().substr(0, 200);
    EXPECT_EQ(reply.get("messages")->asArray()->size(), 2u);
}

}  // namespace
}  // namespace platform::chatdb
