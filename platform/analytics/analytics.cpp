/*
 * Gathers scalars, distribution values and events in memory and writes them to SQLite in batches.
 * A change schedules a delayed flush unless one is already waiting, and the first change also
 * installs an exit hook. flush() takes the whole pending batch, writes it in one transaction and,
 * if that fails, merges it back with what has come since. Recording calls need only the state
 * mutex, so they do not wait for a write in progress. The reading functions open the store
 * themselves and do not see what is still pending.
 */
#include "platform/analytics/analytics.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/numeric.h"
#include "platform/dispatch/queue.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/prefs/duration.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::analytics {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "analytics");
    return h;
}

// What is pending for one key. With set true, setValue plus added replaces the stored value;
// otherwise added goes on top of it. Setting 10 and then adding 3 leaves {true, 10, 3} and writes
// 13, while adding 5 and then 3 leaves 8 to be added to the stored value.
struct Scalar {
    bool set = false;
    int64_t setValue = 0;
    int64_t added = 0;
};

// One batch. Scalars fold into one entry per key; distributions and events keep each value in the
// order recorded.
struct Pending {
    std::map<std::string, Scalar, std::less<>> scalars;
    std::vector<std::pair<std::string, double>> distributions;
    std::vector<std::pair<std::string, Bytes>> events;
    bool empty() const { return scalars.empty() && distributions.empty() && events.empty(); }
};

// Never destroyed: a flush at exit and threads still recording may reach it.
struct State {
    // Guards the pending batch and the two flags. A thread that needs both mutexes takes flushing
    // first, as flush() does.
    std::mutex mutex;
    // Held by a flush from taking what is pending until it is written: a
    // flush that finds nothing must not return while an earlier one still
    // writes what was gathered before it.
    std::mutex flushing;
    Pending pending;
    bool flushScheduled = false;
    bool exitHookInstalled = false;
};

State &state() {
    static State *s = new State;
    return *s;
}

std::string databasePath() { return paths::resolve(kDatabasePath); }

using sqlite::Db;

// Returns false so that a caller can report and return at once. A null db is reported as no store.
bool fail(Error *error, const std::string &what, sqlite3 *db) {
    setError(error, Error::make(kErrorDomain, kErrorStore, what + ": " + (db ? sqlite3_errmsg(db) : "no store")));
    return false;
}

bool exec(sqlite3 *db, const char *sql, Error *error) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
    std::string text = message ? message : "failed";
    // SQLite allocated the message, so it is copied first and then released here; sqlite3_free
    // accepts null.
    sqlite3_free(message);
    setError(error, Error::make(kErrorDomain, kErrorStore, text));
    return false;
}

// Each statement of the schema says IF NOT EXISTS, so it can run against a store that already has
// its tables. Only write() asks for the store to be created.
bool open(Db &handle, bool create, Error *error) {
    const auto why = sqlite::open(
        handle, databasePath(),
        {.create = create,
         .schema = {"CREATE TABLE IF NOT EXISTS scalars (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                    "CREATE TABLE IF NOT EXISTS distributions (key TEXT NOT NULL, value REAL NOT NULL);"
                    "CREATE TABLE IF NOT EXISTS events (identifier TEXT NOT NULL, payload BLOB NOT NULL);"}});
    if (why) setError(error, Error::make(kErrorDomain, kErrorStore, *why));
    return !why;
}

using sqlite::Statement;

