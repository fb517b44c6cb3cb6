#pragma once
// Rows written together or not at all: a savepoint that, unless released,
// undoes what was written since it was taken. It nests inside a caller's
// open transaction as well as standing alone.

#include <sqlite3.h>

#include <string>
#include <utility>

#include "platform/sqlite/store.h"

namespace platform::sqlite {

class Savepoint {
  public:
    Savepoint(sqlite3 *db, std::string name)
        : db_(db), name_(std::move(name)), open_(!exec(db, ("SAVEPOINT " + name_).c_str())) {}
    ~Savepoint() {
        if (!open_) return;
        exec(db_, ("ROLLBACK TO " + name_).c_str());
        exec(db_, ("RELEASE " + name_).c_str());
    }
    Savepoint(const Savepoint &) = delete;
    Savepoint &operator=(const Savepoint &) = delete;
    bool isOpen() const { return open_; }
    // The rows stay; false when they cannot (then they are undone).
    bool release() {
        if (!open_ || exec(db_, ("RELEASE " + name_).c_str())) return false;
        open_ = false;
        return true;
    }

  private:
    sqlite3 *db_;
    std::string name_;
    bool open_;
};

}  // namespace platform::sqlite
