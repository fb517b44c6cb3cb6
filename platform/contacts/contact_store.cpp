/*
 * Reads and edits people, their phone numbers, e-mail addresses, messaging destinations, external
 * identifiers and an ordered list of favourites in the address book's SQLite database. The
 * connection is opened on first need by database() and then kept, so the public reads and writes
 * go through it before touching a table. Reads turn rows into contacts that carry only the
 * requested keys, and a contact's identifier is its ABPerson row number in decimal. An edit runs
 * in one BEGIN IMMEDIATE transaction that ends either in a rollback or in commit(), which tells
 * other processes once the data is saved. Favourites have one more rule: their positions are
 * closed up to 0, 1, 2 and so on before a position given by a caller is trusted to name a row.
 */
#include "platform/contacts/contact_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>

#include "platform/base/utf8.h"
#include "platform/contacts/address_book.h"
#include "platform/contacts/favorites.h"
#include "platform/notify/named.h"
#include "platform/sqlite/store.h"

namespace platform::contacts {

namespace sq = platform::sqlite;

// Run each time a connection is opened, so every statement has to be harmless when its table or
// index exists already. The person_id columns declare no foreign key: removeContact clears these
// tables by hand, and lookups join ABPerson to pass over rows whose person has gone. AUTOINCREMENT
// keeps SQLite from reusing a deleted phone number's row number, so an old number_id in ABFavorite
// cannot come to mean a newer number. NOCASE on the e-mail value makes comparisons, and the index
// on it, ignore ASCII case.
const char *const detail::kContactStoreTables =
    "CREATE TABLE IF NOT EXISTS ABPhoneNumber (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,"
    " person_id INTEGER NOT NULL, position INTEGER NOT NULL, label TEXT, value TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS ABPhoneNumberByPerson ON ABPhoneNumber (person_id, position);"
    "CREATE TABLE IF NOT EXISTS ABMessagingDestination (person_id INTEGER PRIMARY KEY, destination TEXT);"
    "CREATE TABLE IF NOT EXISTS ABFavorite (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,"
    " position INTEGER NOT NULL, person_id INTEGER NOT NULL, number_id INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS ABPersonExternal (person_id INTEGER PRIMARY KEY,"
    " internal_uuid TEXT UNIQUE, assistant_identifier TEXT UNIQUE);"
    "CREATE TABLE IF NOT EXISTS ABEmailAddress (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,"
    " person_id INTEGER NOT NULL, position INTEGER NOT NULL, value TEXT NOT NULL COLLATE NOCASE);"
    "CREATE INDEX IF NOT EXISTS ABEmailAddressByValue ON ABEmailAddress (value);";

namespace {

// The codes group the failures: 1 for opening or setting up the store, 2 for a contact, number or
// favourite that is not there, 3 for a busy store or a write that did not go through, 4 for input
// refused before the store is touched.
Error storeError(int64_t code, std::string what) { return Error::make(kContactStoreErrorDomain, code, std::move(what)); }

// A column read back as text of at most kCNMaxTextLength bytes; anything
// but text (a blob, a number, null) reads as empty.
std::string text(sqlite3_stmt *s, int i) {
    // The type has to be asked first, because sqlite3_column_text converts the value and the type
    // is no longer meaningful after that.
    if (sqlite3_column_type(s, i) != SQLITE_TEXT) return {};
    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    // Asked after the text, so that it counts the bytes of the UTF-8 form just fetched. Building
    // the string from this length also keeps any zero byte inside the text.
    const int n = sqlite3_column_bytes(s, i);
    if (!t || n <= 0) return {};
    // A copy is returned because SQLite's pointer is good only until the statement is stepped or
    // finalized.
    return std::string(t, std::min(static_cast<size_t>(n), kCNMaxTextLength));
}

std::string identifierOf(int64_t row) { return std::to_string(row); }

// Identifiers are the decimal row numbers the store hands out.
std::optional<int64_t> rowOf(const std::string &identifier) {
    // Eighteen digits at most, so the largest accepted value, 999999999999999999, fits in int64_t
    // and std::stoll cannot throw. Signs, spaces and letters are refused as well.
    if (identifier.empty() || identifier.size() > 18 ||
        !std::all_of(identifier.begin(), identifier.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const int64_t row = std::stoll(identifier);
    // Row numbers handed out start at 1, so "0" names nothing. Leading zeros are accepted: "007"
    // gives row 7.
    return row > 0 ? std::optional<int64_t>(row) : std::nullopt;
}

// Family name first, upper case, as the address book sorts.
std::string sortKeyFor(const std::string &first, const std::string &last) {
    // First "Ann" and last "Lee" give "LEE ANN". With one name missing the other stands alone,
    // without a stray space, and with both missing the key is empty.
    std::string key = last.empty() ? first : first.empty() ? last : last + " " + first;
    // Works byte by byte. The unsigned char parameter matters, since std::toupper is undefined for
    // the negative values a plain char can have in UTF-8 text.
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::toupper(c); });
    return key;
}

// Runs one statement to its first result. Numbers are bound before texts whatever their meaning,
// so the SQL must place its numeric placeholders ahead of its text ones. True means that it ran,
// not that it changed something: a DELETE that matches no row succeeds too.
bool step(sqlite3 *db, const char *sql, std::initializer_list<int64_t> numbers, std::initializer_list<std::string> texts = {}) {
    sq::Statement s(db, sql);
    if (!s) return false;
    int i = 1;
    for (int64_t n : numbers) sqlite3_bind_int64(s.stmt, i++, n);
    for (const auto &t : texts) sq::bindText(s.stmt, i++, t);
    const int rc = sqlite3_step(s.stmt);
    return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

// Rolls the write back; why it failed, read before the rollback clears it.
std::string rollBack(sqlite3 *db) {
    // Copied into a string at once, because SQLite's message buffer is overwritten by the next
    // call on the connection.
    std::string why = sqlite3_errmsg(db);
    sq::exec(db, "ROLLBACK");
    return why;
}

// First column of the first row as a number. The value none stands for three cases alike: the
// statement could not be prepared, no row came back, or the column was NULL. Existence checks keep
// the default -1, which no row number equals, and test for a negative result; counts pass 0.
int64_t single(sqlite3 *db, const char *sql, std::initializer_list<int64_t> numbers, int64_t none = -1) {
    sq::Statement s(db, sql);
    if (!s) return none;
    int i = 1;
    for (int64_t n : numbers) sqlite3_bind_int64(s.stmt, i++, n);
    return sqlite3_step(s.stmt) == SQLITE_ROW && sqlite3_column_type(s.stmt, 0) != SQLITE_NULL
               ? sqlite3_column_int64(s.stmt, 0)
               : none;
}

// The contact's row, a write begun on the store; nothing (with the error)
// for an identifier no contact has or a busy store.
std::optional<int64_t> beginOnContact(sqlite3 *db, const std::string &identifier, Error *error) {
    const auto row = rowOf(identifier);
    if (!row || single(db, "SELECT ROWID FROM ABPerson WHERE ROWID = ?", {*row}) < 0) {
        setError(error, storeError(2, "No contact has the identifier " + identifier));
        return std::nullopt;
    }
    // IMMEDIATE takes the write lock here, so a competing writer shows up now rather than halfway
    // through the edit. When a row is returned the transaction is open and the caller must end it
    // with commit() or a rollback; when nothing is returned, none is open.
    if (auto why = sq::exec(db, "BEGIN IMMEDIATE")) {
        setError(error, storeError(3, "The store is busy: " + *why));
        return std::nullopt;
    }
    return row;
}

bool hasDigit(const std::string &number) {
    return std::any_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Favourites' positions made 0, 1, 2, … again in their order. A favourite
// whose contact or number another writer removed (a social account's people
// go with the account) is shown by no list: it goes, so that positions are
// those the list shows.
bool renumberFavorites(sqlite3 *db) {
    // sq::exec gives back a message on failure and nothing on success, so a true condition means
    // the delete failed. The second test also wants the number to belong to the same person, the
    // same match that readFavorites makes in its join.
    if (sq::exec(db, "DELETE FROM ABFavorite WHERE"
                     " NOT EXISTS (SELECT 1 FROM ABPerson p WHERE p.ROWID = ABFavorite.person_id) OR"
                     " NOT EXISTS (SELECT 1 FROM ABPhoneNumber n WHERE n.ROWID = ABFavorite.number_id"
                     " AND n.person_id = ABFavorite.person_id)"))
        return false;
    // The rows are collected and the query closed before the updates begin, so that no position
    // changes under a running read that is ordered by position.
    std::vector<int64_t> rows;
    {
        sq::Statement s(db, "SELECT ROWID FROM ABFavorite ORDER BY position, ROWID");
        if (!s) return false;
        while (sqlite3_step(s.stmt) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(s.stmt, 0));
    }
    // Stored positions 0, 2, 5 become 0, 1, 2. Equal positions are settled by ROWID, so the older
    // favourite comes first, as in readFavorites. Callers run this inside their own transaction,
    // and a false return leaves the rollback to them.
    for (size_t i = 0; i < rows.size(); ++i)
        if (!step(db, "UPDATE ABFavorite SET position = ? WHERE ROWID = ?", {int64_t(i), rows[i]})) return false;
    return true;
}

}  // namespace

// ---- contacts ----

PLATFORM_RUNTIME_REGISTER(CNContact) {}

// Keeps the identifier always and the other values only when their key was requested; the rest
// stay empty even if the caller passed them.
std::shared_ptr<CNContact> CNContact::make(std::string identifier, std::string given, std::string family,
                                           std::vector<CNLabeledPhoneNumber> numbers, std::string messaging,
                                           CNKeyDescriptor keys) {
    auto c = std::make_shared<CNContact>();
    c->identifier_ = std::move(identifier);
    if (keys.count(CNContactGivenNameKey)) c->givenName_ = std::move(given);
    if (keys.count(CNContactFamilyNameKey)) c->familyName_ = std::move(family);
    if (keys.count(CNContactPhoneNumbersKey)) c->phoneNumbers_ = std::move(numbers);
    if (keys.count(CNContactMessagingDestinationKey)) c->messagingDestination_ = std::move(messaging);
    // Moved last, because the tests above still read keys.
    c->keys_ = std::move(keys);
    return c;
}

// Given "Ann" and family "Lee" give "Ann Lee", and one name alone is used as it is. Without names
// the first phone number stands in. Only fetched fields count, so a contact read without the phone
// number key and having no names gives an empty string.
std::string CNContact::displayName() const {
    std::string name = givenName_;
    if (!familyName_.empty()) name += (name.empty() ? "" : " ") + familyName_;
    if (name.empty() && !phoneNumbers_.empty()) name = phoneNumbers_.front().value;
    return name;
}

bool CNContact::isEqual(const runtime::QFObject &other) const {
    const auto *c = dynamic_cast<const CNContact *>(&other);
    // The identifier alone decides, so two copies of one contact fetched with different keys, or
    // before and after an edit, compare equal.
    return c && c->identifier_ == identifier_;
}

std::string CNContact::description() const { return "<CNContact: " + identifier_ + ">"; }

// ---- reading back ----

std::vector<std::shared_ptr<CNContact>> detail::readContacts(sqlite3 *db, const CNKeyDescriptor &keys,
                                                             std::optional<int64_t> only) {
    std::vector<std::shared_ptr<CNContact>> out;
    // With a row in only, this gives at most one contact; otherwise everyone in SortKey order,
    // with ROWID settling equal keys so that the order stays the same between calls.
    sq::Statement s(db, only ? "SELECT ROWID, First, Last FROM ABPerson WHERE ROWID = ?"
                             : "SELECT ROWID, First, Last FROM ABPerson ORDER BY SortKey, ROWID");
    if (!s) return out;
    if (only) sqlite3_bind_int64(s.stmt, 1, *only);
    // Phone numbers and messaging destinations each cost an extra query per person, so they are
    // looked up only when their key is requested.
    const bool numbers = keys.count(CNContactPhoneNumbersKey) != 0;
    const bool messaging = keys.count(CNContactMessagingDestinationKey) != 0;
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        const int64_t row = sqlite3_column_int64(s.stmt, 0);
        std::vector<CNLabeledPhoneNumber> phones;
        if (numbers) {
            // The order by position, then ROWID, is what addFavorite counts its number index in;
            // the two queries must keep the same order, or an index taken from a contact would
            // pick another number.
            sq::Statement p(db, "SELECT label, value FROM ABPhoneNumber WHERE person_id = ? ORDER BY position, ROWID LIMIT ?");
            if (p) {
                sqlite3_bind_int64(p.stmt, 1, row);
                sqlite3_bind_int64(p.stmt, 2, int64_t(kCNMaxPhoneNumbers));
                while (sqlite3_step(p.stmt) == SQLITE_ROW) phones.push_back({text(p.stmt, 0), text(p.stmt, 1)});
            }
        }
        std::string destination;
        if (messaging) {
            sq::Statement m(db, "SELECT destination FROM ABMessagingDestination WHERE person_id = ?");
            if (m) {
                sqlite3_bind_int64(m.stmt, 1, row);
                if (sqlite3_step(m.stmt) == SQLITE_ROW) destination = text(m.stmt, 0);
            }
        }
        out.push_back(CNContact::make(identifierOf(row), text(s.stmt, 1), text(s.stmt, 2), std::move(phones),
                                      std::move(destination), keys));
    }
    return out;
}

std::vector<CNFavoritesEntry> detail::readFavorites(sqlite3 *db) {
    std::vector<CNFavoritesEntry> out;
    // A favourite whose contact or number has gone is not shown.
    sq::Statement s(db,
                    "SELECT f.person_id, p.First, p.Last, n.label, n.value FROM ABFavorite f"
                    " JOIN ABPerson p ON p.ROWID = f.person_id"
                    " JOIN ABPhoneNumber n ON n.ROWID = f.number_id AND n.person_id = f.person_id"
                    " ORDER BY f.position, f.ROWID");
    if (!s) return out;
    while (sqlite3_step(s.stmt) == SQLITE_ROW) {
        CNFavoritesEntry e;
        // The position is the index in the list being built, not the stored one. If stored
        // positions are 0, 1, 2 and the contact of 1 has gone, the list shows 0 and 1. The writers
        // renumber before they look up a position, so that it means the same row to them.
        e.position = int64_t(out.size());
        e.contactIdentifier = identifierOf(sqlite3_column_int64(s.stmt, 0));
        e.number = {text(s.stmt, 3), text(s.stmt, 4)};
        // A temporary contact is built just to reuse displayName(), so a favourite without names
        // shows its own number. The phone number key has to be in the set, or make would drop the
        // number and that fallback.
        e.name = CNContact::make(e.contactIdentifier, text(s.stmt, 1), text(s.stmt, 2), {e.number}, {},
                                 {CNContactGivenNameKey, CNContactFamilyNameKey, CNContactPhoneNumbersKey})
                     ->displayName();
        out.push_back(std::move(e));
    }
    return out;
}

// ---- the store ----

PLATFORM_RUNTIME_REGISTER(CNContactStore) {}

CNContactStore::~CNContactStore() {
    // Null when no call ever opened the store. The v2 form accepts statements still open and
    // finishes closing once they are finalized.
    if (db_) sqlite3_close_v2(db_);
}

// Opens the store on first use and returns the same connection from then on. The store keeps
// ownership, so callers must not close it. After a failure db_ stays null and the next call tries
// again from the start.
sqlite3 *CNContactStore::database(Error *error) {
    if (db_) return db_;
    // The address book makes the file at its version, owner-only.
    if (!AddressBook::createFromDirectory(databaseDirectory(), true, false, false)) {
        setError(error, storeError(1, "The contacts store cannot be opened"));
        return nullptr;
    }
    sq::Db handle;
    sq::Options options;
    // The address book has just made the file, so a missing one is reported as an error here
    // instead of being replaced by an empty database.
    options.create = false;
    if (auto why = sq::open(handle, mainDatabasePath(), options)) {
        setError(error, storeError(1, "The contacts store cannot be opened: " + *why));
        return nullptr;
    }
    if (auto why = sq::exec(handle.db, detail::kContactStoreTables)) {
        setError(error, storeError(1, "The contacts store cannot be set up: " + *why));
        return nullptr;
    }
    // Kept only now that the tables exist, so that a non-null db_ means a connection ready for
    // every query in the store.
    db_ = handle.release();
    return db_;
}

std::vector<std::shared_ptr<CNContact>> CNContactStore::unifiedContactsWithKeys(const CNKeyDescriptor &keys,
                                                                               Error *error) {
    sqlite3 *db = database(error);
    return db ? detail::readContacts(db, keys, std::nullopt) : std::vector<std::shared_ptr<CNContact>>{};
}

std::shared_ptr<CNContact> CNContactStore::unifiedContactWithIdentifierKeysToFetch(const std::string &identifier,
                                                                                  const CNKeyDescriptor &keys,
                                                                                  Error *error) {
    sqlite3 *db = database(error);
    if (!db) return nullptr;
    const auto row = rowOf(identifier);
    auto found = row ? detail::readContacts(db, keys, *row) : std::vector<std::shared_ptr<CNContact>>{};
    if (found.empty()) {
        setError(error, storeError(2, "No contact has the identifier " + identifier));
        return nullptr;
    }
    return found.front();
}

// Finds a person by e-mail address, ignoring ASCII case through the column's collation. The
// contact carries names only, no phone numbers. Null without an error means that nobody has the
// address or that it was empty or too long; error is set when the store cannot be opened.
std::shared_ptr<CNContact> CNContactStore::contactWithEmailAddress(const std::string &address, Error *error) {
    sqlite3 *db = database(error);
    if (!db || address.empty() || address.size() > kCNMaxTextLength) return nullptr;
    int64_t row = -1;
    {
        // Several people may share an address; the lowest person_id wins, so repeated lookups
        // agree.
        sq::Statement s(db, "SELECT e.person_id FROM ABEmailAddress e JOIN ABPerson p ON p.ROWID = e.person_id "
                            "WHERE e.value = ? ORDER BY e.person_id, e.position LIMIT 1");
        if (!s) return nullptr;
        sq::bindText(s.stmt, 1, address);
        if (sqlite3_step(s.stmt) == SQLITE_ROW) row = sqlite3_column_int64(s.stmt, 0);
    }
    if (row < 0) return nullptr;
    auto found = detail::readContacts(db, {CNContactGivenNameKey, CNContactFamilyNameKey}, row);
    return found.empty() ? nullptr : found.front();
}

std::vector<CNFavoritesEntry> CNContactStore::favorites(Error *error) {
    sqlite3 *db = database(error);
    return db ? detail::readFavorites(db) : std::vector<CNFavoritesEntry>{};
}

// The name is the display name, so it depends on the keys the contact was fetched with. A null
// contact gives an empty Value.
Value CNContactStore::userActivityUserInfoForContact(const std::shared_ptr<CNContact> &contact) const {
    if (!contact) return Value();
    return Value(Value::Dictionary{{kCNContactActivityIdentifierKey, Value(contact->identifier())},
                                   {kCNContactActivityNameKey, Value(contact->displayName())}});
}

std::optional<std::string> CNContactStore::contactIdentifierWithInternalUUID(const std::string &uuid, Error *error) {
    return contactIdentifierWhere("internal_uuid", uuid, error);
}

std::optional<std::string> CNContactStore::contactIdentifierWithAssistantIdentifier(const std::string &identifier,
                                                                                   Error *error) {
    return contactIdentifierWhere("assistant_identifier", identifier, error);
}

// Both lookups by external identifier end here. The columns are UNIQUE, so at most one row can
// match, and the join leaves out an entry whose person no longer exists. No match returns nothing
// and sets no error.
std::optional<std::string> CNContactStore::contactIdentifierWhere(const char *column, const std::string &value,
                                                                  Error *error) {
    sqlite3 *db = database(error);
    if (!db || value.empty()) return std::nullopt;
    // column is one of this file's two names; the value is bound.
    const std::string sql = std::string("SELECT e.person_id FROM ABPersonExternal e JOIN ABPerson p ON p.ROWID = "
                                        "e.person_id WHERE e.") + column + " = ?";
    sq::Statement s(db, sql.c_str());
    if (!s) return std::nullopt;
    sq::bindText(s.stmt, 1, value);
    if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
    return identifierOf(sqlite3_column_int64(s.stmt, 0));
}

bool CNContactStore::setExternalIdentifiers(const std::string &identifier, const std::string &internalUUID,
                                            const std::string &assistantIdentifier, Error *error) {
    sqlite3 *db = database(error);
    if (!db) return false;
    if (internalUUID.size() > kCNMaxTextLength || assistantIdentifier.size() > kCNMaxTextLength) {
        setError(error, storeError(2, "No contact has the identifier " + identifier));
        return false;
    }
    const auto row = beginOnContact(db, identifier, error);
    if (!row) return false;
    // Replaces the person's whole row, so an identifier passed empty is cleared rather than kept.
    // It is stored as NULL, which SQLite allows any number of times in a UNIQUE column, so people
    // without an identifier do not collide. An identifier already held by another person moves
    // here: REPLACE deletes that person's row, with both of its identifiers.
    sq::Statement s(db, "INSERT OR REPLACE INTO ABPersonExternal (person_id, internal_uuid, assistant_identifier) "
                        "VALUES (?, NULLIF(?, ''), NULLIF(?, ''))");
    bool ok = static_cast<bool>(s);
    if (ok) {
        sqlite3_bind_int64(s.stmt, 1, *row);
        sq::bindText(s.stmt, 2, internalUUID);
        sq::bindText(s.stmt, 3, assistantIdentifier);
        ok = sqlite3_step(s.stmt) == SQLITE_DONE;
    }
    if (!ok) {
        setError(error, storeError(3, "The identifiers were not saved: " + rollBack(db)));
        return false;
    }
    return commit(false, error);
}

// Unlike displayName(), this never falls back to a phone number, so it is empty for a contact with
// no names.
std::string CNContactFullName(const CNContact &contact) {
    std::string name = contact.givenName();
    if (!contact.familyName().empty()) name += (name.empty() ? "" : " ") + contact.familyName();
    return name;
}

// Ends the transaction a caller began on db_. Pass true for favoritesChanged when the favourites
// list may look different, so that its own notice goes out besides the general one.
bool CNContactStore::commit(bool favoritesChanged, Error *error) {
    if (auto why = sq::exec(db_, "COMMIT")) {
        // A COMMIT that fails, for instance on a busy database, can leave the transaction open,
        // and the next BEGIN on this connection would then fail. The reason is already held in
        // why.
        sq::exec(db_, "ROLLBACK");
        setError(error, storeError(3, "The change was not saved: " + *why));
        return false;
    }
    // Posted after the COMMIT, so that a process woken by the notice reads the new data and not
    // the old.
    if (favoritesChanged) control::postFavoriteEdited();
    // Saved already: a reader that misses the post reads it when it next appears.
    notify::post(kContactStoreDidChangeNotification);
    return true;
}

std::optional<std::string> CNContactStore::addContact(const std::string &given, const std::string &family,
                                                      const std::vector<CNLabeledPhoneNumber> &numbers,
                                                      const std::string &messagingDestination, Error *error) {
    // Names and numbers go out as text to every reader and to the phone.
    auto notText = [](const std::string &t) { return t.size() > kCNMaxTextLength || !isValidUTF8(t); };
    // A name or a number is enough for a contact; a messaging destination alone is not. Labels may
    // be empty, but each number needs at least one digit.
    bool bad = notText(given) || notText(family) || notText(messagingDestination) ||
               numbers.size() > kCNMaxPhoneNumbers || (given.empty() && family.empty() && numbers.empty());
    for (const auto &n : numbers) bad = bad || notText(n.label) || notText(n.value) || !hasDigit(n.value);
    if (bad) {
        setError(error, storeError(4, "The contact is not valid"));
        return std::nullopt;
    }
    sqlite3 *db = database(error);
    if (!db) return std::nullopt;
    if (auto why = sq::exec(db, "BEGIN IMMEDIATE")) {
        setError(error, storeError(3, "The store is busy: " + *why));
        return std::nullopt;
    }
    bool ok = step(db, "INSERT INTO ABPerson (First, Last, SortKey) VALUES (?, ?, ?)", {},
                   {given, family, sortKeyFor(given, family)});
    // Read before the phone numbers go in, since each further insert changes the last row number.
    // After a failed insert the value is not used, because ok stops the steps that follow.
    const int64_t row = sqlite3_last_insert_rowid(db);
    for (size_t i = 0; ok && i < numbers.size(); ++i)
        ok = step(db, "INSERT INTO ABPhoneNumber (person_id, position, label, value) VALUES (?, ?, ?, ?)",
                  {row, int64_t(i)}, {numbers[i].label, numbers[i].value});
    if (ok && !messagingDestination.empty())
        ok = step(db, "INSERT INTO ABMessagingDestination (person_id, destination) VALUES (?, ?)", {row},
                  {messagingDestination});
    if (!ok) {
        setError(error, storeError(3, "The contact was not saved: " + rollBack(db)));
        return std::nullopt;
    }
    if (!commit(false, error)) return std::nullopt;
    return identifierOf(row);
}

bool CNContactStore::setEmailAddresses(const std::string &identifier, const std::vector<std::string> &addresses,
                                       Error *error) {
    // Checked in full before the transaction begins, so one bad address refuses the whole list and
    // the stored addresses stay as they were.
    bool bad = addresses.size() > kCNMaxEmailAddresses;
    for (const auto &a : addresses) bad = bad || a.empty() || a.size() > kCNMaxTextLength || !isValidUTF8(a);
    if (bad) {
        setError(error, storeError(4, "The e-mail addresses are not valid"));
        return false;
    }
    sqlite3 *db = database(error);
    if (!db) return false;
    const auto row = beginOnContact(db, identifier, error);
    if (!row) return false;
    // The new list takes the place of the old one in the same transaction, so other connections
    // see one or the other, and an empty list just removes the addresses. Positions are the
    // indexes in the list given.
    bool ok = step(db, "DELETE FROM ABEmailAddress WHERE person_id = ?", {*row});
    for (size_t i = 0; ok && i < addresses.size(); ++i)
        ok = step(db, "INSERT INTO ABEmailAddress (person_id, position, value) VALUES (?, ?, ?)", {*row, int64_t(i)},
                  {addresses[i]});
    if (!ok) {
        setError(error, storeError(3, "The e-mail addresses were not saved: " + rollBack(db)));
        return false;
    }
    return commit(false, error);
}

bool CNContactStore::removeContact(const std::string &identifier, Error *error) {
    sqlite3 *db = database(error);
    if (!db) return false;
    const auto row = beginOnContact(db, identifier, error);
    if (!row) return false;
    // Has to be asked before the deletes, which take away the rows it counts. It decides whether
    // the favourites notice is posted too.
    const bool favorite = single(db, "SELECT count() FROM ABFavorite WHERE person_id = ?", {*row}, 0) > 0;
    // No foreign key cascades, so each table that holds a person_id is cleared here, and a new
    // table of that kind needs its own line. The chain stops at the first failure and the rollback
    // undoes the earlier deletes. Renumbering closes the gaps left in the favourites.
    const bool ok = step(db, "DELETE FROM ABFavorite WHERE person_id = ?", {*row}) &&
                    step(db, "DELETE FROM ABPhoneNumber WHERE person_id = ?", {*row}) &&
                    step(db, "DELETE FROM ABMessagingDestination WHERE person_id = ?", {*row}) &&
                    step(db, "DELETE FROM ABPersonExternal WHERE person_id = ?", {*row}) &&
                    step(db, "DELETE FROM ABEmailAddress WHERE person_id = ?", {*row}) &&
                    step(db, "DELETE FROM ABPerson WHERE ROWID = ?", {*row}) && renumberFavorites(db);
    if (!ok) {
        sq::exec(db, "ROLLBACK");
        setError(error, storeError(3, "The contact was not removed"));
        return false;
    }
    return commit(favorite, error);
}

bool CNContactStore::addFavorite(const std::string &identifier, size_t numberIndex, Error *error) {
    sqlite3 *db = database(error);
    if (!db) return false;
    const auto row = rowOf(identifier);
    if (!row || single(db, "SELECT ROWID FROM ABPerson WHERE ROWID = ?", {*row}) < 0) {
        setError(error, storeError(2, "No contact has the identifier " + identifier));
        return false;
    }
    // numberIndex is the place of the number in the contact's phoneNumbers, counted from 0. The
    // limit is the one readContacts uses, so an index it never lists is refused, and the check
    // comes before the cast to int64_t.
    const int64_t number =
        numberIndex < kCNMaxPhoneNumbers
            ? single(db, "SELECT ROWID FROM ABPhoneNumber WHERE person_id = ? ORDER BY position, ROWID LIMIT 1 OFFSET ?",
                     {*row, int64_t(numberIndex)})
            : -1;
    if (number < 0) {
        setError(error, storeError(2, "The contact " + identifier + " has no number " + std::to_string(numberIndex)));
        return false;
    }
    if (auto why = sq::exec(db, "BEGIN IMMEDIATE")) {
        setError(error, storeError(3, "The store is busy: " + *why));
        return false;
    }
    // Positions 0, 1, 2 give 3. In an empty table max is NULL and single returns 0. Gaps need no
    // closing here, because the list only goes by order and the next removal or move renumbers.
    const int64_t next = single(db, "SELECT max(position) + 1 FROM ABFavorite", {}, 0);
    if (!step(db, "INSERT INTO ABFavorite (position, person_id, number_id) VALUES (?, ?, ?)", {next, *row, number})) {
        sq::exec(db, "ROLLBACK");
        setError(error, storeError(3, "The favourite was not saved"));
        return false;
    }
    return commit(true, error);
}

bool CNContactStore::removeFavoriteAtPosition(int64_t position, Error *error) {
    sqlite3 *db = database(error);
    if (!db) return false;
    if (auto why = sq::exec(db, "BEGIN IMMEDIATE")) {
        setError(error, storeError(3, "The store is busy: " + *why));
        return false;
    }
    // Renumbered first, so that the position the caller saw in the list names the same row in the
    // table. The rollback undoes this renumbering too when there is no such favourite.
    if (!renumberFavorites(db) || single(db, "SELECT ROWID FROM ABFavorite WHERE position = ?", {position}) < 0) {
        sq::exec(db, "ROLLBACK");
        setError(error, storeError(2, "No favourite at " + std::to_string(position)));
        return false;
    }
    // The second renumbering closes the gap: removing 1 from 0, 1, 2 leaves 0 and 2, which become
    // 0 and 1.
    if (!step(db, "DELETE FROM ABFavorite WHERE position = ?", {position}) || !renumberFavorites(db)) {
        sq::exec(db, "ROLLBACK");
        setError(error, storeError(3, "The favourite was not removed"));
        return false;
    }
    return commit(true, error);
}

// Moves one favourite so that it ends up at index to, counted after the move. Moving 0 to 2 in A B
// C D gives B C A D, and moving 3 to 1 gives A D B C. Equal positions leave the order alone but
// still commit and post.
bool CNContactStore::moveFavorite(int64_t from, int64_t to, Error *error) {
    sqlite3 *db = database(error);
    if (!db) return false;
    if (auto why = sq::exec(db, "BEGIN IMMEDIATE")) {
        setError(error, storeError(3, "The store is busy: " + *why));
        return false;
    }
    // A failed renumbering counts as 0 favourites, so the range check below refuses the move and
    // rolls back.
    const int64_t count = renumberFavorites(db) ? single(db, "SELECT count() FROM ABFavorite", {}, 0) : 0;
    if (from < 0 || to < 0 || from >= count || to >= count) {
        sq::exec(db, "ROLLBACK");
        setError(error, storeError(2, "No favourite at " + std::to_string(from < 0 || from >= count ? from : to)));
        return false;
    }
    // Out of the way, the others shifted, then into its place.
    const int64_t moved = single(db, "SELECT ROWID FROM ABFavorite WHERE position = ?", {from});
    // Only the favourites between the two places shift: down by one when the move goes towards the
    // end, up by one when it goes towards the front. The position column is not unique, so the
    // passing duplicate is allowed until the next update sets the moved row.
    bool ok = from < to ? step(db, "UPDATE ABFavorite SET position = position - 1 WHERE position > ? AND position <= ?", {from, to})
                        : step(db, "UPDATE ABFavorite SET position = position + 1 WHERE position >= ? AND position < ?", {to, from});
    ok = ok && step(db, "UPDATE ABFavorite SET position = ? WHERE ROWID = ?", {to, moved});
    if (!ok) {
        sq::exec(db, "ROLLBACK");
        setError(error, storeError(3, "The favourite was not moved"));
        return false;
    }
    return commit(true, error);
}

}  // namespace platform::contacts
