// Container database rows holding any blob and any column values: a lookup
// of the row and a visit of every row must stay inside their bounds.

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>

#include "software/containers/configuration.h"
#include "software/containers/fuzz/fuzz_root.h"
#include "software/containers/sqlite_db.h"

// Byte 0 supplies three flags, byte 1 the container class, and the rest the blob, so inputs
// shorter than two bytes are skipped.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &root = software::fuzzing::fuzzRoot();
    static std::shared_ptr<software::HSMSQLiteDB> db = software::HSMSQLiteDB::initWithParentDirectoryURL(root + "/db");
    if (!db || size < 2) return 0;
    sqlite3 *h = db->handle();
    // The database is static and outlives each input, so the previous row goes before 'id' is
    // inserted again.
    sqlite3_exec(h, "DELETE FROM code_signing_info;", nullptr, nullptr, nullptr);
    sqlite3_stmt *s = nullptr;
    sqlite3_prepare_v2(h,
                       "INSERT INTO code_signing_info (code_signing_id_text, invalid, placeholder, registered_by_caller, "
                       "data_container_class) VALUES ('id', ?, ?, ?, ?);",
                       -1, &s, nullptr);
    sqlite3_bind_int(s, 1, data[0] & 1);
    // The masked bit is not shifted down, so this column receives 0 or 2, and the next 0 or 4.
    sqlite3_bind_int(s, 2, data[0] & 2);
    sqlite3_bind_int(s, 3, data[0] & 4);
    // The signed cast lets negative classes through: byte 0xFF is stored as -1.
    sqlite3_bind_int(s, 4, static_cast<int8_t>(data[1]));
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_prepare_v2(h, "INSERT INTO code_signing_data (cs_info_id, data) SELECT id, ? FROM code_signing_info;", -1,
                       &s, nullptr);
    // A two-byte input binds a zero-length blob, not NULL, because the pointer is still non-null.
    sqlite3_bind_blob(s, 1, data + 2, static_cast<int>(size - 2), SQLITE_TRANSIENT);
    sqlite3_step(s);
    sqlite3_finalize(s);
    sqlite3_exec(h,
                 "INSERT INTO child_bundles (child_code_signing_id_text, parent_id) SELECT 'child', id FROM "
                 "code_signing_info;",
                 nullptr, nullptr, nullptr);
    software::Error error;
    auto entry = db->codeSigningEntryWithIdentifierError("id", &error);
    // Finding no entry is accepted; an entry without signing info traps, which the fuzzer records
    // as a crash.
    if (entry && !entry->codeSigningInfo) __builtin_trap();
    db->enumerateIdentifiersAndCodeSigningInfoUsingBlock([](const std::string &, const software::HSMCodeSigningEntry &e) {
        if (!e.codeSigningInfo) __builtin_trap();
    });
    return 0;
}
