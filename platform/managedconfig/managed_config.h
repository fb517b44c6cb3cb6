#pragma once
// The device-management profile's effective settings, answered by key from
// the settings file kSettingsFile under the data root (a dictionary of key
// → boolean), which the control command corvel-managedconfigctl writes. A
// key the file does not hold has no answer: whatever it would allow stays
// not allowed. The file is read at every question, so a change counts at
// once; a file that does not parse answers nothing.

#include <optional>
#include <string_view>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::managedconfig {

inline constexpr const char *kSettingsFile = "/var/db/managedconfig/settings.plist";
inline constexpr const char *kAllowHealthDataSubmission = "allowHealthDataSubmission";
inline constexpr const char *kAllowWheelchairDataSubmission = "allowWheelchairDataSubmission";

std::optional<bool> effectiveBoolValueForSetting(std::string_view key);

// Whether a host may pair, from the integer setting kHostMayPairSetting:
// 0 no, 1 yes with the user's prompt (also when the setting is absent or
// out of range), 2 yes without a prompt, 3 only after a challenge.
inline constexpr const char *kHostMayPairSetting = "hostMayPair";
enum HostMayPair : int { kHostMayPairNo = 0, kHostMayPairWithPrompt = 1, kHostMayPairWithoutPrompt = 2,
                         kHostMayPairChallenge = 3 };
int hostMayPairWithOptions(const Value &options, const Value &challenge);
bool setHostMayPair(std::optional<int> answer, Error *error = nullptr);
// Sets the key (none removes it), written whole and atomically.
bool setBoolValueForSetting(std::string_view key, std::optional<bool> value, Error *error = nullptr);

}  // namespace platform::managedconfig
