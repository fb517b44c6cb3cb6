// The entry operations of the URL cache database: writing a response,
// looking one up, and the deletions.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "network/urlcache/storage_tasks.h"
#include "network/urlcache/url_cache_db.h"
#include "platform/log/log.h"
#include "platform/sqlite/savepoint.h"
#include "platform/urlload/file_store.h"
#include "platform/urlload/url.h"

namespace network {

namespace {

// Stores, finds and removes the entries of a URL cache held in three SQLite tables tied by
// entry_ID, with large bodies in files beside the database. A write checks the response
// dictionary, then inserts the entry or rewrites the one that has the key, and scope guards undo
// its work when a later step fails. Writes and deletions by key or host use the shared write
// connection under its lock; the date deletion, the shrink and the wipe open a connection of their
// own, and the listings use the read connection. Deletions of chosen entries remove rows first and
// body files after, since a kept row must still find its file.
const platform::log::Handle &logger() {
    static const auto *h = new platform::log::Handle("com.ovrin.webcached", "db");
    return *h;
}

// A number read as signed 32-bit; none when the value is not a number.
std::optional<int32_t> int32Of(const platform::Value &value) {
    // Integers keep their low 32 bits, read as signed, instead of being refused when too large:
    // 4294967295 becomes -1 and 4294967297 becomes 1. A length that wraps to a negative number
    // this way counts as no data in readPart.
    if (value.isUInt()) return static_cast<int32_t>(static_cast<uint32_t>(value.uintValue()));
    if (value.isInt()) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.intValue())));
    if (value.isReal()) {
        const double d = value.realValue();
        // A fraction is cut toward zero, so 12.9 gives 12. Infinities, NaN and magnitudes from
        // 2147483648 up give 0, because converting a double that does not fit the integer type is
        // undefined in C++.
        return std::isfinite(d) && std::fabs(d) < 2147483648.0 ? static_cast<int32_t>(d) : 0;
    }
    // None is kept apart from 0, so callers can refuse a value of the wrong type and still accept
    // a real zero.
    return std::nullopt;
}

// One blob column of an entry. When data is set it has at least one byte, because readPart leaves
// it unset for lengths below 1 and otherwise requires the size to equal the length.
struct Part {
    const platform::Bytes *data = nullptr;  // none: stored as NULL
};

// The parts of one cached-response dictionary, as the rules take them.
struct Response {
    int32_t hash = 0;
    int32_t policy = 0;
    // These parts and the partition are pointers handed out by the dictionary's values, not
    // copies, so the dictionary has to outlive the Response built from it.
    Part userInfo, body, responseObject, requestObject, protoProps;
    bool hasBody = false;
    const std::string *partition = nullptr;
    // Sum of the lengths of the parts that are present. A 200-byte response object with a
    // 5000-byte body gives 5200, which the write adds to the running cache usage.
    uint64_t declared = 0;
};

// A length key and its data: the length must match; 0 stores NULL.
bool readPart(const platform::Value &dict, const char *lengthKey, const char *dataKey, const char *lengthMessage,
              const char *dataMessage, Part *part, uint64_t *declared, bool optionalLength) {
    // A missing length is an error only where optionalLength is false, which is the case for the
    // body: a dictionary that has CC5 must also have CC6. For the other parts a missing length
    // reads as 0 and the part is stored as NULL.
    const platform::Value *length = dict.get(lengthKey);
    int32_t n = 0;
    if (length) {
        const auto read = int32Of(*length);
        if (!read) {
            logger().error("%s", lengthMessage);
            return false;
        }
        n = *read;
    } else if (!optionalLength) {
        logger().error("%s", lengthMessage);
        return false;
    }
    // Zero and negative lengths end here before the data key is looked at, so data sent along with
    // a length of 0 is ignored, not refused.
    if (n < 1) return true;
    const platform::Value *data = dict.get(dataKey);
    if (!data || !data->isData()) {
        logger().error("%s", dataMessage);
        return false;
    }
    // The cast cannot turn a negative number into a huge size, as n is at least 1 by now. A length
    // of 10 with 9 bytes of data refuses the whole response, since a mismatch makes readResponse
    // return none.
    if (data->asData()->size() != static_cast<size_t>(n)) {
        logger().error("writeDBwithCachedResponse - length of %s does not match its data", dataKey);
        return false;
    }
    part->data = data->asData();
    *declared += static_cast<uint64_t>(n);
    return true;
}

// Turns the dictionary into a Response before any row is touched, so a malformed one leaves the
// database as it was. Only the hash, CC1, is required; a missing CC2 gives policy 0, and a missing
// CC13 gives no partition. A key that is present with the wrong type fails the whole response.
std::optional<Response> readResponse(const platform::Value &dict) {
    Response r;
    const platform::Value *hash = dict.get("CC1");
    const auto hashValue = hash ? int32Of(*hash) : std::nullopt;
    if (!hashValue) {
        logger().error("writeDBwithCachedResponse - no hash key provided");
        return std::nullopt;
    }
    r.hash = *hashValue;
    if (const platform::Value *policy = dict.get("CC2")) {
        const auto value = int32Of(*policy);
        if (!value) {
            logger().error("writeDBwithCachedResponse - no storage policy provided");
            return std::nullopt;
        }
        r.policy = *value;
    }
    if (!readPart(dict, "CC3", "CC4", "writeDBwithCachedResponse - no user info length provided",
                  "writeDBwithCachedResponse - no user info data provided", &r.userInfo, &r.declared, true))
        return std::nullopt;
    if (const platform::Value *body = dict.get("CC5")) {
        if (!body->isData()) {
            logger().error("writeDBwithCachedResponse - no receiver data provided");
            return std::nullopt;
        }
        if (!readPart(dict, "CC6", "CC5", "writeDBwithCachedResponse - no receiver data length provided",
                      "writeDBwithCachedResponse - no receiver data provided", &r.body, &r.declared, false))
            return std::nullopt;
        // An empty body is stored as none.
        r.hasBody = r.body.data != nullptr;
    }
    if (!readPart(dict, "CC7", "CC8", "writeDBwithCachedResponse - no response object length provided",
                  "writeDBwithCachedResponse - no response data provided", &r.responseObject, &r.declared, true) ||
        !readPart(dict, "CC9", "CC10", "writeDBwithCachedResponse - no request length provided",
                  "writeDBwithCachedResponse - no request data provided", &r.requestObject, &r.declared, true) ||
        !readPart(dict, "CC11", "CC12", "writeDBwithCachedResponse - no proto props length provided",
                  "writeDBwithCachedResponse - no proto props data provided", &r.protoProps, &r.declared, true))
        return std::nullopt;
    if (const platform::Value *partition = dict.get("CC13")) {
        if (!partition->isString()) {
            logger().error("writeDBwithCachedResponse - invalid partition value provided");
            return std::nullopt;
        }
        r.partition = partition->asString();
    }
    return r;
}

