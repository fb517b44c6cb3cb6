/*
 * Holds the compact-device answer for the process, formats stopwatch times and reads and writes
 * the face style.
 */
#include "apps/clock/shared/support.h"

#include <atomic>

#include "platform/complication/complication.h"
#include "platform/prefs/prefs.h"
#include "platform/ui/ui.h"

namespace apps {

namespace {

// The flag and its once-token; the token is an atomic so a test may clear it.
std::atomic<int> deviceIsCompactState{-1};

}  // namespace

bool KUICDeviceIsCompact() {
    // -1 means the device has not been asked yet; 0 and 1 are answers.
    int state = deviceIsCompactState.load();
    if (state < 0) {
        state = platform::ui::UIDevice::currentDevice()->kuic_deviceVariant() == 0 ? 1 : 0;
        deviceIsCompactState.store(state);
    }
    return state == 1;
}

void KUICResetDeviceIsCompactForTesting() { deviceIsCompactState.store(-1); }

std::string TSWFormatStopwatchTime(double interval) {
    // Hours appear from 3600 seconds on: 3599.99 gives "59:59.99", 3600 gives "1:00:00.00".
    return platform::complication::DSTFormatTimeInterval(interval, 0, interval < 3600.0, true, false);
}

int64_t StopwatchStylePref(bool *exists) {
    platform::Value v = platform::prefs::copyValue(kLapTimerAppDomain, kStopwatchStyleKey);
    // A value that is not an integer counts as absent: the result is 0 and *exists is false.
    auto style = v.asInt();
    if (exists) *exists = style.has_value();
    return style.value_or(0);
}

bool SetStopwatchStylePref(int64_t style) {
    if (!platform::prefs::setValue(kLapTimerAppDomain, kStopwatchStyleKey, platform::Value(style))) return false;
    return platform::prefs::synchronize(kLapTimerAppDomain);
}

}  // namespace apps
