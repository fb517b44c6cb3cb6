#pragma once
// What the clock apps share beside logging: the compact-device check, the
// stopwatch's time text, and the face style preference.

#include <cstdint>
#include <string>

namespace apps {

// True on the compact device (the wrist framework's device variant 0),
// asked once per process.
bool KUICDeviceIsCompact();
// Asks again at the next check (tests that change the device).
void KUICResetDeviceIsCompactForTesting();

// The stopwatch's display text for an interval in seconds.
std::string TSWFormatStopwatchTime(double interval);

inline constexpr const char *kLapTimerAppDomain = "com.ovrin.LapTimerApp";
inline constexpr const char *kStopwatchStyleKey = "StopwatchStyle";

enum StopwatchFaceStyle : int64_t {
    StopwatchFaceStyleAnalog = 0,
    StopwatchFaceStyleDigital = 1,
    StopwatchFaceStyleGraph = 2,
    StopwatchFaceStyleHybrid = 3,
};

// The stored face style; exists says whether the key holds an integer.
int64_t StopwatchStylePref(bool *exists);
// Stores the style and writes the domain to disk; the write's result.
bool SetStopwatchStylePref(int64_t style);

}  // namespace apps
