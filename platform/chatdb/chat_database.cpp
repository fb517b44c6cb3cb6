/*
 * Keeps chats, messages, handles and attachments in an SQLite store and gives them out as plain
 * records, to callers in the process and to peers over IPC. Listings of messages and chats share
 * two query builders in Impl, while the add methods each write their rows inside a savepoint. One
 * mutex for each open database guards its connection; the public methods take it themselves or
 * through those builders. The record functions and the peer handler share one instance for the
 * process, opened again when its file changes. Whether that instance may create the file depends
 * on the server flag, which should therefore be set before the store is first asked for.
 */
#include "platform/chatdb/chat_database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <cerrno>
#include <mutex>

#include "platform/ipc/connection.h"
#include "platform/ipc/error_event.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::chatdb {

namespace {

// AUTOINCREMENT keeps a deleted row's number from being given out again, which the watermark
// queries lean on, and makes SQLite keep the sqlite_sequence table that sequenceNumber reads. The
// UNIQUE pairs in the join tables are what lets INSERT OR IGNORE pass over a repeated link. A
// handle_id of 0 stands for no handle, as the row numbers given out begin at 1.
const char *const kSchemaV1 =
    "CREATE TABLE IF NOT EXISTS handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL UNIQUE,"
    " properties BLOB);"
    "CREATE TABLE IF NOT EXISTS chat_handle_join (chat_id INTEGER NOT NULL, handle_id INTEGER NOT NULL,"
    " position INTEGER NOT NULL, UNIQUE (chat_id, handle_id));"
    "CREATE TABLE IF NOT EXISTS message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL UNIQUE,"
    " item_type INTEGER NOT NULL DEFAULT 0, text TEXT, subject TEXT, service TEXT, account_login TEXT,"
    " balloon_bundle_id TEXT, handle_id INTEGER NOT NULL DEFAULT 0, date INTEGER NOT NULL DEFAULT 0,"
    " date_delivered INTEGER NOT NULL DEFAULT 0, date_played INTEGER NOT NULL DEFAULT 0,"
    " flags INTEGER NOT NULL DEFAULT 0, error INTEGER NOT NULL DEFAULT 0, expire_state INTEGER NOT NULL DEFAULT 0,"
    " chatrel_only INTEGER NOT NULL DEFAULT 0, is_sent INTEGER NOT NULL DEFAULT 0,"
    " is_delivered INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS chat_message_join (chat_id INTEGER NOT NULL, message_id INTEGER NOT NULL,"
    " UNIQUE (chat_id, message_id));"
    "CREATE INDEX IF NOT EXISTS chat_message_join_message ON chat_message_join (message_id);"
    "CREATE TABLE IF NOT EXISTS attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT NOT NULL UNIQUE,"
    " filename TEXT, uti TEXT, mime_type TEXT, is_outgoing INTEGER NOT NULL DEFAULT 0,"
    " is_sticker INTEGER NOT NULL DEFAULT 0, hide_attachment INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS message_attachment_join (message_id INTEGER NOT NULL,"
    " attachment_id INTEGER NOT NULL, UNIQUE (message_id, attachment_id));";

// The order is a contract with readMessage, which reads these 18 columns by index, 0 to 17. A
// column put in the middle shifts the ones after it, so both must change together.
constexpr const char *kMessageColumns =
    "m.ROWID, m.item_type, m.guid, m.text, m.subject, m.service, m.account_login, m.balloon_bundle_id, m.date,"
    " m.date_delivered, m.date_played, m.flags, m.error, m.expire_state, m.chatrel_only, m.is_sent,"
    " m.is_delivered, h.id";
// A left join, so that a message without a handle is still listed; its h.id is then NULL and reads
// as an empty string.
constexpr const char *kMessageFrom = " FROM message m LEFT JOIN handle h ON h.ROWID = m.handle_id";

// NULL and empty text both come back as an empty string. The length is asked for after the text,
// since fetching the text may convert the value and change its size, and it keeps any zero bytes
// inside. The copy is needed because SQLite's pointer does not outlive the next step.
std::string columnText(sqlite3_stmt *s, int i) {
    const auto *t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char *>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : "";
}

// The statement must stand on a row and must select kMessageColumns.
MessageRecord readMessage(sqlite3_stmt *s) {
    MessageRecord m;
    m.rowID = sqlite3_column_int64(s, 0);
    m.itemType = sqlite3_column_int64(s, 1);
    m.guid = columnText(s, 2);
    m.text = columnText(s, 3);
    m.subject = columnText(s, 4);
    m.service = columnText(s, 5);
    m.senderLogin = columnText(s, 6);
    m.balloonBundleID = columnText(s, 7);
    m.date = sqlite3_column_int64(s, 8);
    m.dateDelivered = sqlite3_column_int64(s, 9);
    m.datePlayed = sqlite3_column_int64(s, 10);
    // SQLite holds signed 64-bit integers; the casts here and in addMessage keep the bit pattern,
    // so flags with the top bit set come back unchanged.
    m.flags = static_cast<uint64_t>(sqlite3_column_int64(s, 11));
    m.error = static_cast<uint32_t>(sqlite3_column_int64(s, 12));
    m.expireState = sqlite3_column_int64(s, 13);
    m.chatrelOnly = sqlite3_column_int64(s, 14);
    m.isSent = sqlite3_column_int64(s, 15) != 0;
    m.isDelivered = sqlite3_column_int64(s, 16) != 0;
    m.handle = columnText(s, 17);
    return m;
}

// Atomic because it is read and set without a lock.
std::atomic<bool> gServerProcess{false};

// One record's rows go in together: a write that fails part-way leaves
// none of them (nested inside a caller's transaction as well).
constexpr const char *kRecordSavepoint = "chatdb_record";

}  // namespace

