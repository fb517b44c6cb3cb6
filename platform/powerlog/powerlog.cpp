#include "platform/powerlog/powerlog.h"

#include <chrono>
#include <mutex>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"
#include "platform/value/plist.h"

namespace platform::powerlog {
namespace {

const log::Handle &logger() {
    static const log::Handle h("com.ovrin.platform", "powerlog");
    return h;
}

bool openStore(sqlite::Db &db) {
    sqlite::Options options;
    options.schema = {
        "CREATE TABLE IF NOT EXISTS events (number INTEGER PRIMARY KEY AUTOINCREMENT, class INTEGER NOT NULL, "
        "name TEXT NOT NULL, payload BLOB NOT NULL, timestamp REAL NOT NULL)"};
    if (auto failure = sqlite::open(db, paths::resolve(kStorePath), options)) {
        logger().error("cannot open the power log: %s", *failure);
        return false;
    }
    return true;
}

}  // namespace

bool PLLogRegisteredEvent(int32_t eventClass, const std::string &name, const Value &payload) {
    if (!payload.isDictionary()) return false;
    auto bytes = plist::serialize(payload, plist::Format::Binary);
    if (!bytes) {
        logger().error("event %s: payload cannot be stored", name);
        return false;
    }
    sqlite::Db db;
    if (!openStore(db)) return false;
    sqlite::Statement insert(db.db, "INSERT INTO events (class, name, payload, timestamp) VALUES (?, ?, ?, ?)");
    if (!insert) return false;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    sqlite3_bind_int(insert.stmt, 1, eventClass);
    sqlite3_bind_text(insert.stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert.stmt, 3, bytes->data(), static_cast<int>(bytes->size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(insert.stmt, 4, now);
    if (sqlite3_step(insert.stmt) != SQLITE_DONE) {
        logger().error("event %s not logged: %s", name, std::string(sqlite3_errmsg(db.db)));
        return false;
    }
    return true;
}

std::vector<RegisteredEvent> registeredEvents(const std::string &name) {
    std::vector<RegisteredEvent> events;
    sqlite::Db db;
    if (!openStore(db)) return events;
    sqlite::Statement select(db.db, name.empty()
                                        ? "SELECT number, class, name, payload, timestamp FROM events ORDER BY number"
                                        : "SELECT number, class, name, payload, timestamp FROM events WHERE name = ? "
                                          "ORDER BY number");
    if (!select) return events;
    if (!name.empty()) sqlite3_bind_text(select.stmt, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    while (sqlite3_step(select.stmt) == SQLITE_ROW) {
        RegisteredEvent e;
        e.number = sqlite3_column_int64(select.stmt, 0);
        e.eventClass = sqlite3_column_int(select.stmt, 1);
        if (auto text = sqlite3_column_text(select.stmt, 2)) e.name = reinterpret_cast<const char *>(text);
        const auto *blob = static_cast<const uint8_t *>(sqlite3_column_blob(select.stmt, 3));
        const int size = sqlite3_column_bytes(select.stmt, 3);
        if (blob && size > 0) e.payload = plist::parse(std::span<const uint8_t>(blob, size)).value_or(Value());
        e.timestamp = sqlite3_column_double(select.stmt, 4);
        events.push_back(std::move(e));
    }
    return events;
}

}  // namespace platform::powerlog
