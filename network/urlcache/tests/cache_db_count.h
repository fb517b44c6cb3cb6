#pragma once
// What the cache's database file holds, read beside the store as a test
// looks at it.

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace urlcache_testing {

// The first column of the query's first row (a count), or -1 when the file
// cannot be opened or the query not run.
inline int64_t count(const std::string &file, const char *sql) {
    sqlite3 *db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace urlcache_testing