// The connection and the lock that guards it. The mutex is not recursive: messages and chats take
// it themselves and must be called without it, while handleRow and single expect the caller to
// hold it already.
struct ChatDatabase::Impl {
    sqlite::Db db;
    mutable std::mutex mutex;

    // The rows read; *whole (when given) tells whether the read reached the
    // end of the listing rather than stopping at an error.
    std::vector<MessageRecord> messages(const std::string &where, std::initializer_list<int64_t> values,
                                        bool *whole = nullptr) const {
        std::lock_guard lock(mutex);
        // The condition is pasted into the SQL, so it must be fixed text from this file; changing
        // values go through the question marks, in the order given. Rows come in ascending row
        // number.
        const std::string sql = std::string("SELECT ") + kMessageColumns + kMessageFrom + " WHERE " + where +
                                " ORDER BY m.ROWID";
        // Set before anything can fail, so that a statement that cannot be prepared is reported as
        // an incomplete read.
        if (whole) *whole = false;
        sqlite::Statement s(db.db, sql.c_str());
        std::vector<MessageRecord> out;
        if (!s) return out;
        int i = 1;
        for (int64_t v : values) sqlite3_bind_int64(s.stmt, i++, v);
        int rc;
        while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) out.push_back(readMessage(s.stmt));
        // A range with no rows ends in SQLITE_DONE too and so counts as whole; a busy or failing
        // database does not.
        if (whole) *whole = rc == SQLITE_DONE;
        return out;
    }

    // Reads the chats first and then, by a second statement, each one's handles in their stored
    // order. The bind callback fills the condition's parameters; it runs with the lock held, so it
    // must not call back into the database.
    std::vector<ChatRecord> chats(const char *where, const std::function<void(sqlite3_stmt *)> &bind) const {
        std::lock_guard lock(mutex);
        const std::string sql = std::string("SELECT c.ROWID, c.guid, c.properties FROM chat c WHERE ") + where +
                                " ORDER BY c.ROWID";
        sqlite::Statement s(db.db, sql.c_str());
        std::vector<ChatRecord> out;
        if (!s) return out;
        bind(s.stmt);
        while (sqlite3_step(s.stmt) == SQLITE_ROW) {
            ChatRecord c;
            c.rowID = sqlite3_column_int64(s.stmt, 0);
            c.guid = columnText(s.stmt, 1);
            // SQLite gives a null pointer for NULL and for a blob of no length, and both leave the
            // property data empty.
            const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(s.stmt, 2));
            if (blob) c.propertyData.assign(blob, blob + sqlite3_column_bytes(s.stmt, 2));
            out.push_back(std::move(c));
        }
        sqlite::Statement h(db.db,
                            "SELECT h.id FROM chat_handle_join j JOIN handle h ON h.ROWID = j.handle_id"
                            " WHERE j.chat_id = ? ORDER BY j.position");
        for (auto &c : out) {
            if (!h) break;
            // One statement serves for all the chats. It must be reset before a new value is
            // bound, because SQLite refuses to bind on a statement that is still being stepped.
            sqlite3_reset(h.stmt);
            sqlite3_bind_int64(h.stmt, 1, c.rowID);
            while (sqlite3_step(h.stmt) == SQLITE_ROW) c.handles.push_back(columnText(h.stmt, 0));
        }
        return out;
    }

    // Gives the row for an id, adding it when new. The row is looked up afterwards because an
    // ignored insert does not change the last inserted row number, which would then belong to some
    // earlier insert. 0 means failure. The caller holds the lock.
    int64_t handleRow(const std::string &id) {
        sqlite::Statement add(db.db, "INSERT OR IGNORE INTO handle (id) VALUES (?)");
        if (!add) return 0;
        sqlite::bindText(add.stmt, 1, id);
        sqlite3_step(add.stmt);
        sqlite::Statement find(db.db, "SELECT ROWID FROM handle WHERE id = ?");
        if (!find) return 0;
        sqlite::bindText(find.stmt, 1, id);
        return sqlite3_step(find.stmt) == SQLITE_ROW ? sqlite3_column_int64(find.stmt, 0) : 0;
    }

    // Runs a query with one text parameter and gives the first column of its first row. 0 stands
    // for no row as well as for failure, which is clear enough for row numbers, as they begin at
    // 1. The caller holds the lock.
    int64_t single(const char *sql, const std::string &text) const {
        sqlite::Statement s(db.db, sql);
        if (!s) return 0;
        sqlite::bindText(s.stmt, 1, text);
        return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : 0;
    }
};

