#pragma once
// The device-finder manager, as the account plug-ins use it: whether the
// device needs a lost-mode exit authentication, and the lost-mode exit
// token handed to it. Both live in the finder's owner-only folder; the
// token is a secret file, and the state a property list a test or the
// control sets.

#include <optional>
#include <string>

#include "platform/value/error.h"

namespace platform::authkit {

inline constexpr const char *kDeviceFinderFolder = "/var/mobile/Library/DeviceFinder";

class DeviceFinderManager {
  public:
    static bool lostModeExitAuthenticationNeeded();
    static bool setLostModeExitAuthenticationNeeded(bool needed, Error *error = nullptr);
    static bool didReceiveLostModeExitAuthToken(const std::string &token, Error *error = nullptr);
    // The last token received, for the control and tests.
    static std::optional<std::string> receivedLostModeExitAuthToken();
};

}  // namespace platform::authkit
