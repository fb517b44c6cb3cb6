#pragma once
// The device's current countdown timer as the time-app service keeps it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/value/value.h"

namespace platform::timeapps {

enum QZTimerState : int64_t {
    kQZTimerStopped = 1,
    kQZTimerPaused = 2,
    kQZTimerRunning = 3,
};

// A timer runs at most a day.
inline constexpr double kMaxTimerSeconds = 86400;

struct TimerRecord {
    std::string timerID;
    int64_t state = kQZTimerStopped;
    double duration = 0;
    // Running: when it ends. Paused: what is left.
    double endDate = 0;
    double remaining = 0;
    double firedDate = 0;
    bool firing = false;

    Value toValue() const;
    // Checks every field (a known state, finite times within their bounds).
    static std::optional<TimerRecord> fromValue(const Value &value);
    bool operator==(const TimerRecord &) const = default;
};

}  // namespace platform::timeapps