// SQLITE_TRANSIENT makes SQLite take its own copy during the bind, so the prepared statement never
// points at memory of a dictionary that has gone. The price is one extra copy of each blob.
int bindPart(sqlite3_stmt *statement, int index, const Part &part) {
    if (!part.data) return sqlite3_bind_null(statement, index);
    return sqlite3_bind_blob64(statement, index, part.data->data(), part.data->size(), SQLITE_TRANSIENT);
}

// The length is passed explicitly, so the text is bound at its full size and does not depend on a
// terminator.
int bindText(sqlite3_stmt *statement, int index, const std::string &text) {
    return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

namespace {

// The body's place: inline bytes, a file name, or none.
struct BodyBinding {
    // The flag tells readers how to take the data column: 0 for bytes held in the row, 1 for a
    // file name put in their place. It has to change together with the column, or a file name
    // would be read as a body.
    int flag = 0;  // -1: NULL
    const platform::Bytes *bytes = nullptr;
    std::string fileName;
};

// The two indexes are parameters because the statements order their columns differently: the
// insert has the flag at 2 and the data at 3, the update the data at 1 and the flag at 2. A file
// name wins over bytes when both are set, and with neither the data is NULL.
int bindBody(sqlite3_stmt *statement, int flagIndex, int dataIndex, const BodyBinding &body) {
    int rc = body.flag < 0 ? sqlite3_bind_null(statement, flagIndex) : sqlite3_bind_int(statement, flagIndex, body.flag);
    if (rc != SQLITE_OK) return rc;
    if (!body.fileName.empty()) return bindText(statement, dataIndex, body.fileName);
    if (body.bytes) return sqlite3_bind_blob64(statement, dataIndex, body.bytes->data(), body.bytes->size(), SQLITE_TRANSIENT);
    return sqlite3_bind_null(statement, dataIndex);
}

}  // namespace

bool QFURLStorageURLCacheDB::writeDBwithCachedResponse_NoLockWithKeyTaskManager(const platform::Value &response,
                                                                               const std::string &key,
                                                                               QFURLStorageTaskManager *taskManager) {
    // A limit below 1 turns storing off before the database is even opened. The open also comes
    // before the statement checks below because the prepared statements belong to the write
    // connection.
    if (_maxDBSize < 1 || !openAndPrepareWriteCacheDB_NoLock()) return false;
    if (!response.isDictionary() || key.empty()) return false;
    const auto parts = readResponse(response);
    if (!parts) return false;
    if (!_sqlInsertStmtResponse) {
        logger().error(
            "writeDBwithCachedResponse-ERROR: task-mgr=%@ (_dbWriteConnection=%p) insert SQL stmnt. is nil for "
            "storage: %@",
            static_cast<const void *>(taskManager), static_cast<const void *>(_dbWriteConnection), _dbPathDirectory);
        return false;
    }
    sqlite3_stmt *const all[] = {_sqlInsertStmtResponse, _sqlInsertStmtBlobData, _sqlInsertStmtReceiverData,
                                 _sqlUpdateResponseStmt, _sqlUpdateBlobDataStmt, _sqlUpdateReceiverDataStmt};
    // The statements are prepared once and used again for later writes, so each exit must leave
    // them reset and unbound. Otherwise the next write could meet a statement still in progress or
    // inherit a value from this entry. Being declared before the other guards, this one runs after
    // them.
    struct ResetAll {
        sqlite3_stmt *const *statements;
        ~ResetAll() {
            for (int i = 0; i < 6; ++i)
                if (statements[i]) {
                    sqlite3_reset(statements[i]);
                    sqlite3_clear_bindings(statements[i]);
                }
        }
    } resetAll{all};
    // A body file made under a new name for rows that are then undone goes with them.
    struct NewFile {
        // Its destructor runs after that of the undo guard, which is declared later in an inner
        // scope, so the rows naming the file are deleted before the file is. The name stays empty
        // for inline bodies and for a rewrite into the entry's existing file, and then there is
        // nothing to remove.
        QFURLStorageURLCacheDB *db;
        std::string name;
        bool kept = false;
        ~NewFile() {
            if (kept || name.empty()) return;
            if (auto store = db->bodyFileStore()) store->removeFile(name.c_str());
        }
    } newFile{this, {}};

    const int32_t threshold = _minSizeForFileSystemBackedCacheItem;
    // The threshold itself counts as large: with the default of 4096, a body of 4096 bytes goes to
    // a file and one of 4095 stays in the row. A negative threshold becomes a huge size_t in the
    // cast, so no body reaches it and all stay inline.
    const bool large = parts->hasBody && parts->body.data->size() >= static_cast<size_t>(threshold);
    // Writes the body to its file: the bytes written.
    auto writeFile = [&](const std::string &name) -> size_t {
        auto one = platform::urlload::OneResponseStore::create(_dbPathDirectory, *parts->body.data, name, bodyFolderDescriptor());
        // 0 stands both for a store that could not be created and for a write that produced
        // nothing. A large body is never empty, so callers can read 0 as failure.
        return one ? one->writeBodyFile() : 0;
    };
    const auto client = taskManager ? taskManager->nbxConnectionToRemoteEndpoint() : nullptr;
    // Told once the entry naming the file is stored and its batch commits,
    // never for one undone.
    std::string fileBacked;
    auto notify = [&](const std::string &name) { fileBacked = name; };

    sqlite3_stmt *insert = _sqlInsertStmtResponse;
    // The chain stops at the first bind that fails and remembers its message, so the statement is
    // never run with a parameter left unbound. A missing partition is bound as NULL, which keeps
    // it distinct from an empty partition name.
    const char *failedBind = nullptr;
    if (sqlite3_bind_int(insert, 1, 0) != SQLITE_OK) failedBind = "writeDBwithCachedResponse-ERROR: %d bind of response version for item: %@";
    else if (sqlite3_bind_int64(insert, 2, static_cast<uint32_t>(parts->hash)) != SQLITE_OK) failedBind = "writeDBwithCachedResponse-ERROR: bind of hash for item: %@";
    else if (sqlite3_bind_int(insert, 3, parts->policy) != SQLITE_OK) failedBind = "writeDBwithCachedResponse-ERROR: bind of storage policy for item: %@";
    else if (bindText(insert, 4, key) != SQLITE_OK) failedBind = "writeDBwithCachedResponse-ERROR: bind of key for item: %@";
    else if (parts->partition ? bindText(insert, 5, *parts->partition) != SQLITE_OK : sqlite3_bind_null(insert, 5) != SQLITE_OK)
        failedBind = parts->partition ? "writeDBwithCachedResponse-ERROR: bind of partition value for item: %@"
                                      : "writeDBwithCachedResponse-ERROR: bind of 0 partition value for item: %@";
    // Only the message for the response version has a %d, so the error code is passed just for
    // that one. A new message that has %d must take the code first and the key second to match
    // this call.
    if (failedBind) {
        if (std::string_view(failedBind).find("%d") != std::string_view::npos)
            logger().error(failedBind, sqlite3_errcode(_dbWriteConnection), key);
        else
            logger().error(failedBind, key);
        return false;
    }
    // The insert is tried first, and its result chooses the path: success means a new key, a
    // constraint failure means the key is already stored and its entry is rewritten. Any other
    // result gives up without touching an existing entry.
    const int rc = stepSQLStatementToCompletionWithRetry(insert, kCacheStatementRetryCount);
    sqlite3_reset(insert);

    // An entry's rows stay together or go: a response row left without the
    // others is a key that no later write, deletion by key or shrink
    // reaches, and a rewrite stopped part way leaves rows that disagree
    // with each other or name a body file already removed. A failure once
    // the response row is written takes out the entry, with its own file.
    struct UndoEntry {
        // Armed as soon as the response row exists and disarmed by setting stored once the blob
        // and receiver rows are written too. Each return between those points therefore removes
        // the entry, which is why the code there can simply return false.
        QFURLStorageURLCacheDB *db;
        int64_t entry;
        // Empty for a fresh entry, whose new file the newFile guard removes. It is set for a
        // rewrite of an entry that already had its own file, because that file has to go along
        // with the entry.
        std::string file;
        bool stored = false;
        ~UndoEntry() {
            if (stored) return;
            // A statement that failed part way may still be active on this connection, so the four
            // that could have run are reset before the deletes start.
            for (sqlite3_stmt *done : {db->_sqlInsertStmtBlobData, db->_sqlInsertStmtReceiverData,
                                       db->_sqlUpdateBlobDataStmt, db->_sqlUpdateReceiverDataStmt})
                if (done) sqlite3_reset(done);
            for (sqlite3_stmt *remove :
                 {db->_sqlDeleteStmtResponse, db->_sqlDeleteStmtBlobData, db->_sqlDeleteStmtReceiverData}) {
                // Each delete is tried even when an earlier one is missing or fails, so that as
                // many of the entry's rows as possible go. The results are not reported, as the
                // write is already returning false.
                if (!remove) continue;
                sqlite3_bind_int64(remove, 1, entry);
                db->stepSQLStatementToCompletionWithRetry(remove, kCacheStatementRetryCount);
                sqlite3_reset(remove);
            }
            if (!file.empty()) db->takeBodyFileWithItsRows(file);
        }
    };
    if (rc == SQLITE_OK) {
        // The row id has to be read before any further insert on this connection replaces it. It
        // becomes the entry_ID that ties the blob and receiver rows to the response row.
        const int64_t entry = sqlite3_last_insert_rowid(_dbWriteConnection);
        UndoEntry undo{this, entry, {}};
        // Checked only after the undo guard is in place, so a missing statement also takes out the
        // response row that was just inserted.
        if (!_sqlInsertStmtBlobData || !_sqlInsertStmtReceiverData) return false;
        BodyBinding body;
        // The inline bytes are set even for a large body. If its file cannot be written they stay
        // in place as the fallback, and the entry is still stored, only inside the database.
        if (parts->hasBody) body.bytes = parts->body.data;
        if (large) {
            const std::string name = platform::urlload::FileResponseStore::newBodyFileName();
            const size_t written = writeFile(name);
            if (written > 0) {
                // The name is given to the guard at once, so a bind or step that fails later
                // removes the file. The binding is then replaced as a whole, which drops the
                // inline bytes and keeps the body from being stored twice.
                newFile.name = name;
                _currentFSBackedUsage += written;
                body = {1, nullptr, name};
                notify(name);
            } else {
                logger().error("ERROR: failed to write cached response to %@. Falling back to old persistent store mechanism.",
                               _dbPathDirectory);
            }
        }
        sqlite3_stmt *blob = _sqlInsertStmtBlobData, *receiver = _sqlInsertStmtReceiverData;
        if (sqlite3_bind_int64(blob, 1, entry) != SQLITE_OK || bindPart(blob, 2, parts->responseObject) != SQLITE_OK ||
            bindPart(blob, 3, parts->requestObject) != SQLITE_OK || sqlite3_bind_int64(receiver, 1, entry) != SQLITE_OK)
            return false;
        if (const int bound = bindBody(receiver, 2, 3, body); bound != SQLITE_OK) {
            logger().error("ERROR: writeDBwithCachedResponse -bind Receiver-receiverData: %d\n", bound);
            return false;
        }
        if (bindPart(blob, 4, parts->protoProps) != SQLITE_OK || bindPart(blob, 5, parts->userInfo) != SQLITE_OK)
            return false;
        if (stepSQLStatementToCompletionWithRetry(blob, kCacheStatementRetryCount) != SQLITE_OK) return false;
        sqlite3_reset(blob);
        const int stored = stepSQLStatementToCompletionWithRetry(receiver, kCacheStatementRetryCount);
        if (stored != SQLITE_OK) {
            logger().error("writeDBwithCachedResponse-stored into DB FAILED-for item: %@. Error-code=%d", key, stored);
            return false;
        }
        undo.stored = true;
    } else if (rc == SQLITE_CONSTRAINT) {
        // The lookup supplies the id to update and, for a file-backed entry, its file name.
        // Finding nothing means that the constraint failure did not come from a stored entry that
        // can be rewritten, so the write fails.
        const auto existing = getEntryIDandReceiverDataForRequestKeyKeyLength(key.data(), key.size());
        if (!existing || existing->entryID == 0) return false;
        sqlite3_stmt *update = _sqlUpdateResponseStmt;
        if (!update) return false;
        sqlite3_bind_int(update, 1, 0);
        sqlite3_bind_int64(update, 2, parts->hash);
        sqlite3_bind_int(update, 3, parts->policy);
        if (parts->partition) bindText(update, 4, *parts->partition);
        else sqlite3_bind_null(update, 4);
        sqlite3_bind_int64(update, 5, existing->entryID);
        const int updated = stepSQLStatementToCompletionWithRetry(update, kCacheStatementRetryCount);
        sqlite3_reset(update);
        // The undo guard is not armed yet, and that is deliberate in effect: a single UPDATE that
        // fails changes nothing, so the old entry is still whole and stays. From the next
        // statements on, the rows could disagree and a failure removes the entry.
        if (updated != SQLITE_OK) {
            logger().error("writeDBwithCachedResponse-ERROR with UPDATE for item: %@.  Error-code:%d", key, updated);
            return false;
        }
        // Only a plain body name of the folder is ever reused or removed.
        const bool ownFile = existing->onFileSystem &&
                             platform::urlload::FileResponseStore::isBodyFileName(existing->receiverData);
        UndoEntry undo{this, existing->entryID, ownFile ? existing->receiverData : std::string()};
        sqlite3_stmt *blob = _sqlUpdateBlobDataStmt, *receiver = _sqlUpdateReceiverDataStmt;
        if (!blob || !receiver) return false;
        if (bindPart(blob, 1, parts->responseObject) != SQLITE_OK || bindPart(blob, 2, parts->requestObject) != SQLITE_OK)
            return false;
        BodyBinding body;
        if (!parts->hasBody || !large) {
            // The body no longer lives in the entry's file: the file goes, or
            // nothing would ever name it again.
            if (ownFile) takeBodyFileWithItsRows(existing->receiverData);
            if (parts->hasBody) body.bytes = parts->body.data;
            else body.flag = -1;
        } else {
            const std::string name =
                ownFile ? existing->receiverData : platform::urlload::FileResponseStore::newBodyFileName();
            const size_t written = writeFile(name);
            // The new name goes to the guard before the size is checked, so a file written only in
            // part is removed as well. When the entry's own file is reused, the undo guard holds
            // its name instead.
            if (!ownFile) newFile.name = name;
            // There is no inline fallback here. A reused file may already have lost its old
            // contents, so a short write, say 3000 of 5000 bytes, drops the entry instead of
            // leaving rows that describe a body no longer there.
            if (written != parts->body.data->size()) return false;
            _currentFSBackedUsage += written;
            body = {1, nullptr, name};
            notify(name);
        }
        // The update's body comes first, then its flag.
        if (bindBody(receiver, 2, 1, body) != SQLITE_OK || bindPart(blob, 3, parts->protoProps) != SQLITE_OK ||
            bindPart(blob, 4, parts->userInfo) != SQLITE_OK || sqlite3_bind_int64(blob, 5, existing->entryID) != SQLITE_OK ||
            sqlite3_bind_int64(receiver, 3, existing->entryID) != SQLITE_OK)
            return false;
        if (stepSQLStatementToCompletionWithRetry(blob, kCacheStatementRetryCount) != SQLITE_OK) return false;
        sqlite3_reset(blob);
        if (stepSQLStatementToCompletionWithRetry(receiver, kCacheStatementRetryCount) != SQLITE_OK) return false;
        // Set only after both updates have succeeded. Moving it above either step would let a
        // half-rewritten entry survive a failure.
        undo.stored = true;
    } else {
        return false;
    }
    // From here the rows own the new file. Its name passes to keepNewBodyFileWithItsRows, which
    // takes over the cleanup in case the surrounding transaction is rolled back.
    newFile.kept = true;
    std::function<void()> tell;
    // The callback may run after this method has returned, when the batch commits, so it holds
    // copies of the key, directory and file name instead of references. With no client or no
    // file-backed body it stays empty, and nothing is sent.
    if (client && !fileBacked.empty())
        tell = [client, key, directory = _dbPathDirectory, fileBacked] {
            client->notifyCachedURLResponseBecameFileBackedFilePathForUUID(key, directory, fileBacked);
        };
    keepNewBodyFileWithItsRows(newFile.name, std::move(tell));
    // A running count taken from the declared lengths, which avoids measuring the store on each
    // write. It must be raised before the capacity check, so that the entry that crosses the limit
    // is also the one that starts the shrink.
    _currentTotalPersistentCacheUsage += parts->declared;
    _ensureDBCapacityConstraints(taskManager);
    return true;
}

void QFURLStorageURLCacheDB::takeBodyFileWithItsRows(const std::string &name) {
    // Example: a batch rewrites a file-backed entry with a small inline body. The old file is only
    // noted here, because a rollback would bring back the row that names it; without a transaction
    // the file goes straight away.
    if (inWriteTransaction()) {
        _bodyFilesTakenAtCommit.push_back(name);
        return;
    }
    if (auto store = bodyFileStore()) store->removeFile(name.c_str());
}

void QFURLStorageURLCacheDB::keepNewBodyFileWithItsRows(const std::string &name, std::function<void()> tellClient) {
    if (!inWriteTransaction()) {
        if (tellClient) tellClient();
        return;
    }
    // An empty name means no new file was made, yet there may still be something to tell the
    // client, as when an existing file was reused. That is why the two lists are filled
    // independently and can differ in length.
    if (!name.empty()) _bodyFilesNewInTransaction.push_back(name);
    if (tellClient) _clientToldAtCommit.push_back(std::move(tellClient));
}

void QFURLStorageURLCacheDB::_ensureDBCapacityConstraints(QFURLStorageTaskManager *taskManager) {
    // The limit as the unsigned number it is; the total stays 64-bit so a
    // cache past 4 GiB is still seen as too large.
    if (_currentTotalPersistentCacheUsage <= static_cast<uint32_t>(_maxDBSize) || _performingShrink) return;
    if (!taskManager) {
        logger().error("ERROR: the provided task-manager is not valid.  Cannot shrink.");
        return;
    }
    // shared_from_this requires the manager to be owned by a shared_ptr already, otherwise it
    // throws. The task is given this database as a plain pointer, so the database has to stay
    // alive for as long as the task may use it.
    auto shrink = std::make_shared<QFURLStorageTaskShrink>(taskManager->shared_from_this());
    shrink->setCacheDBInstanceToUpdateAfterShrink(this);
    shrink->run();
}

std::optional<_entry_idAndRecevierDataInfo> QFURLStorageURLCacheDB::getEntryIDandReceiverDataForRequestKeyKeyLength(
    const char *key, size_t keyLength) {
    // Takes no lock itself, since its callers work under the write lock and the mutex cannot be
    // locked twice by one thread. None covers a null key, a failed open, a bind error, a busy
    // database and a key that is not stored; callers cannot tell these apart.
    if (!openAndPrepareWriteCacheDB_NoLock() || !key || !_sqlSelectEntry_idAndRecevierDataForKeyStmt) return std::nullopt;
    sqlite3_stmt *select = _sqlSelectEntry_idAndRecevierDataForKeyStmt;
    std::optional<_entry_idAndRecevierDataInfo> out;
    if (sqlite3_bind_text64(select, 1, key, keyLength, SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK &&
        sqlite3_step(select) == SQLITE_ROW && sqlite3_column_count(select) >= 1) {
        _entry_idAndRecevierDataInfo record;
        if (sqlite3_column_type(select, 0) == SQLITE_INTEGER) record.entryID = sqlite3_column_int64(select, 0);
        // The data column is read only when the flag says it holds a file name. For an inline
        // body, or a NULL flag, onFileSystem and receiverData keep their defaults, so a possibly
        // large body is not copied just to find the entry's id.
        if (sqlite3_column_type(select, 2) == SQLITE_INTEGER && sqlite3_column_int64(select, 2) != 0) {
            record.onFileSystem = true;
            const int type = sqlite3_column_type(select, 1);
            if (type == SQLITE_TEXT || type == SQLITE_BLOB) {
                // The pointer is fetched before the byte count, the order SQLite asks for, since a
                // conversion could change the size. It can be null for an empty value, hence the
                // empty string in its place.
                const auto *bytes = static_cast<const char *>(sqlite3_column_blob(select, 1));
                record.receiverData.assign(bytes ? bytes : "", static_cast<size_t>(sqlite3_column_bytes(select, 1)));
                record.receiverDataLength = static_cast<int32_t>(record.receiverData.size());
            }
        }
        out = std::move(record);
    }
    // Resetting ends the read and invalidates the column pointers, so it comes after the name has
    // been copied into the record.
    sqlite3_reset(select);
    sqlite3_clear_bindings(select);
    return out;
}

bool QFURLStorageURLCacheDB::deleteResponseForRequestWithKey(const std::string &key) {
    std::lock_guard lock(_dbWriteConnectionLock);
    bool ok = false;
    if (openAndPrepareWriteCacheDB_NoLock() && !key.empty()) {
        // The entry is looked up before its rows are deleted, because afterwards nothing would
        // lead from the key to the entry_ID or the body file. A key with no entry returns false,
        // the same as a failed deletion.
        const auto entry = getEntryIDandReceiverDataForRequestKeyKeyLength(key.data(), key.size());
        if (entry && entry->entryID != 0) {
            // The entry's rows go together or stay, and its body file goes
            // only with them: rows left by a deletion stopped part way are
            // reached by no key, and an entry kept must keep its file.
            platform::sqlite::Savepoint rows(_dbWriteConnection, "delete_entry");
            ok = rows.isOpen();
            for (sqlite3_stmt *statement : {_sqlDeleteStmtResponse, _sqlDeleteStmtBlobData, _sqlDeleteStmtReceiverData}) {
                // A missing statement counts as a failure, not as a table to skip. Going on
                // without it would release the savepoint with some of the entry's rows still in
                // place.
                if (!ok || !statement) {
                    ok = false;
                    break;
                }
                sqlite3_bind_int64(statement, 1, entry->entryID);
                ok = stepSQLStatementToCompletionWithRetry(statement, kCacheStatementRetryCount) == SQLITE_OK;
                sqlite3_reset(statement);
            }
            // In SQLite, releasing an outermost savepoint is a commit and can itself fail. Only
            // its success lets the body file be removed; the usage is measured again only when a
            // file really went.
            ok = ok && rows.release();
            if (ok && entry->onFileSystem && !entry->receiverData.empty())
                if (auto store = bodyFileStore())
                    if (store->removeFileWithResult(entry->receiverData) == 1) updateFSBackedCacheUsageOnDisk();
        }
    }
    cleanupWriteConnections_NoLock();
    return ok;
}

void QFURLStorageURLCacheDB::deleteAllHostNamesForOptionalPartition(const std::vector<std::string> *hostNames,
                                                                   const std::string *partition) {
    std::lock_guard lock(_dbWriteConnectionLock);
    if (!openAndPrepareWriteCacheDB_NoLock()) return;
    if (hostNames && !hostNames->empty()) {
        sqlite3 *db = _dbWriteConnection;
        const std::string where =
            std::string("(SELECT entry_ID FROM cfurl_cache_response WHERE request_key LIKE ?1") +
            (partition ? " AND partition = ?2)" : ")");
        const std::string selectFiles =
            "SELECT receiver_data FROM cfurl_cache_receiver_data WHERE isDataOnFS > 0 AND entry_ID IN " + where;
        // The order matters: the first two deletes find their entries through a subquery on
        // cfurl_cache_response, so that table has to be emptied last. If it went first, the
        // subquery would match nothing and the blob and receiver rows would stay behind.
        const std::string statements[] = {
            "DELETE FROM cfurl_cache_receiver_data WHERE entry_ID IN " + where,
            "DELETE FROM cfurl_cache_blob_data WHERE entry_ID IN " + where,
            std::string("DELETE FROM cfurl_cache_response WHERE request_key LIKE ?1") +
                (partition ? " AND partition = ?2" : ""),
        };
        auto store = bodyFileStore();
        // The rows go together or stay, and the body files of the entries
        // taken go only once their rows are gone for good: an entry kept
        // must keep its file.
        bool deleted = execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                           "BEGIN IMMEDIATE", db, kCacheStatementRetryCount, true) == SQLITE_OK;
        std::vector<std::string> bodies;
        // All hosts share one transaction, so an error on one of them stops the loop and undoes
        // the hosts already handled. The connection is compared on each round because a step may
        // have rebuilt the database and closed db.
        for (auto host = hostNames->rbegin(); deleted && host != hostNames->rend() && _dbWriteConnection == db; ++host) {
            const std::string pattern = "%" + *host + "%";
            auto bind = [&](sqlite3_stmt *statement) {
                bindText(statement, 1, pattern);
                if (partition) bindText(statement, 2, *partition);
            };
            // The dropped entries' body files go too, or usage never falls.
            sqlite3_stmt *files = nullptr;
            int rc = sqlite3_prepare_v2(db, selectFiles.c_str(), -1, &files, nullptr);
            // File names are gathered before this host's rows are deleted, as the receiver rows
            // are the only place that holds them. A read that ends in anything but SQLITE_DONE
            // counts as a failure, so no rows are deleted with their files missing from the list.
            if (rc == SQLITE_OK) {
                bind(files);
                while ((rc = sqlite3_step(files)) == SQLITE_ROW)
                    if (const auto *name = sqlite3_column_text(files, 0))
                        bodies.emplace_back(reinterpret_cast<const char *>(name));
                if (rc == SQLITE_DONE) rc = SQLITE_OK;
            }
            sqlite3_finalize(files);
            deleted = rc == SQLITE_OK;
            for (size_t i = 0; deleted && i < 3; ++i) {
                sqlite3_stmt *statement = nullptr;
                rc = sqlite3_prepare_v2(db, statements[i].c_str(), -1, &statement, nullptr);
                if (rc == SQLITE_OK) {
                    bind(statement);
                    rc = stepSQLStatementToCompletionWithRetry(statement, kCacheStatementRetryCount);
                }
                if (rc != SQLITE_OK && i == 2) logger().error("deleteAllHostNames - ERROR(%d): %s", rc, sqlite3_errmsg(db));
                sqlite3_finalize(statement);
                deleted = rc == SQLITE_OK;
            }
        }
        // A rebuild on the way closed the connection; nothing is left to commit then.
        if (_dbWriteConnection == db) {
            // A COMMIT that fails because the database is busy leaves the transaction open, so it
            // has to be rolled back. The autocommit test skips the rollback when no transaction is
            // open, for example when BEGIN IMMEDIATE never succeeded.
            deleted = deleted && execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                                     "COMMIT", db, kCacheStatementRetryCount, true) == SQLITE_OK;
            if (!deleted && _dbWriteConnection == db && !sqlite3_get_autocommit(db))
                sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
            if (deleted && store)
                for (const std::string &name : bodies) store->removeFileWithResult(name);
            // The deleted rows only leave free pages; the vacuum returns up to 500 of them to the
            // file system and the checkpoint moves the log into the database. The connection is
            // tested before each one, as the first may have closed it.
            for (const char *sql : {"PRAGMA incremental_vacuum(500);", "pragma wal_checkpoint;"})
                if (_dbWriteConnection == db)
                    execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(sql, db, kCacheStatementRetryCount, true);
        }
        // The usage is measured again whether or not the deletion succeeded, so the count follows
        // the files that are really there.
        if (store) _currentFSBackedUsage = store->usage();
    }
    cleanupWriteConnections_NoLock();
}

