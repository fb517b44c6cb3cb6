/*
 * Keeps health samples, workouts, goals, characteristics and settings in one SQLite database.
 * Readers open a handle of their own, and so does a write made alone, which runs in a transaction
 * and posts a change notification after the commit. writeTogether puts its open handle in a
 * thread-local pointer; writes called on that thread join its transaction through savepoints, and
 * one notification follows at the end. A failed read sets error and returns an empty or zero
 * result, so callers need error to tell it from no data.
 */
#include "platform/health/store.h"

#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <span>
#include <tuple>

#include "platform/devicefacts/device_facts.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/notify/named.h"
#include "platform/paths/paths.h"
#include "platform/runtime/calendar.h"
#include "platform/sqlite/savepoint.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::health {

namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "health");
    return h;
}

using sqlite::bindText;
using sqlite::Db;
using sqlite::Statement;

// Takes the message from the connection, so it has to run before another call on db replaces it.
// Returns false in every case, so callers can return its result directly.
bool fail(Error *error, const std::string &what, sqlite3 *db) {
    setError(error, Error::make(kErrorDomain, kErrorStore, what + ": " + (db ? sqlite3_errmsg(db) : "no store")));
    return false;
}

bool exec(sqlite3 *db, const char *sql, Error *error) {
    const auto why = sqlite::exec(db, sql);
    if (why) setError(error, Error::make(kErrorDomain, kErrorStore, *why));
    return !why;
}

// The order of the schema list matters, since the second step alters a table the first one
// creates. ADD COLUMN has no IF NOT EXISTS form in SQLite, so unlike the first step it fails if
// run twice on one database.
bool open(Db &handle, Error *error) {
    static constexpr const char *kSchemaV1 =
        "CREATE TABLE IF NOT EXISTS samples (id INTEGER PRIMARY KEY, type TEXT NOT NULL, start REAL NOT NULL,"
        " end REAL NOT NULL, value REAL NOT NULL);"
        "CREATE INDEX IF NOT EXISTS samples_by_type ON samples (type, start);"
        "CREATE TABLE IF NOT EXISTS workouts (id INTEGER PRIMARY KEY, activity INTEGER NOT NULL,"
        " start REAL NOT NULL, end REAL NOT NULL, energy REAL NOT NULL, distance REAL NOT NULL,"
        " goal_type INTEGER NOT NULL, goal REAL NOT NULL, indoor INTEGER NOT NULL, swimming INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS goals (type TEXT NOT NULL, day INTEGER NOT NULL, value REAL NOT NULL,"
        " PRIMARY KEY (type, day));"
        "CREATE TABLE IF NOT EXISTS characteristics (key TEXT PRIMARY KEY, value BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value BLOB NOT NULL);";
    // Samples gain their metadata (a binary property list); older rows
    // have none.
    static constexpr const char *kSchemaV2 = "ALTER TABLE samples ADD COLUMN metadata BLOB;";
    const auto why = sqlite::open(handle, databasePath(),
                                  {.protectionClass = kDatabaseProtectionClass, .schema = {kSchemaV1, kSchemaV2}});
    if (why) setError(error, Error::make(kErrorDomain, kErrorStore, *why));
    return !why;
}

void announce() {
    if (notify::post(kStoreChangedNotification) != notify::kStatusOK)
        logger().error("Cannot tell other processes the health store changed");
}

// The store's write this thread has open for writes made together, if any.
thread_local sqlite3 *tOpenWrite = nullptr;

