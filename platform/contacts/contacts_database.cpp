/*
 * Keeps accounts, their sources, and the claims that tie people and groups to a source, over one
 * SQLite connection. A claim is a row in ABRecordStore; a record that no claim names belongs to
 * the local source, the ABStore row whose account is 0. Methods that change data go through
 * begin(), which opens a transaction at the first change, and what they write stays pending until
 * save() commits it or the destructor rolls it back. Reads use the same connection, so they see
 * pending changes too.
 */
#include "platform/contacts/contacts_database.h"

#include <sqlite3.h>

#include <atomic>

#include "platform/contacts/address_book.h"
#include "platform/sqlite/store.h"

namespace platform::contacts {

namespace {

namespace sq = platform::sqlite;

// Shared by the handles of the whole process, and atomic so that a test can flip it while another
// thread saves.
std::atomic<bool> gSavesFail{false};

// Beside the address book's own tables, in the same file; made when missing.
constexpr const char *kTables =
    "CREATE TABLE IF NOT EXISTS ABAccount (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, identifier TEXT);"
    "CREATE TABLE IF NOT EXISTS ABStore (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, account_id INTEGER,"
    " enabled INTEGER, is_default INTEGER);"
    "CREATE TABLE IF NOT EXISTS ABRecordStore (kind INTEGER, record_id INTEGER, store_id INTEGER,"
    " PRIMARY KEY (kind, record_id));"
    "CREATE INDEX IF NOT EXISTS ABRecordStoreByStore ON ABRecordStore (store_id, kind);"
    "INSERT INTO ABStore (account_id, enabled, is_default) SELECT 0, 1, 1"
    " WHERE NOT EXISTS (SELECT 1 FROM ABStore WHERE account_id = 0);";

// The kind column of ABRecordStore holds these values. The SQL spells them out as 0 and 1, so the
// two must stay in step.
constexpr int kPerson = 0, kGroup = 1;

// Reads columns by position: a SELECT handed here must list ROWID, account_id, enabled and
// is_default in that order.
ABSource sourceAt(sqlite3_stmt *s) {
    ABSource source;
    source.rowid = sqlite3_column_int64(s, 0);
    source.account = sqlite3_column_int64(s, 1);
    source.enabled = sqlite3_column_int(s, 2) != 0;
    source.isDefault = sqlite3_column_int(s, 3) != 0;
    return source;
}

}  // namespace

void ABContactsDatabase::setSavesFailForTesting(bool fail) { gSavesFail = fail; }

std::shared_ptr<ABContactsDatabase> ABContactsDatabase::open(Error *error) {
    // The address book makes the file at its version first.
    if (!AddressBook::createFromDirectory(databaseDirectory(), true, false, false)) {
        setError(error, Error::make(kContactsDatabaseErrorDomain, 1, "The contacts database cannot be opened"));
        return nullptr;
    }
    sq::Db handle;
    sq::Options options;
    // The file must exist by now. Opening without create keeps a missing file an error instead of
    // leaving a new one that lacks the address book's tables.
    options.create = false;
    if (auto why = sq::open(handle, mainDatabasePath(), options)) {
        setError(error, Error::make(kContactsDatabaseErrorDomain, 1, "The contacts database cannot be opened: " + *why));
        return nullptr;
    }
    // Runs at each open, so the statements must stay repeatable: the tables and index are made if
    // absent, and the local source is inserted just when no row has account 0. It comes before
    // begin(), so save() has no part in it.
    if (auto why = sq::exec(handle.db, kTables)) {
        setError(error, Error::make(kContactsDatabaseErrorDomain, 1, "The contacts database cannot be set up: " + *why));
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<ABContactsDatabase> db(new ABContactsDatabase);
    // From here the object owns the connection and its destructor closes it.
    db->db_ = handle.release();
    return db;
}

ABContactsDatabase::~ABContactsDatabase() {
    if (inTransaction_) sq::exec(db_, "ROLLBACK");
    sqlite3_close_v2(db_);
}

// Called before each write; after the first it does nothing until the transaction ends. IMMEDIATE
// takes SQLite's write lock at once, so a competing writer is met here and not halfway through a
// set of changes. The lock is held until save() or destruction, so a caller should not sit on
// unsaved changes.
bool ABContactsDatabase::begin() {
    if (inTransaction_) return true;
    if (sq::exec(db_, "BEGIN IMMEDIATE")) return false;
    inTransaction_ = true;
    return true;
}

// Binds the numbers to the question marks in order, the first to parameter 1. Success means the
// statement ran to its end without yielding a row, so this suits writes, not queries. A failure
// does not roll back: what earlier calls wrote stays pending in the open transaction.
bool ABContactsDatabase::exec(const char *sql, std::initializer_list<int64_t> numbers) {
    if (!begin()) return false;
    sq::Statement s(db_, sql);
    if (!s) return false;
    int i = 0;
    for (int64_t n : numbers) sqlite3_bind_int64(s.stmt, ++i, n);
    return sqlite3_step(s.stmt) == SQLITE_DONE;
}

// With nothing pending it succeeds without touching the database, unless the test flag is set,
// which fails it even then. After a failure the pending changes are gone, so a caller that tries
// again must make them again, not just call save() once more.
bool ABContactsDatabase::save(Error *error) {
    if (gSavesFail) {
        if (inTransaction_) sq::exec(db_, "ROLLBACK");
        inTransaction_ = false;
        setError(error, Error::make(kContactsDatabaseErrorDomain, 2, "The contacts database was not saved"));
        return false;
    }
    if (!inTransaction_) return true;
    inTransaction_ = false;
    if (auto why = sq::exec(db_, "COMMIT")) {
        // A COMMIT that fails, for instance because the database is busy, can leave the
        // transaction open. Without this the next BEGIN on the connection would fail.
        sq::exec(db_, "ROLLBACK");
        setError(error, Error::make(kContactsDatabaseErrorDomain, 2, "The contacts database was not saved: " + *why));
        return false;
    }
    return true;
}

// quick_check answers with the single row "ok" or with rows that describe problems, so the first
// row settles it. It skips the comparison of indexes with their tables that the full
// integrity_check makes.
bool ABContactsDatabase::integrityCheck() {
    sq::Statement s(db_, "PRAGMA quick_check");
    return s && sqlite3_step(s.stmt) == SQLITE_ROW &&
           std::string(reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 0))) == "ok";
}

