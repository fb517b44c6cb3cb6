/*
 * Records play-activity events under a rising revision and reports where the record stands. The
 * work runs on the controller's serial queue, which is what guards Store: it has no lock of its
 * own and is opened by the first operation to reach it. In memory style the record lives and dies
 * with Store. In immediate style it is an SQLite file that other controllers may write too, so the
 * revision is read from the file again before it is reported or raised. Queued blocks hold the
 * store, not the controller, and so can outlast it.
 */
#include "platform/playactivity/play_activity_controller.h"

#include <cstdlib>
#include <map>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"

namespace platform::playactivity {

namespace {

const log::Handle &logHandle() {
    static const log::Handle handle("com.ovrin.playactivity", "controller");
    return handle;
}

// IF NOT EXISTS lets the schema meet a store that already has its tables. The value column has no
// declared type, so SQLite keeps the revision as the text that writeMeta binds.
const std::vector<const char *> kSchema = {
    "CREATE TABLE IF NOT EXISTS events (id INTEGER PRIMARY KEY, revision INTEGER NOT NULL, data BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value);"
    "CREATE TABLE IF NOT EXISTS endpoints (identifier TEXT PRIMARY KEY, revision INTEGER NOT NULL,"
    " token TEXT NOT NULL);",
};

}  // namespace

// The revision and token, with the events when they are kept in memory.
struct PlayActivityController::Store {
    bool persistent = false;
    sqlite::Db db;
    // Says that opening was tried, not that it worked; openFailure tells the two apart.
    bool opened = false;
    std::optional<std::string> openFailure;
    // For a persistent store this is a copy of the meta table and may lag behind it until
    // reload().
    PlayActivityRevisionInformation info;
    std::vector<PlayActivityEvent> memoryEvents;
    std::map<std::string, PlayActivityRevisionInformation> memoryEndpoints;

    // Tries once in the life of the store: a failure is kept, and later calls answer with it
    // without trying the file again. Whenever this returns false openFailure is set, which is why
    // callers may dereference it.
    bool open() {
        if (opened) return !openFailure;
        opened = true;
        if (!persistent) {
            info.revisionVersionToken = Value::Uuid::random().string();
            return true;
        }
        sqlite::Options options;
        options.schema = kSchema;
        openFailure = sqlite::open(db, paths::resolve(kPlayActivityDatabasePath), options);
        if (openFailure) {
            logHandle().error("Cannot open the play-activity store: %@", *openFailure);
            return false;
        }
        // Without a token in the file the count starts afresh: a random token and revision 0 are
        // saved at once, so that other controllers find the same pair.
        if (!reload()) {
            info.revisionVersionToken = Value::Uuid::random().string();
            info.revision = 0;
            if (!writeMeta()) {
                // Kept as a failure: later calls must not take the store as open.
                openFailure = std::string(sqlite3_errmsg(db.db));
                logHandle().error("Cannot start the play-activity store: %@", *openFailure);
                return false;
            }
        }
        return true;
    }

    std::optional<std::string> readMeta(const char *key) {
        sqlite::Statement st(db.db, "SELECT value FROM meta WHERE key = ?");
        if (!st) return std::nullopt;
        // SQLITE_STATIC makes no copy, so key must outlive the statement, as the string literals
        // passed by reload() do.
        sqlite3_bind_text(st.stmt, 1, key, -1, SQLITE_STATIC);
        if (sqlite3_step(st.stmt) != SQLITE_ROW) return std::nullopt;
        const unsigned char *text = sqlite3_column_text(st.stmt, 0);
        return text ? std::optional<std::string>(reinterpret_cast<const char *>(text)) : std::nullopt;
    }

    // The token and revision as the file holds them: other controllers (in
    // this process or another) record into the same store. False without a token.
    bool reload() {
        auto token = readMeta("token");
        if (!token) return false;
        auto revision = readMeta("revision");
        info.revisionVersionToken = *token;
        // A token without a revision reads as revision 0.
        info.revision = revision ? std::strtoull(revision->c_str(), nullptr, 10) : 0;
        return true;
    }

    bool writeMeta() {
        // Both rows go in with one statement, so a new token is not saved without its revision.
        sqlite::Statement st(db.db, "INSERT OR REPLACE INTO meta (key, value) VALUES ('token', ?), ('revision', ?)");
        if (!st) return false;
        sqlite::bindText(st.stmt, 1, info.revisionVersionToken);
        sqlite::bindText(st.stmt, 2, std::to_string(info.revision));
        return sqlite3_step(st.stmt) == SQLITE_DONE;
    }