// Stores the batch as a whole or not at all. After a false, flush() puts everything back for
// another try, so rows kept from a partial write would be counted twice.
bool write(const Pending &p, Error *error) {
    Db handle;
    if (!open(handle, true, error)) return false;
    sqlite3 *db = handle.db;
    // Takes the write lock up front, so a conflict with another writer shows here, before any row
    // has been written.
    if (!exec(db, "BEGIN IMMEDIATE", error)) return false;
    bool ok = true;
    {
        Statement set(db, "INSERT INTO scalars (key, value) VALUES (?1, ?2) "
                          "ON CONFLICT(key) DO UPDATE SET value = ?2");
        Statement add(db, "INSERT INTO scalars (key, value) VALUES (?1, ?2) "
                          "ON CONFLICT(key) DO UPDATE SET value = value + ?2");
        Statement dist(db, "INSERT INTO distributions (key, value) VALUES (?1, ?2)");
        Statement event(db, "INSERT INTO events (identifier, payload) VALUES (?1, ?2)");
        // If one statement could not be prepared, ok is false and the loops below write nothing.
        ok = set.stmt && add.stmt && dist.stmt && event.stmt;
        // Resets and unbinds after a failure too. Once a step has failed, ok stays false and no
        // further row is tried.
        auto step = [&](sqlite3_stmt *s) {
            ok = ok && sqlite3_step(s) == SQLITE_DONE;
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        };
        for (const auto &[key, scalar] : p.scalars) {
            if (!ok) break;
            if (scalar.set) {
                sqlite3_bind_text(set.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(set.stmt, 2, saturatingAdd(scalar.setValue, scalar.added));
                step(set.stmt);
            } else {
                sqlite3_bind_text(add.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
                sqlite3_bind_int64(add.stmt, 2, scalar.added);
                step(add.stmt);
            }
        }
        for (const auto &[key, value] : p.distributions) {
            if (!ok) break;
            sqlite3_bind_text(dist.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(dist.stmt, 2, value);
            step(dist.stmt);
        }
        for (const auto &[identifier, payload] : p.events) {
            if (!ok) break;
            sqlite3_bind_text(event.stmt, 1, identifier.data(), int(identifier.size()), SQLITE_TRANSIENT);
            sqlite3_bind_blob(event.stmt, 2, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
            step(event.stmt);
        }
    }
    if (!ok) {
        // The message is read before ROLLBACK runs, as that statement would replace the handle's
        // last error.
        fail(error, "cannot record", db);
        exec(db, "ROLLBACK", nullptr);
        return false;
    }
    return exec(db, "COMMIT", error);
}

// Puts what could not be written back in front of what came since.
void restore(Pending failed) {
    State &s = state();
    std::lock_guard lock(s.mutex);
    // A later set replaces the failed entry, a later addition joins it, and a key seen only later
    // is copied over. A failed {true, 10, 2} followed by adding 3 becomes {true, 10, 5}, so the
    // set still comes before the addition.
    for (auto &[key, later] : s.pending.scalars) {
        auto it = failed.scalars.find(key);
        if (it == failed.scalars.end()) {
            failed.scalars[key] = later;
        } else if (later.set) {
            it->second = later;
        } else {
            it->second.added = saturatingAdd(it->second.added, later.added);
        }
    }
    // Failed entries go first, so the rowid order the readers sort by stays the order of
    // recording.
    failed.distributions.insert(failed.distributions.end(), s.pending.distributions.begin(),
                                s.pending.distributions.end());
    failed.events.insert(failed.events.end(), s.pending.events.begin(), s.pending.events.end());
    s.pending = std::move(failed);
}

void flushAtExit() { flush(nullptr); }

// A second unless the diagnostics settings say otherwise.
std::chrono::milliseconds flushDelay() {
    static const std::chrono::milliseconds delay = prefs::copySecondsValue("com.ovrin.diagnostics", kFlushDelayKey, 1, 3600);
    return delay;
}

// Call it with the state mutex held, once the change is in place. It may return with the lock
// released, so a caller must not touch the state afterwards.
void changed(std::unique_lock<std::mutex> &lock) {
    State &s = state();
    if (!s.exitHookInstalled) {
        s.exitHookInstalled = true;
        std::atexit(flushAtExit);
    }
    // The flush already on its way takes this change as well, so a burst of changes costs one
    // write.
    if (s.flushScheduled) return;
    s.flushScheduled = true;
    // Released before flushDelay() may read the settings and before the queue is entered, so other
    // recording threads are not held up.
    lock.unlock();
    dispatch::Queue::global()->after(flushDelay(), [] {
        {
            std::lock_guard guard(state().mutex);
            // Cleared before the flush takes the batch, so a change made after that schedules a
            // flush of its own. Cleared afterwards, such a change would find the flag still set
            // and be left without one.
            state().flushScheduled = false;
        }
        Error error;
        if (!flush(&error)) logger().error("analytics not recorded: %@", error);
    });
}

}  // namespace

void addValueForScalarKey(std::string_view key, int64_t value) {
    std::unique_lock lock(state().mutex);
    auto &scalar = state().pending.scalars[std::string(key)];
    // Stops at the limit of int64_t instead of wrapping round. After a set, the addition is kept
    // beside the set value.
    scalar.added = saturatingAdd(scalar.added, value);
    changed(lock);
}

void setValueForScalarKey(std::string_view key, int64_t value) {
    std::unique_lock lock(state().mutex);
    // Drops the additions pending for the key, as the set comes after them: adding 5 and then
    // setting 10 writes 10.
    state().pending.scalars[std::string(key)] = Scalar{true, value, 0};
    changed(lock);
}

void pushValueForDistributionKey(std::string_view key, double value) {
    std::unique_lock lock(state().mutex);
    state().pending.distributions.emplace_back(std::string(key), value);
    changed(lock);
}

// Serializes before the lock is taken, so a large payload does not hold up other threads.
void sendEvent(std::string_view identifier, const Value &payload) {
    auto bytes = plist::serialize(payload, plist::Format::Binary);
    if (!bytes) {
        logger().error("event %s dropped: its payload is no property list", std::string(identifier));
        return;
    }
    sendSerializedEvent(identifier, std::move(*bytes));
}

// The bytes are not checked here; events() leaves out a payload it cannot parse.
void sendSerializedEvent(std::string_view identifier, Bytes payload) {
    std::unique_lock lock(state().mutex);
    state().pending.events.emplace_back(std::string(identifier), std::move(payload));
    changed(lock);
}

// Records are events under an identifier no event name takes.
static std::string recordIdentifier(int64_t kind) { return "\x01record." + std::to_string(kind); }

// Kind 7 becomes an event named "\x01record.7"; records() builds the same name to find it again.
void submitRecord(int64_t kind, const Value &record) {
    if (!record.isDictionary()) {
        logger().error("record of kind %lld dropped: it is no dictionary", static_cast<long long>(kind));
        return;
    }
    sendEvent(recordIdentifier(kind), record);
}

bool flush(Error *error) {
    std::lock_guard writing(state().flushing);
    Pending taken;
    {
        std::lock_guard lock(state().mutex);
        taken = std::move(state().pending);
        // A moved-from container is valid but not sure to be empty, so the batch is reset
        // outright.
        state().pending = {};
    }
    if (taken.empty()) return true;
    if (write(taken, error)) return true;
    // Still under the flushing mutex, so no other flush can write newer changes before the failed
    // batch is back in front of them. Nothing is scheduled here: the next change, flush() call or
    // normal exit tries again.
    restore(std::move(taken));
    return false;
}

std::optional<int64_t> scalarValue(std::string_view key, Error *error) {
    Db handle;
    if (!open(handle, false, error)) return std::nullopt;
    Statement q(handle.db, "SELECT value FROM scalars WHERE key = ?1");
    // The comma operator runs fail() for its error and then returns the empty result.
    if (!q.stmt) return fail(error, "cannot read", handle.db), std::nullopt;
    sqlite3_bind_text(q.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    // A key without a row gives nullopt and leaves the error alone.
    if (sqlite3_step(q.stmt) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(q.stmt, 0);
}

std::vector<double> distributionValues(std::string_view key, Error *error) {
    std::vector<double> values;
    Db handle;
    if (!open(handle, false, error)) return values;
    Statement q(handle.db, "SELECT value FROM distributions WHERE key = ?1 ORDER BY rowid");
    if (!q.stmt) return values;
    sqlite3_bind_text(q.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(q.stmt) == SQLITE_ROW) values.push_back(sqlite3_column_double(q.stmt, 0));
    return values;
}

std::vector<Value> events(std::string_view identifier, Error *error) {
    std::vector<Value> values;
    // A store nothing has been written to yet holds no events; one that
    // cannot be read is an error, not an empty list.
    std::error_code ec;
    // If the check itself fails, ec is set and the open below is left to report the reason.
    if (!std::filesystem::exists(databasePath(), ec) && !ec) return values;
    Db handle;
    if (!open(handle, false, error)) return values;
    Statement q(handle.db, "SELECT payload FROM events WHERE identifier = ?1 ORDER BY rowid");
    if (!q.stmt) return fail(error, "cannot read", handle.db), values;
    sqlite3_bind_text(q.stmt, 1, identifier.data(), int(identifier.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(q.stmt) == SQLITE_ROW) {
        const auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(q.stmt, 0));
        const int size = sqlite3_column_bytes(q.stmt, 0);
        // A payload that does not parse is left out; the others are still returned.
        if (auto v = plist::parse(std::span<const uint8_t>(data, size_t(size)))) values.push_back(*v);
    }
    return values;
}

std::vector<Value> records(int64_t kind, Error *error) { return events(recordIdentifier(kind), error); }

}  // namespace platform::analytics
