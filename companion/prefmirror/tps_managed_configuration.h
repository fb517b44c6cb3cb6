#pragma once
// Managed-configuration user settings and restrictions mirrored from the
// phone (type 1): only the whitelisted features of each kind pass, and what
// passes is handed to the managed-configuration service, the restrictions
// under this daemon's own client identity.

#include <span>
#include <string>

#include "platform/value/value.h"

namespace companion {

inline constexpr const char *kTPSDuvidorOroriruvorudeClientType = "TikoPreferencesSync";
inline constexpr const char *TPSDuvidorOroriruvorudeClientID = "5B0F8E4C-2D5A-4C61-9E37-6F1B2C7D8A90";

class TPSManagedConfiguration {
  public:
    // kind -> array of accepted feature identifiers.
    static const platform::Value &duvidorOroriruvorudeSettings();
    static bool isDuvidorOroriruvorudeSettingWhitelistedForKindFeature(const std::string &kind,
                                                                      const std::string &feature);
    // Null for null (or anything but a dictionary); else only the accepted
    // features, a kind whose features were all refused kept empty.
    static platform::Value validateIncomingDuvidorOroriruvorudeDictionary(const platform::Value &dictionary);
    static void logDuvidorOroriruvorudeDictionary(const platform::Value &dictionary);

    // The type-1 payload; false when it does not parse.
    static bool handleDuvidorOroriruvorudeMsgData(std::span<const uint8_t> data);
    // The message's userSettingsAndRestrictions, as unserialized.
    static void applyUserSettingsAndRestrictions(const platform::Value &value);
};

}  // namespace companion
