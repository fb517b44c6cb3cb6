/*
 * Opens the contacts and image SQLite databases, counts their rows, maintains each person's sort
 * key, and reads and writes the name-display preferences. Each store takes the raw connection out
 * of its sqlite::Db wrapper and closes it in its own destructor. Sort keys come from sortKeyFor
 * alone, so sortDataValid can compare what is stored with what resetSortData would write. The
 * preferences go through the global preferences domain and touch neither database.
 */
#include "platform/contacts/address_book.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/paths/paths.h"
#include "platform/prefs/prefs.h"
#include "platform/sqlite/store.h"

namespace platform::contacts {

namespace {

// AUTOINCREMENT keeps a deleted person's or group's id from being used again, so a leftover
// ABGroupMembers row cannot come to name a new record.
constexpr const char *kMainFirstShape =
    "CREATE TABLE IF NOT EXISTS ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, "
    "Nickname TEXT, SortKey TEXT);"
    "CREATE TABLE IF NOT EXISTS ABGroup (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT);"
    "CREATE TABLE IF NOT EXISTS ABGroupMembers (group_id INTEGER, member_id INTEGER);";
constexpr const char *kImageFirstShape =
    "CREATE TABLE IF NOT EXISTS ABThumbnailImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER, "
    "format INTEGER, data BLOB);"
    "CREATE TABLE IF NOT EXISTS ABFullSizeImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER, data BLOB);";

// The first shape, then steps that only raise the version: later releases
// kept the tables this store uses.
std::vector<const char *> steps(const char *first, int version) {
    // One step per version: version 3 gives the first shape followed by two SELECT 1 steps. The
    // version must be at least 1, because s[0] is written unconditionally.
    std::vector<const char *> s(static_cast<size_t>(version), "SELECT 1");
    s[0] = first;
    return s;
}

sqlite3 *openStore(const std::string &path, const char *first, int version) {
    sqlite::Db handle;
    sqlite::Options options;
    options.schema = steps(first, version);
    // The user's contacts: owner-only.
    options.folderMode = 0700;
    options.fileMode = 0600;
    if (sqlite::open(handle, path, options)) return nullptr;
    sqlite3 *db = handle.db;
    // Ownership passes to the caller: the wrapper lets go of the connection before it leaves
    // scope.
    handle.db = nullptr;
    return db;
}

// Gives 0 when the statement cannot be prepared or yields no row, so a failed query reads like an
// empty table. A negative bound means nothing is bound; a parameter left that way is NULL in
// SQLite and equals no row.
int64_t countOf(sqlite3 *db, const char *sql, int bound = -1) {
    sqlite::Statement s(db, sql);
    if (!s) return 0;
    if (bound >= 0) sqlite3_bind_int(s.stmt, 1, bound);
    return sqlite3_step(s.stmt) == SQLITE_ROW ? sqlite3_column_int64(s.stmt, 0) : 0;
}

// NULL reads as empty text, so sortKeyFor treats a missing name and an empty one alike.
std::string column(sqlite3_stmt *s, int i) {
    const unsigned char *t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char *>(t) : "";
}

// Family name first, upper case, so that people sort as the list shows them.
std::string sortKeyFor(const std::string &first, const std::string &last) {
    // First "Ana" with last "Silva" gives "SILVA ANA"; a lone name stands without a space, and two
    // empty names give an empty key.
    std::string key = last.empty() ? first : first.empty() ? last : last + " " + first;
    // Taking unsigned char keeps the bytes of non-ASCII text within the range toupper accepts.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    return key;
}

const char *kGlobal = ".GlobalPreferences";

}  // namespace

std::string databaseDirectory() { return paths::resolve(kDatabaseDirectory); }
std::string mainDatabasePath() { return databaseDirectory() + "/" + kMainDatabaseName; }
std::string imageDatabasePath() { return databaseDirectory() + "/" + kImageDatabaseName; }

std::unique_ptr<ImageStore> ImageStore::createWithForcedInProcessMigration() {
    sqlite3 *db = openStore(imageDatabasePath(), kImageFirstShape, kImageSchemaVersion);
    if (!db) return nullptr;
    std::unique_ptr<ImageStore> store(new ImageStore);
    store->db_ = db;
    return store;
}

ImageStore::~ImageStore() { sqlite3_close_v2(db_); }

int64_t ImageStore::countOfImagesOfFormat(int format) const {
    return countOf(db_, "SELECT count() FROM ABThumbnailImage WHERE format = ?", format);
}

// With forced migration the schema steps run as the file opens; otherwise it is opened with create
// off and no steps. A failed open gives null on either path.
std::unique_ptr<AddressBook> AddressBook::createFromDirectory(const std::string &directory, bool forceInProcessMigration,
                                                              bool /*inProcessLinking*/, bool resetSortKeys) {
    const std::string path = directory + "/" + kMainDatabaseName;
    sqlite3 *db = nullptr;
    if (forceInProcessMigration) {
        db = openStore(path, kMainFirstShape, kMainSchemaVersion);
    } else {
        sqlite::Db handle;
        sqlite::Options options;
        options.create = false;
        if (!sqlite::open(handle, path, options)) {
            db = handle.db;
            handle.db = nullptr;
        }
    }
    if (!db) return nullptr;
    std::unique_ptr<AddressBook> book(new AddressBook);
    book->db_ = db;
    // INT64_MAX takes in every person. The book is returned whether or not the reset succeeds.
    if (resetSortKeys) book->resetSortData(INT64_MAX);
    return book;
}

AddressBook::~AddressBook() { sqlite3_close_v2(db_); }

int64_t AddressBook::groupCount() const { return countOf(db_, "SELECT count() FROM ABGroup"); }
int64_t AddressBook::personCount() const { return countOf(db_, "SELECT count() FROM ABPerson"); }

// Stops at the first missing or stale key; a table without people is valid. NULL is tested apart
// because column turns it into empty text, which would match the key of a person with no names.
bool AddressBook::sortDataValid() const {
    sqlite::Statement s(db_, "SELECT First, Last, SortKey FROM ABPerson");
    if (!s) return false;
    while (sqlite3_step(s.stmt) == SQLITE_ROW)
        if (sqlite3_column_type(s.stmt, 2) == SQLITE_NULL ||
            column(s.stmt, 2) != sortKeyFor(column(s.stmt, 0), column(s.stmt, 1)))
            return false;
    return true;
}

// Works in two passes: computes the keys of the first limit people by ROWID in memory, then writes
// them in one transaction. A limit of 0 picks nobody, and SQLite reads a negative one as no limit.
bool AddressBook::resetSortData(int64_t limit) {
    std::vector<std::pair<int64_t, std::string>> keys;
    {
        sqlite::Statement s(db_, "SELECT ROWID, First, Last FROM ABPerson ORDER BY ROWID LIMIT ?");
        if (!s) return false;
        sqlite3_bind_int64(s.stmt, 1, limit);
        while (sqlite3_step(s.stmt) == SQLITE_ROW)
            keys.emplace_back(sqlite3_column_int64(s.stmt, 0), sortKeyFor(column(s.stmt, 1), column(s.stmt, 2)));
    }
    // BEGIN fails if this connection already has a transaction open, and then no key is touched.
    if (sqlite::exec(db_, "BEGIN")) return false;
    bool ok = true;
    for (const auto &[row, key] : keys) {
        sqlite::Statement u(db_, "UPDATE ABPerson SET SortKey = ? WHERE ROWID = ?");
        ok = static_cast<bool>(u);
        if (!ok) break;
        sqlite::bindText(u.stmt, 1, key);
        sqlite3_bind_int64(u.stmt, 2, row);
        ok = sqlite3_step(u.stmt) == SQLITE_DONE;
        if (!ok) break;
    }
    // A pass that failed keeps the old keys and leaves the book free for the next step.
    if (!ok || sqlite::exec(db_, "COMMIT")) {
        // A COMMIT refused as busy leaves the transaction open, and the next BEGIN on this
        // connection would fail without this.
        sqlite::exec(db_, "ROLLBACK");
        return false;
    }
    return true;
}

int64_t QFPersonNameComponentsFormatterPreferences::defaultDisplayNameOrder() const {
    // The object keeps no copy: each getter asks prefs again, and its argument, 0 or false, is the
    // fallback.
    return prefs::copyValue(kGlobal, "PersonNameDefaultDisplayNameOrder").intValue(0);
}
void QFPersonNameComponentsFormatterPreferences::setDefaultDisplayNameOrder(int64_t order) {
    prefs::setValue(kGlobal, "PersonNameDefaultDisplayNameOrder", Value(order));
}
int64_t QFPersonNameComponentsFormatterPreferences::shortNameFormat() const {
    return prefs::copyValue(kGlobal, "PersonNameDefaultShortNameFormat").intValue(0);
}
void QFPersonNameComponentsFormatterPreferences::setShortNameFormat(int64_t format) {
    prefs::setValue(kGlobal, "PersonNameDefaultShortNameFormat", Value(format));
}
bool QFPersonNameComponentsFormatterPreferences::shortNameEnabled() const {
    return prefs::copyValue(kGlobal, "PersonNameDefaultShortNameEnabled").boolValue(false);
}
void QFPersonNameComponentsFormatterPreferences::setShortNameEnabled(bool enabled) {
    prefs::setValue(kGlobal, "PersonNameDefaultShortNameEnabled", Value(enabled));
}
bool QFPersonNameComponentsFormatterPreferences::preferNicknames() const {
    return prefs::copyValue(kGlobal, "PersonNameDefaultShouldPreferNicknames").boolValue(false);
}
void QFPersonNameComponentsFormatterPreferences::setPreferNicknames(bool prefer) {
    prefs::setValue(kGlobal, "PersonNameDefaultShouldPreferNicknames", Value(prefer));
}

// The empty body exposes no selectors; registering is what lets a class be found by name, as
// loadInternationalPreferences does.
PLATFORM_RUNTIME_REGISTER(QFPersonNameComponentsFormatterPreferences) {}

// The lookup runs on the first call and its answer holds for the life of the process, so a call
// made before the class is registered would fix it at false.
bool loadInternationalPreferences() {
    // The library is part of this one: loading it is having its class.
    static const bool loaded = runtime::classFromString(kPersonNameFormatterPreferencesClass) != nullptr;
    return loaded;
}

}  // namespace platform::contacts
