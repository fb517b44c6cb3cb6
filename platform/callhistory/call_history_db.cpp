/*
 * Keeps call records in SQLite, one connection per handle, and manages the store files around it.
 * Reads run through query or a predicate scan and turn rows into CHRecentCall objects. Writes
 * share one transaction that beginIfNeeded opens; they mark what is pending, and commitLocked ends
 * the transaction when a save is asked for, after which announce posts the notices. mutex_ guards
 * the connection, the statement cache and the pending flags, and calls nest under it on one
 * thread. The manager functions work on paths: they locate, copy, downgrade and delete stores.
 */
#include "platform/callhistory/call_history_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/synchronized_loggable.h"
#include "platform/keystore/keystore.h"
#include "platform/log/log.h"
#include "platform/notify/distributed.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"

namespace platform::callhistory {

namespace {

const log::Handle &storeLog() {
    static const log::Handle handle(kCallHistoryLogSubsystem, "Database");
    return handle;
}

// Columns of the first schema; the second adds handle_type and time_to_establish.
constexpr const char *kColumnsV1 =
    "unique_id, caller_id, caller_name, contact_identifier, device_phone_id, iso_country_code, caller_id_location, "
    "service_provider, date, duration, call_type, call_status, call_category, caller_id_availability, bytes_used, "
    "read, unread_count";
// The leading comma lets this follow kColumnsV1 directly. callFromRow and insertLocked address
// columns by position: kColumnsV1 fills result columns 0 to 16 and these two are 17 and 18, so a
// further column belongs at the end.
constexpr const char *kColumnsV2Extra = ", handle_type, time_to_establish";

// unique_id is indexed but not declared UNIQUE, so the table itself accepts two rows with one
// identifier. The import checks for that on its own, and fetchAllCallsWithUniqueId returns all
// such rows. z_pk is the rowid and breaks ties between equal dates or identifiers.
constexpr const char *kSchemaStep0 =
    "CREATE TABLE IF NOT EXISTS call_record (z_pk INTEGER PRIMARY KEY, unique_id TEXT NOT NULL, caller_id TEXT, "
    "caller_name TEXT, contact_identifier TEXT, device_phone_id TEXT, iso_country_code TEXT, caller_id_location "
    "TEXT, service_provider TEXT, date REAL, duration REAL NOT NULL DEFAULT 0, call_type INTEGER NOT NULL DEFAULT 0, "
    "call_status INTEGER NOT NULL DEFAULT 0, call_category INTEGER NOT NULL DEFAULT 0, caller_id_availability "
    "INTEGER NOT NULL DEFAULT 0, bytes_used REAL, read INTEGER NOT NULL DEFAULT 0, unread_count INTEGER NOT NULL "
    "DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS call_record_unique_id ON call_record(unique_id);"
    "CREATE INDEX IF NOT EXISTS call_record_date ON call_record(date);"
    "CREATE TABLE IF NOT EXISTS hidden_provider (provider TEXT PRIMARY KEY);";
// SQLite adds a NOT NULL column only with a non-null default, so rows that already exist read 0,
// kCHHandleTypeUnknown. Their time_to_establish is NULL.
constexpr const char *kSchemaStep1 =
    "ALTER TABLE call_record ADD COLUMN handle_type INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE call_record ADD COLUMN time_to_establish REAL;";

// sqlite3_errmsg describes the latest call on the connection, so build the error before another
// call replaces the message.
Error sqliteError(sqlite3 *db, const std::string &what) {
    return Error::make(kCallHistoryErrorDomain, kCHErrorSQLite,
                       what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

// An absent value is stored as SQL NULL and not as an empty string, so columnText can give the
// same distinction back.
void bindOptionalText(sqlite3_stmt *stmt, int index, const std::optional<std::string> &text) {
    if (text)
        sqlite::bindText(stmt, index, *text);
    else
        sqlite3_bind_null(stmt, index);
}

void bindOptionalReal(sqlite3_stmt *stmt, int index, const std::optional<double> &value) {
    if (value)
        sqlite3_bind_double(stmt, index, *value);
    else
        sqlite3_bind_null(stmt, index);
}

std::optional<std::string> columnText(sqlite3_stmt *stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    // The text is fetched before its length, so that sqlite3_column_bytes counts the UTF-8 form
    // just produced. Taking the length instead of stopping at a terminator keeps embedded zero
    // bytes.
    const unsigned char *text = sqlite3_column_text(stmt, column);
    return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

std::optional<double> columnReal(sqlite3_stmt *stmt, int column) {
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_double(stmt, column);
}

uint32_t columnUnsigned(sqlite3_stmt *stmt, int column) {
    int64_t value = sqlite3_column_int64(stmt, column);
    // A value outside the 32-bit range becomes 0 instead of losing its high bits: 4294967297 would
    // otherwise read as 1. SQL NULL also arrives here as 0.
    return value < 0 || value > UINT32_MAX ? 0 : static_cast<uint32_t>(value);
}

// A row of kColumnsV1 (and, with extras, kColumnsV2Extra) as a call.
std::shared_ptr<CHRecentCall> callFromRow(sqlite3_stmt *stmt, bool extras) {
    // Reads strictly by position, so the SELECT must list kColumnsV1 in its order. For a statement
    // without the two extra columns, extras must be false; handle type and time to establish then
    // stay as the constructor left them.
    auto call = std::make_shared<CHRecentCall>();
    call->setUniqueId(columnText(stmt, 0).value_or(""));
    call->setCallerId(columnText(stmt, 1));
    call->setCallerIdForDisplay(columnText(stmt, 2));
    call->setContactIdentifier(columnText(stmt, 3));
    call->setDevicePhoneId(columnText(stmt, 4));
    call->setIsoCountryCode(columnText(stmt, 5));
    call->setCallerIdLocation(columnText(stmt, 6));
    call->setServiceProvider(columnText(stmt, 7));
    call->setDate(columnReal(stmt, 8));
    call->setDuration(sqlite3_column_double(stmt, 9));
    call->setCallType(columnUnsigned(stmt, 10));
    call->setCallStatus(columnUnsigned(stmt, 11));
    call->setCallCategory(columnUnsigned(stmt, 12));
    call->setCallerIdAvailability(columnUnsigned(stmt, 13));
    call->setBytesOfDataUsed(columnReal(stmt, 14));
    call->setRead(sqlite3_column_int64(stmt, 15) != 0);
    call->setUnreadCount(columnUnsigned(stmt, 16));
    if (extras) {
        call->setHandleType(columnUnsigned(stmt, 17));
        call->setTimeToEstablish(columnReal(stmt, 18));
    }
    return call;
}

// query reads its rows with the extra columns, so the statements given to it are built from this
// text.
std::string selectAll() { return std::string("SELECT ") + kColumnsV1 + kColumnsV2Extra + " FROM call_record"; }

// A statement of the handle's cache, reset and unbound when done with.
struct CachedStatement {
    sqlite3_stmt *stmt;
    explicit CachedStatement(sqlite3_stmt *s) : stmt(s) {}
    // The statement is borrowed: statements_ keeps it and the handle's destructor finalizes it.
    // The reset ends the read that a half-stepped SELECT would hold open. Clearing the bindings
    // matters to the update statement, where a value left from an earlier call would be taken for
    // a new change.
    ~CachedStatement() {
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
    // A copy would reset the statement while the first holder may still be stepping it.
    CachedStatement(const CachedStatement &) = delete;
    CachedStatement &operator=(const CachedStatement &) = delete;
    explicit operator bool() const { return stmt != nullptr; }
};

// A read-only SQLite URI naming exactly the file at path: the characters a
// URI gives a meaning ('?', '#', '%' and the like) are escaped, so the query
// is ours and no other file is opened.
std::string readOnlyURI(const std::string &path, const char *query) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = path.rfind('/', 0) == 0 ? "file://" : "file:";
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(kHex[c >> 4]);
            uri.push_back(kHex[c & 0xF]);
        }
    }
    return uri + "?" + query;
}

std::string stripFileScheme(const std::string &pathOrURL) {
    constexpr std::string_view scheme = "file://";
    if (pathOrURL.rfind(scheme, 0) == 0) return pathOrURL.substr(scheme.size());
    return pathOrURL;
}

}  // namespace

// Only keeps the path. The handle can be used once openStore has succeeded, which is why both
// create functions return null when it fails.
CallHistoryDBClientHandle::CallHistoryDBClientHandle(std::string path) : path_(std::move(path)) {}

CallHistoryDBClientHandle::~CallHistoryDBClientHandle() {
    // Statements go before the connection: with sqlite3_close_v2, one still alive would keep the
    // connection open after the handle is gone.
    for (auto &[sql, statement] : statements_) sqlite3_finalize(statement);
    if (db_) {
        // Writes that were never saved are dropped here, not committed.
        if (inTransaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close_v2(db_);
    }
}

std::shared_ptr<CallHistoryDBClientHandle> CallHistoryDBClientHandle::createForClient(Error *error) {
    auto location = CallHistoryDBManager::dataStoreLocation();
    if (!location) {
        setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorStoreUnavailable, "no data root"));
        return nullptr;
    }
    std::shared_ptr<CallHistoryDBClientHandle> handle(new CallHistoryDBClientHandle(*location));
    // The device's own store only: a file named to be read (an import, a
    // peer's copy) is never moved aside.
    if (!handle->openStore(error, /*setAsideDamaged=*/true)) return nullptr;
    return handle;
}

std::shared_ptr<CallHistoryDBClientHandle> CallHistoryDBClientHandle::createForDatabaseAtPath(const std::string &path,
                                                                                              Error *error) {
    std::shared_ptr<CallHistoryDBClientHandle> handle(new CallHistoryDBClientHandle(path));
    if (!handle->openStore(error, /*setAsideDamaged=*/false)) return nullptr;
    return handle;
}

bool CallHistoryDBClientHandle::openStore(Error *error, bool setAsideDamaged) {
    sqlite::Db db;
    sqlite::Options options;
    options.protectionClass = keystore::kProtectionClassC;
    options.fileMode = 0600;
    // The steps run from oldest to newest; the second alters the table that the first creates, so
    // their order is fixed.
    options.schema = {kSchemaStep0, kSchemaStep1};
    options.setAsideDamaged = setAsideDamaged;
    std::string setAside;
    if (auto failure = sqlite::open(db, path_, options, &setAside)) {
        storeLog().error("Could not open the call-history store %s: %s", path_, *failure);
        setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorStoreUnavailable, *failure));
        return false;
    }
    if (!setAside.empty())
        storeLog().error("The call-history store %s does not read (%s); it is set aside and a new one begun", path_,
                         setAside);
    // From here on the destructor closes the connection; on the failure path above db_ is not
    // assigned.
    db_ = db.release();
    return true;
}

