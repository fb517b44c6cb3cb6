/*
 * Keeps stores, calendars, their items and named properties on one SQLite connection, with changes
 * gathered in a single open transaction. Methods that change rows call begin() before they write;
 * save() commits what has gathered, and the destructor rolls back whatever is left. Reads skip
 * begin() but use the same connection, so they see changes not yet saved. Changes made of several
 * statements run in a savepoint inside the transaction, so one that fails does not cost the
 * earlier ones; savepoints nest, as when removeStore calls removeCalendar. Rows become structs by
 * column position, which ties the column lists to storeAt and calendarAt.
 */
#include "platform/calendar/cal_database.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"

namespace platform::calendar {

namespace {

namespace sq = platform::sqlite;

// The handle is made on first use and not destroyed, so it can still be logged to while other
// static objects are being torn down.
const log::Handle &logHandle() {
    static const auto *handle = new log::Handle("com.ovrin.calendar", "database");
    return *handle;
}

// The first entry can run again without harm: its tables and indexes are made if absent, and the
// local store is inserted only when no row has is_local = 1. The second cannot, as SQLite refuses
// to add a column that is already there. Items from before it, or from addItem, have NULL dates.
// No foreign keys are declared, so deletes do not cascade: removeStore and removeCalendar delete
// the dependent rows themselves.
const std::vector<const char *> kSchema = {
    "CREATE TABLE IF NOT EXISTS Store (ROWID INTEGER PRIMARY KEY, external_id TEXT, type INTEGER, name TEXT,"
    " account_id TEXT, allows_events INTEGER, allows_tasks INTEGER, allows_calendar_changes INTEGER,"
    " facebook INTEGER, is_local INTEGER);"
    "CREATE TABLE IF NOT EXISTS Calendar (ROWID INTEGER PRIMARY KEY, store_id INTEGER, title TEXT, uid TEXT,"
    " type TEXT, subscribed INTEGER, inbox INTEGER, notifications INTEGER, sharing_status INTEGER,"
    " read_only INTEGER, allows_events INTEGER, allows_tasks INTEGER);"
    "CREATE INDEX IF NOT EXISTS CalendarStore ON Calendar(store_id);"
    "CREATE TABLE IF NOT EXISTS CalendarItem (ROWID INTEGER PRIMARY KEY, calendar_id INTEGER, entity_type INTEGER,"
    " summary TEXT);"
    "CREATE INDEX IF NOT EXISTS CalendarItemCalendar ON CalendarItem(calendar_id, entity_type);"
    "CREATE TABLE IF NOT EXISTS Property (name TEXT PRIMARY KEY, value TEXT);"
    "INSERT INTO Store (type, name, allows_events, allows_tasks, allows_calendar_changes, facebook, is_local)"
    " SELECT 0, 'Local', 1, 1, 1, 0, 1 WHERE NOT EXISTS (SELECT 1 FROM Store WHERE is_local = 1);",
    // Events' times, and the name a notification gives an event.
    "ALTER TABLE CalendarItem ADD COLUMN start_date REAL;"
    "ALTER TABLE CalendarItem ADD COLUMN end_date REAL;"
    "ALTER TABLE CalendarItem ADD COLUMN external_url TEXT;"
    "CREATE INDEX IF NOT EXISTS CalendarItemStart ON CalendarItem(entity_type, start_date);",
};

// The order is a contract with storeAt, which reads by index: ROWID is 0 and is_local is 9. A
// column put in the middle shifts all those after it.
constexpr const char *kStoreColumns =
    "ROWID, external_id, type, name, account_id, allows_events, allows_tasks, allows_calendar_changes, facebook,"
    " is_local";
// calendarAt reads these by position, from ROWID at 0 to allows_tasks at 11, so the two change
// together.
constexpr const char *kCalendarColumns =
    "ROWID, store_id, title, uid, type, subscribed, inbox, notifications, sharing_status, read_only, allows_events,"
    " allows_tasks";

// A NULL column becomes an empty string, since a std::string cannot be built from a null pointer.
// The text is copied because SQLite's buffer lasts only until the statement moves on or is
// finalized.
std::string textAt(sqlite3_stmt *s, int column) {
    const auto *t = sqlite3_column_text(s, column);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// Needs a statement that stands on a row and selects kStoreColumns. A NULL flag reads as 0 and so
// as false, even where CalStore defaults to true.
CalStore storeAt(sqlite3_stmt *s) {
    CalStore store;
    store.rowid = sqlite3_column_int64(s, 0);
    store.externalIdentifier = textAt(s, 1);
    store.type = sqlite3_column_int(s, 2);
    store.name = textAt(s, 3);
    store.accountPersistentIdentifier = textAt(s, 4);
    store.allowsEvents = sqlite3_column_int(s, 5) != 0;
    store.allowsTasks = sqlite3_column_int(s, 6) != 0;
    store.allowsCalendarAddDeleteModify = sqlite3_column_int(s, 7) != 0;
    store.facebook = sqlite3_column_int(s, 8) != 0;
    store.isLocal = sqlite3_column_int(s, 9) != 0;
    return store;
}

// The same rule for kCalendarColumns. The flags written by updateCalendar as 0 or 1 come back here
// as bools.
CalCalendar calendarAt(sqlite3_stmt *s) {
    CalCalendar c;
    c.rowid = sqlite3_column_int64(s, 0);
    c.store = sqlite3_column_int64(s, 1);
    c.title = textAt(s, 2);
    c.uid = textAt(s, 3);
    c.type = textAt(s, 4);
    c.subscribed = sqlite3_column_int(s, 5) != 0;
    c.inbox = sqlite3_column_int(s, 6) != 0;
    c.notificationsCollection = sqlite3_column_int(s, 7) != 0;
    c.sharingStatus = sqlite3_column_int(s, 8);
    c.readOnly = sqlite3_column_int(s, 9) != 0;
    c.allowsEvents = sqlite3_column_int(s, 10) != 0;
    c.allowsTasks = sqlite3_column_int(s, 11) != 0;
    return c;
}

// For statements that return no rows. One that failed to prepare counts as failed without being
// stepped, so callers with nothing to bind need no check of their own.
bool done(sq::Statement &s) { return s && sqlite3_step(s.stmt) == SQLITE_DONE; }

// sqlite3_errmsg describes the latest call on the connection, so this has to run before anything
// else uses db. Code 3 marks a failed read; 1 is a failed open and 2 a failed save.
void readFailed(Error *error, sqlite3 *db, const char *what) {
    setError(error, Error::make(kCalDatabaseErrorDomain, 3, std::string(what) + " cannot be read: " + sqlite3_errmsg(db)));
}

}  // namespace

std::shared_ptr<CalDatabase> CalDatabase::open(int optionFlags, Error *error) {
    const std::string path = paths::resolve(kCalDatabasePath);
    // Owns the connection until release() below hands it to the CalDatabase, whose destructor then
    // closes it.
    sq::Db handle;
    sq::Options options;
    options.folderMode = 0700;
    options.fileMode = 0600;
    options.schema = kSchema;
    // A commit outlives the process; the database is rebuilt from the
    // accounts' servers after a power cut takes the latest.
    options.sync = sq::Sync::kNormal;
    if (auto why = sq::open(handle, path, options)) {
        setError(error, Error::make(kCalDatabaseErrorDomain, 1, "The calendar database cannot be opened: " + *why));
        return nullptr;
    }
    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<CalDatabase> db(new CalDatabase);
    db->db_ = handle.release();
    db->optionFlags_ = optionFlags;
    return db;
}

// Dropping the last reference without save() discards the changes made since the last commit.
CalDatabase::~CalDatabase() {
    if (inTransaction_) sq::exec(db_, "ROLLBACK");
    sqlite3_close_v2(db_);
}

// Joins the transaction already open or starts one, so a run of changes shares one commit. BEGIN
// IMMEDIATE takes the write lock at once: a clash with another writer shows up here, before any
// row has changed, and not halfway through. The lock is then held until save() or the destructor,
// even if the change that asked for it fails.
bool CalDatabase::begin() {
    if (inTransaction_) return true;
    if (auto why = sq::exec(db_, "BEGIN IMMEDIATE")) {
        logHandle().error("Cannot change the calendar database: %@", *why);
        return false;
    }
    // Set only after BEGIN succeeded, so a failed attempt is tried again by the next change.
    inTransaction_ = true;
    return true;
}

// With no transaction open there is nothing to write, and that counts as success. After a failure
// the gathered changes are gone: a second save() returns true without writing them, so the caller
// has to make them again first.
bool CalDatabase::save(Error *error) {
    if (!inTransaction_) return true;
    // Cleared before the outcome is known, because the transaction is over either way.
    inTransaction_ = false;
    if (auto why = sq::exec(db_, "COMMIT")) {
        // A COMMIT that fails, for example because the database is busy, can leave the transaction
        // open, and the next BEGIN would then be refused.
        sq::exec(db_, "ROLLBACK");
        setError(error, Error::make(kCalDatabaseErrorDomain, 2, "The calendar database was not saved: " + *why));
        return false;
    }
    return true;
}

void CalDatabase::waitUntilSearchIndexIsUpdated() { ++searchIndexWaits_; }

std::vector<CalStore> CalDatabase::stores(Error *error) {
    std::vector<CalStore> out;
    sq::Statement s(db_, (std::string("SELECT ") + kStoreColumns + " FROM Store ORDER BY ROWID").c_str());
    // Starts as a failure so that a statement that did not prepare, for which the loop never runs,
    // is reported and not taken for an empty table.
    int rc = SQLITE_ERROR;
    while (s && (rc = sqlite3_step(s.stmt)) == SQLITE_ROW) out.push_back(storeAt(s.stmt));
    // The stores read so far are not all of them.
    if (rc != SQLITE_DONE) {
        readFailed(error, db_, "The stores");
        out.clear();
    }
    return out;
}

// Three outcomes: a row gives the store, SQLITE_DONE gives nothing and no error, and any other
// code gives nothing with an error.
std::optional<CalStore> CalDatabase::localStore(Error *error) {
    sq::Statement s(db_, (std::string("SELECT ") + kStoreColumns + " FROM Store WHERE is_local = 1").c_str());
    const int rc = s ? sqlite3_step(s.stmt) : SQLITE_ERROR;
    if (rc == SQLITE_ROW) return storeAt(s.stmt);
    if (rc != SQLITE_DONE) readFailed(error, db_, "The local store");
    return std::nullopt;
}

// The local store is left out even if its external_id matches. The schema does not make
// external_id unique; with several matches the first row SQLite returns is used.
std::optional<CalStore> CalDatabase::storeWithExternalIdentifier(const std::string &externalIdentifier, Error *error) {
    sq::Statement s(db_,
                    (std::string("SELECT ") + kStoreColumns + " FROM Store WHERE external_id = ? AND is_local = 0").c_str());
    int rc = SQLITE_ERROR;
    if (s) {
        sq::bindText(s.stmt, 1, externalIdentifier);
        rc = sqlite3_step(s.stmt);
    }
    if (rc == SQLITE_ROW) return storeAt(s.stmt);
    // A store that does not read is not missing: one made in its place would be a second.
    if (rc != SQLITE_DONE) readFailed(error, db_, "The store");
    return std::nullopt;
}

// The inserted values equal the defaults of CalStore, so the returned struct matches the row once
// its rowid is set, without reading it back.
std::optional<CalStore> CalDatabase::createStore() {
    if (!begin()) return std::nullopt;
    sq::Statement s(db_,
                    "INSERT INTO Store (external_id, type, name, account_id, allows_events, allows_tasks,"
                    " allows_calendar_changes, facebook, is_local) VALUES ('', 0, '', '', 1, 1, 1, 0, 0)");
    if (!done(s)) return std::nullopt;
    CalStore store;
    // Belongs to the latest insert on this connection, so it is read before any other insert can
    // replace it.
    store.rowid = sqlite3_last_insert_rowid(db_);
    return store;
}

// Writes all the columns but is_local: store.isLocal is ignored, and a store cannot turn local or
// stop being so. Pass a complete store, since fields left at their defaults overwrite what is
// there.
bool CalDatabase::updateStore(const CalStore &store) {
    if (!begin()) return false;
    sq::Statement s(db_,
                    "UPDATE Store SET external_id = ?, type = ?, name = ?, account_id = ?, allows_events = ?,"
                    " allows_tasks = ?, allows_calendar_changes = ?, facebook = ? WHERE ROWID = ?");
    if (!s) return false;
    sq::bindText(s.stmt, 1, store.externalIdentifier);
    sqlite3_bind_int(s.stmt, 2, store.type);
    sq::bindText(s.stmt, 3, store.name);
    sq::bindText(s.stmt, 4, store.accountPersistentIdentifier);
    sqlite3_bind_int(s.stmt, 5, store.allowsEvents);
    sqlite3_bind_int(s.stmt, 6, store.allowsTasks);
    sqlite3_bind_int(s.stmt, 7, store.allowsCalendarAddDeleteModify);
    sqlite3_bind_int(s.stmt, 8, store.facebook);
    sqlite3_bind_int64(s.stmt, 9, store.rowid);
    // SQLite counts matched rows, changed or not. Writing the same values again succeeds, while an
    // unknown rowid changes 0 rows and fails.
    return done(s) && sqlite3_changes(db_) == 1;
}

// Refuses an unknown or local store before begin(), so a refusal opens no transaction. After that,
// calendars go first through removeCalendar, then the store row; returning before release() undoes
// them together.
bool CalDatabase::removeStore(int64_t store) {
    // Only a store that can go takes its calendars with it: the local one stays whole.
    {
        sq::Statement s(db_, "SELECT 1 FROM Store WHERE ROWID = ? AND is_local = 0");
        if (!s) return false;
        sqlite3_bind_int64(s.stmt, 1, store);
        if (sqlite3_step(s.stmt) != SQLITE_ROW) return false;
    }
    if (!begin()) return false;
    // A removal that fails part way keeps every calendar: a later save
    // must not write a store with only some of them gone.
    sq::Savepoint savepoint(db_, "remove_store");
    if (!savepoint.isOpen()) return false;
    // Calendars not read would stay behind under a store that is gone.
    Error readError;
    // An empty list can mean an empty store or a failed read; only the error's domain tells them
    // apart.
    const auto calendars = calendarsInStore(store, &readError);
    if (!readError.domain().empty()) return false;
    for (const auto &c : calendars)
        if (!removeCalendar(c.rowid)) return false;
    sq::Statement s(db_, "DELETE FROM Store WHERE ROWID = ? AND is_local = 0");
    if (!s) return false;
    sqlite3_bind_int64(s.stmt, 1, store);
    return done(s) && sqlite3_changes(db_) == 1 && savepoint.release();
}

// The whole list is read before it is returned, so removeStore and the migration can change
// Calendar rows while walking it. An unknown store gives an empty list without an error.
std::vector<CalCalendar> CalDatabase::calendarsInStore(int64_t store, Error *error) {
    std::vector<CalCalendar> out;
    sq::Statement s(db_,
                    (std::string("SELECT ") + kCalendarColumns + " FROM Calendar WHERE store_id = ? ORDER BY ROWID").c_str());
    int rc = SQLITE_ERROR;
    if (s) {
        sqlite3_bind_int64(s.stmt, 1, store);
        while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) out.push_back(calendarAt(s.stmt));
    }
    // The calendars read so far are not the store's calendars.
    if (rc != SQLITE_DONE) {
        setError(error, Error::make(kCalDatabaseErrorDomain, 3,
                                    std::string("The calendars cannot be read: ") + sqlite3_errmsg(db_)));
        out.clear();
    }
    return out;
}

// The insert sets just store_id and updateCalendar fills in the rest, so the full column list is
// written in one place. The rowid passed in is ignored; the returned copy carries the new one.
std::optional<CalCalendar> CalDatabase::addCalendar(const CalCalendar &calendar) {
    if (!begin()) return std::nullopt;
    // The row and its fields together: no blank calendar is left to be saved.
    sq::Savepoint savepoint(db_, "add_calendar");
    if (!savepoint.isOpen()) return std::nullopt;
    sq::Statement s(db_, "INSERT INTO Calendar (store_id) VALUES (?)");
    if (!s) return std::nullopt;
    sqlite3_bind_int64(s.stmt, 1, calendar.store);
    if (!done(s)) return std::nullopt;
    CalCalendar added = calendar;
    added.rowid = sqlite3_last_insert_rowid(db_);
    if (!updateCalendar(added) || !savepoint.release()) return std::nullopt;
    return added;
}

// Replaces the whole row, so start from a calendar that was read and not from a blank one.
// store_id is among the columns, which is how the migration moves a calendar to another store.
bool CalDatabase::updateCalendar(const CalCalendar &c) {
    if (!begin()) return false;
    sq::Statement s(db_,
                    "UPDATE Calendar SET store_id = ?, title = ?, uid = ?, type = ?, subscribed = ?, inbox = ?,"
                    " notifications = ?, sharing_status = ?, read_only = ?, allows_events = ?, allows_tasks = ?"
                    " WHERE ROWID = ?");
    if (!s) return false;
    sqlite3_bind_int64(s.stmt, 1, c.store);
    sq::bindText(s.stmt, 2, c.title);
    sq::bindText(s.stmt, 3, c.uid);
    sq::bindText(s.stmt, 4, c.type);
    sqlite3_bind_int(s.stmt, 5, c.subscribed);
    sqlite3_bind_int(s.stmt, 6, c.inbox);
    sqlite3_bind_int(s.stmt, 7, c.notificationsCollection);
    sqlite3_bind_int(s.stmt, 8, c.sharingStatus);
    sqlite3_bind_int(s.stmt, 9, c.readOnly);
    sqlite3_bind_int(s.stmt, 10, c.allowsEvents);
    sqlite3_bind_int(s.stmt, 11, c.allowsTasks);
    sqlite3_bind_int64(s.stmt, 12, c.rowid);
    return done(s) && sqlite3_changes(db_) == 1;
}

bool CalDatabase::removeCalendar(int64_t calendar) {
    if (!begin()) return false;
    // The items go only with their calendar.
    sq::Savepoint savepoint(db_, "remove_calendar");
    if (!savepoint.isOpen()) return false;
    {
        sq::Statement items(db_, "DELETE FROM CalendarItem WHERE calendar_id = ?");
        sq::Statement cal(db_, "DELETE FROM Calendar WHERE ROWID = ?");
        if (!items || !cal) return false;
        sqlite3_bind_int64(items.stmt, 1, calendar);
        sqlite3_bind_int64(cal.stmt, 1, calendar);
        // The count is that of the last delete. For a calendar with 3 items the first statement
        // changes 3 rows and the second 1, which is the value checked. For an unknown calendar it
        // is 0, and the item delete is undone as well.
        if (!done(items) || !done(cal) || sqlite3_changes(db_) != 1) return false;
    }
    return savepoint.release();
}

// The calendar itself stays. Having no such items is also a success, so the number of rows is not
// checked.
bool CalDatabase::removeItemsOfEntityTypeFromCalendar(int entityType, int64_t calendar) {
    if (!begin()) return false;
    sq::Statement s(db_, "DELETE FROM CalendarItem WHERE calendar_id = ? AND entity_type = ?");
    if (!s) return false;
    sqlite3_bind_int64(s.stmt, 1, calendar);
    sqlite3_bind_int(s.stmt, 2, entityType);
    return done(s);
}

// Leaves start_date and end_date NULL. An event added this way is counted by
// countItemsOfEntityTypeInStore but does not turn up in eventsInStoreOverlapping; addEvent is the
// one that stores times.
std::optional<int64_t> CalDatabase::addItem(int64_t calendar, int entityType, const std::string &summary) {
    if (!begin()) return std::nullopt;
    sq::Statement s(db_, "INSERT INTO CalendarItem (calendar_id, entity_type, summary) VALUES (?, ?, ?)");
    if (!s) return std::nullopt;
    sqlite3_bind_int64(s.stmt, 1, calendar);
    sqlite3_bind_int(s.stmt, 2, entityType);
    sq::bindText(s.stmt, 3, summary);
    if (!done(s)) return std::nullopt;
    return sqlite3_last_insert_rowid(db_);
}

int64_t CalDatabase::countItemsOfEntityTypeInStore(int entityType, int64_t store, Error *error) {
    sq::Statement s(db_,
                    "SELECT COUNT(*) FROM CalendarItem JOIN Calendar ON CalendarItem.calendar_id = Calendar.ROWID"
                    " WHERE Calendar.store_id = ? AND CalendarItem.entity_type = ?");
    if (s) {
        sqlite3_bind_int64(s.stmt, 1, store);
        sqlite3_bind_int(s.stmt, 2, entityType);
        // COUNT(*) yields one row even when nothing matches, so an empty store returns 0 from here
        // and going past this line means a failure.
        if (sqlite3_step(s.stmt) == SQLITE_ROW) return sqlite3_column_int64(s.stmt, 0);
    }
    // A count not taken is no empty store.
    readFailed(error, db_, "The items");
    return 0;
}

std::optional<int64_t> CalDatabase::addEvent(const CalEvent &event) {
    if (!begin()) return std::nullopt;
    sq::Statement s(db_,
                    "INSERT INTO CalendarItem (calendar_id, entity_type, summary, start_date, end_date, external_url)"
                    " VALUES (?, ?, ?, ?, ?, ?)");
    if (!s) return std::nullopt;
    sqlite3_bind_int64(s.stmt, 1, event.calendar);
    sqlite3_bind_int(s.stmt, 2, kCalEntityTypeEvent);
    sq::bindText(s.stmt, 3, event.summary);
    sqlite3_bind_double(s.stmt, 4, event.startDate);
    // Keeps end_date from falling before start_date: start 100 with end 40 is stored as 100 to
    // 100. Such an event is found by the range 50 to 150, but not by one that starts at 100, as
    // its end must lie after the range's start.
    sqlite3_bind_double(s.stmt, 5, std::max(event.startDate, event.endDate));
    sq::bindText(s.stmt, 6, event.externalURL);
    if (!done(s)) return std::nullopt;
    return sqlite3_last_insert_rowid(db_);
}

std::vector<CalEvent> CalDatabase::eventsInStoreOverlapping(int64_t store, double start, double end, size_t limit,
                                                            Error *error) {
    std::vector<CalEvent> out;
    // ?3 is the range's end and ?4 its start. For 100 to 200, an event 50 to 100 is out (its end
    // is not after 100), 199 to 300 is in, and 200 to 250 is out (its start is not before 200).
    // For the instant 100, where ?3 = ?4, the second test lets in an event that starts exactly at
    // 100. The ordering makes the limit keep the earliest events, with equal starts in rowid
    // order.
    sq::Statement s(db_,
                    "SELECT CalendarItem.ROWID, calendar_id, summary, external_url, start_date, end_date FROM CalendarItem"
                    " JOIN Calendar ON CalendarItem.calendar_id = Calendar.ROWID"
                    " WHERE Calendar.store_id = ?1 AND entity_type = ?2 AND start_date IS NOT NULL"
                    " AND (start_date < ?3 OR (start_date = ?3 AND ?3 = ?4)) AND end_date > ?4"
                    " ORDER BY start_date, CalendarItem.ROWID LIMIT ?5");
    if (!s) {
        readFailed(error, db_, "The events");
        return out;
    }
    sqlite3_bind_int64(s.stmt, 1, store);
    sqlite3_bind_int(s.stmt, 2, kCalEntityTypeEvent);
    // An end before the start collapses to the start, so 100 to 40 is asked as the instant 100.
    sqlite3_bind_double(s.stmt, 3, std::max(start, end));
    sqlite3_bind_double(s.stmt, 4, start);
    // SQLite takes a negative LIMIT as no limit, and a size_t above INT64_MAX would turn negative
    // in the cast. A limit of 0 returns no events.
    sqlite3_bind_int64(s.stmt, 5, static_cast<int64_t>(std::min<size_t>(limit, INT64_MAX)));
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        CalEvent e;
        e.rowid = sqlite3_column_int64(s.stmt, 0);
        e.calendar = sqlite3_column_int64(s.stmt, 1);
        e.summary = textAt(s.stmt, 2);
        e.externalURL = textAt(s.stmt, 3);
        e.startDate = sqlite3_column_double(s.stmt, 4);
        e.endDate = sqlite3_column_double(s.stmt, 5);
        out.push_back(std::move(e));
    }
    // The events read so far are not all that overlap.
    if (rc != SQLITE_DONE) {
        readFailed(error, db_, "The events");
        out.clear();
    }
    return out;
}

