#include "platform/sqlite/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"

namespace platform::sqlite {

Db::~Db() {
    if (db) sqlite3_close_v2(db);
}

Statement::Statement(sqlite3 *db, const char *sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        stmt = nullptr;
    }
}

Statement::~Statement() { sqlite3_finalize(stmt); }

void CachedStatement::forget() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db_ = nullptr;
}

CachedStatement::Use::Use(CachedStatement &cache, sqlite3 *db, const char *sql) {
    if (cache.stmt_ && cache.db_ != db) cache.forget();
    if (!cache.stmt_ && db) {
        if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &cache.stmt_, nullptr) != SQLITE_OK) {
            sqlite3_finalize(cache.stmt_);
            cache.stmt_ = nullptr;
            return;
        }
        cache.db_ = db;
    }
    stmt = cache.stmt_;
}

CachedStatement::Use::~Use() {
    if (!stmt) return;
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
}

namespace {

// SQLite counts every allocation it makes under one process-wide lock,
// unless told otherwise before its first use; nothing here reads those
// counts. Set while the program starts, before any thread can use SQLite (a
// process that already did keeps counting: SQLite refuses the change).
[[maybe_unused]] const bool kAllocationsUncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// The code of the last failure of an open on this thread: whether the file
// was damaged.
thread_local int tFailedCode = SQLITE_OK;

std::optional<std::string> failed(Db &handle, const std::string &what) {
    tFailedCode = handle.db ? sqlite3_errcode(handle.db) : SQLITE_OK;
    std::string why = what + ": " + (handle.db ? sqlite3_errmsg(handle.db) : "no store");
    sqlite3_close_v2(handle.release());
    return why;
}

std::optional<std::string> failed(Db &handle, const std::string &what, const std::string &message) {
    tFailedCode = handle.db ? sqlite3_errcode(handle.db) : SQLITE_OK;
    sqlite3_close_v2(handle.release());
    return what + ": " + message;
}

bool busy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Some busy answers come without SQLite's busy handler being asked: a store
// another connection is making or turning to write-ahead logging at the same
// moment (the first boot, when several processes meet it). They are tried
// again until the store's busy time-out has passed.
template <class Attempt>
int whileBusy(int timeoutMs, Attempt &&attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int rc = attempt();
    while (busy(rc) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        rc = attempt();
    }
    return rc;
}

std::optional<std::string> execWhileBusy(sqlite3 *db, const char *sql, int timeoutMs) {
    std::optional<std::string> why;
    whileBusy(timeoutMs, [&] {
        why = exec(db, sql);
        return why ? sqlite3_errcode(db) : SQLITE_OK;
    });
    return why;
}

// Runs the steps the store has not had, in one transaction that also
// records the new version. The version is read again inside it: another
// process may have brought the store up to date meanwhile.
std::optional<std::string> migrate(Db &handle, const std::string &path, const std::vector<const char *> &schema,
                                   int busyTimeoutMs) {
    const int target = static_cast<int>(schema.size());
    auto version = schemaVersion(handle.db);
    if (!version) return failed(handle, "cannot read the version of " + path);
    // The version is the file's: one below zero names no step.
    if (*version < 0)
        return failed(handle, "cannot open " + path, "its version " + std::to_string(*version) + " is no version");
    if (*version == target) return std::nullopt;
    if (*version < target) {
        if (auto why = execWhileBusy(handle.db, "BEGIN IMMEDIATE", busyTimeoutMs))
            return failed(handle, "cannot set up " + path, *why);
        version = schemaVersion(handle.db);
        std::optional<std::string> why;
        if (!version) why = "the version cannot be read";
        else if (*version < 0) why = "its version " + std::to_string(*version) + " is no version";
        for (int step = version.value_or(target); !why && step < target; ++step) why = exec(handle.db, schema[step]);
        if (!why && *version < target)
            why = exec(handle.db, ("PRAGMA user_version = " + std::to_string(target)).c_str());
        if (!why) why = exec(handle.db, "COMMIT");
        if (why) {
            // The step's failure tells whether the file is damaged, not the rollback's.
            const int code = sqlite3_errcode(handle.db);
            exec(handle.db, "ROLLBACK");
            auto failure = failed(handle, "cannot set up " + path, *why);
            tFailedCode = code;
            return failure;
        }
    }
    if (*version > target)
        return failed(handle, "cannot open " + path,
                      "its version " + std::to_string(*version) + " is newer than " + std::to_string(target));
    return std::nullopt;
}

std::optional<std::string> openOnce(Db &handle, const std::string &path, const Options &options) {
    tFailedCode = SQLITE_OK;
    if (options.create) {
        const auto slash = path.rfind('/');
        if (slash != std::string::npos && slash > 0) {
            const std::string folder = path.substr(0, slash);
            if (!paths::makeDirectories(folder, options.folderMode)) return "cannot make " + folder + ": no store";
        }
    }
    // The device refuses the file itself while its class is shut; SQLite
    // then never sees it. Its journal files follow the database.
    const bool existed = ::access(path.c_str(), F_OK) == 0;
    if (int e = keystore::checkProtectedOpen(
            path, O_RDWR | (options.create ? O_CREAT : 0) | (options.followSymlink ? 0 : O_NOFOLLOW),
            options.protectionClass))
        return "cannot open " + path + ": " + std::strerror(e) +
               (e == EPERM ? " (its protection class is shut while the device is locked)" : "");
    const int flags = SQLITE_OPEN_READWRITE | (options.create ? SQLITE_OPEN_CREATE : 0) |
                      (options.serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX) |
                      (options.followSymlink ? 0 : SQLITE_OPEN_NOFOLLOW);
    if (sqlite3_open_v2(path.c_str(), &handle.db, flags, nullptr) != SQLITE_OK)
        return failed(handle, "cannot open " + path);
    sqlite3_busy_timeout(handle.db, options.busyTimeoutMs);
    if (!existed && ::access(path.c_str(), F_OK) == 0)
        keystore::setProtectionClassOfPath(path, options.protectionClass, options.followSymlink);
    // Before anything is written: the journal files take the database's mode.
    if (options.fileMode) ::chmod(path.c_str(), *options.fileMode);
    if (options.journal == Journal::kWriteAhead && !options.schema.empty()) {
        // The mode is kept in the file: later connections find it set.
        const int rc = whileBusy(options.busyTimeoutMs, [&] {
            Statement mode(handle.db, "PRAGMA journal_mode=WAL");
            return mode ? sqlite3_step(mode.stmt) : sqlite3_errcode(handle.db);
        });
        if (rc != SQLITE_ROW) return failed(handle, "cannot set up " + path);
    }
    if (options.sync != Sync::kDefault) {
        const char *pragma = options.sync == Sync::kNormal ? "PRAGMA synchronous=NORMAL"
                             : options.sync == Sync::kOff  ? "PRAGMA synchronous=OFF"
                                                           : "PRAGMA synchronous=FULL";
        if (auto why = exec(handle.db, pragma))
            return failed(handle, "cannot set up " + path, *why);
    }
    if (options.schema.empty()) return std::nullopt;
    return migrate(handle, path, options.schema, options.busyTimeoutMs);
}

bool damaged(int code) { return (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB; }

}  // namespace

std::optional<std::string> open(Db &handle, const std::string &path, const Options &options, std::string *setAside) {
    auto why = openOnce(handle, path, options);
    if (!why || !options.setAsideDamaged || !damaged(tFailedCode)) return why;
    // The journals go with it: a log left behind would be played into the
    // new store, and the damaged one may need it to be read again.
    if (!paths::setAsideUnreadable(path, {"-wal", "-shm", "-journal"})) return why;
    if (setAside) *setAside = *why;
    return openOnce(handle, path, options);
}

struct BackgroundCheckpoint::State {
    sqlite3 *writer = nullptr;
    Db db;
    int askedAt = 0;  // the log's size at the last request (under the writer's commit)
    std::mutex mutex;
    std::condition_variable cv;
    bool due = false;
    bool running = false;  // a checkpoint, of either connection
    bool stopping = false;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return stopping || (due && !running); });
            if (stopping) return;
            due = false;
            running = true;
            lock.unlock();
            // Passive: it copies what no reader still needs and never holds
            // up a writer.
            sqlite3_wal_checkpoint_v2(db.db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            lock.lock();
            running = false;
            cv.notify_all();
        }
    }

    // After each of the writer's commits, with the log's size in pages; the
    // log starts again from its beginning at the first commit after a
    // checkpoint has copied all of it.
    static int walHook(void *self, sqlite3 *writer, const char *name, int pages) {
        auto *s = static_cast<State *>(self);
        if (pages < s->askedAt) s->askedAt = 0;
        // The first request at kPages; while the log has not started over
        // since, one more each kFollowPages. Commits that never pause
        // outrun every checkpoint, but the log stays synced nearly to its
        // end, so the writer's own copy below waits for little of the disk.
        const int next = s->askedAt == 0 ? kPages : s->askedAt + kFollowPages;
        if (pages >= kWriterPages) {
            // Commits kept coming while each checkpoint synced, so none
            // caught up and the log grew on: the writer copies the rest
            // itself, as SQLite would, and the next commit starts it over.
            {
                std::unique_lock lock(s->mutex);
                s->cv.wait(lock, [&] { return !s->running; });
                s->running = true;
            }
            sqlite3_wal_checkpoint_v2(writer, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            std::lock_guard lock(s->mutex);
            s->running = false;
            s->askedAt = 0;
            s->cv.notify_all();
        } else if (pages >= next) {
            s->askedAt = pages;
            std::lock_guard lock(s->mutex);
            s->due = true;
            s->cv.notify_all();
        }
        return SQLITE_OK;
    }
};

