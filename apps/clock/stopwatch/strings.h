#pragma once
// The stopwatch's texts from its main bundle's default table.

#include <cstdint>
#include <string>

namespace apps {

// The text for key, or the default when the bundle has none.
std::string LapTimerAppLocalizedString(const std::string &key, const std::string &defaultValue = "");

// Whether the app is drawing its launch image (no live views then).
bool LapTimerAppMakingLaunchImage();

// The lap text: format with one integer conversion ("%d", "%ld", "%lld",
// "%i", "%u", positional "%1$d" too; "%%" stays a percent), given the lap
// number in the locale's digits. A format with any other conversion, or
// with none or more than one, gives the number alone.
std::string LapTimerAppFormatLapNumber(const std::string &format, int32_t number);

}  // namespace apps
