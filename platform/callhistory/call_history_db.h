#pragma once
// The call-history store: call records in SQLite under the data root
// (protection class C), and the database manager's operations on store
// files (the store's location, a copy, a schema downgrade, destruction).
//
// Writes made with save NO wait in one open transaction until saveDatabase
// (or a write with save YES) commits them. A commit that changed records
// posts the distributed kCallHistoryDatabaseChangedNotification, and
// kCallHistoryCallRecordInsertedNotification when it inserted one. Should
// SQLite undo that transaction itself (a statement failed for want of disk
// or memory, or on a read the disk refused), every write is refused until
// the save, which fails: no write is kept alone while those before it are
// lost.
//
// Visibility: the calls of a hidden service provider are kept but not
// shown; fetches by predicate and CHManager see only visible calls (the
// pruner deletes the others).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/archive/predicate.h"
#include "platform/callhistory/recent_call.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::callhistory {

inline constexpr const char *kCallHistoryErrorDomain = "com.ovrin.callhistory";
enum CallHistoryErrorCode : int64_t {
    kCHErrorStoreUnavailable = 1,  // the store did not open (shut until the first unlock, or damaged)
    kCHErrorSQLite = 2,            // SQLite refused a statement
    kCHErrorNotFound = 3,
    kCHErrorBadDatabase = 4,       // an imported database that is not a call-history store
    kCHErrorBadArgument = 5,
};

// The device's store, under the data root.
inline constexpr const char *kCallHistoryStorePath = "/var/mobile/Library/CallHistoryDB/CallHistory.storedata";
// The manager's state, beside the store: the data store type
// ("DataStoreType", any number) and the call timers ("CallTimers").
inline constexpr const char *kCallHistoryManagerStatePath = "/var/mobile/Library/CallHistoryDB/CallHistoryManager.plist";
// A store kept while the real one could not be written, taken in by
// moveCallsFromTempDatabase.
inline constexpr const char *kCallHistoryTempStorePath = "/var/mobile/Library/CallHistoryDB/CallHistoryTemp.storedata";
enum CHDataStoreType : int64_t {
    kCHDataStoreTypeNone = 0,
    kCHDataStoreTypePersistent = 1,
    kCHDataStoreTypeTemporary = 2,
};
// "kCHDataStoreTypeNone", "…Persistent", "…Temporary"; "Unknown" for others.
const char *CHDataStoreTypeName(int64_t type);

// The largest database file taken in by moveCallRecordsFromDatabaseAtURL.
inline constexpr uint64_t kCHMaxImportedDatabaseBytes = 64ull << 20;

class CallHistoryDBClientHandle {
  public:
    using Calls = std::vector<std::shared_ptr<CHRecentCall>>;

    // The device's store; null with the error when it does not open. A file
    // there that is no store at all is set aside ("<path>.unreadable") and a
    // new store begun.
    static std::shared_ptr<CallHistoryDBClientHandle> createForClient(Error *error = nullptr);
    static std::shared_ptr<CallHistoryDBClientHandle> createForDatabaseAtPath(const std::string &path,
                                                                              Error *error = nullptr);
    ~CallHistoryDBClientHandle();
    CallHistoryDBClientHandle(const CallHistoryDBClientHandle &) = delete;
    CallHistoryDBClientHandle &operator=(const CallHistoryDBClientHandle &) = delete;

    const std::string &path() const { return path_; }

    // The fetches below answer none (null) with the error when the store
    // cannot be read, so that a failed read is not taken for a missing call.

    // The first record with the identifier, or null.
    std::shared_ptr<CHRecentCall> fetchCallWithUniqueId(const std::string &uniqueId, Error *error = nullptr);
    Calls fetchAllCallsWithUniqueId(const std::string &uniqueId, Error *error = nullptr);
    // Every record, visible or not, newest first.
    Calls fetchAllCalls(Error *error = nullptr);
    // Visible records the predicate holds for, newest first; none (with the
    // error) when the store cannot be read.
    std::optional<Calls> fetchCallsWithPredicate(const archive::QFPredicate &predicate, Error *error = nullptr);
    // Every record dated within [from, to] (seconds since 1970).
    Calls fetchCallsDatedBetween(double from, double to, Error *error = nullptr);
    uint64_t callCount();
    // Moves whenever this or another connection changed the store.
    uint64_t changeStamp();