ChatDatabase::ChatDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the whole type of Impl, which this file
// defines.
ChatDatabase::~ChatDatabase() = default;

// Gives null on failure, with the reason in the error when the caller passed one. The schema is
// handed over with the options, and its IF NOT EXISTS clauses let it run on a store that already
// has the tables.
std::shared_ptr<ChatDatabase> ChatDatabase::open(Error *error, bool create, const std::string &devicePath) {
    auto impl = std::make_unique<Impl>();
    // Compared as the device path, before it is resolved: another spelling of the temporary
    // store's path would be opened with class C instead of D.
    const bool temporary = devicePath == kTemporaryUnprotectedDatabasePath;
    sqlite::Options options;
    options.create = create;
    options.folderMode = 0700;
    options.fileMode = 0600;
    options.protectionClass = temporary ? keystore::kProtectionClassD : keystore::kProtectionClassC;
    options.followSymlink = false;
    options.schema = {kSchemaV1};
    if (auto why = sqlite::open(impl->db, paths::resolve(devicePath), options)) {
        if (error) *error = Error::make(kChatDatabaseErrorDomain, 1, *why);
        return nullptr;
    }
    return std::shared_ptr<ChatDatabase>(new ChatDatabase(std::move(impl)));
}

// Prepares its own statement because the shared listing binds integers and this looks up by text.
std::optional<MessageRecord> ChatDatabase::messageWithGUID(const std::string &guid) const {
    std::lock_guard lock(impl_->mutex);
    const std::string sql = std::string("SELECT ") + kMessageColumns + kMessageFrom + " WHERE m.guid = ?";
    sqlite::Statement s(impl_->db.db, sql.c_str());
    if (!s) return std::nullopt;
    sqlite::bindText(s.stmt, 1, guid);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return readMessage(s.stmt);
}

// Takes no lock here, as chats does so itself. The GUID is unique in the table, so there is one
// chat at most.
std::optional<ChatRecord> ChatDatabase::chatWithGUID(const std::string &guid) const {
    auto found = impl_->chats("c.guid = ?", [&](sqlite3_stmt *s) { sqlite::bindText(s, 1, guid); });
    if (found.empty()) return std::nullopt;
    return std::move(found.front());
}

// A message may be linked to several chats; they come in order of row number.
std::vector<ChatRecord> ChatDatabase::chatsForMessage(int64_t messageRowID) const {
    return impl_->chats("c.ROWID IN (SELECT chat_id FROM chat_message_join WHERE message_id = ?)",
                        [&](sqlite3_stmt *s) { sqlite3_bind_int64(s, 1, messageRowID); });
}

// Goes through the join table, so an attachment linked to several messages is found for each of
// them. The column indices below follow the order of the SELECT.
std::vector<AttachmentRecord> ChatDatabase::attachmentsForMessage(int64_t messageRowID) const {
    std::lock_guard lock(impl_->mutex);
    sqlite::Statement s(impl_->db.db,
                        "SELECT a.ROWID, a.guid, a.filename, a.uti, a.mime_type, a.is_outgoing, a.is_sticker,"
                        " a.hide_attachment FROM message_attachment_join j JOIN attachment a"
                        " ON a.ROWID = j.attachment_id WHERE j.message_id = ? ORDER BY a.ROWID");
    std::vector<AttachmentRecord> out;
    if (!s) return out;
    sqlite3_bind_int64(s.stmt, 1, messageRowID);
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        AttachmentRecord a;
        a.rowID = sqlite3_column_int64(s.stmt, 0);
        a.guid = columnText(s.stmt, 1);
        a.path = columnText(s.stmt, 2);
        a.utiType = columnText(s.stmt, 3);
        a.mimeType = columnText(s.stmt, 4);
        a.isOutgoing = sqlite3_column_int64(s.stmt, 5) != 0;
        a.isSticker = sqlite3_column_int64(s.stmt, 6) != 0;
        a.hideAttachment = sqlite3_column_int64(s.stmt, 7) != 0;
        out.push_back(std::move(a));
    }
    return out;
}