// One transaction on a handle of its own: committed and told whole, or
// rolled back.
bool transaction(Error *error, const std::function<bool(sqlite3 *)> &body) {
    Db handle;
    if (!open(handle, error)) return false;
    // IMMEDIATE takes the write lock at the start. moveDays reads rows and then writes them back,
    // and no other writer can change them in between.
    if (!exec(handle.db, "BEGIN IMMEDIATE", error)) return false;
    if (!body(handle.db)) {
        exec(handle.db, "ROLLBACK", nullptr);
        return false;
    }
    // A COMMIT that fails, for instance because the database is busy, can leave the transaction
    // open; the rollback ends it. Its own error is dropped, so the caller sees why the commit
    // failed.
    if (!exec(handle.db, "COMMIT", error)) {
        exec(handle.db, "ROLLBACK", nullptr);
        return false;
    }
    // Posted after the commit, so a process that reads on hearing it can find the new data.
    announce();
    return true;
}

// Runs the writes in one transaction; tells others when they are done.
// Inside writes made together they join that transaction, undone alone
// when they fail.
template <class F>
bool write(Error *error, F &&body) {
    // A second handle would wait on the lock this thread already holds, so a nested write uses the
    // open one. The savepoint is released only when body succeeds. No notification is posted here:
    // transaction posts one for the whole group.
    if (tOpenWrite) {
        sqlite::Savepoint own(tOpenWrite, "health_write");
        if (!own.isOpen()) return fail(error, "cannot write", tOpenWrite);
        if (!body(tOpenWrite) || !own.release()) return fail(error, "cannot write", tOpenWrite);
        return true;
    }
    return transaction(error, [&](sqlite3 *db) { return body(db) || fail(error, "cannot write", db); });
}

// For statements that return no rows; a row counts as failure. The reset readies the statement for
// the next record, and clearing the bindings makes a parameter left unbound next time NULL, not
// the previous record's value.
bool step(sqlite3_stmt *s) {
    bool ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return ok;
}

// A null value deletes the key, and deleting an absent key succeeds too. Serializing comes before
// the write, so a value that cannot be serialized fails without opening a transaction.
bool putValue(const char *table, const std::string &key, const Value &value, Error *error) {
    std::optional<Bytes> blob;
    if (!value.isNull()) {
        blob = plist::serialize(value, plist::Format::Binary, error);
        if (!blob) return false;
    }
    return write(error, [&](sqlite3 *db) {
        std::string sql = value.isNull() ? std::string("DELETE FROM ") + table + " WHERE key = ?1"
                                         : std::string("INSERT INTO ") + table +
                                               " (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = ?2";
        Statement s(db, sql.c_str());
        if (!s) return false;
        bindText(s.stmt, 1, key);
        // The DELETE has no second parameter, so a blob is bound only for the insert.
        // SQLITE_TRANSIENT makes SQLite take its own copy.
        if (blob) sqlite3_bind_blob(s.stmt, 2, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
        return step(s.stmt);
    });
}

// Returns a null Value for a key that is not set, for a failed read and for a blob that does not
// parse. Only the failed read sets error; the bad blob is just logged.
Value getValue(const char *table, const std::string &key, Error *error) {
    Db handle;
    if (!open(handle, error)) return {};
    std::string sql = std::string("SELECT value FROM ") + table + " WHERE key = ?1";
    Statement s(handle.db, sql.c_str());
    if (!s) {
        fail(error, "cannot read", handle.db);
        return {};
    }
    bindText(s.stmt, 1, key);
    const int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) {
        fail(error, "cannot read", handle.db);
        return {};
    }
    // SQLite gives a null pointer for an empty blob, which becomes an empty span. The bytes belong
    // to the statement, so they are parsed while it is still alive.
    const auto *bytes = static_cast<const uint8_t *>(sqlite3_column_blob(s.stmt, 0));
    int size = sqlite3_column_bytes(s.stmt, 0);
    auto value = plist::parse(std::span<const uint8_t>(bytes, bytes ? static_cast<size_t>(size) : 0), nullptr);
    if (!value) {
        logger().error("The stored %s \"%s\" does not read; ignored", table, key);
        return {};
    }
    return *value;
}