// Returns the one prepared statement kept for this SQL text, preparing it at first use. The caller
// holds mutex_ and must be done with the statement before asking for the same text again, since
// both uses would share one cursor. The whole text is the key, so values belong in bindings;
// otherwise the cache would grow with each new value.
sqlite3_stmt *CallHistoryDBClientHandle::cachedStatement(const std::string &sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end()) return found->second;
    sqlite3_stmt *statement = nullptr;
    // A statement that fails to prepare is not cached, so the next call tries again.
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return nullptr;
    }
    statements_[sql] = statement;
    return statement;
}

// The shared path of the fetches that need no filtering: bind, step, convert. nullopt means the
// read failed and an empty list means no row matched. The callers fold both into an empty result,
// so only their error argument tells the two apart.
std::optional<CallHistoryDBClientHandle::Calls> CallHistoryDBClientHandle::query(
    const char *sql, const std::function<void(sqlite3_stmt *)> &bind, Error *error) {
    std::lock_guard lock(mutex_);
    CachedStatement statement(cachedStatement(sql));
    auto fail = [&] {
        Error failure = sqliteError(db_, "query");
        storeLog().error("%s", failure.description());
        setError(error, std::move(failure));
        return std::nullopt;
    };
    if (!statement) return fail();
    if (bind) bind(statement.stmt);
    Calls out;
    int rc;
    while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) out.push_back(callFromRow(statement.stmt, true));
    // The rows before a failed step are not all there are.
    if (rc != SQLITE_DONE) return fail();
    return out;
}