// Nothing is returned both for a missing name and for a failed read, and no error tells which. A
// NULL value comes back as an empty string.
std::optional<std::string> CalDatabase::property(const std::string &name) {
    sq::Statement s(db_, "SELECT value FROM Property WHERE name = ?");
    if (!s) return std::nullopt;
    sq::bindText(s.stmt, 1, name);
    if (sqlite3_step(s.stmt) == SQLITE_ROW) return textAt(s.stmt, 0);
    return std::nullopt;
}

bool CalDatabase::setProperty(const std::string &name, const std::string &value) {
    if (!begin()) return false;
    // Replacing works because name is the primary key: setting a name twice leaves one row with
    // the second value.
    sq::Statement s(db_, "INSERT OR REPLACE INTO Property (name, value) VALUES (?, ?)");
    if (!s) return false;
    sq::bindText(s.stmt, 1, name);
    sq::bindText(s.stmt, 2, value);
    return done(s);
}

// Removing a name that is not there succeeds, and still leaves a transaction open to be saved.
bool CalDatabase::removeProperty(const std::string &name) {
    if (!begin()) return false;
    sq::Statement s(db_, "DELETE FROM Property WHERE name = ?");
    if (!s) return false;
    sq::bindText(s.stmt, 1, name);
    return done(s);
}

