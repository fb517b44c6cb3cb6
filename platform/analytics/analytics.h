#pragma once
// Telemetry and analytics: scalar keys (a count that is added to or set),
// distribution keys (every value pushed is kept) and events (a payload sent
// under an identifier). Calls aggregate in the process and return at once;
// what has gathered is written to the SQLite store under the data root
// (kDatabasePath) about a second after the first change (or the seconds
// kFlushDelayKey in the diagnostics settings says, read once by each
// process), at flush(), and when the process exits normally. Several
// processes share the store: additions add up, a set replaces what was
// stored.
//
// The reading side (tests, tools) reads the store itself; it sees what
// every process has written so far.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::analytics {

inline constexpr const char *kDatabasePath = "/var/db/analytics/analytics.sqlite3";
// In the diagnostics settings ("com.ovrin.diagnostics").
inline constexpr const char *kFlushDelayKey = "AnalyticsFlushDelay";

inline constexpr const char *kErrorDomain = "com.ovrin.platform.analytics";
enum ErrorCode : int64_t {
    kErrorStore = 1,  // the store cannot be opened or written
};

void addValueForScalarKey(std::string_view key, int64_t value);
void setValueForScalarKey(std::string_view key, int64_t value);
void pushValueForDistributionKey(std::string_view key, double value);
// The payload must be a property-list value; others are dropped.
void sendEvent(std::string_view identifier, const Value &payload);
// The same with the payload already a binary property list, for a caller
// that sends a few payloads again and again and serializes each once.
void sendSerializedEvent(std::string_view identifier, Bytes payload);

// Structured diagnostic records: a dictionary under a numbered kind (the
// numbers are the writers'), gathered and kept like events, in the order
// written.
void submitRecord(int64_t kind, const Value &record);

// Writes everything gathered so far; false (and nothing lost) when the
// store cannot be written.
bool flush(Error *error = nullptr);

// Reading the store. The events of a store not made yet are none; of one
// that cannot be read, none with the error set.
std::optional<int64_t> scalarValue(std::string_view key, Error *error = nullptr);
std::vector<double> distributionValues(std::string_view key, Error *error = nullptr);
std::vector<Value> events(std::string_view identifier, Error *error = nullptr);
std::vector<Value> records(int64_t kind, Error *error = nullptr);

}  // namespace platform::analytics
