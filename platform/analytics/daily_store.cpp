/*
 * Keeps a history by day in a SQLite store: one number for each key and day, and any number of
 * distribution values with their second of the day. Days are numbers counted from 1970-01-01 in
 * the local calendar, and two functions convert between them and dates. The writing functions use
 * a database handle for the length of one call, for a single row or for a batch in one
 * transaction. A HistoryReader holds on to its handle and passes rows to a callback in key and day
 * order, picked by key prefix and range of days.
 */
#include "platform/analytics/daily_store.h"

#include <algorithm>
#include <ctime>

#include "platform/analytics/analytics.h"
#include "platform/paths/paths.h"
#include "platform/sqlite/store.h"

namespace platform::analytics {
namespace {

using sqlite::Db;
using sqlite::Statement;

// The literals join into a single schema step. The primary key (key, day) is what the upserts
// below conflict on; distributions have no unique key, so equal values are all kept.
const std::vector<const char *> &schema() {
    static const std::vector<const char *> steps = {
        "CREATE TABLE IF NOT EXISTS daily_scalars (key TEXT NOT NULL, day INTEGER NOT NULL, "
        "value INTEGER NOT NULL, PRIMARY KEY (key, day));"
        "CREATE TABLE IF NOT EXISTS daily_distributions (key TEXT NOT NULL, day INTEGER NOT NULL, "
        "value REAL NOT NULL, seconds INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS daily_distributions_by_key ON daily_distributions (key, day);"};
    return steps;
}

// Returns false so that a caller can report and return in one statement.
bool storeError(Error *error, const std::string &what) {
    setError(error, Error::make(kErrorDomain, kErrorStore, what));
    return false;
}

bool openStore(Db &handle, Error *error) {
    if (auto why = sqlite::open(handle, paths::resolve(kAggregationStorePath), {.schema = schema()}))
        return storeError(error, *why);
    return true;
}

// The statement must take the key as ?1, the day as ?2 and the number as ?3. The upserts use ?3
// twice, but it is bound once.
bool writeRow(const char *sql, std::string_view key, int32_t day, int64_t value, Error *error) {
    Db handle;
    if (!openStore(handle, error)) return false;
    Statement s(handle.db, sql);
    if (!s) return storeError(error, sqlite3_errmsg(handle.db));
    sqlite3_bind_text(s.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s.stmt, 2, day);
    sqlite3_bind_int64(s.stmt, 3, value);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return storeError(error, sqlite3_errmsg(handle.db));
    return true;
}

// Keys beginning with the prefix: a range, so the key index serves it.
std::string prefixEnd(std::string_view prefix) {
    // The end is the first key past all those with the prefix. Trailing 0xff bytes cannot be
    // raised and are dropped, then the last byte goes up by one: "app." gives "app/", and "a"
    // followed by 0xff gives "b". An empty prefix, or one made of 0xff bytes alone, gives an empty
    // end, which means no upper bound.
    std::string end(prefix);
    while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xff) end.pop_back();
    if (!end.empty()) end.back() = char(static_cast<unsigned char>(end.back()) + 1);
    return end;
}

}  // namespace

// The day is the one the local time zone shows at that moment, so one instant can have different
// numbers in different zones. Days before 1970-01-01 are negative.
int32_t dayNumberForDate(dispatch::Date date) {
    const time_t seconds = std::chrono::system_clock::to_time_t(date);
    struct tm local {};
    localtime_r(&seconds, &local);
    // Days from the civil date (proleptic Gregorian).
    int y = local.tm_year + 1900;
    const unsigned m = unsigned(local.tm_mon + 1), d = unsigned(local.tm_mday);
    // Years are counted from March, which puts the leap day at the very end. January 1970 thus
    // belongs to year 1969.
    y -= m <= 2;
    // Rounds down for negative years as well: -1 gives (-1 - 399) / 400 = -1, where plain division
    // would give 0 and leave yoe below zero.
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    // Days since 1 March, with the months counted from March as 0. For 1 January that is (153 * 10
    // + 2) / 5 + 1 - 1 = 306.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era
    // is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
    return int32_t(era * 146097 + int(doe) - 719468);
}

int32_t currentDayNumber() { return dayNumberForDate(dispatch::currentDate()); }

dispatch::Date dateForDayNumber(int32_t day) {
    // The civil date of the day (in 64 bits: any day number is taken), then
    // its local midnight.
    const int64_t z = int64_t{day} + 719468;
    // Undoes the sum in dayNumberForDate(), again rounding down: z = -1 gives era -1 and doe
    // 146096, so doe is not negative.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = uint64_t(z - era * 146097);
    // Takes the leap days out before dividing into years. For day 0, doe is 135080, so (135080 -
    // 92 + 3 - 0) / 365 = 369, and day 306 of the March year is left over.
    const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const uint64_t mp = (5 * doy + 2) / 153;
    const uint64_t d = doy - (153 * mp + 2) / 5 + 1;
    const uint64_t m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next calendar year. For day 0 that makes 369 + 1600 + 1 =
    // 1970.
    const int64_t y = int64_t(yoe) + era * 400 + (m <= 2);
    struct tm local {};
    local.tm_year = int(y - 1900);
    local.tm_mon = int(m) - 1;
    local.tm_mday = int(d);
    // Lets mktime work out whether daylight saving time applies on that day.
    local.tm_isdst = -1;
    // The clock counts nanoseconds, about 292 years either side of 1970: days
    // beyond that come out as its first or last second.
    using Clock = std::chrono::system_clock;
    const time_t t = mktime(&local);
    // One second short of the clock's end, so turning the seconds into clock ticks cannot
    // overflow.
    const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    return Clock::time_point(std::chrono::seconds(std::clamp<int64_t>(t, -limit, limit)));
}