bool CalDatabase::migrateCalendarsWithEntityTypeFromStoreToStore(int entityType, int64_t from, int64_t to) {
    if (entityType != kCalEntityTypeEvent && entityType != kCalEntityTypeTask) return false;
    // Within a single store, a calendar that holds both types would only be split in two.
    if (from == to) return false;
    bool destinationExists = false;
    // If the stores cannot be read the list is empty, so the move is refused just as for an
    // unknown destination. The source is not checked: an unknown one has no calendars, and the
    // move succeeds with nothing done.
    for (const auto &s : stores()) destinationExists = destinationExists || s.rowid == to;
    if (!destinationExists || !begin()) return false;
    // All of it or none: a move that fails part way leaves the calendars
    // moved so far where they were, and the handle's other changes as they are.
    sq::Savepoint savepoint(db_, "migrate");
    if (!savepoint.isOpen()) return false;
    // A return inside the lambda leaves only the lambda, so each outcome reaches the one release()
    // at the end.
    const bool moved = [&] {
        // Calendars not read would stay behind in the source.
        Error readError;
        auto calendars = calendarsInStore(from, &readError);
        if (!readError.domain().empty()) return false;
        for (auto calendar : calendars) {
            if (!calendar.allowsEntityType(entityType)) continue;
            const bool mixed = calendar.allowsEvents && calendar.allowsTasks;
            // A calendar for this type alone moves by its store_id. Its items refer to the
            // calendar and not to the store, so they follow without being touched.
            if (!mixed) {
                calendar.store = to;
                if (!updateCalendar(calendar)) return false;
                continue;
            }
            // The other type stays where it is; a copy takes this one's items.
            CalCalendar copy = calendar;
            // Say calendar 7 holds both types and events are moved: a new calendar, perhaps 12, is
            // made in the destination with the same title and marks but for events only. Items of
            // calendar 7 with entity type 2 are then pointed at 12, while its tasks and its own
            // row stay as they were.
            copy.store = to;
            copy.allowsEvents = entityType == kCalEntityTypeEvent;
            copy.allowsTasks = entityType == kCalEntityTypeTask;
            // The copy still carries the source's rowid, which addCalendar replaces; the items
            // need the new one from the result.
            auto added = addCalendar(copy);
            if (!added) return false;
            sq::Statement s(db_, "UPDATE CalendarItem SET calendar_id = ? WHERE calendar_id = ? AND entity_type = ?");
            if (!s) return false;
            sqlite3_bind_int64(s.stmt, 1, added->rowid);
            sqlite3_bind_int64(s.stmt, 2, calendar.rowid);
            sqlite3_bind_int(s.stmt, 3, entityType);
            // The number of items is not checked, so a calendar without items of this type still
            // gets its copy.
            if (!done(s)) return false;
        }
        return true;
    }();
    // Success here is not yet on disk: the move becomes lasting with the next save().
    return moved && savepoint.release();
}

}  // namespace platform::calendar
