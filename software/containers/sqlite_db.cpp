#include "software/containers/sqlite_db.h"

#include "platform/sqlite/store.h"
#include "platform/value/plist.h"
#include "software/containers/file_manager.h"

namespace software {

namespace {

constexpr const char *kSchema =
    "CREATE TABLE IF NOT EXISTS code_signing_info(id INTEGER PRIMARY KEY AUTOINCREMENT,code_signing_id_text TEXT NOT "
    "NULL UNIQUE,invalid INTEGER NOT NULL DEFAULT 0,placeholder INTEGER NOT NULL DEFAULT 0,registered_by_caller "
    "INTEGER NOT NULL DEFAULT 0,data_container_class INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS code_signing_data(id INTEGER PRIMARY KEY AUTOINCREMENT,cs_info_id INTEGER NOT NULL "
    "UNIQUE,data BLOB NOT NULL,FOREIGN KEY(cs_info_id) REFERENCES code_signing_info(id) ON DELETE CASCADE);"
    "CREATE TABLE IF NOT EXISTS child_bundles(id INTEGER PRIMARY KEY AUTOINCREMENT,child_code_signing_id_text TEXT NOT "
    "NULL UNIQUE,parent_id INTEGER NOT NULL,FOREIGN KEY(parent_id) REFERENCES code_signing_info(id) ON DELETE "
    "CASCADE);"
    "CREATE INDEX IF NOT EXISTS code_signing_id_text_idx ON code_signing_info(code_signing_id_text);"
    "CREATE INDEX IF NOT EXISTS cs_info_id_idx ON code_signing_data(cs_info_id);"
    "CREATE INDEX IF NOT EXISTS parent_id_idx ON child_bundles(parent_id);";

constexpr const char *kSelectOne =
    "SELECT code_signing_data.data, code_signing_info.invalid, code_signing_info.placeholder, "
    "code_signing_info.registered_by_caller, code_signing_info.data_container_class FROM code_signing_info, "
    "code_signing_data WHERE code_signing_info.id = code_signing_data.cs_info_id AND "
    "code_signing_info.code_signing_id_text = ?;";
constexpr const char *kSelectAll =
    "SELECT code_signing_data.data, code_signing_info.invalid, code_signing_info.placeholder, "
    "code_signing_info.registered_by_caller, code_signing_info.data_container_class, "
    "code_signing_info.code_signing_id_text FROM code_signing_info, code_signing_data WHERE code_signing_info.id = "
    "code_signing_data.cs_info_id;";
constexpr const char *kSelectChildren =
    "SELECT child_bundles.child_code_signing_id_text FROM child_bundles, code_signing_info WHERE "
    "code_signing_info.code_signing_id_text = ? AND child_bundles.parent_id=code_signing_info.id;";
constexpr const char *kUpdate =
    "UPDATE code_signing_info SET invalid=?, placeholder=?, registered_by_caller=?, data_container_class=? WHERE "
    "code_signing_id_text=?;";
constexpr const char *kInsert =
    "INSERT INTO code_signing_info (invalid, placeholder, registered_by_caller, data_container_class, "
    "code_signing_id_text) VALUES (?, ?, ?, ?, ?);";
constexpr const char *kInsertBlob =
    "INSERT OR REPLACE INTO code_signing_data (cs_info_id, data) SELECT id, ? FROM code_signing_info WHERE "
    "code_signing_id_text = ?;";
constexpr const char *kInsertChild =
    "INSERT OR REPLACE INTO child_bundles (parent_id, child_code_signing_id_text) SELECT id, ? FROM "
    "code_signing_info WHERE code_signing_id_text = ?;";
constexpr const char *kDelete = "DELETE FROM code_signing_info WHERE code_signing_id_text=?;";
constexpr const char *kInvalidate = "UPDATE code_signing_info SET invalid=1 WHERE code_signing_id_text = ?;";

struct Stmt {
    sqlite3_stmt *s = nullptr;
    std::string path;
    ~Stmt() {
        if (s && sqlite3_finalize(s) != SQLITE_OK) HSMLog(3, "finalize", "sqlite3_finalize for %@ failed: %s", path, "error");
    }
};

void bindText(sqlite3_stmt *s, int i, const std::string &t) {
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
}

}  // namespace

sqlite3 *HSMSQLiteDB::openDBWithURL(const std::string &url) {
    platform::sqlite::Db handle;
    platform::sqlite::Options options;
    options.protectionClass = 4;
    options.serialized = false;
    options.schema = {kSchema};
    if (auto why = platform::sqlite::open(handle, url, options)) {
        HSMLOG(3, "opening %@ failed: %s", url, *why);
        return nullptr;
    }
    if (auto why = platform::sqlite::exec(handle.db, "PRAGMA foreign_keys = ON;")) {
        HSMLOG(3, "table create for %@ failed: %s", url, *why);
        return nullptr;
    }
    HSMLOG(7, "opening %@", url);
    if (auto why = platform::sqlite::exec(handle.db, "PRAGMA locking_mode = EXCLUSIVE;"))
        HSMLOG(3, "enabling exclusive locking mode for %@ failed: %s", url, *why);
    return handle.release();
}

std::shared_ptr<HSMSQLiteDB> HSMSQLiteDB::initWithParentDirectoryURL(const std::string &directory) {
    if (directory.empty()) return nullptr;
    const std::string url = appendingPathComponent(directory, "containers.sqlite3");
    sqlite3 *db = openDBWithURL(url);
    if (!db) return nullptr;
    return std::make_shared<HSMSQLiteDB>(Private{}, db, url);
}

HSMSQLiteDB::~HSMSQLiteDB() { closeDB(); }

void HSMSQLiteDB::closeDB() {
    if (!db_) return;
    HSMLOG(7, "closing %@", url_);
    if (int rc = sqlite3_close_v2(db_)) HSMLOG(3, "sqlite3_close for %@ failed: %d", url_, rc);
    db_ = nullptr;
}

bool HSMSQLiteDB::_sqliteExecError(const char *sql, Error *error) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) == SQLITE_OK) return true;
    if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "%@ on %@ failed: %s", std::string(sql), url_, msg ? msg : "");
    sqlite3_free(msg);
    return false;
}