std::shared_ptr<CHRecentCall> CallHistoryDBClientHandle::fetchCallWithUniqueId(const std::string &uniqueId,
                                                                               Error *error) {
    // Kept through exit: a worker may still be querying as the process ends.
    static const std::string &sql = *new std::string(selectAll() + " WHERE unique_id = ? ORDER BY z_pk LIMIT 1");
    // Several rows may carry the identifier; the one with the lowest z_pk is returned.
    auto calls = query(sql.c_str(), [&](sqlite3_stmt *s) { sqlite::bindText(s, 1, uniqueId); }, error);
    return !calls || calls->empty() ? nullptr : calls->front();
}

CallHistoryDBClientHandle::Calls CallHistoryDBClientHandle::fetchAllCallsWithUniqueId(const std::string &uniqueId,
                                                                                     Error *error) {
    static const std::string &sql = *new std::string(selectAll() + " WHERE unique_id = ? ORDER BY z_pk");
    return query(sql.c_str(), [&](sqlite3_stmt *s) { sqlite::bindText(s, 1, uniqueId); }, error).value_or(Calls{});
}

CallHistoryDBClientHandle::Calls CallHistoryDBClientHandle::fetchAllCalls(Error *error) {
    // SQLite sorts NULL below every number, so in descending order the calls without a date come
    // last.
    static const std::string &sql = *new std::string(selectAll() + " ORDER BY date DESC, z_pk DESC");
    return query(sql.c_str(), nullptr, error).value_or(Calls{});
}

CallHistoryDBClientHandle::Calls CallHistoryDBClientHandle::fetchCallsDatedBetween(double from, double to,
                                                                                  Error *error) {
    // Both ends are included. A NULL date never satisfies BETWEEN, so calls without a date are
    // left out.
    static const std::string &sql = *new std::string(selectAll() + " WHERE date BETWEEN ? AND ? ORDER BY date, z_pk");
    return query(
               sql.c_str(),
               [&](sqlite3_stmt *s) {
                   sqlite3_bind_double(s, 1, from);
                   sqlite3_bind_double(s, 2, to);
               },
               error)
        .value_or(Calls{});
}

// Counts every row, those of hidden providers and those not yet saved on this handle included. A
// failed read also gives 0.
uint64_t CallHistoryDBClientHandle::callCount() {
    std::lock_guard lock(mutex_);
    sqlite::Statement statement(db_, "SELECT count(*) FROM call_record");
    if (!statement || sqlite3_step(statement.stmt) != SQLITE_ROW) return 0;
    return static_cast<uint64_t>(sqlite3_column_int64(statement.stmt, 0));
}

// Gives a number to compare with an earlier one from the same handle; a difference means the store
// may have changed. data_version moves when another connection commits, and
// sqlite3_total_changes64 counts the rows changed through this one. With data_version 3, 5 changed
// rows and 1 undone save the stamp is (3 << 32) ^ 6, or 12884901894.
uint64_t CallHistoryDBClientHandle::changeStamp() {
    std::lock_guard lock(mutex_);
    sqlite::Statement statement(db_, "PRAGMA data_version");
    uint64_t other = 0;
    if (statement && sqlite3_step(statement.stmt) == SQLITE_ROW)
        other = static_cast<uint64_t>(sqlite3_column_int64(statement.stmt, 0));
    // Neither count falls back when a save is undone; the undone saves move it on.
    return (other << 32) ^ (static_cast<uint64_t>(sqlite3_total_changes64(db_)) + undoneSaves_);
}

std::optional<CallHistoryDBClientHandle::Calls> CallHistoryDBClientHandle::fetchCallsWithPredicate(
    const archive::QFPredicate &predicate, Error *error) {
    // Held across the call to hiddenServiceProviders below, which locks again on the same thread,
    // so mutex_ has to allow that.
    std::lock_guard lock(mutex_);
    static const std::string &sql = *new std::string(selectAll() + " ORDER BY date DESC, z_pk DESC");
    sqlite::Statement statement(db_, sql.c_str());
    if (!statement) {
        setError(error, sqliteError(db_, "fetch"));
        return std::nullopt;
    }
    // An empty provider list can mean that nothing is hidden or that the read failed; this
    // separate error tells the two apart by its domain.
    Error unread;
    std::set<std::string> hidden;
    for (const auto &provider : hiddenServiceProviders(&unread)) hidden.insert(provider);
    // Without them every hidden call would be shown.
    if (!unread.domain().empty()) {
        setError(error, std::move(unread));
        return std::nullopt;
    }
    Calls out;
    int rc;
    while ((rc = sqlite3_step(statement.stmt)) == SQLITE_ROW) {
        auto call = callFromRow(statement.stmt, true);
        // Among the fetches only this one leaves out hidden providers; those built on query return
        // their calls too. A call without a provider is never hidden.
        if (call->serviceProvider() && hidden.count(*call->serviceProvider())) continue;
        // The predicate is evaluated in memory on each visible row, so the cost grows with the
        // whole table and not with the matches. A predicate that gives no answer counts as no
        // match.
        if (predicate.evaluateWithObject(call->attributes()).value_or(false)) out.push_back(std::move(call));
    }
    if (rc != SQLITE_DONE) {
        setError(error, sqliteError(db_, "fetch"));
        return std::nullopt;
    }
    return out;
}

namespace {
Error lostWritesError() {
    return Error::make(kCallHistoryErrorDomain, kCHErrorSQLite,
                       "the store undid the pending writes after a failed statement");
}
}  // namespace

// After some errors, such as a full disk, SQLite may roll the transaction back by itself. It is
// then in autocommit mode again while inTransaction_ still says true, and that mismatch is what
// this detects. The caller holds mutex_.
bool CallHistoryDBClientHandle::transactionLostLocked() const {
    return inTransaction_ && sqlite3_get_autocommit(db_) != 0;
}

// Opens the shared write transaction or joins the one already open. True means that the next write
// becomes part of a transaction that a later save ends; on false the caller must not write.
bool CallHistoryDBClientHandle::beginIfNeeded(Error *error) {
    if (inTransaction_) {
        // What was pending is gone: a write now would be kept alone, whatever the save answers.
        if (!transactionLostLocked()) return true;
        setError(error, lostWritesError());
        return false;
    }
    // IMMEDIATE takes the write lock now, so a store that another connection is writing to is
    // reported here and not in the middle of a batch.
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        setError(error, sqliteError(db_, "begin"));
        return false;
    }
    inTransaction_ = true;
    return true;
}