// The watermark itself is excluded and rows ascend, so the last record's row number can serve as
// the next watermark.
std::vector<MessageRecord> ChatDatabase::expiringOrExpiredMessagesAbove(int64_t watermark) const {
    return impl_->messages("m.expire_state IN (1, 2) AND m.ROWID > ?", {watermark});
}

// The flag test looks at a single bit: flags of 5 pass, since 5 & 4 is 4, and flags of 3 do not.
std::vector<MessageRecord> ChatDatabase::unsentUnfailedMessagesAbove(int64_t watermark) const {
    return impl_->messages("m.item_type = 0 AND (m.flags & 4) != 0 AND m.is_sent = 0 AND m.error = 0 AND m.ROWID > ?",
                           {watermark});
}

namespace {

// One-to-one means that a chat the message is linked to has exactly one handle. A message in two
// chats, one with three handles and one with one, passes. A message linked to no chat does not.
constexpr const char *kUndeliveredOneToOneChatrel =
    "m.item_type = 0 AND m.service = 'Chatrel' AND (m.flags & 4) != 0 AND m.is_delivered = 0 AND m.ROWID > ?"
    " AND EXISTS (SELECT 1 FROM chat_message_join cm WHERE cm.message_id = m.ROWID AND"
    " (SELECT COUNT(*) FROM chat_handle_join ch WHERE ch.chat_id = cm.chat_id) = 1)";

}  // namespace

std::vector<MessageRecord> ChatDatabase::undeliveredOneToOneChatrelMessagesAbove(int64_t watermark) const {
    return impl_->messages(kUndeliveredOneToOneChatrel, {watermark});
}

// Gathers the same messages as the listing above together with their first chat and attachments,
// in three queries however many messages there are. A failure in either later query gives an empty
// list.
std::vector<ChatDatabase::Candidate> ChatDatabase::undeliveredOneToOneChatrelCandidatesAbove(int64_t watermark) const {
    std::vector<Candidate> out;
    for (auto &m : undeliveredOneToOneChatrelMessagesAbove(watermark)) out.push_back({std::move(m), std::nullopt, {}});
    if (out.empty()) return out;
    // Taken only now because the listing above locks for itself. A message added in between has no
    // entry in the index, so its rows are passed over.
    std::lock_guard lock(impl_->mutex);
    // From a message's row number to its place in the result, which is not resized after this, so
    // the places stay valid.
    std::map<int64_t, size_t> index;
    for (size_t i = 0; i < out.size(); ++i) index[out[i].message.rowID] = i;
    // The chats of the rows above the watermark with their handles in
    // order (a range on the joins' message index, not the listing's test
    // again); a candidate keeps its first chat.
    sqlite::Statement s(impl_->db.db,
                        "SELECT cm.message_id, c.ROWID, c.guid, c.properties, h.id FROM chat_message_join cm"
                        " JOIN chat c ON c.ROWID = cm.chat_id LEFT JOIN chat_handle_join j ON j.chat_id = c.ROWID"
                        " LEFT JOIN handle h ON h.ROWID = j.handle_id WHERE cm.message_id > ?"
                        " ORDER BY cm.message_id, c.ROWID, j.position");
    // A candidate is given with all its chat and attachments or not at all:
    // one without its attachments would be judged as a text alone.
    if (!s) return {};
    sqlite3_bind_int64(s.stmt, 1, watermark);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        auto it = index.find(sqlite3_column_int64(s.stmt, 0));
        // The query covers whatever lies above the watermark, so rows of messages that are not
        // candidates turn up here as well.
        if (it == index.end()) continue;
        auto &chat = out[it->second].firstChat;
        const int64_t row = sqlite3_column_int64(s.stmt, 1);
        // Rows are sorted by chat within a message, so the first one seen is the chat with the
        // lowest row number. A message in chats 3 and 7 is given chat 3, and the rows for 7 then
        // fail the comparison below.
        if (!chat) {
            chat.emplace();
            chat->rowID = row;
            chat->guid = columnText(s.stmt, 2);
            const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(s.stmt, 3));
            if (blob) chat->propertyData.assign(blob, blob + sqlite3_column_bytes(s.stmt, 3));
        }
        // A chat without handles still gives one row through the left joins, with a NULL id that
        // must not become an empty handle.
        if (chat->rowID == row && sqlite3_column_type(s.stmt, 4) != SQLITE_NULL)
            chat->handles.push_back(columnText(s.stmt, 4));
    }
    if (rc != SQLITE_DONE) return {};
    // The attachments of the rows above the watermark, kept for the candidates.
    sqlite::Statement a(impl_->db.db,
                        "SELECT j.message_id, a.ROWID, a.guid, a.filename, a.uti, a.mime_type, a.is_outgoing,"
                        " a.is_sticker, a.hide_attachment FROM message_attachment_join j JOIN attachment a"
                        " ON a.ROWID = j.attachment_id WHERE j.message_id > ? ORDER BY j.message_id, a.ROWID");
    if (!a) return {};
    sqlite3_bind_int64(a.stmt, 1, watermark);
    while ((rc = sqlite3_step(a.stmt)) == SQLITE_ROW) {
        auto it = index.find(sqlite3_column_int64(a.stmt, 0));
        if (it == index.end()) continue;
        // The message's row number comes first here, so the indices are one higher than in
        // attachmentsForMessage.
        AttachmentRecord r;
        r.rowID = sqlite3_column_int64(a.stmt, 1);
        r.guid = columnText(a.stmt, 2);
        r.path = columnText(a.stmt, 3);
        r.utiType = columnText(a.stmt, 4);
        r.mimeType = columnText(a.stmt, 5);
        r.isOutgoing = sqlite3_column_int64(a.stmt, 6) != 0;
        r.isSticker = sqlite3_column_int64(a.stmt, 7) != 0;
        r.hideAttachment = sqlite3_column_int64(a.stmt, 8) != 0;
        out[it->second].attachments.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return {};
    return out;
}

