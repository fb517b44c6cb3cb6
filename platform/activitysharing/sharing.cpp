/*
 * Keeps friends and the snapshots sent to them in an SQLite store and answers a client object's
 * calls from it. The functions that touch the tables here each open a connection of their own,
 * prepare one statement and turn a failure into an Error, so no connection is shared between
 * calls. The client's two completion methods queue their work and report through the completion,
 * while the plain functions work on the caller's thread. The helpers in the detail namespace hold
 * the schema, the error texts and the change notification.
 */
#include "platform/activitysharing/sharing.h"

#include "platform/archive/error_object.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/runtime/calendar.h"
#include "platform/activitysharing/friends_control.h"
#include "platform/activitysharing/store_internal.h"
#include "platform/notify/named.h"
#include "platform/sqlite/store.h"

namespace platform::activitysharing {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "activitysharing");
    return h;
}

using sqlite::bindText;
using sqlite::Db;
using sqlite::Statement;

using detail::openStore;
bool fail(Error *error, const std::string &what, sqlite3 *db) { return detail::storeFailed(error, what, db); }
bool open(Db &h, Error *error) { return openStore(h, error); }

}  // namespace

namespace detail {

// Returns false so that a caller can report and leave in one statement. The SQLite text is that of
// the connection's latest failure, so call this before anything else uses the connection. A failed
// prepare in addFriend gives "cannot write: " and SQLite's message; a null db gives "cannot write:
// no store".
bool storeFailed(Error *error, const std::string &what, sqlite3 *db) {
    setError(error, Error::make(kErrorDomain, kErrorStore, what + ": " + (db ? sqlite3_errmsg(db) : "no store")));
    return false;
}

// The second schema entry cannot run twice on one store, since ADD COLUMN and a plain CREATE TABLE
// fail when the column or table exists. Its new columns are NOT NULL and therefore need their
// defaults, which also fill rows written before them. The CHECK on account limits that table to
// one row, and friend_days holds one row per friend and day, whereas snapshots has no key and
// takes several.
bool openStore(Db &h, Error *error) {
    // Who shares what with whom is the user's alone: the store is owner-only.
    const auto why = sqlite::open(
        h, paths::resolve(kDatabasePath),
        {.fileMode = 0600,
         .schema = {"CREATE TABLE IF NOT EXISTS friends (id TEXT PRIMARY KEY, name TEXT NOT NULL, is_test INTEGER NOT NULL);"
                    "CREATE TABLE IF NOT EXISTS snapshots (friend TEXT NOT NULL, day INTEGER NOT NULL, move REAL NOT NULL,"
                    " exercise REAL NOT NULL, stand REAL NOT NULL, fake INTEGER NOT NULL);",
                    "ALTER TABLE friends ADD COLUMN is_me INTEGER NOT NULL DEFAULT 0;"
                    "ALTER TABLE friends ADD COLUMN address TEXT NOT NULL DEFAULT '';"
                    "ALTER TABLE friends ADD COLUMN sharing_since REAL NOT NULL DEFAULT 0;"
                    "CREATE TABLE friend_days (friend TEXT NOT NULL, day INTEGER NOT NULL,"
                    " energy REAL NOT NULL, energy_goal REAL NOT NULL, brisk REAL NOT NULL, brisk_goal REAL NOT NULL,"
                    " hours REAL NOT NULL, hours_goal REAL NOT NULL, steps REAL NOT NULL, pushes REAL NOT NULL,"
                    " distance REAL NOT NULL, wheelchair INTEGER NOT NULL, PRIMARY KEY (friend, day));"
                    "CREATE TABLE friend_workouts (friend TEXT NOT NULL, day INTEGER NOT NULL, activity_type INTEGER NOT NULL,"
                    " start REAL NOT NULL, end REAL NOT NULL, energy REAL NOT NULL, distance REAL NOT NULL);"
                    "CREATE TABLE account (id INTEGER PRIMARY KEY CHECK (id = 0), active INTEGER NOT NULL);"}});
    if (why) setError(error, Error::make(kErrorDomain, kErrorStore, *why));
    return !why;
}

void postStoreChanged() { notify::post(kASSharingStoreChangedNotification); }

}  // namespace detail

// An existing id has its name and test flag updated in place, so its is_me, address and
// sharing_since keep their values; a new row gets the defaults 0, '' and 0.
bool addFriend(const Friend &f, Error *error) {
    Db h;
    if (!open(h, error)) return false;
    Statement s(h.db, "INSERT INTO friends (id, name, is_test) VALUES (?1, ?2, ?3)"
                      " ON CONFLICT(id) DO UPDATE SET name = ?2, is_test = ?3");
    if (!s.stmt) return fail(error, "cannot write", h.db);
    bindText(s.stmt, 1, f.identifier);
    bindText(s.stmt, 2, f.name);
    sqlite3_bind_int(s.stmt, 3, f.isTestFriend ? 1 : 0);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return fail(error, "cannot write", h.db);
    // Posted after the insert has finished, so a process that reads the store on hearing this
    // finds the new row.
    detail::postStoreChanged();
    return true;
}

