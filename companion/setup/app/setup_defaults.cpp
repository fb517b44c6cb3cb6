#include "companion/setup/app/setup_defaults.h"

#include "platform/prefs/prefs.h"
#include "platform/setuplink/setup_link_functions.h"

namespace companion {

platform::Value KWUserDefaultValue(std::string_view key) { return platform::prefs::copyValue(kPairingGuideDomain, key); }

bool KWUserDefaultBool(std::string_view key) { return KWUserDefaultValue(key).boolValue(); }

void KWSetUserDefault(std::string_view key, platform::Value value) {
    platform::prefs::setValue(kPairingGuideDomain, key, std::move(value));
}

bool KWInternalDefaultBool(std::string_view key) {
    return platform::setuplink::KWIsInternalInstall() && KWUserDefaultBool(key);
}

}  // namespace companion