bool HSMSQLiteDB::_performTwoParameterQuery(const char *sql, const std::string &one, const std::string *two,
                                            int expectedChanges, Error *error) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_prepare(insert) for %@ failed: %s", url_, message());
        return false;
    }
    bindText(st.s, 1, one);
    if (two) bindText(st.s, 2, *two);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_step for %@ failed: %s", url_, message());
        return false;
    }
    if (expectedChanges != -1) {
        const int changes = sqlite3_changes(db_);
        if (changes != expectedChanges) {
            if (error)
                *error = HSM_ERROR(kHSMErrorUnexpectedChanges, false, "sqlite3_changes for %s in %@: %d, but expecting %d",
                                   std::string(sql), url_, changes, expectedChanges);
            return false;
        }
    }
    return true;
}

bool HSMSQLiteDB::_performInsertOrUpdateQuery(const char *sql, const HSMCodeSigningEntry &entry,
                                              const std::string &identifier, bool isUpdate, Error *error) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, sql, -1, &st.s, nullptr) != SQLITE_OK) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_prepare(insert) for %@ failed: %s", url_, message());
        return false;
    }
    sqlite3_bind_int(st.s, 1, entry.invalid ? 1 : 0);
    sqlite3_bind_int(st.s, 2, entry.placeholder ? 1 : 0);
    sqlite3_bind_int(st.s, 3, entry.registeredByCaller ? 1 : 0);
    sqlite3_bind_int(st.s, 4, static_cast<int>(static_cast<int32_t>(entry.dataContainerClass)));
    bindText(st.s, 5, identifier);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_step for %@ failed: %s", url_, message());
        return false;
    }
    if (isUpdate && sqlite3_changes(db_) != 1) {
        if (error)
            *error = HSM_ERROR(kHSMErrorUnexpectedChanges, false, "sqlite3_changes for %s in %@: %d, but expecting 1",
                               std::string(sql), url_, sqlite3_changes(db_));
        return false;
    }
    return true;
}