void QFURLStorageURLCacheDB::deleteAllResponses() {
    {
        std::lock_guard lock(_dbWriteConnectionLock);
        sqlite3 *connection = openReadWriteConnection();
        if (connection) {
            // This is SQLite's way to empty a database in place: with the reset flag on, VACUUM
            // drops all contents, even of a damaged file. The flag is turned off before the result
            // is examined, so the later VACUUM on this connection is an ordinary one.
            sqlite3_db_config(connection, SQLITE_DBCONFIG_RESET_DATABASE, 1, nullptr);
            const int rc = sqlite3_exec(connection, "VACUUM;", nullptr, nullptr, nullptr);
            sqlite3_db_config(connection, SQLITE_DBCONFIG_RESET_DATABASE, 0, nullptr);
            if (rc != SQLITE_OK) {
                // The message is read before the connection is closed, since it belongs to it.
                // Returning here leaves _schemaVersion untouched and skips the rebuild of the
                // schema.
                logger().error(
                    "ERROR: QFURLStorageURLCacheDB deleteAllResponses: dbConnection=%p DB=%@ Truncate Database "
                    "failed:%s ErrCode: %d.",
                    static_cast<const void *>(connection), _dbPathFile, sqlite3_errmsg(connection), rc);
                closeConnection(connection);
                return;
            }
            // Mode 2 is incremental auto-vacuum. On an existing database the setting takes effect
            // only through the VACUUM that follows it, so these two cannot be swapped. The
            // write-ahead mode is stored in the file, and later connections find it there.
            for (const char *sql : {"PRAGMA auto_vacuum = 2;", "VACUUM;", "PRAGMA journal_mode=WAL;"})
                sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
            closeConnection(connection);
        }
    }
    // The inner scope has released the write lock by now, so the schema update does not run under
    // a mutex that the same thread cannot lock again. Clearing the version first drops the number
    // remembered from before the wipe.
    _schemaVersion = 0;
    updateToCurrentSchema();
}