// An empty result means either no friends or a failure, and error is what tells them apart. The
// user's own row (is_me = 1) is left out.
std::vector<Friend> friends(Error *error) {
    std::vector<Friend> out;
    Db h;
    if (!open(h, error)) return out;
    Statement s(h.db, "SELECT id, name, is_test FROM friends WHERE is_me = 0 ORDER BY id");
    if (!s.stmt) {
        fail(error, "cannot read", h.db);
        return out;
    }
    // Declared outside the loop because both the end of the rows and a read error end it, and the
    // check below needs the last code.
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        out.push_back(Friend{reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 0)),
                             reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 1)),
                             sqlite3_column_int(s.stmt, 2) != 0});
    // The friends read so far are not all of them.
    if (rc != SQLITE_DONE) {
        fail(error, "cannot read", h.db);
        out.clear();
    }
    return out;
}

// Gives the snapshots in the order they were inserted, not by day. An identifier with no rows
// gives an empty list and leaves error untouched.
std::vector<Snapshot> snapshotsSentTo(const std::string &friendIdentifier, Error *error) {
    std::vector<Snapshot> out;
    Db h;
    if (!open(h, error)) return out;
    Statement s(h.db, "SELECT day, move, exercise, stand, fake FROM snapshots WHERE friend = ?1 ORDER BY rowid");
    if (!s.stmt) {
        fail(error, "cannot read", h.db);
        return out;
    }
    bindText(s.stmt, 1, friendIdentifier);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        out.push_back(Snapshot{friendIdentifier, sqlite3_column_int64(s.stmt, 0), sqlite3_column_double(s.stmt, 1),
                               sqlite3_column_double(s.stmt, 2), sqlite3_column_double(s.stmt, 3),
                               sqlite3_column_int(s.stmt, 4) != 0});
    // The snapshots read so far are not all that were sent.
    if (rc != SQLITE_DONE) {
        fail(error, "cannot read", h.db);
        out.clear();
    }
    return out;
}

PLATFORM_RUNTIME_REGISTER(ASClient) {
    c.method<&ASClient::initWithHealthStore>("initWithHealthStore:");
    c.method<&ASClient::pushFakeActivityDataToAllFriendsWithCompletion>("pushFakeActivityDataToAllFriendsWithCompletion:");
    c.method<&ASClient::skykitAccountStatusWithCompletion>("skykitAccountStatusWithCompletion:");
}

// The completion runs on the queue and gets the status, whether it is known, and an error. An
// inactive account gives false, true and no error; a store that cannot be read gives false, false
// and the error, so the first value means something only when the second is true.
void ASClient::skykitAccountStatusWithCompletion(const AccountStatusCompletion &completion) {
    // The completion is captured by value because the caller's reference may be gone when the
    // block runs.
    queue_->async([completion] {
        Error error;
        std::optional<bool> active = accountActive(&error);
        if (completion) completion(active.value_or(false), active.has_value(),
                                   active ? Id() : Id(std::make_shared<archive::QFError>(error)));
    });
}

// Returns the object itself, which must already be owned by a shared_ptr for shared_from_this to
// work.
Id ASClient::initWithHealthStore(const std::shared_ptr<health::VKHealthStore> &store) {
    store_ = store;
    return shared_from_this();
}

// One INSERT from a SELECT adds a row for each test friend, so either all of them get the day or
// none does. A second push on the same day adds further rows instead of replacing the first.
void ASClient::pushFakeActivityDataToAllFriendsWithCompletion(const Completion &completion) {
    queue_->async([completion] {
        Error error;
        // Captures error by reference, so error must be filled before finish(false) is called; it
        // runs only inside this block, while error is alive.
        auto finish = [&](bool ok) {
            if (completion) completion(ok, ok ? Id() : Id(std::make_shared<archive::QFError>(error)));
        };
        Db h;
        if (!open(h, &error)) return finish(false);
        // The day is taken when the block runs, so a push queued just before midnight may count
        // for the next day.
        int64_t day = runtime::QFCalendar::dayIndex(dispatch::currentDateSinceReferenceDate());
        Statement s(h.db, "INSERT INTO snapshots (friend, day, move, exercise, stand, fake)"
                          " SELECT id, ?1, 480, 35, 10, 1 FROM friends WHERE is_test = 1");
        // fail fills error and returns false before finish reads it.
        if (!s.stmt) return finish(fail(&error, "cannot write", h.db));
        sqlite3_bind_int64(s.stmt, 1, day);
        if (sqlite3_step(s.stmt) != SQLITE_DONE) return finish(fail(&error, "cannot write", h.db));
        // Counts the rows of the insert just completed on this connection, 2 for two test friends,
        // so it has to be read before any other write.
        int reached = sqlite3_changes(h.db);
        // An insert that selects no rows still ends with SQLITE_DONE, so having no test friends
        // shows only in this count.
        if (reached == 0) {
            error = Error::make(kErrorDomain, kErrorNoTestFriends, "no test friend to send fake activity to");
            return finish(false);
        }
        logger().notice("Sent fake activity to %d test friends", reached);
        finish(true);
    });
}

}  // namespace platform::activitysharing
