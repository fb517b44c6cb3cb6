#pragma once
// The contacts database as the accounts service's owners see it: the
// contacts-database accounts (one per syncing account, by its identifier),
// their sources with the enabled property that shows or hides their
// contacts, the local source of contacts that belong to no account, counts
// of people and groups per source, moves of every record of a source, and
// the local store's deletion. It shares the main database of
// address_book.h; people and groups that no source claims are local.
//
// Changes open a transaction on the handle; save() commits it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/error.h"

struct sqlite3;

namespace platform::contacts {

inline constexpr const char *kContactsDatabaseErrorDomain = "com.ovrin.contacts.database";

struct ABAccountRecord {
    int64_t rowid = 0;
    std::string identifier;
};

struct ABSource {
    int64_t rowid = 0;
    int64_t account = 0;  // 0: the local source
    bool enabled = true;
    bool isDefault = false;
};

class ABContactsDatabase {
  public:
    // Opens (and makes) the database; null with error when it cannot.
    static std::shared_ptr<ABContactsDatabase> open(Error *error = nullptr);
    ~ABContactsDatabase();
    ABContactsDatabase(const ABContactsDatabase &) = delete;
    ABContactsDatabase &operator=(const ABContactsDatabase &) = delete;

    // A background process's handle (it never waits on the user's interface).
    void setUsedByBackgroundProcess(bool used) { background_ = used; }
    bool usedByBackgroundProcess() const { return background_; }

    std::optional<ABAccountRecord> createAccount();
    bool setAccountIdentifier(int64_t account, const std::string &identifier);
    std::optional<ABAccountRecord> accountWithIdentifier(const std::string &identifier);
    // The account with its sources and their records.
    bool removeAccount(int64_t account);

    std::optional<ABSource> localSource();
    std::vector<ABSource> sourcesOfAccount(int64_t account);
    std::optional<ABSource> defaultSourceForAccount(int64_t account);
    // A new source of the account, its default when it has none.
    std::optional<ABSource> createSourceForAccount(int64_t account);
    bool setSourceEnabled(int64_t source, bool enabled);

    int64_t personCountInSource(const ABSource &source);
    int64_t groupCountInSource(const ABSource &source);
    std::optional<int64_t> addPersonToSource(const ABSource &source, const std::string &first, const std::string &last);
    std::optional<int64_t> addGroupToSource(const ABSource &source, const std::string &name);
    bool moveAllRecordsFromSourceToSource(const ABSource &from, const ABSource &to);
    bool deleteAllRecordsOfLocalStore();

    void processAddedRecords() {}
    bool save(Error *error = nullptr);
    bool hasUnsavedChanges() const { return inTransaction_; }
    // SQLite's own check of the file.
    bool integrityCheck();

    // Tests: every save of every handle fails.
    static void setSavesFailForTesting(bool fail);

  private:
    ABContactsDatabase() = default;
    bool begin();
    bool exec(const char *sql, std::initializer_list<int64_t> numbers);

    sqlite3 *db_ = nullptr;
    bool inTransaction_ = false;
    bool background_ = false;
};

}  // namespace platform::contacts
