/*
 * Checks and mends the contacts database through the SQLite handle of the address book each object
 * refers to. Work that changes several rows runs in a Transaction, which rolls back on an early
 * return, so a step that fails halfway leaves the tables as they were. The linker and the migrator
 * keep their progress in tables of their own, a mark and a list of pending actions, and update it
 * in the same transaction as the work it describes; a run cut short can therefore simply be
 * repeated. Optional tables are looked for before they are read.
 */
#include "platform/contacts/repair.h"

#include <sqlite3.h>

#include "platform/sqlite/store.h"

namespace platform::contacts {

namespace {

namespace sq = platform::sqlite;

bool hasTable(sqlite3 *db, const char *name) {
    sq::Statement s(db, "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?");
    if (!s) return false;
    sqlite3_bind_text(s.stmt, 1, name, -1, SQLITE_STATIC);
    return sqlite3_step(s.stmt) == SQLITE_ROW;
}

// Meant for statements that return no rows: a statement that yields a row counts as failed, as
// does any error. The numbers bind to parameters 1, 2 and so on; a statement that repeats ?1 needs
// its number once.
bool run(sqlite3 *db, const char *sql, std::initializer_list<int64_t> numbers) {
    sq::Statement s(db, sql);
    if (!s) return false;
    int i = 0;
    for (int64_t n : numbers) sqlite3_bind_int64(s.stmt, ++i, n);
    return sqlite3_step(s.stmt) == SQLITE_DONE;
}

// A transaction that rolls back unless committed.
class Transaction {
  public:
    // sq::exec gives a true value on failure, hence the negation. IMMEDIATE takes the write lock
    // at the start, so what is read inside the transaction cannot be changed by another writer
    // before it commits.
    explicit Transaction(sqlite3 *db) : db_(db), open_(!sq::exec(db, "BEGIN IMMEDIATE")) {}
    ~Transaction() {
        if (open_) sq::exec(db_, "ROLLBACK");
    }
    bool open() const { return open_; }
    bool commit() {
        if (!open_) return false;
        // Cleared before COMMIT so that the destructor does not roll back as well. A COMMIT that
        // fails, on a busy database for one, can leave the transaction open, so it is rolled back
        // here.
        open_ = false;
        if (!sq::exec(db_, "COMMIT")) return true;
        sq::exec(db_, "ROLLBACK");
        return false;
    }

