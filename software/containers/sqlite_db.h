#pragma once
// HSMSQLiteDB: the container database (containers.sqlite3 in the daemon's
// library directory): one code-signing entry per identifier (flags and
// class in its row, the information as a binary property list in its blob
// row, its children in child rows). Used only from the code-signing
// mapping's queue.

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/containers/code_signing_entry.h"
#include "software/containers/support.h"

namespace software {

class HSMSQLiteDB {
  public:
    // Null when the database cannot be opened or set up.
    static std::shared_ptr<HSMSQLiteDB> initWithParentDirectoryURL(const std::string &directory);
    static sqlite3 *openDBWithURL(const std::string &url);
    ~HSMSQLiteDB();
    void closeDB();
    const std::string &url() const { return url_; }

    bool addCodeSigningEntryWithIdentifierError(const HSMCodeSigningEntry *entry, const std::string *identifier,
                                                Error *error);
    bool deleteCodeSigningEntryWithIdentifierError(const std::string *identifier, Error *error);
    std::optional<HSMCodeSigningEntry> codeSigningEntryWithIdentifierError(const std::string &identifier, Error *error);
    bool invalidateCodeSigningWithIdentifierError(const std::string &identifier, Error *error);
    bool invalidateCodeSigningForIdentifierAndAllChildrenError(const std::string &identifier, Error *error);
    // The last kept error, or nothing.
    std::optional<Error> enumerateIdentifiersAndCodeSigningInfoUsingBlock(
        const std::function<void(const std::string &, const HSMCodeSigningEntry &)> &visitor);
    std::optional<std::vector<std::string>> childIdentifiersForParentIdentifierError(const std::string &identifier,
                                                                                     Error *error);

    // The row id of an identifier (tests).
    std::optional<int64_t> rowIdForIdentifier(const std::string &identifier);
    sqlite3 *handle() const { return db_; }

    struct Private {};
    HSMSQLiteDB(Private, sqlite3 *db, std::string url) : db_(db), url_(std::move(url)) {}

  private:
    bool _sqliteExecError(const char *sql, Error *error);
    bool _performTwoParameterQuery(const char *sql, const std::string &one, const std::string *two,
                                   int expectedChanges, Error *error);
    bool _performInsertOrUpdateQuery(const char *sql, const HSMCodeSigningEntry &entry,
                                     const std::string &identifier, bool isUpdate, Error *error);
    bool _insertCodeSigningInfoForIdentifierError(const HSMCodeSigningEntry &entry, const std::string &identifier,
                                                  Error *error);
    bool _insertCodeSigningDataForIdentifierError(const HSMCodeSigningEntry &entry, const std::string &identifier,
                                                  Error *error);
    bool _insertChildIdentifierForParentIdentifierError(const std::string &child, const std::string &parent,
                                                        Error *error);
    std::optional<HSMCodeSigningEntry> _codeSigningEntryFromStatementRowError(sqlite3_stmt *row, Error *error);
    std::optional<HSMCodeSigningEntry> _selectCodeSigningEntryWithIdentifierError(const std::string &identifier,
                                                                                Error *error);
    std::string message() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

    sqlite3 *db_;
    std::string url_;
};

}  // namespace software
