/*
 * Counts activations and seconds in front for the main and the car display from the layout reports
 * it is handed. Each report picks its display's pair of fields, the active identifier and the time
 * it came to the front, and the seconds go to telemetry when another app takes over. An empty car
 * layout closes the car's interval.
 */
#include "diagnostics/usage/drivlo_listener.h"

#include <cmath>

#include "platform/analytics/analytics.h"

namespace diagnostics {

ADApplicationStateChangeEventListenerDrivlo::ADApplicationStateChangeEventListenerDrivlo(CurrentLayout carLayout,
                                                                                         Clock clock)
    : carLayout_(std::move(carLayout)), clock_(std::move(clock)) {}

bool ADApplicationStateChangeEventListenerDrivlo::drivloAvailable() const {
    auto layout = carLayout_ ? carLayout_() : std::nullopt;
    return layout && layout->width > 0 && layout->height > 0;
}

void ADApplicationStateChangeEventListenerDrivlo::layoutMonitorDidUpdateDisplayLayoutWithContext(
    const DisplayLayout &layout) {
    // A remembered car app lets reports through after the car's layout is gone, so the empty
    // layout that follows can still close its interval.
    if (!drivloAvailable() && !_activeIdentifierCar) return;
    if (layout.displayType != kDisplayTypeCar && layout.displayType != kDisplayTypeMain) return;
    const double now = clock_();
    const bool car = layout.displayType == kDisplayTypeCar;
    auto &active = car ? _activeIdentifierCar : _activeIdentifier;
    double &since = car ? _abs_timeCar : _abs_time;
    const std::string activations =
        car ? "com.ovrin.appActivationCountDrivloCar." : "com.ovrin.appActivationCountDrivloPhone.";
    const std::string activeTime = car ? "com.ovrin.appActiveTimeDrivloCar." : "com.ovrin.appActiveTimeDrivloPhone.";
    for (const auto &element : layout.elements) {
        if (element.layoutRole != kLayoutRoleFront) continue;
        const std::string &id = element.bundleIdentifier.empty() ? element.identifier : element.bundleIdentifier;
        platform::analytics::addValueForScalarKey(activations + id, 1);
        // With maps in front since 100.0 and music reported at 130.6, maps gets llround(30.6) = 31
        // seconds.
        if (active && *active != id)
            platform::analytics::addValueForScalarKey(activeTime + *active, std::llround(now - since));
        active = id;
        since = now;
    }
    if (car && layout.elements.empty()) {
        if (active) platform::analytics::addValueForScalarKey(activeTime + *active, std::llround(now - since));
        active.reset();
        since = 0;
    }
}

}  // namespace diagnostics
