/*
 * Queues logged events in memory, has one background thread write them to a SQLite store, and
 * reads them back. PLLogRegisteredEvent stamps an event with its time and store path and hands it
 * to Writer, whose thread takes the whole queue and commits it in runs of equal path. The counters
 * logged_ and written_, guarded by one mutex, let flush wait for what was queued before it. Reads
 * flush first, then use a connection of their own.
 */
#include "platform/powerlog/powerlog.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::powerlog {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "powerlog");
    return h;
}

// The writer and each read open the store through here, so the schema must be harmless to run
// again, hence IF NOT EXISTS. On false the failure is already logged.
bool openStore(sqlite::Db &db, const std::string &path) {
    sqlite::Options options;
    options.sync = sqlite::Sync::kNormal;
    options.schema = {
        "CREATE TABLE IF NOT EXISTS events (number INTEGER PRIMARY KEY AUTOINCREMENT, class INTEGER NOT NULL, "
        "name TEXT NOT NULL, payload BLOB NOT NULL, timestamp REAL NOT NULL)"};
    if (auto failure = sqlite::open(db, path, options)) {
        logger().error("cannot open the power log: %s", *failure);
        return false;
    }
    return true;
}

struct Pending {
    std::string path;  // the store, as the data root was when it was logged
    int32_t eventClass;
    std::string name;
    Value payload;
    double timestamp;
};

// Events are written behind the caller, a batch per transaction, by one
// thread of the process; readers in the process and the process's exit
// wait until what was logged before is in the store.
class Writer {
  public:
    static Writer &shared() {
        static Writer *writer = [] {
            auto *w = new Writer;  // never destroyed: threads log while the process exits
            // Registered inside the one-time initialiser, so once per process. The handler runs
            // after writer is set, so its call to shared() does not re-enter the initialiser.
            std::atexit([] { Writer::shared().flush(); });
            return w;
        }();
        return *writer;
    }

    void enqueue(Pending event) {
        std::unique_lock lock(mutex_);
        // A backlog this long means the store is slow: the caller waits.
        changed_.wait(lock, [&] { return queue_.size() < kMaxBacklog; });
        queue_.push_back(std::move(event));
        // Counted under the same lock as the push, so a flush that starts later includes this
        // event in its target.
        ++logged_;
        changed_.notify_all();
    }

    void flush() {
        std::unique_lock lock(mutex_);
        // A snapshot, so events queued by other threads meanwhile do not prolong the wait: with
        // logged_ at 5 it returns once written_ reaches 5, even if a sixth has arrived.
        const uint64_t target = logged_;
        changed_.wait(lock, [&] { return written_ >= target; });
    }

  private:
    static constexpr size_t kMaxBacklog = 4096;

    Writer() : thread_([this] { run(); }) { thread_.detach(); }

