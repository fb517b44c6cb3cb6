/*
 * Looks up the owner's row ID in the preferences, then reads that person's first name over a
 * connection opened for the one query. The two steps share no transaction, so an ID whose row has
 * gone simply gives nothing.
 */
#include "platform/contacts/owner_card.h"

#include <sqlite3.h>

#include "platform/contacts/address_book.h"
#include "platform/prefs/prefs.h"

namespace platform::contacts {

std::optional<std::string> ABCopyOwnerFirstName() {
    const Value id = prefs::copyValue(kAddressBookDomain, kMeRecordIDKey);
    if (!id.asInt() || *id.asInt() <= 0) return std::nullopt;
    sqlite3 *db = nullptr;
    std::optional<std::string> out;
    // Read-only, so a missing database is not created by asking for a name.
    if (sqlite3_open_v2(mainDatabasePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT First FROM ABPerson WHERE ROWID = ?", -1, &s, nullptr) == SQLITE_OK) {
            sqlite3_bind_int64(s, 1, *id.asInt());
            if (sqlite3_step(s) == SQLITE_ROW && sqlite3_column_type(s, 0) == SQLITE_TEXT) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
                if (text && *text) out = std::string(text);
            }
        }
        sqlite3_finalize(s);
    }
    // SQLite can hand back a handle even when opening failed, so the close covers both outcomes.
    sqlite3_close(db);
    return out;
}

bool ABSetOwnerRecordID(int64_t rowID) { return prefs::setValue(kAddressBookDomain, kMeRecordIDKey, Value(rowID)); }

}  // namespace platform::contacts