// The highest row number given to a message so far, even if that message has since been deleted; 0
// before the first one, when the sequence has no row for the table.
int64_t ChatDatabase::sequenceNumber() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->single("SELECT seq FROM sqlite_sequence WHERE name = ?", "message");
}

// Counts the rows present now, so it falls behind the sequence number once messages are deleted. A
// failed query also gives 0.
int64_t ChatDatabase::messageCount() const {
    std::lock_guard lock(impl_->mutex);
    sqlite::Statement s(impl_->db.db, "SELECT COUNT(*) FROM message");
    return s && sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : 0;
}

// The lower end is excluded and the upper one included: 10 and 20 give rows 11 to 20, and the next
// range can begin at 20 without a repeat.
std::vector<MessageRecord> ChatDatabase::messagesBetweenRowIDs(int64_t from, int64_t to) const {
    return impl_->messages("m.ROWID > ? AND m.ROWID <= ?", {from, to});
}

// The same range, but a read that stopped at an error gives nothing at all. An empty list
// therefore means that the range really holds no messages.
std::optional<std::vector<MessageRecord>> ChatDatabase::wholeMessagesBetweenRowIDs(int64_t from, int64_t to) const {
    bool whole = false;
    auto rows = impl_->messages("m.ROWID > ? AND m.ROWID <= ?", {from, to}, &whole);
    if (!whole) return std::nullopt;
    return rows;
}

// Gives the new row number, or 0 when nothing was added. Returning before the release drops the
// rows written so far, a GUID already in the table being one such case.
int64_t ChatDatabase::addChat(const ChatRecord &chat) {
    std::lock_guard lock(impl_->mutex);
    sqlite::Savepoint savepoint(impl_->db.db, kRecordSavepoint);
    if (!savepoint.isOpen()) return 0;
    sqlite::Statement s(impl_->db.db, "INSERT INTO chat (guid, properties) VALUES (?, ?)");
    if (!s) return 0;
    sqlite::bindText(s.stmt, 1, chat.guid);
    // A parameter left unbound is NULL, so empty property data is stored as NULL. SQLITE_TRANSIENT
    // makes SQLite copy the bytes.
    if (!chat.propertyData.empty())
        sqlite3_bind_blob(s.stmt, 2, chat.propertyData.data(), static_cast<int>(chat.propertyData.size()),
                          SQLITE_TRANSIENT);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return 0;
    // Must be read before the handles are added, since a new handle or link would replace the last
    // inserted row number.
    const int64_t row = sqlite3_last_insert_rowid(impl_->db.db);
    int64_t position = 0;
    // Positions keep the order of the record's handles. A handle given twice keeps its first
    // place, though the number is still used up: a, b, a, c are stored at 0, 1 and 3.
    for (const auto &id : chat.handles) {
        const int64_t handle = impl_->handleRow(id);
        sqlite::Statement join(impl_->db.db,
                               "INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id, position) VALUES (?, ?, ?)");
        if (!join || !handle) return 0;
        sqlite3_bind_int64(join.stmt, 1, row);
        sqlite3_bind_int64(join.stmt, 2, handle);
        sqlite3_bind_int64(join.stmt, 3, position++);
        if (sqlite3_step(join.stmt) != SQLITE_DONE) return 0;
    }
    // The row number is given out only once the savepoint is released, so a failed release reads
    // as nothing added.
    return savepoint.release() ? row : 0;
}

