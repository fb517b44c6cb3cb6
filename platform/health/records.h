#pragma once
// Health records as a property list, the form the control tool imports and
// the sample day is written in:
//
//   { "samples":  [ {"type": <identifier or short name>, "start": <date>,
//                    "end": <date, default start>, "value": <number>} ],
//     "workouts": [ {"activityType": <int>, "start": <date>, "end": <date>,
//                    "energyBurned": kcal, "distance": m, "goalType": 0-3,
//                    "goal": <number>, "indoor": <bool>,
//                    "swimmingLocation": 0-2} ],
//     "goals":    [ {"type": "move" | "exercise" | "stand" | <identifier>,
//                    "day": "YYYY-MM-DD" | <day index>, "value": <number>} ],
//     "characteristics": { <key>: <value> },   (store.h)
//     "settings":        { <key>: <value> } }
//
// Dates are property-list dates or seconds since the reference date. The
// reader checks everything before anything is written: known types and keys,
// finite values in their ranges, ends not before starts, and at most
// kMaxRecords records, so a bad file is refused whole.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/health/store.h"

namespace platform::health {

inline constexpr size_t kMaxRecords = 100000;
// Dates beyond this many seconds from the reference date are refused.
inline constexpr double kMaxRecordDate = 1e10;

struct Records {
    std::vector<Sample> samples;
    std::vector<Workout> workouts;
    std::vector<Goal> goals;
    Value::Dictionary characteristics;
    Value::Dictionary settings;
};

std::optional<Records> readRecords(std::span<const uint8_t> bytes, Error *error = nullptr);
std::optional<Records> recordsFromValue(const Value &value, Error *error = nullptr);
// Writes them all in one transaction: all are kept or none.
bool importRecords(Records records, Error *error = nullptr);

// "move", "exercise", "stand" or an identifier; empty when neither.
std::string goalTypeForName(const std::string &name);
// The day index of "YYYY-MM-DD" in the current calendar.
std::optional<int64_t> parseDay(const std::string &text);

}  // namespace platform::health
