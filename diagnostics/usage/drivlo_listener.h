#pragma once
// In-car usage: while the car's display is connected, which apps are in
// front on the device's display and on the car's, counted per display as
// activations and seconds in front. It follows display-layout reports; the
// plug-in's entry point does not make one.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace diagnostics {

// A display layout as the layout monitor reports it.
struct DisplayLayoutElement {
    int layoutRole = 0;  // 1: the app in front
    std::string bundleIdentifier;
    std::string identifier;
};
struct DisplayLayout {
    int displayType = 0;  // 0 the device's display, 3 the car's
    std::vector<DisplayLayoutElement> elements;
    double width = 0, height = 0;  // the display's bounds
};

inline constexpr int kDisplayTypeMain = 0;
inline constexpr int kDisplayTypeCar = 3;
inline constexpr int kLayoutRoleFront = 1;

class ADApplicationStateChangeEventListenerDrivlo {
  public:
    // carLayout: the car display monitor's current layout (none when it has none).
    using CurrentLayout = std::function<std::optional<DisplayLayout>()>;
    // now: monotonic seconds.
    using Clock = std::function<double()>;
    ADApplicationStateChangeEventListenerDrivlo(CurrentLayout carLayout, Clock clock);

    // The car's display has a layout with non-empty bounds.
    bool drivloAvailable() const;
    void layoutMonitorDidUpdateDisplayLayoutWithContext(const DisplayLayout &layout);

  private:
    CurrentLayout carLayout_;
    Clock clock_;
    std::optional<std::string> _activeIdentifier, _activeIdentifierCar;
    double _abs_time = 0, _abs_timeCar = 0;
};

}  // namespace diagnostics