// Ends the transaction and hands back, through inserted and changed, what there is to announce;
// both are false when the writes were undone. With no transaction open, the save succeeds and does
// nothing. The handle's own flags are cleared before the outcome is known, so a failed save leaves
// nothing pending and the next write starts a new transaction.
bool CallHistoryDBClientHandle::commitLocked(Error *error, bool *inserted, bool *changed) {
    *inserted = pendingInsert_;
    *changed = pendingChange_;
    if (!inTransaction_) return true;
    // Asked before inTransaction_ is cleared, because the test depends on that flag.
    const bool lost = transactionLostLocked();
    inTransaction_ = false;
    pendingInsert_ = pendingChange_ = false;
    if (lost) {
        // changeStamp adds this count, so a stamp taken while the lost writes were still visible
        // differs from one taken now.
        ++undoneSaves_;
        *inserted = *changed = false;
        setError(error, lostWritesError());
        return false;
    }
    if (failSaves_) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        ++undoneSaves_;
        *inserted = *changed = false;
        setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorSQLite, "the store could not be saved"));
        return false;
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The message is taken before the ROLLBACK, which would replace it. A COMMIT that fails
        // because the store is busy leaves the transaction open, so it has to be ended explicitly.
        Error failure = sqliteError(db_, "commit");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        ++undoneSaves_;
        *inserted = *changed = false;
        setError(error, std::move(failure));
        return false;
    }
    return true;
}

// The methods that insert set both flags, so an insert posts both notices, the general one first.
void CallHistoryDBClientHandle::announce(bool inserted, bool changed) {
    auto &center = notify::DistributedCenter::defaultCenter();
    if (changed) center.post(kCallHistoryDatabaseChangedNotification);
    if (inserted) center.post(kCallHistoryCallRecordInsertedNotification);
}

// The common end of the write methods. With save false the write stays in the open transaction and
// nothing is announced. With save true the commit happens even when ok is false, so that what
// earlier calls left pending is kept; the result still reports the failure.
bool CallHistoryDBClientHandle::finish(bool ok, Error *error, bool save) {
    if (!save) return ok;
    bool inserted = false, changed = false;
    bool saved;
    {
        std::lock_guard lock(mutex_);
        // When the write failed, error already says why, so the commit may report into it only
        // after a write that went well.
        saved = commitLocked(ok ? error : nullptr, &inserted, &changed);
    }
    announce(inserted, changed);
    return ok && saved;
}

// Commits everything pending on this handle, whichever method left it there. The notices follow
// the commit, so a listener that reads when one arrives finds the new rows, and they are posted
// after the lock taken here is released.
bool CallHistoryDBClientHandle::saveDatabase(Error *error) {
    bool inserted = false, changed = false;
    bool saved;
    {
        std::lock_guard lock(mutex_);
        saved = commitLocked(error, &inserted, &changed);
    }
    announce(inserted, changed);
    return saved;
}

// All or nothing for the records given, followed by a save in either case: one bad record drops
// the batch, while writes that earlier calls left pending are still committed. An empty list
// inserts nothing but also saves.
bool CallHistoryDBClientHandle::createCallRecords(const std::vector<CHRecentCall> &calls, Error *error) {
    bool ok;
    {
        std::lock_guard lock(mutex_);
        // A savepoint undoes only these records; what another caller left pending stays.
        ok = beginIfNeeded(error) &&
             sqlite3_exec(db_, "SAVEPOINT create_records", nullptr, nullptr, nullptr) == SQLITE_OK;
        if (!ok) return finish(false, error, true);
        for (size_t i = 0; ok && i < calls.size(); ++i) {
            if (calls[i].uniqueId().empty()) {
                setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorBadArgument, "a call record needs an identifier"));
                ok = false;
            } else {
                ok = insertLocked(calls[i], error);
            }
        }
        // ROLLBACK TO undoes the inserts but leaves the savepoint on the stack, so the RELEASE
        // below is needed on both paths.
        if (!ok) sqlite3_exec(db_, "ROLLBACK TO create_records", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "RELEASE create_records", nullptr, nullptr, nullptr);
        if (ok && !calls.empty()) pendingInsert_ = pendingChange_ = true;
    }
    if (!ok) {
        // The null pointer keeps this save from writing over the error of the record that failed.
        finish(true, nullptr, true);
        return false;
    }
    return finish(true, error, true);
}

CallHistoryDBClientHandle::Calls CallHistoryDBClientHandle::fetchCallsWithLimit(uint64_t limit, Error *error) {
    static const std::string &sql = *new std::string(selectAll() + " ORDER BY date DESC, z_pk DESC LIMIT ?");
    return query(
               sql.c_str(),
               [&](sqlite3_stmt *s) {
                   // A limit above INT64_MAX is capped and not cast to a negative number, which
                   // SQLite would take as no limit. A limit of 0 returns no rows.
                   sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(std::min<uint64_t>(limit, INT64_MAX)));
               },
               error)
        .value_or(Calls{});
}

namespace {

std::string managerStatePath() { return paths::resolve(kCallHistoryManagerStatePath); }

bool writeManagerState(const Value::Dictionary &state, Error *error) {
    const std::string path = managerStatePath();
    // The folder may not exist before the first write. If it cannot be made, that shows as a
    // failure of the write below.
    paths::makeDirectories(std::filesystem::path(path).parent_path().string());
    return plist::writeFileAtomically(path, Value(state), plist::Format::Binary, error, 0600);
}

}  // namespace

const char *CHDataStoreTypeName(int64_t type) {
    switch (type) {
        case kCHDataStoreTypeNone: return "kCHDataStoreTypeNone";
        case kCHDataStoreTypePersistent: return "kCHDataStoreTypePersistent";
        case kCHDataStoreTypeTemporary: return "kCHDataStoreTypeTemporary";
        default: return "Unknown";
    }
}

// Sets each timer to 0.0 but keeps its name, then writes the whole state back with its other
// entries as they were. Timers of 12.5 and 40 become two timers of 0.0. A state without timers
// gets an empty CallTimers dictionary.
bool CallHistoryDBClientHandle::resetAllTimers(Error *error) {
    Value::Dictionary state = CallHistoryDBManager::state();
    Value::Dictionary timers;
    if (auto old = state.find("CallTimers"); old != state.end() && old->second.isDictionary())
        for (const auto &entry : *old->second.asDictionary()) timers[entry.first] = Value(0.0);
    state["CallTimers"] = Value(std::move(timers));
    return writeManagerState(state, error);
}