// Replaces the day's number, so repeating a call leaves the same row.
bool setDailyScalar(std::string_view key, int32_t day, int64_t value, Error *error) {
    return writeRow("INSERT INTO daily_scalars (key, day, value) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(key, day) DO UPDATE SET value = ?3",
                    key, day, value, error);
}

// The first addition for a day makes the row with delta as its value. Later ones are added inside
// the SQL statement, so additions from several processes do not overwrite each other.
bool addDailyScalar(std::string_view key, int32_t day, int64_t delta, Error *error) {
    return writeRow("INSERT INTO daily_scalars (key, day, value) VALUES (?1, ?2, ?3) "
                    "ON CONFLICT(key, day) DO UPDATE SET value = value + ?3",
                    key, day, delta, error);
}

bool setScalarForToday(std::string_view key, int64_t value, Error *error) {
    return setDailyScalar(key, currentDayNumber(), value, error);
}

// Appends a row at each call, so the same value pushed twice is kept twice. secondsInDay is stored
// as given, with no range check.
bool pushDailyDistributionValue(std::string_view key, int32_t day, double value, int32_t secondsInDay,
                                Error *error) {
    Db handle;
    if (!openStore(handle, error)) return false;
    Statement s(handle.db, "INSERT INTO daily_distributions (key, day, value, seconds) VALUES (?1, ?2, ?3, ?4)");
    if (!s) return storeError(error, sqlite3_errmsg(handle.db));
    sqlite3_bind_text(s.stmt, 1, key.data(), int(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s.stmt, 2, day);
    sqlite3_bind_double(s.stmt, 3, value);
    sqlite3_bind_int(s.stmt, 4, secondsInDay);
    if (sqlite3_step(s.stmt) != SQLITE_DONE) return storeError(error, sqlite3_errmsg(handle.db));
    return true;
}

// Stores all the rows or none. Scalars replace, so of two rows for one key and day in a batch, the
// last one stays. Distribution rows are appended, so writing a batch again after it succeeded
// doubles them.
bool writeDailyRows(const std::vector<DailyScalarRow> &scalars, const std::vector<DailyDistributionRow> &distributions,
                    Error *error) {
    Db handle;
    if (!openStore(handle, error)) return false;
    if (auto why = sqlite::exec(handle.db, "BEGIN IMMEDIATE")) return storeError(error, *why);
    bool ok = true;
    {
        Statement scalar(handle.db, "INSERT INTO daily_scalars (key, day, value) VALUES (?1, ?2, ?3) "
                                    "ON CONFLICT(key, day) DO UPDATE SET value = ?3");
        Statement distribution(handle.db,
                               "INSERT INTO daily_distributions (key, day, value, seconds) VALUES (?1, ?2, ?3, ?4)");
        ok = scalar && distribution;
        for (size_t i = 0; ok && i < scalars.size(); ++i) {
            const auto &row = scalars[i];
            sqlite3_bind_text(scalar.stmt, 1, row.key.data(), int(row.key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(scalar.stmt, 2, row.day);
            sqlite3_bind_int64(scalar.stmt, 3, row.value);
            ok = sqlite3_step(scalar.stmt) == SQLITE_DONE;
            // SQLite takes new bindings only after a reset. The old ones survive it, but each row
            // sets every parameter again.
            sqlite3_reset(scalar.stmt);
        }
        for (size_t i = 0; ok && i < distributions.size(); ++i) {
            const auto &row = distributions[i];
            sqlite3_bind_text(distribution.stmt, 1, row.key.data(), int(row.key.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(distribution.stmt, 2, row.day);
            sqlite3_bind_double(distribution.stmt, 3, row.value);
            sqlite3_bind_int(distribution.stmt, 4, row.secondsInDay);
            ok = sqlite3_step(distribution.stmt) == SQLITE_DONE;
            sqlite3_reset(distribution.stmt);
        }
    }
    if (!ok) {
        // Copied before ROLLBACK, which would replace the handle's last error message.
        const std::string why = sqlite3_errmsg(handle.db);
        sqlite::exec(handle.db, "ROLLBACK");
        return storeError(error, why);
    }
    if (auto why = sqlite::exec(handle.db, "COMMIT")) return storeError(error, *why);
    return true;
}

// A passive checkpoint moves what it can from the write-ahead log into the database file without
// waiting for readers or writers, so true does not mean that the log is empty.
bool checkpointAggregationStore(Error *error) {
    Db handle;
    if (!openStore(handle, error)) return false;
    if (auto why = sqlite::exec(handle.db, "PRAGMA wal_checkpoint(PASSIVE)")) return storeError(error, *why);
    return true;
}

struct HistoryReader::State {
    Db handle;
};

HistoryReader::HistoryReader(std::unique_ptr<State> state) : s_(std::move(state)) {}
// Defined here because State has to be complete where the unique_ptr deletes it.
HistoryReader::~HistoryReader() = default;

std::unique_ptr<HistoryReader> HistoryReader::open(Error *error) {
    auto state = std::make_unique<State>();
    if (!openStore(state->handle, error)) return nullptr;
    return std::unique_ptr<HistoryReader>(new HistoryReader(std::move(state)));
}

namespace {

// Binds the key range and the days of a history query (?1 ≤ key < ?2 when
// the prefix is not empty, ?3 ≤ day ≤ ?4).
void bindRange(sqlite3_stmt *s, std::string_view prefix, int32_t minDay, int32_t maxDay) {
    const std::string end = prefixEnd(prefix);
    sqlite3_bind_text(s, 1, prefix.data(), int(prefix.size()), SQLITE_TRANSIENT);
    // NULL switches off the upper bound in the queries' test "?2 IS NULL OR key < ?2".
    if (end.empty()) sqlite3_bind_null(s, 2);
    else sqlite3_bind_text(s, 2, end.data(), int(end.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 3, minDay);
    sqlite3_bind_int(s, 4, maxDay);
}

std::string columnText(sqlite3_stmt *s, int column) {
    // The text is fetched before its size, as fetching may convert the value and change its
    // length. A NULL column gives an empty string.
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s, column));
    return text ? std::string(text, size_t(sqlite3_column_bytes(s, column))) : std::string();
}

}  // namespace

// Calls row while the query is still running. If a later step fails the result is false, but the
// rows already passed on are not taken back. Both ends of the day range are included.
bool HistoryReader::enumerateScalars(std::string_view prefix, int32_t minDay, int32_t maxDay, const ScalarRow &row,
                                     Error *error) {
    Statement s(s_->handle.db, "SELECT key, day, value FROM daily_scalars WHERE key >= ?1 "
                               "AND (?2 IS NULL OR key < ?2) AND day BETWEEN ?3 AND ?4 ORDER BY key, day");
    if (!s) return storeError(error, sqlite3_errmsg(s_->handle.db));
    bindRange(s.stmt, prefix, minDay, maxDay);
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW)
        row(columnText(s.stmt, 0), sqlite3_column_int(s.stmt, 1), sqlite3_column_int64(s.stmt, 2));
    if (rc != SQLITE_DONE) return storeError(error, sqlite3_errmsg(s_->handle.db));
    return true;
}

// Passes on all values of one key and day in a single call. The ORDER BY brings them together,
// with rowid keeping the order of insertion. Rows (a, 5, 1.0), (a, 5, 2.0) and (a, 6, 3.0) make
// two calls: day 5 with two values, then day 6 with one.
bool HistoryReader::enumerateDistributions(std::string_view prefix, int32_t minDay, int32_t maxDay,
                                           const DistributionRow &row, Error *error) {
    Statement s(s_->handle.db, "SELECT key, day, value, seconds FROM daily_distributions WHERE key >= ?1 "
                               "AND (?2 IS NULL OR key < ?2) AND day BETWEEN ?3 AND ?4 ORDER BY key, day, rowid");
    if (!s) return storeError(error, sqlite3_errmsg(s_->handle.db));
    bindRange(s.stmt, prefix, minDay, maxDay);
    std::string key;
    int32_t day = 0;
    bool open = false;
    std::vector<std::pair<double, int32_t>> values;
    auto emit = [&] {
        // True before the first row and when the query finds none, so no empty group is passed on.
        if (!open) return;
        DistributionValues enumerator(values);
        row(key, day, enumerator);
        values.clear();
    };
    int rc;
    while ((rc = sqlite3_step(s.stmt)) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s.stmt, 0));
        // A view into SQLite's own buffer, good only until the next step; key takes a copy when a
        // new group begins.
        const std::string_view rowKey(text ? text : "", size_t(sqlite3_column_bytes(s.stmt, 0)));
        const int32_t rowDay = sqlite3_column_int(s.stmt, 1);
        if (!open || rowKey != key || rowDay != day) {
            emit();
            key.assign(rowKey);
            day = rowDay;
            open = true;
        }
        values.emplace_back(sqlite3_column_double(s.stmt, 2), sqlite3_column_int(s.stmt, 3));
    }
    // Checked before the last emit(), so a group cut short by an error is not passed on as
    // complete.
    if (rc != SQLITE_DONE) return storeError(error, sqlite3_errmsg(s_->handle.db));
    // The loop emits a group only when the next one begins, so the last is still waiting here.
    emit();
    return true;
}

}  // namespace platform::analytics
