#pragma once
// The one stopwatch of the device as the time-app service keeps it: its
// state, the laps it has finished and where its running time stands, with
// the rules of its commands. Times are seconds on the platform clock's
// absolute time (platform::clock::absoluteTime), so every process that
// reads the record computes the same elapsed time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/value.h"

namespace platform::timeapps {

enum StopwatchState : int64_t {
    kStopwatchStopped = 0,
    kStopwatchRunning = 1,
    kStopwatchPaused = 2,
};

// A stopwatch takes no more laps than this.
inline constexpr size_t kMaxLaps = 999;

enum class StopwatchCommand { kStart, kStop, kLap, kReset };
std::optional<StopwatchCommand> stopwatchCommandNamed(const std::string &name);
const char *stopwatchCommandName(StopwatchCommand command);

struct StopwatchRecord {
    int64_t state = kStopwatchStopped;
    // Elapsed time banked before the current run.
    double banked = 0;
    // When the current run began (running only).
    double runStart = 0;
    // The total elapsed time at which the lap in progress began.
    double lapStart = 0;
    std::vector<double> laps;

    double currentTime(double now) const;
    double currentLapTime(double now) const { return currentTime(now) - lapStart; }
    // Applies a command at now; false (record unchanged) when the state does
    // not take it, or at the lap limit.
    bool apply(StopwatchCommand command, double now);

    // The dictionary form carried over IPC. fromValue checks every field
    // (types, a known state, finite times, at most kMaxLaps laps) and
    // answers nothing for anything else.
    Value toValue() const;
    static std::optional<StopwatchRecord> fromValue(const Value &value);

    bool operator==(const StopwatchRecord &) const = default;
};

// The laps as stored: little-endian IEEE doubles, one after another. A
// blob whose length is not a whole number of laps, or that holds more than
// kMaxLaps or a time that is not finite and non-negative, reads as nothing.
std::string encodeLaps(const std::vector<double> &laps);
std::optional<std::vector<double>> decodeLaps(const void *bytes, size_t length);

}  // namespace platform::timeapps