bool HSMSQLiteDB::_insertCodeSigningInfoForIdentifierError(const HSMCodeSigningEntry &entry,
                                                           const std::string &identifier, Error *error) {
    Error updateError;
    if (_performInsertOrUpdateQuery(kUpdate, entry, identifier, true, &updateError)) return true;
    if (updateError.domain() == HSMErrorDomain && hsmCode(updateError) == kHSMErrorUnexpectedChanges) {
        Error insertError;
        if (_performInsertOrUpdateQuery(kInsert, entry, identifier, false, &insertError)) return true;
        if (error)
            *error = HSM_ERROR_U(kHSMErrorDatabase, &insertError, true, "Error performing INSERT operation for %@",
                                 identifier);
        return false;
    }
    if (error)
        *error = HSM_ERROR_U(kHSMErrorDatabase, &updateError, true, "Error performing UPDATE operation for %@", identifier);
    return false;
}

bool HSMSQLiteDB::_insertCodeSigningDataForIdentifierError(const HSMCodeSigningEntry &entry,
                                                           const std::string &identifier, Error *error) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, kInsertBlob, -1, &st.s, nullptr) != SQLITE_OK) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_prepare(insert) for %@ failed: %s", url_, message());
        return false;
    }
    Error serializeError;
    const Value info = entry.codeSigningInfo ? Value(*entry.codeSigningInfo) : Value::dictionary();
    auto bytes = platform::plist::serialize(info, platform::plist::Format::Binary, &serializeError);
    if (!bytes) {
        if (error)
            *error = HSM_ERROR_U(kHSMErrorDatabase, &serializeError, true,
                                 "Error creating QFData from code signing info: %@", info.description());
        return false;
    }
    if (sqlite3_bind_blob64(st.s, 1, bytes->data(), bytes->size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        if (error)
            *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_bind_blob64 for codeSigningInfoData at %@ failed: %s", url_,
                               message());
        return false;
    }
    bindText(st.s, 2, identifier);
    if (sqlite3_step(st.s) != SQLITE_DONE) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_step for %@ failed: %s", url_, message());
        return false;
    }
    return true;
}

bool HSMSQLiteDB::_insertChildIdentifierForParentIdentifierError(const std::string &child, const std::string &parent,
                                                                 Error *error) {
    Error e;
    if (_performTwoParameterQuery(kInsertChild, child, &parent, -1, &e)) return true;
    if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "Error performing INSERT operation for child %@", child);
    return false;
}

bool HSMSQLiteDB::addCodeSigningEntryWithIdentifierError(const HSMCodeSigningEntry *entry,
                                                         const std::string *identifier, Error *error) {
    if (!entry || !identifier) {
        if (error)
            *error = HSM_ERROR(kHSMErrorInvalidParameter, true, "codeSigningEntry %@ and identifier %@ cannot be nil",
                               entry ? entry->description() : "(null)", identifier ? *identifier : "(null)");
        return false;
    }
    Error e;
    if (!_sqliteExecError("BEGIN;", &e)) {
        if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "failed _sqliteExec begin");
        return false;
    }
    Error stepError;
    if (!_insertCodeSigningInfoForIdentifierError(*entry, *identifier, &stepError) ||
        !_insertCodeSigningDataForIdentifierError(*entry, *identifier, &stepError)) {
        Error rollbackError;
        if (!_sqliteExecError("ROLLBACK;", &rollbackError)) {
            if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &rollbackError, true, "failed _sqliteExec rollback");
        } else if (error) {
            *error = stepError;
        }
        return false;
    }
    if (entry->childBundleIdentifiers)
        for (const auto &child : *entry->childBundleIdentifiers)
            _insertChildIdentifierForParentIdentifierError(child, *identifier, nullptr);
    if (!_sqliteExecError("COMMIT;", &e)) {
        if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "failed _sqliteExec commit");
        _sqliteExecError("ROLLBACK;", nullptr);
        return false;
    }
    return true;
}