// A file that is missing, unreadable or not a dictionary gives an empty dictionary, so callers
// have to treat each key as optional.
Value::Dictionary CallHistoryDBManager::state() {
    auto stored = plist::readFile(managerStatePath());
    if (!stored || !stored->isDictionary()) return {};
    return *stored->asDictionary();
}

// The handle is opened only to learn whether the store works, and it is dropped on return. If it
// does not open, the type is kCHDataStoreTypeNone; otherwise it comes from the saved state, with
// persistent standing in for an entry that is missing or not a number.
int64_t CallHistoryDBManager::bootUp(Error *error) {
    auto handle = CallHistoryDBClientHandle::createForClient(error);
    if (!handle) return kCHDataStoreTypeNone;
    const Value state(CallHistoryDBManager::state());
    const Value *type = state.get("DataStoreType");
    if (!type || !type->isNumber()) return kCHDataStoreTypePersistent;
    return type->asInt().value_or(kCHDataStoreTypePersistent);
}

// The order lets the move be repeated: the temporary file goes only after its records are saved,
// and if the process stops between the two, the next run skips the identifiers already stored.
// When there is no temporary file there is nothing to do, which counts as success.
bool CallHistoryDBManager::moveCallsFromTempDatabase(Error *error) {
    const std::string temp = paths::resolve(kCallHistoryTempStorePath);
    std::error_code ec;
    if (!std::filesystem::exists(temp, ec)) return true;
    auto handle = CallHistoryDBClientHandle::createForClient(error);
    if (!handle || !handle->moveCallRecordsFromDatabaseAtURL(temp, error)) return false;
    return destroyDataStoreAtURL(temp);
}

// Groups several writes under one lock and one transaction. Nothing is committed here: writes that
// the block makes with save false wait for a later saveDatabase or for the next write that saves.
// The block runs on the calling thread with mutex_ held, so the handle's methods it calls lock
// again.
void CallHistoryDBClientHandle::performInWriteTransaction(const std::function<void()> &block) {
    std::lock_guard lock(mutex_);
    Error error;
    // Without the lock the block still runs; each of its writes then takes it alone.
    if (!beginIfNeeded(&error)) storeLog().error("%s", error.description());
    block();
}

// Adds one row to the open transaction. The caller holds mutex_, has checked that the identifier
// is not empty, and sets the pending flags itself. An existing row with the same identifier is not
// looked for here.
bool CallHistoryDBClientHandle::insertLocked(const CHRecentCall &call, Error *error) {
    static const std::string &sql = *new std::string(std::string("INSERT INTO call_record (") + kColumnsV1 + kColumnsV2Extra +
                                   ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    if (!beginIfNeeded(error)) return false;
    CachedStatement statement(cachedStatement(sql));
    if (!statement) {
        setError(error, sqliteError(db_, "insert"));
        return false;
    }
    sqlite3_stmt *s = statement.stmt;
    // Parameters count from 1 and result columns from 0, so each index is one above the index in
    // callFromRow: the date is 9 here and 8 there.
    sqlite::bindText(s, 1, call.uniqueId());
    bindOptionalText(s, 2, call.callerId());
    bindOptionalText(s, 3, call.callerIdForDisplay());
    bindOptionalText(s, 4, call.contactIdentifier());
    bindOptionalText(s, 5, call.devicePhoneId());
    bindOptionalText(s, 6, call.isoCountryCode());
    bindOptionalText(s, 7, call.callerIdLocation());
    bindOptionalText(s, 8, call.serviceProvider());
    bindOptionalReal(s, 9, call.date());
    sqlite3_bind_double(s, 10, call.duration());
    sqlite3_bind_int64(s, 11, call.callType());
    sqlite3_bind_int64(s, 12, call.callStatus());
    sqlite3_bind_int64(s, 13, call.callCategory());
    sqlite3_bind_int64(s, 14, call.callerIdAvailability());
    bindOptionalReal(s, 15, call.bytesOfDataUsed());
    sqlite3_bind_int(s, 16, call.read() ? 1 : 0);
    sqlite3_bind_int64(s, 17, call.unreadCount());
    sqlite3_bind_int64(s, 18, call.handleType());
    bindOptionalReal(s, 19, call.timeToEstablish());
    if (sqlite3_step(s) != SQLITE_DONE) {
        setError(error, sqliteError(db_, "insert"));
        return false;
    }
    return true;
}

// The identifier is checked before a transaction is opened, so this refusal commits nothing and
// leaves what is pending alone, even with save true.
bool CallHistoryDBClientHandle::createCallRecordErrorSave(const CHRecentCall &call, Error *error, bool save) {
    if (call.uniqueId().empty()) {
        setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorBadArgument, "a call record needs an identifier"));
        return false;
    }
    bool ok;
    {
        std::lock_guard lock(mutex_);
        ok = beginIfNeeded(error) && insertLocked(call, error);
        if (ok) pendingInsert_ = pendingChange_ = true;
    }
    return finish(ok, error, save);
}