// Adds the message, its handle when new, and its link to the chat as one unit; 0 means that none
// of them was kept.
int64_t ChatDatabase::addMessage(const MessageRecord &m, const std::string &chatGUID) {
    std::lock_guard lock(impl_->mutex);
    sqlite::Savepoint savepoint(impl_->db.db, kRecordSavepoint);
    if (!savepoint.isOpen()) return 0;
    const int64_t handle = m.handle.empty() ? 0 : impl_->handleRow(m.handle);
    // An empty handle is allowed and stored as 0, but a handle that was given and could not be
    // stored must not turn into none.
    if (!m.handle.empty() && !handle) return 0;
    sqlite::Statement s(impl_->db.db,
                        "INSERT INTO message (guid, item_type, text, subject, service, account_login,"
                        " balloon_bundle_id, handle_id, date, date_delivered, date_played, flags, error,"
                        " expire_state, chatrel_only, is_sent, is_delivered)"
                        " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    // One counter runs through the 17 parameters in the order of the column list: the GUID is 1,
    // the item type 2, the five texts 3 to 7 and the ten integers 8 to 17. A new column needs its
    // place in the list and here alike.
    int i = 1;
    sqlite::bindText(s.stmt, i++, m.guid);
    sqlite3_bind_int64(s.stmt, i++, m.itemType);
    // Empty texts are stored as NULL, and columnText turns NULL back into an empty string, so a
    // record reads back as it was given.
    for (const std::string *text : {&m.text, &m.subject, &m.service, &m.senderLogin, &m.balloonBundleID})
        if (text->empty())
            sqlite3_bind_null(s.stmt, i++);
        else
            sqlite::bindText(s.stmt, i++, *text);
    for (int64_t v : {handle, m.date, m.dateDelivered, m.datePlayed, static_cast<int64_t>(m.flags),
                      static_cast<int64_t>(m.error), m.expireState, m.chatrelOnly, int64_t{m.isSent},
                      int64_t{m.isDelivered}})
        sqlite3_bind_int64(s.stmt, i++, v);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return 0;
    const int64_t row = sqlite3_last_insert_rowid(impl_->db.db);
    // An empty GUID, or one that no chat has, still adds the message, just without a link. Failing
    // to write a link to a chat that was found undoes the whole record.
    if (!chatGUID.empty()) {
        const int64_t chat = impl_->single("SELECT ROWID FROM chat WHERE guid = ?", chatGUID);
        sqlite::Statement join(impl_->db.db, "INSERT OR IGNORE INTO chat_message_join (chat_id, message_id) VALUES (?, ?)");
        if (chat && !join) return 0;
        if (chat) {
            sqlite3_bind_int64(join.stmt, 1, chat);
            sqlite3_bind_int64(join.stmt, 2, row);
            if (sqlite3_step(join.stmt) != SQLITE_DONE) return 0;
        }
    }
    return savepoint.release() ? row : 0;
}

// Works as addMessage does: when no message has the GUID, the attachment is kept without a link,
// while a link that cannot be written undoes it.
int64_t ChatDatabase::addAttachment(const AttachmentRecord &a, const std::string &messageGUID) {
    std::lock_guard lock(impl_->mutex);
    sqlite::Savepoint savepoint(impl_->db.db, kRecordSavepoint);
    if (!savepoint.isOpen()) return 0;
    sqlite::Statement s(impl_->db.db,
                        "INSERT INTO attachment (guid, filename, uti, mime_type, is_outgoing, is_sticker,"
                        " hide_attachment) VALUES (?, ?, ?, ?, ?, ?, ?)");
    if (!s) return 0;
    sqlite::bindText(s.stmt, 1, a.guid);
    sqlite::bindText(s.stmt, 2, a.path);
    sqlite::bindText(s.stmt, 3, a.utiType);
    sqlite::bindText(s.stmt, 4, a.mimeType);
    sqlite3_bind_int64(s.stmt, 5, a.isOutgoing);
    sqlite3_bind_int64(s.stmt, 6, a.isSticker);
    sqlite3_bind_int64(s.stmt, 7, a.hideAttachment);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return 0;
    // Read before the join row is inserted, which would change the last inserted row number.
    const int64_t row = sqlite3_last_insert_rowid(impl_->db.db);
    const int64_t message = impl_->single("SELECT ROWID FROM message WHERE guid = ?", messageGUID);
    sqlite::Statement join(impl_->db.db,
                           "INSERT OR IGNORE INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
    if (message && !join) return 0;
    if (message) {
        sqlite3_bind_int64(join.stmt, 1, message);
        sqlite3_bind_int64(join.stmt, 2, row);
        if (sqlite3_step(join.stmt) != SQLITE_DONE) return 0;
    }
    return savepoint.release() ? row : 0;
}

// IMMEDIATE takes SQLite's write lock now, so a store busy with another writer fails here and not
// at a later write. The mutex is held for this one statement, not for the transaction: calls made
// by other threads on the same object before the commit become part of it. The add methods nest
// inside by their savepoints.
bool ChatDatabase::beginTransaction() {
    std::lock_guard lock(impl_->mutex);
    return !sqlite::exec(impl_->db.db, "BEGIN IMMEDIATE");
}

// False means that the commit did not go through. SQLite may keep the transaction open then, as
// when the store is busy, so the caller has to try again or roll back.
bool ChatDatabase::commitTransaction() {
    std::lock_guard lock(impl_->mutex);
    return !sqlite::exec(impl_->db.db, "COMMIT");
}

// The result is dropped: with no transaction open SQLite reports an error and changes nothing.
void ChatDatabase::rollbackTransaction() {
    std::lock_guard lock(impl_->mutex);
    sqlite::exec(impl_->db.db, "ROLLBACK");
}

// Empty data, data that does not parse and a plist of another kind all give an empty dictionary,
// so callers can look up keys without checking first.
Value ChatPropertiesFromData(const Bytes &data) {
    if (data.empty()) return Value::dictionary();
    auto parsed = plist::parse(data);
    if (!parsed || !parsed->isDictionary()) return Value::dictionary();
    return *parsed;
}

// --- records calls

namespace {

// The process's store, opened again when the data root moves or the file
// is replaced (a store removed and made afresh).
std::shared_ptr<ChatDatabase> sharedDatabase() {
    // The mutex covers the check and the opening together, so two threads asking at once do not
    // both open the store. The key and the pointer are allocated once and not destroyed, so they
    // remain usable while the process exits.
    static std::mutex mutex;
    static auto *key = new std::string;
    static auto *db = new std::shared_ptr<ChatDatabase>;
    std::lock_guard lock(mutex);
    const std::string path = paths::resolve(kChatDatabasePath);
    // The database server makes the store; its clients only read one.
    const bool server = gServerProcess;
    struct stat st {};
    // With the file gone the cached store is let go, as it would still refer to the removed file.
    // A client stops here; the server goes on with a zeroed stat, and the open below creates the
    // file.
    if (::stat(path.c_str(), &st) != 0) {
        db->reset();
        if (!server) return nullptr;
    }
    // Path, device and inode together tell a replaced file from the old one even when the path is
    // the same.
    std::string now = path + "@" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    if (*db && *key == now) return *db;
    *db = ChatDatabase::open(nullptr, server);
    // Asked again because the open may have just created the file. Without this the key would hold
    // the zeros from the failed stat, and the next call would open the store a second time.
    if (*db && ::stat(path.c_str(), &st) == 0)
        now = path + "@" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    *key = *db ? now : std::string();
    // After a failed open this is null and the key is empty, so the next call tries again. Callers
    // that still hold an earlier store keep it alive through their own pointer.
    return *db;
}

}  // namespace

std::shared_ptr<ChatDatabase> ChatDatabase::shared() { return sharedDatabase(); }

// 0 also when there is no store to count in.
int64_t IMDMessageRecordCountMessages() {
    auto db = sharedDatabase();
    return db ? db->messageCount() : 0;
}

// No value means that there is no store or the read was cut short; an empty list means that the
// range has no messages. The records are moved into shared, constant objects, so they stay valid
// without the database.
std::optional<std::vector<IMDMessageRecordRef>> IMDMessageRecordCopyMessagesBetweenRowIDs(int64_t from, int64_t to) {
    auto db = sharedDatabase();
    if (!db) return std::nullopt;
    auto rows = db->wholeMessagesBetweenRowIDs(from, to);
    if (!rows) return std::nullopt;
    std::vector<IMDMessageRecordRef> out;
    for (auto &m : *rows) out.push_back(std::make_shared<const MessageRecord>(std::move(m)));
    return out;
}

// Outputs the caller does not want may be null. For a null record just the leading value is set,
// to -1, and the others keep what they held, so the caller must look at it first.
void IMDMessageRecordBulkCopy(const IMDMessageRecordRef &record, int64_t *leading, int64_t *rowID, int64_t *date,
                              std::string *text, uint64_t *flags) {
    if (!record) {
        if (leading) *leading = -1;
        return;
    }
    if (leading) *leading = record->itemType;
    if (rowID) *rowID = record->rowID;
    if (date) *date = record->date;
    if (text) *text = record->text;
    if (flags) *flags = record->flags;
}

// Gives a copy of its own, independent of the record, or null when the message has no handle.
IMDHandleRecordRef IMDMessageRecordCopyHandle(const IMDMessageRecordRef &record) {
    if (!record || record->handle.empty()) return nullptr;
    return std::make_shared<const std::string>(record->handle);
}

std::string IMDHandleRecordCopyID(const IMDHandleRecordRef &handle) { return handle ? *handle : std::string(); }

// --- the database-server process

void IMDSetIsRunningInDatabaseServerProcess(bool running) { gServerProcess = running; }
bool IMDIsRunningInDatabaseServerProcess() { return gServerProcess; }

// Looks for the main file alone; side files left behind without it do not count.
bool IMDTemporaryUnprotectedDatabaseExists() {
    return ::access(paths::resolve(kTemporaryUnprotectedDatabasePath).c_str(), F_OK) == 0;
}

// Removes the store with the write-ahead log, shared-memory and journal files SQLite may leave
// beside it, since a leftover log could otherwise meet a new database of the same name. A file
// that is not there counts as removed, and a failure does not stop the rest from being tried.
bool IMDDeleteTemporaryUnprotectedDatabase() {
    const std::string path = paths::resolve(kTemporaryUnprotectedDatabasePath);
    bool ok = true;
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        if (::unlink((path + suffix).c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

// Without a peer the answer is no.
bool IMDAuditTokenTaskHasEntitlement(const std::shared_ptr<ipc::Connection> &peer, const std::string &entitlement) {
    return peer && peer->hasEntitlement(entitlement);
}

// Answers one request from a peer, chosen by its selector. Failures go back as an errno value
// under "error": EPERM without a store, EIO for a range read in part, EINVAL for an unknown
// selector, EMSGSIZE for an answer that could not be sent whole. Connection errors and events that
// are not dictionaries get no answer.
void IMDXPCEventHandlerForPeer(const std::shared_ptr<ipc::Connection> &peer, const Value &event) {
    if (!peer || !event.isDictionary() || event.contains(ipc::kErrorKey)) return;
    Value reply = ipc::createReply(event);
    // An event from which no reply can be made has nobody waiting for one, so the store is not
    // opened for it.
    if (!reply.isDictionary()) return;
    const Value *selector = event.get("selector");
    auto db = sharedDatabase();
    if (!db) {
        reply.set("error", Value(int64_t{EPERM}));
    } else if (selector && selector->stringValue() == "messageCount") {
        reply.set("count", Value(db->messageCount()));
    } else if (selector && selector->stringValue() == "messagesBetween") {
        const Value *from = event.get("from"), *to = event.get("to");
        // A missing bound counts as 0, so a request without either asks for an empty range. From
        // 5000 to 9000 the cap is 6000 and rows 5001 to 6000 are given; the peer goes on by asking
        // from 6000.
        const int64_t low = from ? from->intValue() : 0, high = to ? to->intValue() : 0;
        Value::Array messages;
        // At most a thousand rows to one answer; a range at the top of the
        // row numbers ends at the last one rather than wrapping.
        const int64_t cap = low > INT64_MAX - 1000 ? INT64_MAX : low + 1000;
        // A range read only in part is no answer: the peer would take the
        // rows missing for rows that are not there.
        auto rows = db->wholeMessagesBetweenRowIDs(low, std::min(high, cap));
        // After a failed read this loops over an empty list, and the error is set below.
        for (const auto &m : rows ? *rows : std::vector<MessageRecord>{})
            messages.push_back(Value(Value::Dictionary{{"rowID", m.rowID},
                                                       {"guid", m.guid},
                                                       {"date", m.date},
                                                       {"text", m.text},
                                                       {"flags", m.flags},
                                                       {"handle", m.handle}}));
        if (rows)
            reply.set("messages", Value(std::move(messages)));
        else
            reply.set("error", Value(int64_t{EIO}));
    } else {
        reply.set("error", Value(int64_t{EINVAL}));
    }
    // Only an answer with messages is worth a second try, as a count or an error has nothing to
    // leave out.
    if (peer->send(reply) || !reply.get("messages")) return;
    // Rows too large for one answer: the peer hears so rather than waiting
    // out its time-out, and may ask for a smaller range.
    reply.remove("messages");
    // The same reply is used again, so it still belongs to the peer's request. If this send fails
    // too, nothing more is tried.
    reply.set("error", Value(int64_t{EMSGSIZE}));
    peer->send(reply);
}

}  // namespace platform::chatdb