bool HSMSQLiteDB::deleteCodeSigningEntryWithIdentifierError(const std::string *identifier, Error *error) {
    if (!identifier) {
        if (error) *error = HSM_ERROR(kHSMErrorInvalidParameter, true, "identifier %@ cannot be nil", "(null)");
        return false;
    }
    Error e;
    if (_performTwoParameterQuery(kDelete, *identifier, nullptr, 1, &e)) return true;
    if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "failed to delete from code_signing_info");
    return false;
}

std::optional<HSMCodeSigningEntry> HSMSQLiteDB::_codeSigningEntryFromStatementRowError(sqlite3_stmt *row,
                                                                                     Error *error) {
    const void *blob = sqlite3_column_blob(row, 0);
    const int size = sqlite3_column_bytes(row, 0);
    if (!blob || size <= 0) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "Failed to create code signing entry from statement row");
        return std::nullopt;
    }
    auto info = platform::plist::parse(std::span<const uint8_t>(static_cast<const uint8_t *>(blob),
                                                                static_cast<size_t>(size)));
    if (!info || !info->isDictionary()) {
        Error formatting("NSCocoaErrorDomain", 2048);
        if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &formatting, true, "Error formatting info data from DB");
        return std::nullopt;
    }
    HSMCodeSigningEntry e(*info->asDictionary());
    e.invalid = sqlite3_column_int(row, 1) != 0;
    e.placeholder = sqlite3_column_int(row, 2) != 0;
    e.registeredByCaller = sqlite3_column_int(row, 3) != 0;
    e.dataContainerClass = static_cast<uint64_t>(static_cast<int64_t>(sqlite3_column_int(row, 4)));
    return e;
}

std::optional<HSMCodeSigningEntry> HSMSQLiteDB::_selectCodeSigningEntryWithIdentifierError(
    const std::string &identifier, Error *error) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, kSelectOne, -1, &st.s, nullptr) != SQLITE_OK) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_prepare(select) for %@ failed: %s", url_, message());
        return std::nullopt;
    }
    bindText(st.s, 1, identifier);
    const int rc = sqlite3_step(st.s);
    if (rc == SQLITE_ROW) return _codeSigningEntryFromStatementRowError(st.s, error);
    if (rc != SQLITE_DONE && error)
        *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_step for %@ failed: %s", url_, message());
    return std::nullopt;
}

std::optional<HSMCodeSigningEntry> HSMSQLiteDB::codeSigningEntryWithIdentifierError(const std::string &identifier,
                                                                                    Error *error) {
    Error selectError;
    auto entry = _selectCodeSigningEntryWithIdentifierError(identifier, &selectError);
    if (entry) {
        Error childError;
        auto children = childIdentifiersForParentIdentifierError(identifier, &childError);
        if (children) {
            entry->childBundleIdentifiers = std::move(*children);
        } else if (!(childError.domain() == HSMErrorDomain && hsmCode(childError) == kHSMErrorNotInDatabase)) {
            HSMLOG(3, "Error retrieving childBundleIds: %@", childError.description());
            if (error) *error = childError;
            return std::nullopt;
        }
        return entry;
    }
    if (selectError.code() != 0) {
        HSMLOG(3, "Error retrieving code signing entry: %@", selectError.description());
        if (error) *error = selectError;
        return std::nullopt;
    }
    if (error) *error = HSM_ERROR(kHSMErrorNotInDatabase, false, "Identifier: \"%@\" Not Found in DB", identifier);
    return std::nullopt;
}

std::optional<std::vector<std::string>> HSMSQLiteDB::childIdentifiersForParentIdentifierError(
    const std::string &identifier, Error *error) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, kSelectChildren, -1, &st.s, nullptr) != SQLITE_OK) {
        if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_prepare(select) for %@ failed: %s", url_, message());
        return std::nullopt;
    }
    bindText(st.s, 1, identifier);
    std::vector<std::string> out;
    for (;;) {
        const int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (error) *error = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_step for %@ failed: %s", url_, message());
            return std::nullopt;
        }
        const unsigned char *text = sqlite3_column_text(st.s, 0);
        if (text) out.emplace_back(reinterpret_cast<const char *>(text));
    }
    if (out.empty()) {
        if (error)
            *error = HSM_ERROR(kHSMErrorNotInDatabase, false, "Children for parent identifier: \"%@\" Not Found in DB",
                               identifier);
        return std::nullopt;
    }
    return out;
}