// Applies changes keyed by call identifier, each entry on its own. A malformed or unknown entry is
// skipped and makes the result false, but the good ones stay and are committed when save is true.
// Only a lost transaction stops the loop early.
bool CallHistoryDBClientHandle::updateCallRecordsErrorSave(const Value::Dictionary &changes, Error *error, bool save) {
    bool ok = true;
    {
        std::lock_guard lock(mutex_);
        if (!beginIfNeeded(error)) return finish(false, error, save);
        for (const auto &[identifier, properties] : changes) {
            // A failed update may have ended the transaction: the next would be kept alone.
            if (!beginIfNeeded(error)) {
                ok = false;
                break;
            }
            if (!properties.isDictionary()) {
                setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorBadArgument, "changes are a dictionary"));
                ok = false;
                continue;
            }
            const Value *read = properties.get(kCallUpdatePropertyRead);
            const Value *bytes = properties.get(kCallUpdatePropertyBytesUsed);
            const Value *status = properties.get(kCallUpdatePropertyCallStatus);
            // All three are checked before any is bound, so an entry with one wrong value changes
            // nothing. A property that is absent passes.
            if ((read && !read->asBool()) || (bytes && !bytes->isNumber()) || (status && !status->asUInt())) {
                setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorBadArgument, "a change of the wrong type"));
                ok = false;
                continue;
            }
            // A parameter left unbound is NULL, and coalesce then keeps the column's value. An
            // entry with only kCallUpdatePropertyRead set to true binds 1 to ?1 and leaves
            // bytes_used and call_status alone.
            CachedStatement statement(cachedStatement(
                "UPDATE call_record SET read = coalesce(?1, read), bytes_used = coalesce(?2, bytes_used), "
                "call_status = coalesce(?3, call_status) WHERE unique_id = ?4"));
            if (!statement) {
                setError(error, sqliteError(db_, "update"));
                ok = false;
                continue;
            }
            if (read) sqlite3_bind_int(statement.stmt, 1, read->boolValue() ? 1 : 0);
            if (bytes) sqlite3_bind_double(statement.stmt, 2, bytes->realValue());
            if (status) sqlite3_bind_int64(statement.stmt, 3, static_cast<int64_t>(status->uintValue()));
            sqlite::bindText(statement.stmt, 4, identifier);
            if (sqlite3_step(statement.stmt) != SQLITE_DONE) {
                setError(error, sqliteError(db_, "update"));
                ok = false;
            } else if (sqlite3_changes(db_) == 0) {
                // sqlite3_changes counts the rows that the WHERE clause matched, even when their
                // values were already the same, so 0 means the identifier is not stored.
                setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorNotFound, "no call " + identifier));
                ok = false;
            } else {
                pendingChange_ = true;
            }
        }
    }
    return finish(ok, error, save);
}

// Removes all rows with the identifier, not just the first. An unknown identifier is an error
// here, while the predicate form answers 0 when nothing matches.
bool CallHistoryDBClientHandle::deleteCallWithUniqueIdErrorSave(const std::string &uniqueId, Error *error, bool save) {
    bool ok;
    {
        std::lock_guard lock(mutex_);
        ok = beginIfNeeded(error);
        if (ok) {
            CachedStatement statement(cachedStatement("DELETE FROM call_record WHERE unique_id = ?"));
            if (statement) sqlite::bindText(statement.stmt, 1, uniqueId);
            if (!statement || sqlite3_step(statement.stmt) != SQLITE_DONE) {
                setError(error, sqliteError(db_, "delete"));
                ok = false;
            } else if (sqlite3_changes(db_) == 0) {
                setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorNotFound, "no call " + uniqueId));
                ok = false;
            } else {
                pendingChange_ = true;
            }
        }
    }
    return finish(ok, error, save);
}

// Works in two passes under one lock: it collects the keys of the matching rows, then deletes by
// key, so no row is removed while the scan is still stepping through the table. Calls of hidden
// providers are included. The result is the number of rows deleted, or nullopt on failure; when
// nothing matches, no transaction is opened.
std::optional<uint64_t> CallHistoryDBClientHandle::deleteCallsWithPredicateErrorSave(
    const archive::QFPredicate &predicate, Error *error, bool save) {
    std::vector<int64_t> keys;
    bool ok = true;
    {
        std::lock_guard lock(mutex_);
        static const std::string &sql = *new std::string("SELECT z_pk, " + std::string(kColumnsV1) + kColumnsV2Extra + " FROM call_record");
        sqlite::Statement select(db_, sql.c_str());
        if (!select) {
            setError(error, sqliteError(db_, "fetch"));
            return std::nullopt;
        }
        int rc;
        while ((rc = sqlite3_step(select.stmt)) == SQLITE_ROW) {
            // The row's columns after the key are those callFromRow reads.
            auto call = std::make_shared<CHRecentCall>();
            // Only the attributes with a kCHCallRecord key are filled in, so a predicate over
            // another attribute sees it unset. z_pk takes column 0, which moves the others up by
            // one: the date is 9 here and 8 in callFromRow.
            call->setUniqueId(columnText(select.stmt, 1).value_or(""));
            call->setCallerId(columnText(select.stmt, 2));
            call->setServiceProvider(columnText(select.stmt, 8));
            call->setDate(columnReal(select.stmt, 9));
            call->setCallType(columnUnsigned(select.stmt, 11));
            call->setCallStatus(columnUnsigned(select.stmt, 12));
            call->setCallCategory(columnUnsigned(select.stmt, 13));
            call->setRead(sqlite3_column_int64(select.stmt, 16) != 0);
            if (predicate.evaluateWithObject(call->attributes()).value_or(false))
                keys.push_back(sqlite3_column_int64(select.stmt, 0));
        }
        if (rc != SQLITE_DONE) {
            setError(error, sqliteError(db_, "fetch"));
            return std::nullopt;
        }
        if (!keys.empty()) {
            ok = beginIfNeeded(error);
            // A delete that fails part way undoes only itself; what another caller left pending stays.
            std::optional<sqlite::Savepoint> together;
            // The transaction has to be open first: a SAVEPOINT outside one starts a transaction
            // of its own, and releasing it would commit the deletes even with save false.
            if (ok) together.emplace(db_, "delete_records");
            if (ok && !together->isOpen()) {
                setError(error, sqliteError(db_, "delete"));
                ok = false;
            }
            sqlite::Statement remove(db_, "DELETE FROM call_record WHERE z_pk = ?");
            if (ok && !remove) {
                setError(error, sqliteError(db_, "delete"));
                ok = false;
            }
            for (size_t i = 0; ok && i < keys.size(); ++i) {
                // A statement that has been stepped must be reset before it accepts new bindings.
                sqlite3_reset(remove.stmt);
                sqlite3_bind_int64(remove.stmt, 1, keys[i]);
                if (sqlite3_step(remove.stmt) != SQLITE_DONE) {
                    setError(error, sqliteError(db_, "delete"));
                    ok = false;
                }
            }
            // The last DELETE is reset so that it is no longer in progress when the savepoint is
            // released.
            if (remove) sqlite3_reset(remove.stmt);
            if (ok && !together->release()) {
                setError(error, sqliteError(db_, "delete"));
                ok = false;
            }
            if (ok) pendingChange_ = true;
        }
    }
    if (!finish(ok, error, save)) return std::nullopt;
    return keys.size();
}

