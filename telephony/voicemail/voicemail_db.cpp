#include "telephony/voicemail/voicemail_db.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/ipc/lifecycle.h"
#include "platform/paths/paths.h"
#include "telephony/voicemail/general_log.h"

namespace telephony {

using platform::telephony::TPHVoicemailTranscript;

namespace {

constexpr const char *kCreateSQL =
    "create table if not exists vmmeta (vm_number INTEGER,ident INTEGER,remote_uid TEXT,date REAL,sender "
    "TEXT,callback TEXT,duration REAL,datapath TEXT,flags INTEGER,transcript_string TEXT, primary key (date,ident));";
constexpr const char *kCountSQL = "select count (*) from vmmeta where flags & 12 == 0;";
constexpr const char *kNthSQL =
    "select vm_number,ident,remote_uid,date,sender,callback,duration,datapath,flags,transcript_string from vmmeta "
    "where flags & 12 == 0  order by date desc, ident desc limit 1 offset ?;";
constexpr const char *kGetByIdSQL =
    "select vm_number,ident,remote_uid,date,sender,callback,duration,datapath,flags,transcript_string from vmmeta "
    "where ident = ?;";
constexpr const char *kInsertSQL =
    "insert into vmmeta (vm_number,ident,remote_uid,date,sender,callback,duration,datapath,flags,transcript_string) "
    "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";
constexpr const char *kDeleteSQL = "delete from vmmeta where ident = ? ;";
constexpr const char *kUpdateSQL = "update vmmeta set flags = ?, transcript_string = ? where ident = ? ;";
constexpr const char *kDeleteAllSQL = "delete from vmmeta;";
constexpr const char *kSelectAllDataPathSQL = "select  datapath from vmmeta;";

const platform::log::Handle &log() { return tph_general_log(); }

std::string databaseFile() { return platform::paths::resolve(kVoicemailDatabasePath); }

void prepare(sqlite3 *db, const char *sql, sqlite3_stmt **out, bool logFailure = true) {
    if (sqlite3_prepare_v2(db, sql, -1, out, nullptr) != SQLITE_OK) {
        *out = nullptr;
        if (logFailure) log().notice("SQL not understood: %s", sql);
    }
}

void bindText(sqlite3_stmt *stmt, int index, const std::string &text) {
    if (text.empty())
        sqlite3_bind_null(stmt, index);
    else
        sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt *stmt, int column) {
    const unsigned char *text = sqlite3_column_text(stmt, column);
    if (!text) return {};
    return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

void fill(TPHVoicemail &record, sqlite3_stmt *stmt) {
    record.voicemailNumber = sqlite3_column_int64(stmt, 0);
    record.identifier = sqlite3_column_int64(stmt, 1);
    record.remoteUID = sqlite3_column_int64(stmt, 2);
    record.date = sqlite3_column_double(stmt, 3);
    record.sender = columnText(stmt, 4);
    record.callbackNumber = columnText(stmt, 5);
    record.duration = sqlite3_column_int(stmt, 6);
    record.dataPath = columnText(stmt, 7);
    record.flags = sqlite3_column_int(stmt, 8);
    const std::string transcript = columnText(stmt, 9);
    if (!transcript.empty())
        record.voicemailTranscript = TPHVoicemailTranscript{record.voicemailNumber, transcript};
    else
        record.voicemailTranscript.reset();
}

// Steps a statement that was made in the text; its result code.
int runOnce(sqlite3 *db, const std::string &sql, int *prepareResult = nullptr) {
    sqlite3_stmt *stmt = nullptr;
    const int prepared = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
    if (prepareResult) *prepareResult = prepared;
    if (prepared != SQLITE_OK) return prepared;
    const int result = sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    return result;
}

// Removes a recording the store named, when it is one of the folder's own.
void removeRecording(const std::string &devicePath, const char *method) {
    if (devicePath.empty()) return;
    if (!TPHVoicemailIsRecordingPath(devicePath)) {
        log().error("%s: refused to delete a recording outside the voicemail folder", method);
        return;
    }
    const std::string file = platform::paths::resolve(devicePath);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
        log().notice("%s: failed to delete recording: %s", method, std::strerror(errno));
}

}  // namespace

std::string TPHVoicemailRecordingPath(int64_t voicemailNumber) {
    return std::string(kVoicemailFolder) + std::to_string(voicemailNumber) + ".amr";
}

bool TPHVoicemailIsRecordingPath(const std::string &devicePath) {
    const std::string folder = kVoicemailFolder;
    if (devicePath.size() <= folder.size() || devicePath.compare(0, folder.size(), folder) != 0) return false;
    std::string name = devicePath.substr(folder.size());
    if (name.size() < 5 || name.compare(name.size() - 4, 4, ".amr") != 0) return false;
    name.resize(name.size() - 4);
    size_t i = name[0] == '-' ? 1 : 0;
    if (i == name.size() || name.size() - i > 19) return false;
    for (; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

std::shared_ptr<platform::dispatch::Queue> TPHVoicemailDb::voicemailDBQueue() {
    static const auto queue = platform::dispatch::Queue::createSerial("TikoVMDB");
    return queue;
}

std::shared_ptr<TPHVoicemailDb> TPHVoicemailDb::sharedInstance() {
    static const auto instance = create();
    return instance;
}

std::shared_ptr<TPHVoicemailDb> TPHVoicemailDb::create() {
    std::shared_ptr<TPHVoicemailDb> db(new TPHVoicemailDb());
    db->start();
    return db;
}

void TPHVoicemailDb::start() {
    auto self = shared_from_this();
    voicemailDBQueue()->async([self] {
        self->createDb();
        self->migrateDb();
        self->openDb();
        self->prepareReadStatements();
    });
}

TPHVoicemailDb::~TPHVoicemailDb() {
    for (sqlite3_stmt *s : {_countStmt, _nthStmt, _getByIdStmt}) sqlite3_finalize(s);
    if (_dbConn) sqlite3_close(_dbConn);
}

void TPHVoicemailDb::createDb() {
    const std::string file = databaseFile();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
    bool fresh = !std::filesystem::exists(file, ec);
    int result = sqlite3_open_v2(file.c_str(), &_dbConn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result != SQLITE_OK) {
        log().notice("Sqlite create failed: %d", result);
        sqlite3_close(_dbConn);
        _dbConn = nullptr;
        return;
    }
    ::chmod(file.c_str(), 0600);
    int prepared = SQLITE_OK;
    int step = runOnce(_dbConn, kCreateSQL, &prepared);
    const auto damaged = [](int code) { return (code & 0xff) == SQLITE_NOTADB || (code & 0xff) == SQLITE_CORRUPT; };
    if (setAsideDamaged_ && (damaged(prepared) || damaged(step))) {
        // The rows are the phone's: a file that is no store is kept aside
        // and a new one begun, which the replication fills again.
        sqlite3_close(_dbConn);
        _dbConn = nullptr;
        if (!platform::paths::setAsideUnreadable(file, {"-journal", "-wal", "-shm"})) {
            log().error("The voicemail store does not read and cannot be set aside: %s", std::strerror(errno));
            return;
        }
        log().error("The voicemail store does not read (%d); it is set aside and a new one begun",
                    damaged(prepared) ? prepared : step);
        setAside_ = true;
        fresh = true;
        if (sqlite3_open_v2(file.c_str(), &_dbConn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            log().notice("Sqlite create failed: %d", sqlite3_errcode(_dbConn));
            sqlite3_close(_dbConn);
            _dbConn = nullptr;
            return;
        }
        ::chmod(file.c_str(), 0600);
        step = runOnce(_dbConn, kCreateSQL, &prepared);
    }
    if (prepared != SQLITE_OK) log().notice("SQL not understood: %s", kCreateSQL);
    // A new file has the transcript column from the start: it is at version 1.
    if (fresh && prepared == SQLITE_OK && step == SQLITE_DONE) runOnce(_dbConn, "PRAGMA user_version = 1;");
    if (sqlite3_close(_dbConn) != SQLITE_OK) log().notice("SQL database did not close correctly.");
    _dbConn = nullptr;
}

bool TPHVoicemailDb::setAsideDamagedStore() {
    bool out = false;
    voicemailDBQueue()->sync([&] { out = setAside_; });
    return out;
}

void TPHVoicemailDb::migrateDb() {
    int result = sqlite3_open_v2(databaseFile().c_str(), &_dbConn, SQLITE_OPEN_READWRITE, nullptr);
    if (result != SQLITE_OK) {
        log().notice("Sqlite open for migration failed: %d", result);
        sqlite3_close(_dbConn);
        _dbConn = nullptr;
        return;
    }
    int version = -1;
    {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(_dbConn, "PRAGMA user_version;", -1, &stmt, nullptr) != SQLITE_OK) {
            log().notice("SQLfor migration not understood: %s", "PRAGMA user_version;");
        } else if (sqlite3_step(stmt) == SQLITE_ROW) {
            version = sqlite3_column_int(stmt, 0);
            log().notice("current user_version: %d", version);
        }
        sqlite3_finalize(stmt);
    }
    if (version == 0 || version < -1) {
        platform::ipc::Transaction transaction;  // com.ovrin.tikophone.server.migratingDB
        if (runOnce(_dbConn, "BEGIN TRANSACTION") == SQLITE_DONE) {
            bool failed = false;
            int newVersion = version;
            if (version == 0) {
                log().notice("migrating from 0 to 1");
                const char *alter = "alter table vmmeta add column transcript_string text;";
                int prepared = SQLITE_OK;
                const int step = runOnce(_dbConn, alter, &prepared);
                if (prepared != SQLITE_OK) {
                    log().notice("SQLfor [%d] migration not understood: %s", prepared, alter);
                    failed = true;
                } else if (step == SQLITE_DONE) {
                    log().notice("migrated from 0 to 1");
                } else {
                    log().notice("failed to migrate from 0 to 1");
                    failed = true;
                }
                newVersion = failed ? 0 : 1;
            }
            if (!failed) {
                const std::string set = "PRAGMA user_version = " + std::to_string(newVersion) + ";";
                int prepared = SQLITE_OK;
                const int step = runOnce(_dbConn, set, &prepared);
                if (prepared != SQLITE_OK) {
                    log().notice("SQLfor [%d] migration not understood: %s", prepared, set);
                    failed = true;
                } else if (step != SQLITE_DONE) {
                    log().notice("failed to set user_version to %d", newVersion);
                    failed = true;
                } else {
                    log().notice("migration completed and updating userVersion to %d", newVersion);
                }
            }
            const int end = runOnce(_dbConn, failed ? "ROLLBACK TRANSACTION" : "COMMIT TRANSACTION");
            if (end != SQLITE_DONE) log().notice("SQL error [%d] shouldRollbackTransaction:%d", end, failed ? 1 : 0);
        }
    }
    if (sqlite3_close(_dbConn) != SQLITE_OK) log().notice("SQL database for migration did not close correctly.");
    _dbConn = nullptr;
}

void TPHVoicemailDb::openDb() {
    const int result = sqlite3_open_v2(databaseFile().c_str(), &_dbConn, dbMode(), nullptr);
    if (result != SQLITE_OK) {
        log().notice("Sqlite Open Failed: %d", result);
        sqlite3_close(_dbConn);
        _dbConn = nullptr;
        return;
    }
    sqlite3_busy_timeout(_dbConn, 2000);
}

void TPHVoicemailDb::prepareReadStatements() {
    if (!_dbConn) return;
    prepare(_dbConn, kCountSQL, &_countStmt, false);
    prepare(_dbConn, kNthSQL, &_nthStmt);
    prepare(_dbConn, kGetByIdSQL, &_getByIdStmt);
}

uint32_t TPHVoicemailDb::count() {
    uint32_t out = 0;
    voicemailDBQueue()->sync([&] {
        if (_countStmt && sqlite3_step(_countStmt) == SQLITE_ROW)
            out = static_cast<uint32_t>(sqlite3_column_int64(_countStmt, 0));
        else
            log().notice("SQL count error");
        if (_countStmt) sqlite3_reset(_countStmt);
    });
    return out;
}

std::shared_ptr<TPHVoicemail> TPHVoicemailDb::getObjectAtIndex(int64_t index) {
    auto record = std::make_shared<TPHVoicemail>();
    voicemailDBQueue()->sync([&] {
        int step = SQLITE_MISUSE;
        if (_nthStmt) {
            sqlite3_bind_int64(_nthStmt, 1, index);
            step = sqlite3_step(_nthStmt);
        }
        if (step == SQLITE_ROW)
            fill(*record, _nthStmt);
        else
            log().notice("SQL getNth error: %d", step);
        if (_nthStmt) sqlite3_reset(_nthStmt);
    });
    return record;
}

std::shared_ptr<TPHVoicemail> TPHVoicemailDb::byIdOnQueue(int64_t identifier) {
    if (!_getByIdStmt) return nullptr;
    std::shared_ptr<TPHVoicemail> out;
    sqlite3_bind_int64(_getByIdStmt, 1, identifier);
    if (sqlite3_step(_getByIdStmt) == SQLITE_ROW) {
        out = std::make_shared<TPHVoicemail>();
        fill(*out, _getByIdStmt);
    }
    sqlite3_reset(_getByIdStmt);
    return out;
}

std::shared_ptr<TPHVoicemail> TPHVoicemailDb::getById(uint32_t identifier) {
    std::shared_ptr<TPHVoicemail> out;
    voicemailDBQueue()->sync([&] { out = byIdOnQueue(static_cast<int64_t>(identifier)); });
    return out;
}

std::shared_ptr<TPHMutableVoicemailDb> TPHMutableVoicemailDb::sharedInstance() {
    static const auto instance = create();
    return instance;
}

std::shared_ptr<TPHMutableVoicemailDb> TPHMutableVoicemailDb::create() {
    std::shared_ptr<TPHMutableVoicemailDb> db(new TPHMutableVoicemailDb());
    db->setAsideDamaged_ = true;
    db->start();
    voicemailDBQueue()->async([db] { db->prepareWriteStatements(); });
    return db;
}

TPHMutableVoicemailDb::~TPHMutableVoicemailDb() {
    for (sqlite3_stmt *s : {_insertStmt, _deleteStmt, _updateStmt, _deleteAllStmt, _selectAllDataPathStmt})
        sqlite3_finalize(s);
}

void TPHMutableVoicemailDb::prepareWriteStatements() {
    if (!_dbConn) {
        for (const char *sql : {kInsertSQL, kDeleteSQL, kUpdateSQL, kDeleteAllSQL, kSelectAllDataPathSQL})
            log().notice("SQL not understood: %s", sql);
        return;
    }
    prepare(_dbConn, kInsertSQL, &_insertStmt);
    prepare(_dbConn, kDeleteSQL, &_deleteStmt);
    prepare(_dbConn, kUpdateSQL, &_updateStmt);
    prepare(_dbConn, kDeleteAllSQL, &_deleteAllStmt);
    prepare(_dbConn, kSelectAllDataPathSQL, &_selectAllDataPathStmt);
}

void TPHMutableVoicemailDb::insertVoicemail(const TPHVoicemail &record, Done done) {
    auto self = std::static_pointer_cast<TPHMutableVoicemailDb>(shared_from_this());
    voicemailDBQueue()->async([self, record, done] {
        bool written = false;
        if (sqlite3_stmt *s = self->_insertStmt) {
            sqlite3_bind_int64(s, 1, record.voicemailNumber);
            sqlite3_bind_int64(s, 2, record.identifier);
            sqlite3_bind_int64(s, 3, record.remoteUID);
            sqlite3_bind_double(s, 4, record.date);
            bindText(s, 5, record.sender);
            bindText(s, 6, record.callbackNumber);
            sqlite3_bind_int(s, 7, record.duration);
            bindText(s, 8, record.dataPath);
            sqlite3_bind_int(s, 9, record.flags);
            bindText(s, 10, record.voicemailTranscript ? record.voicemailTranscript->transcriptionString : "");
            const int step = sqlite3_step(s);
            // A row already stored under the key stays as it was.
            written = step == SQLITE_DONE || (step & 0xff) == SQLITE_CONSTRAINT;
            if (!written) log().error("SQL insert error: %d", step);
            sqlite3_reset(s);
            sqlite3_clear_bindings(s);
        }
        if (done) done(written);
    });
}

bool TPHMutableVoicemailDb::updateOnQueue(const TPHVoicemail &record) {
    sqlite3_stmt *s = _updateStmt;
    if (!s) return false;
    sqlite3_bind_int(s, 1, record.flags);
    bindText(s, 2, record.voicemailTranscript ? record.voicemailTranscript->transcriptionString : "");
    sqlite3_bind_int64(s, 3, record.identifier);
    const int step = sqlite3_step(s);
    if (step != SQLITE_DONE) log().error("SQL update error: %d", step);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return step == SQLITE_DONE;
}

bool TPHMutableVoicemailDb::deleteOnQueue(int64_t identifier) {
    sqlite3_stmt *s = _deleteStmt;
    if (!s) return false;
    sqlite3_bind_int64(s, 1, identifier);
    const int step = sqlite3_step(s);
    if (step != SQLITE_DONE) log().error("SQL delete error: %d", step);
    sqlite3_reset(s);
    return step == SQLITE_DONE;
}

void TPHMutableVoicemailDb::updateVoicemail(const TPHVoicemail &record, Done done) {
    auto self = std::static_pointer_cast<TPHMutableVoicemailDb>(shared_from_this());
    voicemailDBQueue()->async([self, record, done] {
        const bool written = self->updateOnQueue(record);
        if (done) done(written);
    });
}

void TPHMutableVoicemailDb::deleteVoicemail(const TPHVoicemail &record, Done done) {
    auto self = std::static_pointer_cast<TPHMutableVoicemailDb>(shared_from_this());
    const int64_t identifier = record.identifier;
    voicemailDBQueue()->async([self, identifier, done] {
        const bool written = self->deleteOnQueue(identifier);
        if (done) done(written);
    });
}

std::shared_ptr<TPHVoicemail> TPHMutableVoicemailDb::markAsRead(const TPHVoicemail &record) {
    std::shared_ptr<TPHVoicemail> stored;
    voicemailDBQueue()->sync([&] {
        stored = byIdOnQueue(record.identifier);
        if (!stored) return;
        stored->flags |= platform::telephony::kVoicemailFlagRead;
        updateOnQueue(*stored);
    });
    return stored;
}

std::shared_ptr<TPHVoicemail> TPHMutableVoicemailDb::markAsTrash(const TPHVoicemail &record, Done done) {
    std::shared_ptr<TPHVoicemail> stored;
    bool updated = true;
    voicemailDBQueue()->sync([&] {
        stored = byIdOnQueue(record.identifier);
        if (!stored) return;
        stored->flags |= platform::telephony::kVoicemailFlagTrashed;
        stored->flags &= ~platform::telephony::kVoicemailFlagDataAvailable;
        if (!stored->dataPath.empty()) updated = updateOnQueue(*stored);
    });
    if (!stored) {
        if (done) done(true);
        return nullptr;
    }
    removeRecording(stored->dataPath, "-[TPHMutableVoicemailDb markAsTrash:]");
    deleteVoicemail(*stored, [updated, done](bool deleted) {
        if (done) done(updated && deleted);
    });
    return stored;
}

void TPHMutableVoicemailDb::deleteAllVoicemailMetaAndBody() {
    voicemailDBQueue()->sync([&] {
        if (!_selectAllDataPathStmt || !_deleteAllStmt) return;
        int step;
        std::vector<std::string> recordings;
        while ((step = sqlite3_step(_selectAllDataPathStmt)) == SQLITE_ROW)
            recordings.push_back(columnText(_selectAllDataPathStmt, 0));
        sqlite3_reset(_selectAllDataPathStmt);
        // Rows whose recordings were not all read stay, with every recording:
        // a recording no row names would never go.
        if (step != SQLITE_DONE) {
            log().notice("SQL _selectAllDataPath error: %d", step);
            return;
        }
        for (const std::string &path : recordings)
            removeRecording(path, "-[TPHMutableVoicemailDb deleteAllVoicemailMetaAndBody]");
        sqlite3_step(_deleteAllStmt);
        sqlite3_reset(_deleteAllStmt);
    });
}

}  // namespace telephony