    void run() {
        std::optional<sqlite::Db> db;
        std::string openPath;
        for (;;) {
            std::deque<Pending> batch;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return !queue_.empty(); });
                // Takes the whole backlog and lets go of the lock before any disk work, so callers
                // can queue while a batch is written. The notify wakes those held at the full
                // backlog.
                batch.swap(queue_);
                changed_.notify_all();
            }
            while (!batch.empty()) {
                // A copy, because pop_front destroys the event it came from while the path is
                // still being compared.
                const std::string path = batch.front().path;
                // The connection is kept while the path stays the same. Events for stores A, A, B
                // make two transactions, with a reopen before the second. After a failed open db
                // is empty, so the next run tries again.
                if (!db || openPath != path) {
                    db.emplace();
                    openPath = path;
                    if (!openStore(*db, path)) db.reset();
                }
                if (db) sqlite3_exec(db->db, "BEGIN", nullptr, nullptr, nullptr);
                std::optional<sqlite::Statement> insert;
                if (db) insert.emplace(db->db, "INSERT INTO events (class, name, payload, timestamp) VALUES (?, ?, ?, ?)");
                uint64_t done = 0;
                while (!batch.empty() && batch.front().path == path) {
                    if (insert && *insert) write(*db, *insert, batch.front());
                    batch.pop_front();
                    // Events that could not be written count as well; otherwise written_ would
                    // never reach the target and flush would wait forever.
                    ++done;
                }
                insert.reset();
                if (db && sqlite3_exec(db->db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
                    logger().error("events not logged: %s", std::string(sqlite3_errmsg(db->db)));
                // Counted once committed: a flush returns only then.
                std::lock_guard lock(mutex_);
                written_ += done;
                changed_.notify_all();
            }
        }
    }

    static void write(sqlite::Db &db, sqlite::Statement &insert, const Pending &e) {
        auto bytes = plist::serialize(e.payload, plist::Format::Binary);
        if (!bytes) {
            logger().error("event %s: payload cannot be stored", e.name);
            return;
        }
        // One statement serves the whole run, and SQLite refuses new bindings on a stepped
        // statement until it is reset.
        sqlite3_reset(insert.stmt);
        sqlite3_clear_bindings(insert.stmt);
        sqlite3_bind_int(insert.stmt, 1, e.eventClass);
        sqlite3_bind_text(insert.stmt, 2, e.name.data(), static_cast<int>(e.name.size()), SQLITE_TRANSIENT);
        // SQLITE_TRANSIENT makes SQLite copy the data, so the binding does not depend on the local
        // bytes after this function returns.
        sqlite3_bind_blob(insert.stmt, 3, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
        sqlite3_bind_double(insert.stmt, 4, e.timestamp);
        if (sqlite3_step(insert.stmt) != SQLITE_DONE)
            logger().error("event %s not logged: %s", e.name, std::string(sqlite3_errmsg(db.db)));
    }

    std::mutex mutex_;
    // Shared by callers waiting for room, flushes waiting for the count and the thread waiting for
    // work, so a change must wake all of them, not one.
    std::condition_variable changed_;
    std::deque<Pending> queue_;
    uint64_t logged_ = 0, written_ = 0;
    // Declared last: members are built in order, and run() uses the ones above as soon as the
    // thread starts.
    std::thread thread_;
};

}  // namespace

bool PLLogRegisteredEvent(int32_t eventClass, const std::string &name, const Value &payload) {
    if (!payload.isDictionary()) return false;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Time and path are taken here, not in the writer, so a delay or a changed data root before
    // the write does not alter them.
    Writer::shared().enqueue(Pending{paths::resolve(kStorePath), eventClass, name, payload, now});
    return true;
}

void flush() { Writer::shared().flush(); }

std::vector<RegisteredEvent> registeredEvents(const std::string &name) {
    flush();
    std::vector<RegisteredEvent> events;
    sqlite::Db db;
    if (!openStore(db, paths::resolve(kStorePath))) return events;
    sqlite::Statement select(db.db, name.empty()
                                        ? "SELECT number, class, name, payload, timestamp FROM events ORDER BY number"
                                        : "SELECT number, class, name, payload, timestamp FROM events WHERE name = ? "
                                          "ORDER BY number");
    if (!select) return events;
    // Only the query with a name has a placeholder to bind.
    if (!name.empty()) sqlite3_bind_text(select.stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(select.stmt) == SQLITE_ROW) {
        RegisteredEvent e;
        e.number = sqlite3_column_int64(select.stmt, 0);
        e.eventClass = sqlite3_column_int(select.stmt, 1);
        if (auto text = sqlite3_column_text(select.stmt, 2)) e.name = reinterpret_cast<const char *>(text);
        const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(select.stmt, 3));
        const int size = sqlite3_column_bytes(select.stmt, 3);
        // A payload that does not parse becomes an empty Value, and the event is still returned.
        if (blob && size > 0) e.payload = plist::parse(std::span<const uint8_t>(blob, size)).value_or(Value());
        e.timestamp = sqlite3_column_double(select.stmt, 4);
        events.push_back(std::move(e));
    }
    return events;
}

}  // namespace platform::powerlog
