#pragma once
// A fresh HOME under a fresh data root per test, and a database connection
// that a new process would not have.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "system/consent/database.h"
#include "tests/support/test_support.h"

namespace sys::testing {

class ConsentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char *home = std::getenv("HOME")) oldHome_ = home;
        home_ = root_.path() + "/var/mobile";
        ::setenv("HOME", home_.c_str(), 1);
        db_reset_for_testing();
    }
    void TearDown() override {
        db_reset_for_testing();
        if (oldHome_)
            ::setenv("HOME", oldHome_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Runs SQL on the file directly, as another program would.
    static bool rawExec(const std::string &path, const std::string &sql) {
        sqlite3 *db = nullptr;
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }
    static int64_t rawInt(const std::string &path, const std::string &sql) {
        sqlite3 *db = nullptr;
        int64_t out = -1;
        if (sqlite3_open(path.c_str(), &db) == SQLITE_OK) {
            sqlite3_stmt *statement = nullptr;
            if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                out = sqlite3_column_int64(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return out;
    }

    corvel::testing::TempRoot root_;
    std::string home_;
    std::optional<std::string> oldHome_;
};

}  // namespace sys::testing