// Copies in the calls of another store file whose identifiers are not stored yet, then saves. The
// file is opened read-only and has to pass checks of its kind, size, integrity and schema version.
// The handle's lock is taken only after these, so other threads can go on using the handle
// meanwhile.
bool CallHistoryDBClientHandle::moveCallRecordsFromDatabaseAtURL(const std::string &pathOrFileURL, Error *error) {
    const std::string path = stripFileScheme(pathOrFileURL);
    auto refuse = [&](const std::string &why) {
        storeLog().error("Not importing the call-history database %s: %s", path, why);
        setError(error, Error::make(kCallHistoryErrorDomain, kCHErrorBadDatabase, why));
        return false;
    };
    struct stat st {};
    // lstat does not follow links, so a symbolic link is refused even when it leads to a regular
    // file.
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
    // The records a writer committed last may still be in the file's write-ahead log (a writer that
    // ended without folding it in): the log is read with the file and counts towards its size.
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    struct stat log {};
    if (lstat((path + "-wal").c_str(), &log) == 0) {
        if (!S_ISREG(log.st_mode)) return refuse("its write-ahead log is not a regular file");
        bytes += static_cast<uint64_t>(log.st_size);
    }
    if (bytes > kCHMaxImportedDatabaseBytes) return refuse("too large");

    sqlite3 *source = nullptr;
    const std::string uri = readOnlyURI(path, "mode=ro");
    if (sqlite3_open_v2(uri.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it has to be closed;
        // closing null does nothing.
        sqlite3_close_v2(source);
        return refuse("does not open");
    }
    // Declared before the statements on source, so it is destroyed after them, and each later
    // return closes the connection.
    struct Closer {
        sqlite3 *db;
        ~Closer() { sqlite3_close_v2(db); }
    } closer{source};
    {
        sqlite::Statement check(source, "PRAGMA quick_check");
        if (!check || sqlite3_step(check.stmt) != SQLITE_ROW) return refuse("not a database");
        // quick_check answers with the single row "ok" when it finds no problem. Other text is
        // refused, and so is NULL, which never equals "ok".
        auto verdict = columnText(check.stmt, 0);
        if (verdict != "ok") return refuse("fails its integrity check");
    }
    auto version = sqlite::schemaVersion(source);
    if (!version || *version < kCHDatabaseVersionQuibBefore3 || *version > kCHDatabaseVersionCurrent)
        return refuse("an unknown schema version");
    // A version 1 file has no handle_type or time_to_establish, so both the SELECT and callFromRow
    // leave them out.
    const bool extras = *version >= kCHDatabaseVersionQuib3AndLater;
    const std::string sql = std::string("SELECT ") + kColumnsV1 + (extras ? kColumnsV2Extra : "") + " FROM call_record";
    sqlite::Statement rows(source, sql.c_str());
    if (!rows) return refuse("not a call-history store");

    uint64_t taken = 0;
    bool ok = true;
    {
        std::lock_guard lock(mutex_);
        // A savepoint undoes only the import; what another caller left pending stays.
        const bool began = !inTransaction_;
        if (!beginIfNeeded(error)) return false;
        if (sqlite3_exec(db_, "SAVEPOINT import_records", nullptr, nullptr, nullptr) != SQLITE_OK) {
            setError(error, sqliteError(db_, "import"));
            // Only a transaction that this import opened may be rolled back as a whole; otherwise
            // the writes another caller left pending would go with it.
            if (began) {
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
                inTransaction_ = false;
            }
            return false;
        }
        int rc = SQLITE_DONE;
        while (ok && (rc = sqlite3_step(rows.stmt)) == SQLITE_ROW) {
            auto call = callFromRow(rows.stmt, extras);
            // A record without an identifier could not be checked against those already stored, so
            // it is passed over without failing the import.
            if (call->uniqueId().empty()) continue;
            // The check also sees the rows this loop has just inserted, so an identifier that
            // occurs twice in the source is taken once.
            CachedStatement exists(cachedStatement("SELECT 1 FROM call_record WHERE unique_id = ? LIMIT 1"));
            if (exists) sqlite::bindText(exists.stmt, 1, call->uniqueId());
            const int stored = exists ? sqlite3_step(exists.stmt) : SQLITE_ERROR;
            if (stored == SQLITE_ROW) continue;
            // A check that failed does not say the call is missing: it is not taken a second time.
            if (stored != SQLITE_DONE) {
                setError(error, sqliteError(db_, "import"));
                ok = false;
                break;
            }
            ok = insertLocked(*call, error);
            ++taken;
        }
        // After a failed insert rc is still SQLITE_ROW, so testing ok first keeps the insert's own
        // error. A failed step belongs to the other file, hence the message from source and not
        // from db_.
        if (ok && rc != SQLITE_DONE) {
            setError(error, sqliteError(source, "import"));
            ok = false;
        }
        if (!ok) sqlite3_exec(db_, "ROLLBACK TO import_records", nullptr, nullptr, nullptr);
        sqlite3_exec(db_, "RELEASE import_records", nullptr, nullptr, nullptr);
        if (!ok && began) {
            // Nothing else was pending: the store is not held for a later save.
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            inTransaction_ = false;
        }
        if (!ok) return false;
        if (taken) pendingInsert_ = pendingChange_ = true;
    }
    storeLog().notice("Took %llu call records from %s", static_cast<unsigned long long>(taken), path);
    // Runs even when no record was taken, and also commits what other callers left pending on this
    // handle.
    return saveDatabase(error);
}

// With no transaction open, SQLite commits the single statement by itself, so the change holds at
// once and the notice is posted here. Inside an open transaction it is kept or undone together
// with the other pending writes.
bool CallHistoryDBClientHandle::setServiceProviderHidden(const std::string &provider, bool hidden, Error *error) {
    {
        std::lock_guard lock(mutex_);
        // After a lost transaction SQLite is back in autocommit mode: the change would be kept on
        // its own while the save it belongs to fails.
        if (transactionLostLocked()) {
            storeLog().error("Not changing whether %s is hidden: %s", provider, lostWritesError().description());
            setError(error, lostWritesError());
            return false;
        }
        sqlite::Statement statement(db_, hidden ? "INSERT OR IGNORE INTO hidden_provider (provider) VALUES (?)"
                                                : "DELETE FROM hidden_provider WHERE provider = ?");
        if (!statement) {
            setError(error, sqliteError(db_, "hide"));
            return false;
        }
        sqlite::bindText(statement.stmt, 1, provider);
        if (sqlite3_step(statement.stmt) != SQLITE_DONE) {
            setError(error, sqliteError(db_, "hide"));
            return false;
        }
        // INSERT OR IGNORE on a listed provider and DELETE of an unlisted one both change 0 rows,
        // so no notice goes out for them.
        if (sqlite3_changes(db_) == 0) return true;  // already so
        // Inside an open write the change is the save's to announce.
        if (inTransaction_) {
            pendingChange_ = true;
            return true;
        }
    }
    notify::DistributedCenter::defaultCenter().post(kCallHistoryDatabaseChangedNotification);
    return true;
}

std::vector<std::string> CallHistoryDBClientHandle::hiddenServiceProviders(Error *error) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    sqlite::Statement statement(db_, "SELECT provider FROM hidden_provider ORDER BY provider");
    // Starting from SQLITE_ERROR sends a statement that did not prepare into the failure branch,
    // since the loop then never sets rc.
    int rc = SQLITE_ERROR;
    while (statement && (rc = sqlite3_step(statement.stmt)) == SQLITE_ROW)
        out.push_back(columnText(statement.stmt, 0).value_or(""));
    // The providers before a failed step are not all that are hidden.
    if (rc != SQLITE_DONE) {
        setError(error, sqliteError(db_, "hidden providers"));
        return {};
    }
    return out;
}

