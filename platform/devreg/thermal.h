#pragma once
// The device's thermal level: a number (0 nominal and up) kept as the state
// of a named notification, posted at every change. The simulated device's
// level is set with `corvel-devregctl thermal LEVEL`.

#include <cstdint>
#include <optional>

namespace platform::devreg {

inline constexpr const char *kThermalLevelNotification = "com.ovrin.system.thermallevel";

// The current level; empty when it cannot be read.
std::optional<int64_t> thermalLevel();
// Sets the level and posts the notification.
bool setThermalLevel(int64_t level);

}  // namespace platform::devreg