  private:
    sqlite3 *db_;
    bool open_;
};

// Safe to run before each use, as existing tables are kept. The CHECK on id holds the mark table
// to a single row.
constexpr const char *kLinkTables =
    "CREATE TABLE IF NOT EXISTS ABPersonLink (person_id INTEGER PRIMARY KEY, link_id INTEGER);"
    "CREATE INDEX IF NOT EXISTS ABPersonLinkByLink ON ABPersonLink (link_id);"
    "CREATE TABLE IF NOT EXISTS ABPersonLinkMark (id INTEGER PRIMARY KEY CHECK (id = 0), last_person INTEGER);";
constexpr const char *kPendingTable =
    "CREATE TABLE IF NOT EXISTS ABSocialAccountPendingAction (account_id INTEGER PRIMARY KEY, action INTEGER);";

}  // namespace

const log::Handle &diagnosticLog() {
    static const log::Handle handle("com.ovrin.contacts", "diagnostics");
    return handle;
}

void ABDiagnosticsLog(int level, const std::string &line) {
    diagnosticLog().write(level <= 5 ? log::Level::Default : log::Level::Debug, line);
}

bool ABDatabaseRepair::integrityCheck() {
    sq::Statement s(book_.db_, "PRAGMA integrity_check");
    // A sound database gives the one row "ok"; anything else in the first row is a problem found,
    // so the rest need not be read.
    if (!s || sqlite3_step(s.stmt) != SQLITE_ROW) return false;
    const unsigned char *text = sqlite3_column_text(s.stmt, 0);
    return text && std::string(reinterpret_cast<const char *>(text)) == "ok";
}

// Reports and asks, but rebuilds nothing itself; the flag may be null.
bool ABDatabaseRepair::checkSortData(bool *rebuildRequested) {
    const bool valid = book_.sortDataValid();
    if (rebuildRequested) *rebuildRequested = !valid;
    return valid;
}

bool ABDatabaseRepair::rebuildSearchIndex() {
    sqlite3 *db = book_.db_;
    Transaction t(db);
    // The drop, the new table and the copy form one transaction, so if any of them fails the
    // previous index is still there. Each index row takes the person's ROWID, which is how a match
    // leads back to the person.
    if (!t.open() || sq::exec(db, "DROP TABLE IF EXISTS ABPersonSearchIndex;"
                                  "CREATE VIRTUAL TABLE ABPersonSearchIndex USING fts5(First, Last, Nickname);"
                                  "INSERT INTO ABPersonSearchIndex (rowid, First, Last, Nickname)"
                                  " SELECT ROWID, First, Last, Nickname FROM ABPerson;"))
        return false;
    return t.commit();
}

// A missing index gives no matches, as does a query FTS5 cannot parse: the first step fails and
// ends the loop.
std::vector<int64_t> ABDatabaseRepair::searchIndexMatches(const std::string &query) {
    std::vector<int64_t> out;
    if (!hasTable(book_.db_, "ABPersonSearchIndex")) return out;
    sq::Statement s(book_.db_, "SELECT rowid FROM ABPersonSearchIndex WHERE ABPersonSearchIndex MATCH ? ORDER BY rowid");
    if (!s) return out;
    sq::bindText(s.stmt, 1, query);
    while (sqlite3_step(s.stmt) == SQLITE_ROW) out.push_back(sqlite3_column_int64(s.stmt, 0));
    return out;
}

bool ABDatabaseRepair::checkDefaultSourceIntegrity(bool update) {
    sqlite3 *db = book_.db_;
    if (!hasTable(db, "ABStore")) return true;  // no sources yet: nothing to hold
    std::vector<int64_t> broken;
    {
        // Counts the non-zero defaults of each account: 0, 0 gives 0 and 1, 1 gives 2, both
        // broken, while 0, 1 gives 1 and holds.
        sq::Statement s(db, "SELECT account_id FROM ABStore GROUP BY account_id HAVING sum(is_default != 0) != 1");
        if (!s) return false;
        while (sqlite3_step(s.stmt) == SQLITE_ROW) broken.push_back(sqlite3_column_int64(s.stmt, 0));
    }
    if (broken.empty()) return true;
    if (!update) return false;
    Transaction t(db);
    if (!t.open()) return false;
    // For sources 4, 5 and 6 with defaults 0, 1, 1 the order puts 5 first, so 5 keeps its default
    // and 4 and 6 get 0. With 0, 0, 0 source 4 becomes the default. One account that fails undoes
    // the others too.
    for (int64_t account : broken) {
        // The first default stays; with none, the account's first source.
        if (!run(db,
                 "UPDATE ABStore SET is_default = (ROWID = (SELECT ROWID FROM ABStore WHERE account_id = ?1"
                 " ORDER BY is_default != 0 DESC, ROWID LIMIT 1)) WHERE account_id = ?1",
                 {account}))
            return false;
    }
    return t.commit();
}

bool ABPersonLinker::linkDataValidForAddressBook(AddressBook &book) {
    if (sq::exec(book.db_, kLinkTables)) return false;
    sq::Statement s(book.db_,
                    "SELECT 1 FROM ABPersonLink l WHERE NOT EXISTS (SELECT 1 FROM ABPerson p WHERE p.ROWID = l.person_id)"
                    " LIMIT 1");
    // DONE means the search for a link without its person found none. A row found and an error
    // both give false.
    return s && sqlite3_step(s.stmt) == SQLITE_DONE;
}

// False means nothing is left, a limit below 1 or a failure, so a caller that loops while this is
// true stops in each case. A failed batch leaves the mark alone and is taken up again by the next
// call.
bool ABPersonLinker::linkRecentlyAddedPeopleWithLimit(int64_t limit) {
    sqlite3 *db = book_.db_;
    if (limit <= 0 || sq::exec(db, kLinkTables)) return false;
    Transaction t(db);
    if (!t.open()) return false;
    // Stays 0 until a first batch is committed, which makes that batch start at the lowest
    // positive ROWID.
    int64_t mark = 0;
    {
        sq::Statement s(db, "SELECT last_person FROM ABPersonLinkMark WHERE id = 0");
        if (s && sqlite3_step(s.stmt) == SQLITE_ROW) mark = sqlite3_column_int64(s.stmt, 0);
    }
    std::vector<int64_t> batch;
    {
        // The ascending order matters: the last entry becomes the new mark, and older people get
        // their links before younger ones look for them.
        sq::Statement s(db, "SELECT ROWID FROM ABPerson WHERE ROWID > ? ORDER BY ROWID LIMIT ?");
        if (!s) return false;
        sqlite3_bind_int64(s.stmt, 1, mark);
        sqlite3_bind_int64(s.stmt, 2, limit);
        while (sqlite3_step(s.stmt) == SQLITE_ROW) batch.push_back(sqlite3_column_int64(s.stmt, 0));
    }
    // Links written here are seen by later turns. If 3, 7 and 9 share a name, 3 finds no linked
    // namesake and gets link 3, then 7 and 9 both find that link and take it.
    for (int64_t person : batch) {
        // The link of someone else of the same name, else a link of its own.
        int64_t link = person;
        {
            // IS treats two nulls as equal, so people who both lack a family name can match on the
            // given name. The WHERE keeps out people with neither name, who would otherwise all be
            // joined together.
            sq::Statement s(db,
                            "SELECT l.link_id FROM ABPerson me JOIN ABPerson other ON other.ROWID != me.ROWID"
                            " AND other.First IS me.First AND other.Last IS me.Last"
                            " JOIN ABPersonLink l ON l.person_id = other.ROWID"
                            " WHERE me.ROWID = ? AND (coalesce(me.First, '') != '' OR coalesce(me.Last, '') != '')"
                            " ORDER BY l.link_id LIMIT 1");
            if (!s) return false;
            sqlite3_bind_int64(s.stmt, 1, person);
            if (sqlite3_step(s.stmt) == SQLITE_ROW) link = sqlite3_column_int64(s.stmt, 0);
        }
        if (!run(db, "INSERT OR REPLACE INTO ABPersonLink (person_id, link_id) VALUES (?, ?)", {person, link}))
            return false;
    }
    if (!batch.empty() &&
        !run(db, "INSERT OR REPLACE INTO ABPersonLinkMark (id, last_person) VALUES (0, ?)", {batch.back()}))
        return false;
    if (!t.commit()) return false;
    // Asked after the commit; an empty batch has no last person, so the old mark is used.
    sq::Statement more(db, "SELECT 1 FROM ABPerson WHERE ROWID > ? LIMIT 1");
    if (!more) return false;
    sqlite3_bind_int64(more.stmt, 1, batch.empty() ? mark : batch.back());
    return sqlite3_step(more.stmt) == SQLITE_ROW;
}

std::optional<int64_t> ABPersonLinker::linkOfPerson(int64_t person) {
    if (!hasTable(book_.db_, "ABPersonLink")) return std::nullopt;
    sq::Statement s(book_.db_, "SELECT link_id FROM ABPersonLink WHERE person_id = ?");
    if (!s) return std::nullopt;
    sqlite3_bind_int64(s.stmt, 1, person);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(s.stmt, 0);
}

bool ABSocialAccountContactMigrator::setPendingActionForAccount(AddressBook &book, int64_t account, Action action) {
    // An account has one row here, so a later action replaces an earlier one, and kNone takes it
    // off the list.
    if (account <= 0 || sq::exec(book.db_, kPendingTable)) return false;
    if (action == kNone) return run(book.db_, "DELETE FROM ABSocialAccountPendingAction WHERE account_id = ?", {account});
    return run(book.db_, "INSERT OR REPLACE INTO ABSocialAccountPendingAction (account_id, action) VALUES (?, ?)",
               {account, action});
}

bool ABSocialAccountContactMigrator::performPendingMergeOrDeleteAction() {
    sqlite3 *db = book_.db_;
    if (!hasTable(db, "ABSocialAccountPendingAction")) return true;
    // Read in full first, because the loop below deletes from the same table.
    std::vector<std::pair<int64_t, int64_t>> pending;
    {
        sq::Statement s(db, "SELECT account_id, action FROM ABSocialAccountPendingAction ORDER BY account_id");
        if (!s) return false;
        while (sqlite3_step(s.stmt) == SQLITE_ROW)
            pending.emplace_back(sqlite3_column_int64(s.stmt, 0), sqlite3_column_int64(s.stmt, 1));
    }
    // Without the source tables there is nothing to merge or delete, and the actions are just
    // cleared.
    const bool sources = hasTable(db, "ABStore") && hasTable(db, "ABRecordStore") && hasTable(db, "ABAccount");
    bool ok = true;
    // One transaction per account: a failure keeps that account's action pending while the
    // remaining accounts still get their turn.
    for (const auto &[account, action] : pending) {
        Transaction t(db);
        bool done = t.open();
        // People and groups are found through ABRecordStore and ABStore, so they must go before
        // the rows of those tables are deleted below.
        if (done && sources && action == kDelete) {
            // The account's people and groups go with it.
            done = run(db,
                       "DELETE FROM ABPerson WHERE ROWID IN (SELECT record_id FROM ABRecordStore WHERE kind = 0 AND"
                       " store_id IN (SELECT ROWID FROM ABStore WHERE account_id = ?))",
                       {account}) &&
                   run(db,
                       "DELETE FROM ABGroup WHERE ROWID IN (SELECT record_id FROM ABRecordStore WHERE kind = 1 AND"
                       " store_id IN (SELECT ROWID FROM ABStore WHERE account_id = ?))",
                       {account});
        }
        // Merged: no source claims them any more, so they are local.
        if (done && sources && (action == kDelete || action == kMerge))
            done = run(db, "DELETE FROM ABRecordStore WHERE store_id IN (SELECT ROWID FROM ABStore WHERE account_id = ?)",
                       {account}) &&
                   run(db, "DELETE FROM ABStore WHERE account_id = ?", {account}) &&
                   run(db, "DELETE FROM ABAccount WHERE ROWID = ?", {account});
        // Links of the people just deleted would make linkDataValidForAddressBook fail.
        if (done && action == kDelete && hasTable(db, "ABPersonLink"))
            done = run(db, "DELETE FROM ABPersonLink WHERE person_id NOT IN (SELECT ROWID FROM ABPerson)", {});
        // The action is cleared in the commit that carries it out, so it cannot be lost undone or
        // stay pending once done.
        done = done && run(db, "DELETE FROM ABSocialAccountPendingAction WHERE account_id = ?", {account}) && t.commit();
        ok = ok && done;
    }
    return ok;
}

}  // namespace platform::contacts