bool CallHistoryDBClientHandle::isVisible(const CHRecentCall &call) {
    // Agrees with fetchCallsWithPredicate, where a call without a provider is never filtered out.
    if (!call.serviceProvider()) return true;
    auto hidden = hiddenServiceProviders();
    return std::find(hidden.begin(), hidden.end(), *call.serviceProvider()) == hidden.end();
}

// errorByte may be null; otherwise it receives 1 when no path can be resolved and 0 on success.
// The file itself is not looked at.
std::optional<std::string> CallHistoryDBManager::dataStoreLocation(uint8_t *errorByte) {
    std::string path = paths::resolve(kCallHistoryStorePath);
    if (path.empty()) {
        if (errorByte) *errorByte = 1;
        return std::nullopt;
    }
    if (errorByte) *errorByte = 0;
    return path;
}

// Replaces the destination with a copy made through SQLite's backup interface. That reads the
// source as a database, so records still in its write-ahead log are copied too, which a plain copy
// of the main file would miss.
bool CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(const std::string &destination,
                                                                  const std::string &source, Error *error) {
    const std::string to = stripFileScheme(destination), from = stripFileScheme(source);
    sqlite3 *src = nullptr;
    if (sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        setError(error, sqliteError(src, "open " + from));
        sqlite3_close_v2(src);
        return false;
    }
    // Done only once the source is open, so a source that does not open leaves the old destination
    // in place.
    destroyDataStoreAtURL(to);
    sqlite3 *dst = nullptr;
    bool ok = sqlite3_open_v2(to.c_str(), &dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup *backup = sqlite3_backup_init(dst, "main", src, "main");
        // A page count of -1 copies everything in one step. Any result but SQLITE_DONE, a locked
        // database included, counts as failure.
        ok = backup && sqlite3_backup_step(backup, -1) == SQLITE_DONE;
        if (backup) sqlite3_backup_finish(backup);
        // One self-contained file, whatever journal the source keeps.
        ok = ok && sqlite3_exec(dst, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    if (!ok) setError(error, sqliteError(dst, "copy to " + to));
    sqlite3_close_v2(dst);
    sqlite3_close_v2(src);
    // Removes a partly written copy, so that it is not later taken for a store.
    if (!ok) destroyDataStoreAtURL(to);
    return ok;
}

// Returns 0 on success and a kCHError code otherwise. A store already at the wanted version is
// left as it is, and one below it gives kCHErrorBadDatabase, because this function only goes down.
int64_t CallHistoryDBManager::downgradeDatabaseAtLocationToVersion(const std::string &path, long version) {
    const std::string file = stripFileScheme(path);
    if (version < kCHDatabaseVersionQuibBefore3 || version > kCHDatabaseVersionCurrent) return kCHErrorBadArgument;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        return kCHErrorStoreUnavailable;
    }
    auto current = sqlite::schemaVersion(db);
    int64_t result = 0;
    if (!current || *current < version) {
        result = kCHErrorBadDatabase;
    } else if (*current > version) {
        // Between the two versions the only way down is from 2 to 1, which drops the columns that
        // kSchemaStep1 added. The version number changes in the same transaction, so it cannot end
        // up disagreeing with the columns.
        const char *sql =
            "BEGIN;"
            "ALTER TABLE call_record DROP COLUMN handle_type;"
            "ALTER TABLE call_record DROP COLUMN time_to_establish;"
            "PRAGMA user_version = 1;"
            "COMMIT;";
        if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            // sqlite3_exec stops at the first statement that fails, which can leave the
            // transaction from BEGIN open.
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
            result = kCHErrorSQLite;
        }
    }
    sqlite3_close_v2(db);
    return result;
}

// The side files go too, because SQLite could apply a leftover log or journal to a new database
// made at the same path. The result speaks only of the main file: false can simply mean that it
// did not exist.
bool CallHistoryDBManager::destroyDataStoreAtURL(const std::string &path) {
    const std::string file = stripFileScheme(path);
    std::error_code ec;
    bool removed = std::filesystem::remove(file, ec);
    std::filesystem::remove(file + "-wal", ec);
    std::filesystem::remove(file + "-shm", ec);
    std::filesystem::remove(file + "-journal", ec);
    return removed;
}

// Opened read-only, so asking neither creates a missing file nor changes an old one. nullopt
// covers both a file that does not open and a version that cannot be read.
std::optional<long> CallHistoryDBManager::schemaVersionOfDatabaseAtLocation(const std::string &path) {
    sqlite3 *db = nullptr;
    const std::string uri = readOnlyURI(stripFileScheme(path), "mode=ro");
    std::optional<long> out;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        if (auto version = sqlite::schemaVersion(db)) out = *version;
    }
    sqlite3_close_v2(db);
    return out;
}

}  // namespace platform::callhistory