// The same time of day on the clock, that many calendar days later; a date
// on no day stays. None when the calendar cannot reach the day asked for.
std::optional<double> shifted(double t, int64_t days) {
    auto calendar = runtime::QFCalendar::currentCalendar();
    auto c = calendar->componentsFromDate(std::make_shared<runtime::QFDate>(t));
    if (!c) return t;
    int64_t day = 0;
    if (__builtin_add_overflow(c->day(), days, &day)) return std::nullopt;
    c->setDay(day);
    auto moved = std::dynamic_pointer_cast<runtime::QFDate>(calendar->dateFromComponents(c));
    // The calendar holds a day past its reach at the end of it: a date there
    // is not the one asked for.
    if (!moved) return std::nullopt;
    // Adds back the fraction of the second. floor keeps it positive before the reference date too:
    // -0.25 has the floor -1 and gives 0.75.
    const double out = moved->timeIntervalSinceReferenceDate() + (t - std::floor(t));
    // The result counts only if its day index is exactly days further on than that of t. From
    // index 100 with days = 7, only a result on day 107 is accepted.
    int64_t expected = 0;
    if (__builtin_add_overflow(runtime::QFCalendar::dayIndex(t), days, &expected) ||
        runtime::QFCalendar::dayIndex(out) != expected)
        return std::nullopt;
    return out;
}

}  // namespace

namespace {
// Guards gHealthDirectory, which one thread may read through databasePath while another sets it.
std::mutex gHealthDirectoryMutex;
std::optional<std::string> gHealthDirectory;
}  // namespace

// Asked anew for each handle opened, so a change made by setHealthDirectory reaches the next read
// or write, while a transaction already running keeps its file.
std::string databasePath() {
    {
        std::lock_guard lock(gHealthDirectoryMutex);
        if (gHealthDirectory) return *gHealthDirectory + "/Health/healthdb.sqlite3";
    }
    return paths::resolve(kDatabasePath);
}

void setHealthDirectory(std::optional<std::string> directory) {
    std::lock_guard lock(gHealthDirectoryMutex);
    gHealthDirectory = std::move(directory);
}

std::optional<std::string> demoDataDirectory() {
    const std::string d = paths::resolve(kDemoDataDirectory);
    std::error_code ec;
    if (!std::filesystem::is_directory(d, ec)) return std::nullopt;
    return d;
}

// A device with no answer for the fact counts as having health data.
bool isHealthDataAvailable() { return devicefacts::boolAnswer(kHealthDataAvailableFact).value_or(true); }

// Opening the database brings its schema up to date, so the work is just to open and close it. The
// serial queue runs requests one at a time, and completion is called there after the handle is
// closed.
void migrateDatabase(std::function<void(bool success, const Error &error)> completion) {
    static const auto queue = dispatch::Queue::createSerial("com.ovrin.platform.health.migration");
    queue->async([completion = std::move(completion)] {
        Error error;
        bool success = false;
        {
            Db handle;
            success = open(handle, &error);
        }
        if (!success) logger().error("Cannot migrate the health database: %s", error.localizedDescription());
        if (completion) completion(success, error);
    });
}

// A nested call runs inside the outer transaction and does not roll back by itself: the outer
// writes must pass its false on, or the parts that succeeded are committed. Readers called from
// writes open their own handles, so they do not see changes that are not yet committed.
bool writeTogether(const std::function<bool()> &writes, Error *error) {
    if (tOpenWrite) return writes();
    return transaction(error, [&](sqlite3 *db) {
        // Set while writes runs and cleared before the handle closes, so a later write on this
        // thread does not use a dead pointer. Being thread-local, it does not draw in writes made
        // on other threads.
        tOpenWrite = db;
        const bool ok = writes();
        tOpenWrite = nullptr;
        return ok;
    });
}