BackgroundCheckpoint::BackgroundCheckpoint(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<BackgroundCheckpoint> BackgroundCheckpoint::start(sqlite3 *writer, const std::string &path,
                                                                 Options options, std::string *why) {
    if (!writer) {
        if (why) *why = "no store";
        return nullptr;
    }
    // The writer has set the store up; this one only reaches it, with the
    // writer's syncing (a checkpoint syncs as its connection is set to).
    options.create = false;
    options.schema.clear();
    options.serialized = false;
    options.setAsideDamaged = false;  // the writer's store: never moved from under it
    auto state = std::make_unique<State>();
    if (auto failed = open(state->db, path, options)) {
        if (why) *why = *failed;
        return nullptr;
    }
    state->writer = writer;
    State *s = state.get();
    s->thread = std::thread([s] { s->run(); });
    // In place of the writer's own automatic checkpoint.
    sqlite3_wal_hook(writer, &State::walHook, s);
    return std::unique_ptr<BackgroundCheckpoint>(new BackgroundCheckpoint(std::move(state)));
}

BackgroundCheckpoint::~BackgroundCheckpoint() {
    sqlite3_wal_autocheckpoint(state_->writer, kPages);
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->cv.notify_all();
    }
    state_->thread.join();
}

std::optional<int> schemaVersion(sqlite3 *db) {
    Statement s(db, "PRAGMA user_version");
    if (!s || sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int(s.stmt, 0);
}

std::optional<std::string> exec(sqlite3 *db, const char *sql) {
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
    std::string text = message ? message : "failed";
    sqlite3_free(message);
    return text;
}

void bindText(sqlite3_stmt *statement, int index, const std::string &text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace platform::sqlite