    bool createCallRecordErrorSave(const CHRecentCall &call, Error *error, bool save);
    // All of them in one save, or none.
    bool createCallRecords(const std::vector<CHRecentCall> &calls, Error *error = nullptr);
    // At most limit records, newest first.
    Calls fetchCallsWithLimit(uint64_t limit, Error *error = nullptr);
    // Sets every call timer in the manager's state to 0.
    bool resetAllTimers(Error *error = nullptr);
    // changes: identifier → {kCallUpdateProperty…: value}. False when a
    // record is missing or a value has the wrong type.
    bool updateCallRecordsErrorSave(const Value::Dictionary &changes, Error *error, bool save);
    // Every record with the identifier; false when there was none.
    bool deleteCallWithUniqueIdErrorSave(const std::string &uniqueId, Error *error, bool save);
    // The number deleted; none when the store cannot be read.
    std::optional<uint64_t> deleteCallsWithPredicateErrorSave(const archive::QFPredicate &predicate, Error *error,
                                                              bool save);
    bool saveDatabase(Error *error = nullptr);
    // Runs the block with this handle to itself inside one write transaction
    // of the store, so that no other writer changes the store between what
    // the block reads and what it writes. Changes the block makes without
    // saving stay pending until the next save.
    void performInWriteTransaction(const std::function<void()> &block);

    // Takes the records of a call-history store file that this store does
    // not hold yet (by identifier). The file is opened read-only with its
    // write-ahead log, must be at most kCHMaxImportedDatabaseBytes with it,
    // pass SQLite's integrity check and have a schema version this store
    // reads; else nothing is taken.
    bool moveCallRecordsFromDatabaseAtURL(const std::string &pathOrFileURL, Error *error = nullptr);

    // False with the store's error when the change could not be written;
    // true when the provider is now hidden or shown as asked.
    bool setServiceProviderHidden(const std::string &provider, bool hidden, Error *error = nullptr);
    // Empty with the error when the store cannot be read.
    std::vector<std::string> hiddenServiceProviders(Error *error = nullptr);
    bool isVisible(const CHRecentCall &call);

    // Makes every save fail from now on (and rolls back), as a store whose
    // disk is full would; for tests of the callers' failure paths.
    void setFailSavesForTesting(bool fail) { failSaves_ = fail; }

  private:
    explicit CallHistoryDBClientHandle(std::string path);
    bool openStore(Error *error, bool setAsideDamaged);
    // SQLite ends the transaction itself when a statement fails for want of
    // disk or memory, or on a read the disk refuses: what was pending is gone.
    bool transactionLostLocked() const;
    // Refuses (until the save) once the open transaction was lost.
    bool beginIfNeeded(Error *error);
    bool commitLocked(Error *error, bool *inserted, bool *changed);
    bool finish(bool ok, Error *error, bool save);
    void announce(bool inserted, bool changed);
    // Every row, or none with the error when a step fails.
    std::optional<Calls> query(const char *sql, const std::function<void(sqlite3_stmt *)> &bind, Error *error);
    bool insertLocked(const CHRecentCall &call, Error *error);

    // Prepared once per handle; callers hold the mutex while they use one.
    sqlite3_stmt *cachedStatement(const std::string &sql);

    std::string path_;
    sqlite3 *db_ = nullptr;
    std::map<std::string, sqlite3_stmt *> statements_;
    std::recursive_mutex mutex_;
    bool inTransaction_ = false;
    bool pendingInsert_ = false;
    bool pendingChange_ = false;
    bool failSaves_ = false;
    // Saves rolled back: what the handle read before one is gone.
    uint64_t undoneSaves_ = 0;
};

class CallHistoryDBManager {
  public:
    // The store's file; none (with the error byte 1) when the data root has
    // no place for it.
    static std::optional<std::string> dataStoreLocation(uint8_t *errorByte = nullptr);
    // A consistent copy of the store at source written whole at destination
    // (replacing what was there).
    static bool replaceDataStoreAtURLWithDataStoreAtURL(const std::string &destination, const std::string &source,
                                                        Error *error = nullptr);
    // Converts the store file at path to the schema version; 0 on success,
    // else an error code of kCallHistoryErrorDomain.
    static int64_t downgradeDatabaseAtLocationToVersion(const std::string &path, long version);
    // Removes a store file with its write-ahead files.
    static bool destroyDataStoreAtURL(const std::string &path);
    // The file's schema version, or none.
    static std::optional<long> schemaVersionOfDatabaseAtLocation(const std::string &path);
    // Reads the manager's state again and creates the store when it is
    // missing; the stored data store type (persistent when none is stored),
    // or kCHDataStoreTypeNone with the error when the store cannot be made.
    static int64_t bootUp(Error *error = nullptr);
    // The manager's state; an empty dictionary when there is none.
    static Value::Dictionary state();
    // Takes the temporary store's records into the store and removes it;
    // true when there was none.
    static bool moveCallsFromTempDatabase(Error *error = nullptr);
};

}  // namespace platform::callhistory
