#pragma once
// The telemetry service's daily aggregation store: scalar rows (key, day,
// 64-bit value) and distribution rows (key, day, values, each with its
// offset in seconds into the day), by day number (days since 1 January 1970
// in the local calendar). It is SQLite at kAggregationStorePath under the
// data root, shared by every process that writes or reads it.
//
// The history reader enumerates the rows of the keys with a prefix between
// two day numbers, in key then day order; a distribution row hands its
// values out one at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/value/error.h"

namespace platform::analytics {

inline constexpr const char *kAggregationStorePath = "/var/mobile/Library/Tallystore/ADDataStore.sqlitedb";

// Today's day number on the current date (a test clock's when installed).
int32_t currentDayNumber();
int32_t dayNumberForDate(dispatch::Date date);
// Local midnight at the start of the day.
dispatch::Date dateForDayNumber(int32_t day);

// Writes go straight to the store; false (with error) when it cannot be
// written. A set replaces the day's value, an add adds to it.
bool setDailyScalar(std::string_view key, int32_t day, int64_t value, Error *error = nullptr);
bool addDailyScalar(std::string_view key, int32_t day, int64_t delta, Error *error = nullptr);
// The value under today's day number.
bool setScalarForToday(std::string_view key, int64_t value, Error *error = nullptr);
bool pushDailyDistributionValue(std::string_view key, int32_t day, double value, int32_t secondsInDay,
                                Error *error = nullptr);
// Many rows in one transaction (scalars set, distribution values added):
// all of them or, on failure, none.
struct DailyScalarRow {
    std::string key;
    int32_t day = 0;
    int64_t value = 0;
};
struct DailyDistributionRow {
    std::string key;
    int32_t day = 0;
    double value = 0;
    int32_t secondsInDay = 0;
};
bool writeDailyRows(const std::vector<DailyScalarRow> &scalars, const std::vector<DailyDistributionRow> &distributions,
                    Error *error = nullptr);
// Moves what the write-ahead log holds into the store file, so a reader
// sees every write made so far.
bool checkpointAggregationStore(Error *error = nullptr);

// One distribution row's values, in the order written.
class DistributionValues {
  public:
    explicit DistributionValues(const std::vector<std::pair<double, int32_t>> &values) : values_(values) {}
    // The next value and its offset into the day; false when none is left.
    bool next(double *value, int32_t *secondsInDay = nullptr) {
        if (at_ >= values_.size()) return false;
        *value = values_[at_].first;
        if (secondsInDay) *secondsInDay = values_[at_].second;
        ++at_;
        return true;
    }

  private:
    const std::vector<std::pair<double, int32_t>> &values_;
    size_t at_ = 0;
};

class HistoryReader {
  public:
    // The reader of the store at its default location; null (with error)
    // when it cannot be opened. A store not made yet reads as empty.
    static std::unique_ptr<HistoryReader> open(Error *error = nullptr);
    ~HistoryReader();
    HistoryReader(const HistoryReader &) = delete;
    HistoryReader &operator=(const HistoryReader &) = delete;

    using ScalarRow = std::function<void(const std::string &key, int32_t day, int64_t value)>;
    using DistributionRow = std::function<void(const std::string &key, int32_t day, DistributionValues &values)>;
    // Rows of the keys beginning with prefix ("" for all), minDay ≤ day ≤
    // maxDay; false (with error) when the store cannot be read.
    bool enumerateScalars(std::string_view prefix, int32_t minDay, int32_t maxDay, const ScalarRow &row,
                          Error *error = nullptr);
    bool enumerateDistributions(std::string_view prefix, int32_t minDay, int32_t maxDay,
                                const DistributionRow &row, Error *error = nullptr);

    struct State;

  private:
    explicit HistoryReader(std::unique_ptr<State> state);
    std::unique_ptr<State> s_;
};

}  // namespace platform::analytics
