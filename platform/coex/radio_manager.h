#pragma once
// The wireless-coexistence radio manager's switches, a stand-in: whether it
// logs to a file, kept in kRadioManagerSettingsFile under the data root
// ({"FileLogging": bool}).

#include <string>

namespace platform::coex {

inline constexpr const char *kRadioManagerSettingsFile = "/Library/Preferences/com.ovrin.coex.radiomanager.plist";

// False when the setting cannot be written.
bool setFileLoggingEnabled(bool enabled);
bool fileLoggingEnabled();

}  // namespace platform::coex