// An empty list succeeds without a transaction or a notification. Otherwise the samples are stored
// all or none; a duplicate is not rejected but becomes a second row.
bool addSamples(const std::vector<Sample> &samples, Error *error) {
    if (samples.empty()) return true;
    return write(error, [&](sqlite3 *db) {
        Statement s(db, "INSERT INTO samples (type, start, end, value) VALUES (?1, ?2, ?3, ?4)");
        if (!s) return false;
        for (const Sample &sample : samples) {
            bindText(s.stmt, 1, sample.type);
            sqlite3_bind_double(s.stmt, 2, sample.start);
            sqlite3_bind_double(s.stmt, 3, sample.end);
            sqlite3_bind_double(s.stmt, 4, sample.value);
            if (!step(s.stmt)) return false;
        }
        return true;
    });
}

// Null metadata leaves ?5 unbound, which SQLite stores as NULL, as in the rows addSamples writes.
// Metadata that is neither null nor a dictionary is refused before the store is opened.
bool addSample(const Sample &sample, const Value &metadata, Error *error) {
    std::optional<Bytes> blob;
    if (!metadata.isNull()) {
        if (!metadata.isDictionary()) {
            setError(error, Error::make(kErrorDomain, kErrorInvalidRecord, "sample metadata is not a dictionary"));
            return false;
        }
        blob = plist::serialize(metadata, plist::Format::Binary, error);
        if (!blob) return false;
    }
    return write(error, [&](sqlite3 *db) {
        Statement s(db, "INSERT INTO samples (type, start, end, value, metadata) VALUES (?1, ?2, ?3, ?4, ?5)");
        if (!s) return false;
        bindText(s.stmt, 1, sample.type);
        sqlite3_bind_double(s.stmt, 2, sample.start);
        sqlite3_bind_double(s.stmt, 3, sample.end);
        sqlite3_bind_double(s.stmt, 4, sample.value);
        if (blob) sqlite3_bind_blob(s.stmt, 5, blob->data(), static_cast<int>(blob->size()), SQLITE_TRANSIENT);
        return step(s.stmt);
    });
}