std::optional<std::vector<std::string>> QFURLStorageURLCacheDB::copyAllPartitionNames() {
    if (!openAndPrepareReadCacheDB()) return std::nullopt;
    std::lock_guard lock(_dbReadConnectionLock);
    std::vector<std::string> names;
    sqlite3_stmt *select = nullptr;
    // None means that no read connection could be opened; a statement that cannot be prepared
    // gives an empty list instead. The query returns one row per response, so repeated names are
    // filtered out below.
    if (sqlite3_prepare_v2(_dbReadConnection, "SELECT partition FROM cfurl_cache_response", -1, &select, nullptr) ==
        SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW) {
            if (sqlite3_column_count(select) != 1) {
                logger().debug("INFO: did not get an result from the select for partition names.");
                break;
            }
            const auto *text = sqlite3_column_text(select, 0);
            // NULL, meaning an entry without a partition, and the empty string are both left out.
            // The names that remain keep the order in which they were first met.
            if (!text || !*text) continue;
            std::string name(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(select, 0)));
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
        }
    }
    sqlite3_finalize(select);
    return names;
}

std::optional<std::vector<std::string>> QFURLStorageURLCacheDB::copyHostNamesForOptionalPartition(
    const std::string *partition) {
    if (!openAndPrepareReadCacheDB()) return std::nullopt;
    std::lock_guard lock(_dbReadConnectionLock);
    std::vector<std::string> hosts;
    sqlite3_stmt *select = nullptr;
    const char *sql = partition ? "SELECT request_key from cfurl_cache_response WHERE partition = ?"
                                : "SELECT request_key from cfurl_cache_response";
    if (sqlite3_prepare_v2(_dbReadConnection, sql, -1, &select, nullptr) == SQLITE_OK) {
        if (partition) bindText(select, 1, *partition);
        while (sqlite3_step(select) == SQLITE_ROW) {
            const auto *text = sqlite3_column_text(select, 0);
            if (!text) {
                logger().error("ERROR:  unable to create string URL.");
                continue;
            }
            const std::string key(reinterpret_cast<const char *>(text), static_cast<size_t>(sqlite3_column_bytes(select, 0)));
            // Hosts are not stored separately; each is parsed out of its request key. A key that
            // does not parse is logged and skipped, so one bad row does not end the listing.
            const auto url = platform::urlload::URL::fromString(key);
            if (!url) {
                logger().error("ERROR:  unable to create a URL from string.");
                continue;
            }
            const std::string &host = url->host();
            // Ten keys of one host yield that host once. The search is linear over the hosts found
            // so far, so its cost grows with the number of distinct hosts for each row read.
            if (!host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
        }
    }
    sqlite3_finalize(select);
    return hosts;
}

void QFURLStorageURLCacheDB::deleteResponsesSinceDate(std::chrono::system_clock::time_point date) {
    sqlite3 *connection = openReadWriteConnection();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The text has 25 characters for a four-digit year, 19 for date and time and 6 for the zone
    // suffix, so it fits with its terminator. It holds nothing but digits, spaces and punctuation
    // without quotes, which lets it be placed directly into the SQL below.
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
    // The comparison is between texts. Year-first fields padded with zeros sort in time order, so
    // >= selects the given moment and later. One fixed text serves the file query and the deletes,
    // so they all use the same bound.
    const std::string taken = std::string("(SELECT entry_ID FROM cfurl_cache_response WHERE time_stamp >= '") + text + "')";
    auto fail = [&](const char *what, int rc) {
        logger().error("ERROR: QFURLStorageURLCacheDB deleteResponsesSinceDate: dbConnection=%p DB=%@ %s:%s ErrCode: %d.",
                       static_cast<const void *>(connection), _dbPathFile, what,
                       connection ? sqlite3_errmsg(connection) : "", rc);
    };
    // No SQLite call has produced a result at this point, so SQLITE_MISUSE is passed merely to
    // fill the log line. The fail helper also avoids asking a null connection for its message.
    if (!connection) {
        fail("Select for FS data failed", SQLITE_MISUSE);
        return;
    }
    auto step = [&](const std::string &sql, const char *what) {
        const int rc =
            execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(sql.c_str(), connection, kCacheStatementRetryCount, false);
        if (rc != SQLITE_OK) fail(what, rc);
        return rc == SQLITE_OK;
    };
    if (!step("BEGIN IMMEDIATE;", "Begin transaction failed")) {
        closeConnection(connection);
        return;
    }
    // The rows go together or stay, and the body files of the entries taken
    // go only once their rows are gone: an entry kept must keep its file.
    // They are read under the transaction, so the files are those of the
    // very rows deleted.
    std::vector<std::string> bodies;
    auto selectBodies = [&] {
        sqlite3_stmt *files = nullptr;
        const std::string sql =
            "SELECT receiver_data FROM cfurl_cache_receiver_data WHERE isDataOnFS > 0 AND entry_ID IN " + taken;
        int rc = sqlite3_prepare_v2(connection, sql.c_str(), -1, &files, nullptr);
        // Only SQLITE_DONE leaves the loop with rc still at SQLITE_OK. A busy or failed step makes
        // the whole deletion stop, because an incomplete list of names would leave files that no
        // row points to once the rows are gone.
        while (rc == SQLITE_OK) {
            const int stepped = sqlite3_step(files);
            if (stepped == SQLITE_DONE) break;
            if (stepped != SQLITE_ROW) {
                rc = stepped;
                break;
            }
            if (const auto *name = sqlite3_column_text(files, 0)) bodies.emplace_back(reinterpret_cast<const char *>(name));
        }
        sqlite3_finalize(files);
        if (rc != SQLITE_OK) fail("Select for FS data failed", rc);
        return rc == SQLITE_OK;
    };
    // The chain stops at the first failure, and COMMIT is reached only when the names were read
    // and all three tables were cleared. The response table is again last, since the subquery in
    // the other deletes reads it.
    const bool deleted = selectBodies() &&
                         step("DELETE FROM cfurl_cache_receiver_data WHERE entry_ID IN " + taken, "Delete failed") &&
                         step("DELETE FROM cfurl_cache_blob_data WHERE entry_ID IN " + taken, "Delete failed") &&
                         step(std::string("DELETE FROM cfurl_cache_response WHERE time_stamp >= '") + text + "'",
                              "Delete failed") &&
                         step("COMMIT;", "Commit transaction failed");
    // Also covers a COMMIT that failed with the transaction still open. If SQLite has already
    // rolled back by itself, this statement just returns an error, which is ignored.
    if (!deleted) {
        sqlite3_exec(connection, "ROLLBACK;", nullptr, nullptr, nullptr);
        closeConnection(connection);
        return;
    }
    if (auto store = bodyFileStore())
        for (const std::string &name : bodies) store->removeFile(name.c_str());
    // The deletion is already committed here, so a failed vacuum or checkpoint is logged and
    // changes nothing else.
    step("PRAGMA incremental_vacuum(500);", "Vacuum failed");
    step("PRAGMA wal_checkpoint;", "Pragma checkpoint failed");
    closeConnection(connection);
}

void QFURLStorageURLCacheDB::shrinkDB() {
    sqlite3 *connection = openReadWriteConnection();
    if (!connection) return;
    // IMMEDIATE takes SQLite's write lock at the start, so no other connection can change the rows
    // between choosing the oldest entries and deleting them.
    const int begun =
        execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld("BEGIN IMMEDIATE", connection, kCacheStatementRetryCount, false);
    if (begun != SQLITE_OK) {
        logger().error("ERROR: shrinkDB - unable to start a DB transaction.  Error-code=%d", begun);
        closeConnection(connection);
        return;
    }
    // The body files go only once their entries' rows are gone for good.
    std::vector<std::string> bodies;
    bool ok = true;
    // Selects entries, then deletes them from the three tables within the open transaction. The
    // second call therefore no longer sees what the first removed: with 2000 entries and 300
    // file-backed ones among the oldest 1500, the first call takes 300 and the second looks at the
    // 500 oldest of the 1700 left.
    auto collect = [&](const char *format, int limit, bool fileBacked) {
        char *sql = sqlite3_mprintf(format, limit);
        sqlite3_stmt *select = nullptr;
        int rc = sql ? sqlite3_prepare_v2(connection, sql, -1, &select, nullptr) : SQLITE_NOMEM;
        sqlite3_free(sql);
        // A select that breaks off does not cancel the pass. The ids read up to then are still
        // deleted along with their files, so the shrink frees what it can; only a failed delete or
        // commit clears ok.
        while (rc == SQLITE_OK) {
            const int stepped = sqlite3_step(select);
            if (stepped == SQLITE_DONE) break;
            if (stepped != SQLITE_ROW) {
                rc = stepped;
                break;
            }
            // The two queries have different columns: the file-backed one returns the file name
            // first and the id second, the inline one only the id. Changing either column list
            // means changing this index too.
            const int idColumn = fileBacked ? 1 : 0;
            _entryIDsToDelete.push_back(std::to_string(sqlite3_column_int64(select, idColumn)));
            const auto *name = fileBacked ? sqlite3_column_text(select, 0) : nullptr;
            if (name) bodies.emplace_back(reinterpret_cast<const char *>(name));
        }
        sqlite3_finalize(select);
        if (rc != SQLITE_OK && fileBacked)
            logger().error("ERROR: shrinkDB - shrink of file system cache did not fully complete.  Result: %d", rc);
        std::string list;
        // Ids 3, 7 and 12 become the text 3,7,12. With no ids the list is empty, and SQLite
        // accepts an empty IN list that matches no row, so the deletes then do nothing.
        for (const std::string &id : _entryIDsToDelete) list += (list.empty() ? "" : ",") + id;
        for (const char *table : {"cfurl_cache_blob_data", "cfurl_cache_receiver_data", "cfurl_cache_response"}) {
            const std::string remove = std::string("DELETE from ") + table + " WHERE entry_ID in (" + list + ")";
            ok = ok && execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld(
                           remove.c_str(), connection, kCacheStatementRetryCount, false) == SQLITE_OK;
        }
        // The list is a member and outlives this call, so it is emptied here. Otherwise the second
        // round would send the ids of the first one again.
        _entryIDsToDelete.clear();
    };
    collect("SELECT receiver_data, entry_ID from cfurl_cache_receiver_data WHERE isDataOnFS > 0 AND entry_ID in "
            "\t\t\t\t\t\t\t\t (SELECT entry_ID from cfurl_cache_response WHERE entry_ID > 0 ORDER BY time_stamp ASC "
            "LIMIT %d)",
            1500, true);
    collect("SELECT entry_ID from cfurl_cache_receiver_data WHERE isDataOnFS < 1 AND entry_ID in \t\t\t\t\t\t\t\t "
            "(SELECT entry_ID from cfurl_cache_response WHERE entry_ID > 0 ORDER BY time_stamp ASC LIMIT %d)",
            500, false);
    ok = ok && execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld("COMMIT", connection,
                                                                             kCacheStatementRetryCount, false) == SQLITE_OK;
    // Dropping the bodies list together with the transaction is what keeps the files: the rows
    // come back with the rollback and still name them.
    if (!ok) {
        logger().error("ERROR: shrinkDB - the entries could not be deleted; none are");
        sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
        closeConnection(connection);
        return;
    }
    if (auto store = bodyFileStore())
        for (const std::string &name : bodies) store->removeFile(name.c_str());
    // The deletes leave free pages inside the database file, and in incremental mode it gets
    // smaller only when asked. Up to 500 pages are returned in each pass, and the result is not
    // checked because the entries are already gone.
    execSQLStatementOnConnectionToCompletionWithRetryWriteLockHeld("PRAGMA incremental_vacuum(500);", connection,
                                                                   kCacheStatementRetryCount, false);
    closeConnection(connection);
}

}  // namespace network