    std::optional<Error> record(const std::vector<std::shared_ptr<PlayActivityEvent>> &events) {
        if (!open()) return Error::make(kPlayActivityErrorDomain, kPlayActivityErrorStoreUnavailable, *openFailure);
        if (!persistent) {
            for (const auto &e : events)
                if (e) memoryEvents.push_back(*e);
            // One step for each batch, not for each event; an empty batch counts as well.
            ++info.revision;
            return std::nullopt;
        }
        // One transaction: a batch is recorded whole or not at all.
        if (sqlite::exec(db.db, "BEGIN IMMEDIATE")) return writeFailure();
        // Counted on from what the file holds now, under its write lock.
        const PlayActivityRevisionInformation known = info;
        reload();
        // The whole batch shares this number. If this controller last knew revision 5 and the file
        // holds 7, three events are all stored with 8, and meta then says 8.
        uint64_t next = info.revision + 1;
        sqlite::Statement st(db.db, "INSERT INTO events (revision, data) VALUES (?, ?)");
        bool ok = static_cast<bool>(st);
        for (const auto &e : events) {
            if (!ok) break;
            if (!e) continue;
            Bytes data = e->dataRepresentation();
            sqlite3_bind_int64(st.stmt, 1, static_cast<sqlite3_int64>(next));
            // SQLITE_TRANSIENT has SQLite take its own copy of the bytes.
            sqlite3_bind_blob(st.stmt, 2, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
            ok = sqlite3_step(st.stmt) == SQLITE_DONE;
            // The statement is used again for the next event, and SQLite refuses new bindings on
            // one that has been stepped and not reset.
            sqlite3_reset(st.stmt);
        }
        info.revision = next;
        // The order matters: after a failed insert neither the meta rows nor the commit is tried,
        // and the meta rows are written inside the transaction so that events and revision are
        // saved together. A failed COMMIT can leave the transaction open, so the rollback covers
        // that case too.
        if (!ok || !writeMeta() || sqlite::exec(db.db, "COMMIT")) {
            sqlite::exec(db.db, "ROLLBACK");
            // Puts back the pair known before the reload, so info does not show a revision that
            // was not saved.
            info = known;
            return writeFailure();
        }
        return std::nullopt;
    }

    Error writeFailure() const {
        return Error::make(kPlayActivityErrorDomain, kPlayActivityErrorWriteFailed, sqlite3_errmsg(db.db));
    }
};

std::shared_ptr<PlayActivityController> PlayActivityController::createWithWritingStyle(int64_t writingStyle) {
    // Other styles are refused here, so the constructor can treat whatever is not immediate as
    // memory.
    if (writingStyle != kPlayActivityWritingStyleMemory && writingStyle != kPlayActivityWritingStyleImmediate)
        return nullptr;
    return std::shared_ptr<PlayActivityController>(new PlayActivityController(writingStyle));
}

PlayActivityController::PlayActivityController(int64_t writingStyle)
    : writingStyle_(writingStyle),
      queue_(dispatch::Queue::createSerial("com.ovrin.playactivity.controller")),
      store_(std::make_shared<Store>()) {
    // Set before anything is queued, because open() looks at it on the first operation.
    // Constructing a controller opens no file.
    store_->persistent = writingStyle == kPlayActivityWritingStyleImmediate;
}

PlayActivityController::~PlayActivityController() = default;

void PlayActivityController::getRevisionInformationWithCompletionHandler(PlayActivityRevisionCompletion completion) {
    // The completion runs on the controller's queue and must be callable, as it is called on both
    // paths. It must not call recordedEvents or revisionForEndpointIdentifier on the same
    // controller: they wait for this serial queue, which would be waiting for them.
    queue_->async([store = store_, completion = std::move(completion)] {
        if (!store->open()) {
            completion(store->info, Error::make(kPlayActivityErrorDomain, kPlayActivityErrorStoreUnavailable,
                                                *store->openFailure));
            return;
        }
        // Picks up what other controllers have recorded since. If the file gives no token, the
        // last known pair is reported.
        if (store->persistent) store->reload();
        completion(store->info, std::nullopt);
    });
}

void PlayActivityController::recordPlayActivityEventsWithCompletionHandler(
    std::vector<std::shared_ptr<PlayActivityEvent>> events, PlayActivityCompletion completion) {
    queue_->async([store = store_, events = std::move(events), completion = std::move(completion)] {
        auto error = store->record(events);
        if (error) logHandle().error("Recording %zu play-activity events failed: %@", events.size(), *error);
        if (completion) completion(error);
    });
}

void PlayActivityController::setCurrentRevisionRevisionVersionTokenForEndpointIdentifierWithCompletionHandler(
    uint64_t revision, const std::string &token, const std::string &endpoint, PlayActivityCompletion completion) {
    // token and endpoint refer to the caller's strings, which may be gone when the block runs, so
    // they are captured as copies.
    queue_->async([store = store_, revision, token, endpoint, completion = std::move(completion)] {
        std::optional<Error> error;
        if (!store->open()) {
            error = Error::make(kPlayActivityErrorDomain, kPlayActivityErrorStoreUnavailable, *store->openFailure);
        } else if (!store->persistent) {
            // Stored as given, replacing the endpoint's earlier pair. It is not compared with the
            // store's own revision and does not change it.
            store->memoryEndpoints[endpoint] = {revision, token};
        } else {
            sqlite::Statement st(store->db.db,
                                 "INSERT OR REPLACE INTO endpoints (identifier, revision, token) VALUES (?, ?, ?)");
            bool ok = static_cast<bool>(st);
            if (ok) {
                sqlite::bindText(st.stmt, 1, endpoint);
                // SQLite integers are signed 64-bit. The cast keeps the bits, and
                // revisionForEndpointIdentifier casts them back to the same number.
                sqlite3_bind_int64(st.stmt, 2, static_cast<sqlite3_int64>(revision));
                sqlite::bindText(st.stmt, 3, token);
                ok = sqlite3_step(st.stmt) == SQLITE_DONE;
            }
            if (!ok) error = store->writeFailure();
        }
        if (completion) completion(error);
    });
}

std::vector<PlayActivityEvent> PlayActivityController::recordedEvents() {
    std::vector<PlayActivityEvent> out;
    // Waits its turn behind work already queued, so events handed in before this call are
    // included. Capturing by reference works because sync returns only after the block has run.
    queue_->sync([&] {
        if (!store_->open()) return;
        if (!store_->persistent) {
            out = store_->memoryEvents;
            return;
        }
        sqlite::Statement st(store_->db.db, "SELECT data FROM events ORDER BY id");
        while (st && sqlite3_step(st.stmt) == SQLITE_ROW) {
            // SQLite keeps this pointer valid only until the next step, so the event is decoded
            // within the same turn of the loop.
            auto *data = static_cast<const uint8_t *>(sqlite3_column_blob(st.stmt, 0));
            auto event = PlayActivityEvent::createWithDataRepresentation(
                data, static_cast<size_t>(sqlite3_column_bytes(st.stmt, 0)));
            // A row that does not decode is left out, so the result can be shorter than the table.
            if (event) out.push_back(*event);
        }
    });
    return out;
}

std::optional<PlayActivityRevisionInformation> PlayActivityController::revisionForEndpointIdentifier(
    const std::string &endpoint) {
    std::optional<PlayActivityRevisionInformation> out;
    queue_->sync([&] {
        // The empty answer is the same for a store that cannot be opened as for an endpoint that
        // has no revision set.
        if (!store_->open()) return;
        if (!store_->persistent) {
            auto it = store_->memoryEndpoints.find(endpoint);
            if (it != store_->memoryEndpoints.end()) out = it->second;
            return;
        }
        sqlite::Statement st(store_->db.db, "SELECT revision, token FROM endpoints WHERE identifier = ?");
        if (!st) return;
        sqlite::bindText(st.stmt, 1, endpoint);
        if (sqlite3_step(st.stmt) != SQLITE_ROW) return;
        const unsigned char *token = sqlite3_column_text(st.stmt, 1);
        out = PlayActivityRevisionInformation{static_cast<uint64_t>(sqlite3_column_int64(st.stmt, 0)),
                                              token ? reinterpret_cast<const char *>(token) : ""};
    });
    return out;
}

std::string PlayActivityController::description() const {
    return platform::format("<PlayActivityController writing style %lld>", static_cast<long long>(writingStyle_));
}

}  // namespace platform::playactivity