bool HSMSQLiteDB::invalidateCodeSigningWithIdentifierError(const std::string &identifier, Error *error) {
    Error e;
    if (_performTwoParameterQuery(kInvalidate, identifier, nullptr, -1, &e)) return true;
    if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "failed to invalidate identifier %@", identifier);
    return false;
}

bool HSMSQLiteDB::invalidateCodeSigningForIdentifierAndAllChildrenError(const std::string &identifier, Error *error) {
    Error childError;
    auto children = childIdentifiersForParentIdentifierError(identifier, &childError);
    if (!children && !(childError.domain() == HSMErrorDomain && hsmCode(childError) == kHSMErrorNotInDatabase)) {
        if (error)
            *error = HSM_ERROR_U(kHSMErrorDatabase, &childError, true,
                                 "Error retrieving child bundles ids from DB with identifier %@ : %@", identifier,
                                 childError.description());
        return false;
    }
    std::vector<std::string> list{identifier};
    if (children) list.insert(list.end(), children->begin(), children->end());
    Error e;
    if (!_sqliteExecError("BEGIN;", &e)) {
        if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "failed _sqliteExec begin");
        return false;
    }
    for (const auto &id : list) {
        Error ie;
        if (invalidateCodeSigningWithIdentifierError(id, &ie))
            HSMLOG(7, "Invalidating code signing info for %@ child: %@", identifier, id);
        else
            HSMLOG(3, "Failed to invalidate code signing info for %@ child %@ : %@", identifier, id, ie.description());
    }
    if (!_sqliteExecError("COMMIT;", &e)) {
        if (error) *error = HSM_ERROR_U(kHSMErrorDatabase, &e, true, "failed _sqliteExec commit");
        _sqliteExecError("ROLLBACK;", nullptr);
        return false;
    }
    return true;
}

std::optional<Error> HSMSQLiteDB::enumerateIdentifiersAndCodeSigningInfoUsingBlock(
    const std::function<void(const std::string &, const HSMCodeSigningEntry &)> &visitor) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, kSelectAll, -1, &st.s, nullptr) != SQLITE_OK)
        return HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_prepare(select) for %@ failed: %s", url_, message());
    // Rows are gathered first: the visitor may read the database again.
    std::vector<std::pair<std::string, HSMCodeSigningEntry>> rows;
    std::optional<Error> kept;
    for (;;) {
        const int rc = sqlite3_step(st.s);
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            kept = HSM_ERROR(kHSMErrorDatabase, true, "sqlite3_step for %@ failed: %s", url_, message());
            break;
        }
        auto entry = _codeSigningEntryFromStatementRowError(st.s, nullptr);
        if (!entry) continue;
        const unsigned char *text = sqlite3_column_text(st.s, 5);
        if (!text) {
            kept = HSM_ERROR(kHSMErrorDatabase, true, "Error retrieving code_signing_id_text from DB");
            continue;
        }
        rows.emplace_back(reinterpret_cast<const char *>(text), std::move(*entry));
    }
    for (auto &[id, entry] : rows) {
        Error childError;
        auto children = childIdentifiersForParentIdentifierError(id, &childError);
        if (!children && !(childError.domain() == HSMErrorDomain && hsmCode(childError) == kHSMErrorNotInDatabase)) {
            kept = HSM_ERROR_U(kHSMErrorDatabase, &childError, true, "Error retrieving childBundleIds: %@",
                               childError.description());
            continue;
        }
        if (children) entry.childBundleIdentifiers = std::move(*children);
        visitor(id, entry);
    }
    return kept;
}

std::optional<int64_t> HSMSQLiteDB::rowIdForIdentifier(const std::string &identifier) {
    Stmt st{nullptr, url_};
    if (sqlite3_prepare_v2(db_, "SELECT id FROM code_signing_info WHERE code_signing_id_text = ?;", -1, &st.s,
                           nullptr) != SQLITE_OK)
        return std::nullopt;
    bindText(st.s, 1, identifier);
    if (sqlite3_step(st.s) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(st.s, 0);
}

}  // namespace software
