// Rows of the contacts store as another writer may have left them: any
// column of any type and length, numbers and favourites that point
// anywhere. They read back bounded, never crash, and every favourite
// names a contact that is there.
#include <sqlite3.h>

#include <cstdlib>
#include <set>
#include <string>

#include "platform/contacts/contact_store.h"

namespace {

// Binds the next value the input gives: null, a number, text or a blob.
void bindNext(sqlite3_stmt *s, int index, const uint8_t *&data, size_t &size) {
    // Input that runs out mid-row leaves the remaining parameters null, so the last row is still
    // inserted with every parameter bound.
    if (size == 0) {
        sqlite3_bind_null(s, index);
        return;
    }
    const uint8_t kind = *data++ % 4;
    --size;
    // The length byte is capped by the bytes that follow it. With 5 bytes left and a length byte
    // of 200, n is min(200, 4) = 4; with 1 byte left, n is 0. So neither the binds nor the advance
    // below can pass the end of the input.
    size_t n = size ? std::min<size_t>(*data, size - 1) : 0;
    if (size) {
        ++data;
        --size;
    }
    switch (kind) {
        case 0: sqlite3_bind_null(s, index); break;
        // An integer uses just the first of its n bytes and lies between -8 and 247, small enough
        // to hit row IDs that exist as well as ones that cannot.
        case 1: sqlite3_bind_int64(s, index, n ? int64_t(data[0]) - 8 : 0); break;
        // The length is given explicitly, so the text may hold zero bytes or bytes that are not
        // UTF-8.
        case 2: sqlite3_bind_text(s, index, reinterpret_cast<const char *>(data), int(n), SQLITE_TRANSIENT); break;
        default: sqlite3_bind_blob(s, index, data, int(n), SQLITE_TRANSIENT); break;
    }
    data += n;
    size -= n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace platform::contacts;
    sqlite3 *db = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
    sqlite3_exec(db,
                 "CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, "
                 "Nickname TEXT, SortKey TEXT);",
                 nullptr, nullptr, nullptr);
    if (sqlite3_exec(db, detail::kContactStoreTables, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    static const char *kInserts[] = {
        "INSERT INTO ABPerson (ROWID, First, Last, SortKey) VALUES (?, ?, ?, ?)",
        "INSERT INTO ABPhoneNumber (person_id, position, label, value) VALUES (?, ?, ?, ?)",
        "INSERT INTO ABMessagingDestination (person_id, destination) VALUES (?, ?)",
        "INSERT INTO ABFavorite (position, person_id, number_id) VALUES (?, ?, ?)",
    };
    // Each turn uses up at least the byte that picks the statement, and 64 rows bound the work for
    // a long input.
    for (int rows = 0; size > 0 && rows < 64; ++rows) {
        const char *sql = kInserts[*data++ % 4];
        --size;
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) std::abort();
        for (int i = 1; i <= sqlite3_bind_parameter_count(s); ++i) bindNext(s, i, data, size);
        sqlite3_step(s);  // a constraint may refuse the row
        sqlite3_finalize(s);
    }
    const CNKeyDescriptor all{CNContactGivenNameKey, CNContactFamilyNameKey, CNContactPhoneNumbersKey,
                              CNContactMessagingDestinationKey};
    std::set<std::string> ids;
    for (const auto &c : detail::readContacts(db, all, std::nullopt)) {
        if (c->givenName().size() > kCNMaxTextLength || c->familyName().size() > kCNMaxTextLength ||
            c->messagingDestination().size() > kCNMaxTextLength || c->phoneNumbers().size() > kCNMaxPhoneNumbers)
            std::abort();
        for (const auto &n : c->phoneNumbers())
            if (n.label.size() > kCNMaxTextLength || n.value.size() > kCNMaxTextLength) std::abort();
        (void)c->displayName();
        ids.insert(c->identifier());
    }
    int64_t position = 0;
    // Positions must read back as 0, 1, 2 and so on, whatever numbers the rows hold: stored
    // positions 7 and 40 have to come out as 0 and 1.
    for (const auto &f : detail::readFavorites(db)) {
        if (!ids.count(f.contactIdentifier) || f.position != position++) std::abort();
    }
    sqlite3_close(db);
    return 0;
}