// Writes each new row's id into the caller's workouts, which is why the list is not const. The
// identifiers hold only when the call returns true, since a failure undoes the rows.
bool addWorkouts(std::vector<Workout> &workouts, Error *error) {
    if (workouts.empty()) return true;
    return write(error, [&](sqlite3 *db) {
        Statement s(db, "INSERT INTO workouts (activity, start, end, energy, distance, goal_type, goal, indoor, swimming)"
                        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        if (!s) return false;
        for (Workout &w : workouts) {
            sqlite3_bind_int64(s.stmt, 1, w.activityType);
            sqlite3_bind_double(s.stmt, 2, w.start);
            sqlite3_bind_double(s.stmt, 3, w.end);
            sqlite3_bind_double(s.stmt, 4, w.energyBurned);
            sqlite3_bind_double(s.stmt, 5, w.distance);
            sqlite3_bind_int64(s.stmt, 6, w.goalType);
            sqlite3_bind_double(s.stmt, 7, w.goal);
            sqlite3_bind_int(s.stmt, 8, w.indoor ? 1 : 0);
            sqlite3_bind_int64(s.stmt, 9, w.swimmingLocation);
            if (!step(s.stmt)) return false;
            // id is an INTEGER PRIMARY KEY and therefore the rowid; it has to be read before the
            // next insert on this connection.
            w.identifier = sqlite3_last_insert_rowid(db);
        }
        return true;
    });
}

// One row per type and day: setting a goal again for the same day replaces its value. goal() lets
// it hold for later days until a newer row.
bool setGoal(const Goal &goal, Error *error) {
    return write(error, [&](sqlite3 *db) {
        Statement s(db, "INSERT INTO goals (type, day, value) VALUES (?1, ?2, ?3)"
                        " ON CONFLICT(type, day) DO UPDATE SET value = ?3");
        if (!s) return false;
        bindText(s.stmt, 1, goal.type);
        sqlite3_bind_int64(s.stmt, 2, goal.day);
        sqlite3_bind_double(s.stmt, 3, goal.value);
        return step(s.stmt);
    });
}

bool clearGoals(const std::string &type, Error *error) {
    return write(error, [&](sqlite3 *db) {
        Statement s(db, "DELETE FROM goals WHERE type = ?1");
        if (!s) return false;
        bindText(s.stmt, 1, type);
        return step(s.stmt);
    });
}

bool setCharacteristic(const std::string &key, const Value &value, Error *error) {
    return putValue("characteristics", key, value, error);
}

bool setSetting(const std::string &key, const Value &value, Error *error) { return putValue("settings", key, value, error); }

// Moves samples, workouts and goals by the same number of days, or nothing at all: false from any
// step undoes the whole write. Negative days move them back.
bool moveDays(int64_t days, Error *error) {
    if (days == 0) return true;
    return write(error, [&](sqlite3 *db) {
        for (const char *table : {"samples", "workouts"}) {
            // The rows are read in full before any is updated, because changing start while a
            // SELECT walks the same table could make it meet a row twice or miss one.
            std::vector<std::tuple<int64_t, double, double>> rows;
            {
                std::string sql = std::string("SELECT id, start, end FROM ") + table;
                Statement read(db, sql.c_str());
                if (!read) return false;
                int rc;
                while ((rc = sqlite3_step(read.stmt)) == SQLITE_ROW)
                    rows.emplace_back(sqlite3_column_int64(read.stmt, 0), sqlite3_column_double(read.stmt, 1),
                                      sqlite3_column_double(read.stmt, 2));
                // Rows that fail to read would stay behind on their old days.
                if (rc != SQLITE_DONE) return false;
            }
            std::string sql = std::string("UPDATE ") + table + " SET start = ?2, end = ?3 WHERE id = ?1";
            Statement update(db, sql.c_str());
            if (!update) return false;
            for (auto [id, start, end] : rows) {
                const std::optional<double> newStart = shifted(start, days);
                // Moved some other number of days than the goals, or not at all.
                if (!newStart) return false;
                sqlite3_bind_int64(update.stmt, 1, id);
                sqlite3_bind_double(update.stmt, 2, *newStart);
                // The length is carried over and the end is not shifted by itself, so a sample of
                // 1800 seconds keeps its 1800 even across a clock change.
                sqlite3_bind_double(update.stmt, 3, *newStart + (end - start));
                if (!step(update.stmt)) return false;
            }
        }
        // Each goal is taken out and put back on its new day: moved in
        // place, one would land on the day of a neighbour not yet moved.
        std::vector<std::tuple<std::string, int64_t, double>> goals;
        {
            Statement read(db, "SELECT type, day, value FROM goals");
            if (!read) return false;
            int rc;
            while ((rc = sqlite3_step(read.stmt)) == SQLITE_ROW) {
                const auto *type = reinterpret_cast<const char *>(sqlite3_column_text(read.stmt, 0));
                goals.emplace_back(type ? type : "", sqlite3_column_int64(read.stmt, 1),
                                   sqlite3_column_double(read.stmt, 2));
            }
            // All are taken out below: only those read would be put back.
            if (rc != SQLITE_DONE) return false;
        }
        Statement clear(db, "DELETE FROM goals");
        Statement put(db, "INSERT INTO goals (type, day, value) VALUES (?1, ?2, ?3)");
        if (!clear || !put || !step(clear.stmt)) return false;
        for (const auto &[type, day, value] : goals) {
            int64_t moved = 0;
            // A day index that would overflow fails the write, and the rollback brings the deleted
            // goals back.
            if (__builtin_add_overflow(day, days, &moved)) return false;
            bindText(put.stmt, 1, type);
            sqlite3_bind_int64(put.stmt, 2, moved);
            sqlite3_bind_double(put.stmt, 3, value);
            if (!step(put.stmt)) return false;
        }
        return true;
    });
}

// A row belongs to the day it starts in: one from 23:50 to 00:10 goes with the earlier day. Goals
// are kept. The calendar gives the end, as a day with a clock change is not 24 hours long.
bool clearDay(double dayStart, Error *error) {
    double end = runtime::QFCalendar::startOfDayByAddingDays(1, dayStart);
    return write(error, [&](sqlite3 *db) {
        for (const char *sql : {"DELETE FROM samples WHERE start >= ?1 AND start < ?2",
                                "DELETE FROM workouts WHERE start >= ?1 AND start < ?2"}) {
            Statement s(db, sql);
            if (!s) return false;
            sqlite3_bind_double(s.stmt, 1, dayStart);
            sqlite3_bind_double(s.stmt, 2, end);
            if (!step(s.stmt)) return false;
        }
        return true;
    });
}

namespace {

// Each stored sample of the type starting in [from, to), in order, handed to
// row with its statement (columns start, end, value, then what sql adds).
// False, with error, when they cannot all be read: the rows read so far are
// no answer, the rest would count as never recorded.
bool eachSample(const char *sql, const std::string &type, double from, double to, Error *error,
                const std::function<void(sqlite3_stmt *, Sample)> &row) {
    // The SQL has to take type, from and to as ?1 to ?3 and give start, end and value as its first
    // columns. The statement ends with this call, so row must not keep the pointer.
    Db handle;
    if (!open(handle, error)) return false;
    Statement s(handle.db, sql);
    if (!s) return fail(error, "cannot read", handle.db);
    bindText(s.stmt, 1, type);
    sqlite3_bind_double(s.stmt, 2, from);
    sqlite3_bind_double(s.stmt, 3, to);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        row(s.stmt, Sample{type, sqlite3_column_double(s.stmt, 0), sqlite3_column_double(s.stmt, 1),
                           sqlite3_column_double(s.stmt, 2)});
    if (rc != SQLITE_DONE) return fail(error, "cannot read", handle.db);
    return true;
}

}  // namespace

// Samples that start together come in the order of their ids. After a failed read the partial list
// is dropped, and error tells this from an empty range.
std::vector<Sample> samples(const std::string &type, double from, double to, Error *error) {
    std::vector<Sample> out;
    if (!eachSample("SELECT start, end, value FROM samples WHERE type = ?1 AND start >= ?2 AND start < ?3"
                    " ORDER BY start, id",
                    type, from, to, error, [&](sqlite3_stmt *, Sample sample) { out.push_back(std::move(sample)); }))
        out.clear();
    return out;
}

std::vector<std::pair<Sample, Value>> samplesWithMetadata(const std::string &type, double from, double to,
                                                          Error *error) {
    std::vector<std::pair<Sample, Value>> out;
    const bool read = eachSample(
        "SELECT start, end, value, metadata FROM samples WHERE type = ?1 AND start >= ?2 AND start < ?3"
        " ORDER BY start, id",
        type, from, to, error, [&](sqlite3_stmt *stmt, Sample sample) {
            Value metadata;
            // Rows without metadata hold NULL here and yield a null Value. A blob that does not
            // parse, or is no dictionary, is logged and gives the same, so the sample itself is
            // still returned.
            if (sqlite3_column_type(stmt, 3) == SQLITE_BLOB) {
                const auto *bytes = static_cast<const uint8_t *>(sqlite3_column_blob(stmt, 3));
                const auto size = static_cast<size_t>(sqlite3_column_bytes(stmt, 3));
                auto parsed = plist::parse(std::span<const uint8_t>(bytes, bytes ? size : 0), nullptr);
                if (parsed && parsed->isDictionary()) metadata = *parsed;
                else logger().error("A stored %s sample's metadata does not read; ignored", type);
            }
            out.emplace_back(std::move(sample), std::move(metadata));
        });
    if (!read) out.clear();
    return out;
}

// Goes by start time: a sample that runs past the end of the range counts in full, and one that
// started before the range not at all. A failed read gives 0, with error set.
double sumOfSamples(const std::string &type, double from, double to, Error *error) {
    double sum = 0;
    for (const Sample &s : samples(type, from, to, error)) sum += s.value;
    return sum;
}

// Counts workouts as well as samples, so three samples and one workout give 4. Both subqueries use
// the same two parameters, which are bound once.
size_t countOfSamples(double from, double to, Error *error) {
    Db handle;
    if (!open(handle, error)) return 0;
    Statement s(handle.db, "SELECT (SELECT COUNT(*) FROM samples WHERE start >= ?1 AND start < ?2)"
                           " + (SELECT COUNT(*) FROM workouts WHERE start >= ?1 AND start < ?2)");
    if (!s) {
        fail(error, "cannot read", handle.db);
        return 0;
    }
    sqlite3_bind_double(s.stmt, 1, from);
    sqlite3_bind_double(s.stmt, 2, to);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) {
        fail(error, "cannot read", handle.db);
        return 0;
    }
    return static_cast<size_t>(sqlite3_column_int64(s.stmt, 0));
}