std::optional<ABAccountRecord> ABContactsDatabase::createAccount() {
    if (!exec("INSERT INTO ABAccount (identifier) VALUES ('')", {})) return std::nullopt;
    return ABAccountRecord{sqlite3_last_insert_rowid(db_), ""};
}

bool ABContactsDatabase::setAccountIdentifier(int64_t account, const std::string &identifier) {
    if (!begin()) return false;
    sq::Statement s(db_, "UPDATE ABAccount SET identifier = ? WHERE ROWID = ?");
    if (!s) return false;
    sq::bindText(s.stmt, 1, identifier);
    sqlite3_bind_int64(s.stmt, 2, account);
    // An UPDATE that matches no row also ends in SQLITE_DONE; the change count is what turns an
    // unknown account into false.
    return sqlite3_step(s.stmt) == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// An empty identifier finds nothing. When several accounts share an identifier, the one with the
// lowest ROWID wins.
std::optional<ABAccountRecord> ABContactsDatabase::accountWithIdentifier(const std::string &identifier) {
    sq::Statement s(db_, "SELECT ROWID FROM ABAccount WHERE identifier = ? ORDER BY ROWID LIMIT 1");
    if (!s || identifier.empty()) return std::nullopt;
    sq::bindText(s.stmt, 1, identifier);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return ABAccountRecord{sqlite3_column_int64(s.stmt, 0), identifier};
}

// People and groups go before the claims, because the subqueries find them through the claims;
// with the claims deleted first, those records would stay behind and count as local. The final
// change count belongs to the ABAccount delete, so the result is true just when that account row
// existed.
bool ABContactsDatabase::removeAccount(int64_t account) {
    for (const auto &source : sourcesOfAccount(account)) {
        if (!exec("DELETE FROM ABPerson WHERE ROWID IN (SELECT record_id FROM ABRecordStore WHERE store_id = ? AND kind = 0)",
                  {source.rowid}) ||
            !exec("DELETE FROM ABGroup WHERE ROWID IN (SELECT record_id FROM ABRecordStore WHERE store_id = ? AND kind = 1)",
                  {source.rowid}) ||
            !exec("DELETE FROM ABRecordStore WHERE store_id = ?", {source.rowid}))
            return false;
    }
    return exec("DELETE FROM ABStore WHERE account_id = ?", {account}) &&
           exec("DELETE FROM ABAccount WHERE ROWID = ?", {account}) && sqlite3_changes(db_) == 1;
}

std::optional<ABSource> ABContactsDatabase::localSource() {
    sq::Statement s(db_, "SELECT ROWID, account_id, enabled, is_default FROM ABStore WHERE account_id = 0");
    if (s && sqlite3_step(s.stmt) == SQLITE_ROW) return sourceAt(s.stmt);
    return std::nullopt;
}

std::vector<ABSource> ABContactsDatabase::sourcesOfAccount(int64_t account) {
    std::vector<ABSource> out;
    sq::Statement s(db_, "SELECT ROWID, account_id, enabled, is_default FROM ABStore WHERE account_id = ? ORDER BY ROWID");
    // The local source is no account's, so account 0 yields an empty list; localSource() is the
    // way to it.
    if (!s || account == 0) return out;
    sqlite3_bind_int64(s.stmt, 1, account);
    while (sqlite3_step(s.stmt) == SQLITE_ROW) out.push_back(sourceAt(s.stmt));
    return out;
}

std::optional<ABSource> ABContactsDatabase::defaultSourceForAccount(int64_t account) {
    for (const auto &source : sourcesOfAccount(account))
        if (source.isDefault) return source;
    return std::nullopt;
}

std::optional<ABSource> ABContactsDatabase::createSourceForAccount(int64_t account) {
    // Asked before the insert, since the new row would otherwise be found. For an account with no
    // sources, the first call stores is_default 1 and the second stores 0.
    const bool first = !defaultSourceForAccount(account);
    if (account == 0 || !exec("INSERT INTO ABStore (account_id, enabled, is_default) VALUES (?, 1, ?)",
                              {account, first ? 1 : 0}))
        return std::nullopt;
    return ABSource{sqlite3_last_insert_rowid(db_), account, true, first};
}

bool ABContactsDatabase::setSourceEnabled(int64_t source, bool enabled) {
    // SQLite counts the rows an UPDATE matches, even when the value stays the same, so enabling an
    // enabled source still returns true; an unknown source returns false.
    return exec("UPDATE ABStore SET enabled = ? WHERE ROWID = ?", {enabled ? 1 : 0, source}) &&
           sqlite3_changes(db_) == 1;
}

namespace {

// Records of a kind in a source: the local source has those no other claims.
// A claim whose record another writer removed (the contacts store removes
// people alone) counts for no source.
int64_t countIn(sqlite3 *db, const ABSource &source, int kind) {
    // Each of the four statements takes the source's ROWID as its one parameter. For the local
    // source it is the store to leave out of the claims: with people 1 to 5, local source 1,
    // person 2 claimed by source 3 and person 4 by source 1, the local count is 4. For other
    // sources the join drops claims whose record is gone.
    const char *sql = source.account == 0
                          ? (kind == kPerson ? "SELECT count() FROM ABPerson WHERE ROWID NOT IN (SELECT record_id FROM"
                                               " ABRecordStore WHERE kind = 0 AND store_id != ?)"
                                             : "SELECT count() FROM ABGroup WHERE ROWID NOT IN (SELECT record_id FROM"
                                               " ABRecordStore WHERE kind = 1 AND store_id != ?)")
                          : (kind == kPerson ? "SELECT count() FROM ABRecordStore r JOIN ABPerson p ON p.ROWID ="
                                               " r.record_id WHERE r.kind = 0 AND r.store_id = ?"
                                             : "SELECT count() FROM ABRecordStore r JOIN ABGroup g ON g.ROWID ="
                                               " r.record_id WHERE r.kind = 1 AND r.store_id = ?");
    sq::Statement s(db, sql);
    if (!s) return 0;
    sqlite3_bind_int64(s.stmt, 1, source.rowid);
    return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : 0;
}

}  // namespace

int64_t ABContactsDatabase::personCountInSource(const ABSource &source) { return countIn(db_, source, kPerson); }
int64_t ABContactsDatabase::groupCountInSource(const ABSource &source) { return countIn(db_, source, kGroup); }

std::optional<int64_t> ABContactsDatabase::addPersonToSource(const ABSource &source, const std::string &first,
                                                             const std::string &last) {
    if (!begin()) return std::nullopt;
    sq::Statement s(db_, "INSERT INTO ABPerson (First, Last) VALUES (?, ?)");
    if (!s) return std::nullopt;
    sq::bindText(s.stmt, 1, first);
    sq::bindText(s.stmt, 2, last);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return std::nullopt;
    // Must be read before the claim is inserted, because that insert sets the connection's last
    // ROWID to its own.
    const int64_t id = sqlite3_last_insert_rowid(db_);
    if (!exec("INSERT INTO ABRecordStore (kind, record_id, store_id) VALUES (0, ?, ?)", {id, source.rowid}))
        return std::nullopt;
    return id;
}

std::optional<int64_t> ABContactsDatabase::addGroupToSource(const ABSource &source, const std::string &name) {
    if (!begin()) return std::nullopt;
    sq::Statement s(db_, "INSERT INTO ABGroup (Name) VALUES (?)");
    if (!s) return std::nullopt;
    sq::bindText(s.stmt, 1, name);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return std::nullopt;
    const int64_t id = sqlite3_last_insert_rowid(db_);
    if (!exec("INSERT INTO ABRecordStore (kind, record_id, store_id) VALUES (1, ?, ?)", {id, source.rowid}))
        return std::nullopt;
    return id;
}

// Moving a source onto itself is refused. Just the claims change; the people and groups keep their
// ROWIDs.
bool ABContactsDatabase::moveAllRecordsFromSourceToSource(const ABSource &from, const ABSource &to) {
    if (from.rowid == to.rowid) return false;
    // Unclaimed records have no row for the UPDATE to change, so they are first claimed for the
    // local source. The key (kind, record_id) makes OR IGNORE pass over records already claimed.
    // With local source 1 and target 4, unclaimed person 10 gets a claim on 1 and then moves to 4,
    // while person 11, claimed by source 3, stays there.
    if (from.account == 0) {
        // The local source's records include those no source claims.
        if (!exec("INSERT OR IGNORE INTO ABRecordStore (kind, record_id, store_id) SELECT 0, ROWID, ? FROM ABPerson",
                  {from.rowid}) ||
            !exec("INSERT OR IGNORE INTO ABRecordStore (kind, record_id, store_id) SELECT 1, ROWID, ? FROM ABGroup",
                  {from.rowid}))
            return false;
    }
    return exec("UPDATE ABRecordStore SET store_id = ? WHERE store_id = ?", {to.rowid, from.rowid});
}

// Uses the same test for local as countIn(): whatever no other source claims. The local source's
// own row stays, so it can take records again.
bool ABContactsDatabase::deleteAllRecordsOfLocalStore() {
    auto local = localSource();
    if (!local) return false;
    return exec("DELETE FROM ABPerson WHERE ROWID NOT IN (SELECT record_id FROM ABRecordStore WHERE kind = 0 AND"
                " store_id != ?)",
                {local->rowid}) &&
           exec("DELETE FROM ABGroup WHERE ROWID NOT IN (SELECT record_id FROM ABRecordStore WHERE kind = 1 AND"
                " store_id != ?)",
                {local->rowid}) &&
           exec("DELETE FROM ABRecordStore WHERE store_id = ?", {local->rowid});
}

}  // namespace platform::contacts