// The newest goal set on or before the day holds. With 400 set on day 10 and 500 on day 15, day 12
// gives 400, day 15 gives 500 and day 9 gives none.
std::optional<double> goal(const std::string &type, int64_t day, Error *error) {
    Db handle;
    if (!open(handle, error)) return std::nullopt;
    Statement s(handle.db, "SELECT value FROM goals WHERE type = ?1 AND day <= ?2 ORDER BY day DESC LIMIT 1");
    if (!s) {
        fail(error, "cannot read", handle.db);
        return std::nullopt;
    }
    bindText(s.stmt, 1, type);
    sqlite3_bind_int64(s.stmt, 2, day);
    const int rc = sqlite3_step(s.stmt);
    if (rc == SQLITE_ROW) return sqlite3_column_double(s.stmt, 0);
    // No goal is an answer; a goal that does not read is none.
    if (rc != SQLITE_DONE) fail(error, "cannot read", handle.db);
    return std::nullopt;
}

std::vector<Workout> workouts(double from, double to, Error *error) {
    std::vector<Workout> out;
    Db handle;
    if (!open(handle, error)) return out;
    Statement s(handle.db, "SELECT id, activity, start, end, energy, distance, goal_type, goal, indoor, swimming"
                           " FROM workouts WHERE start >= ?1 AND start < ?2 ORDER BY start, id");
    if (!s) {
        fail(error, "cannot read", handle.db);
        return out;
    }
    sqlite3_bind_double(s.stmt, 1, from);
    sqlite3_bind_double(s.stmt, 2, to);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        Workout w;
        w.identifier = sqlite3_column_int64(s.stmt, 0);
        w.activityType = sqlite3_column_int64(s.stmt, 1);
        w.start = sqlite3_column_double(s.stmt, 2);
        w.end = sqlite3_column_double(s.stmt, 3);
        w.energyBurned = sqlite3_column_double(s.stmt, 4);
        w.distance = sqlite3_column_double(s.stmt, 5);
        w.goalType = sqlite3_column_int64(s.stmt, 6);
        w.goal = sqlite3_column_double(s.stmt, 7);
        w.indoor = sqlite3_column_int(s.stmt, 8) != 0;
        w.swimmingLocation = sqlite3_column_int64(s.stmt, 9);
        out.push_back(w);
    }
    // A list cut short by an error is emptied, so callers do not take it for the whole range.
    if (rc != SQLITE_DONE) {
        fail(error, "cannot read", handle.db);
        out.clear();
    }
    return out;
}

// Gives a null Value both for a characteristic that is not set and for a failed read; error tells
// them apart.
Value characteristic(const std::string &key, Error *error) { return getValue("characteristics", key, error); }
Value setting(const std::string &key, Error *error) { return getValue("settings", key, error); }

}  // namespace platform::health
