#include "software/extensions/exd_user_prefs.h"

#include "platform/prefs/prefs.h"

namespace software {

std::optional<platform::Value::Array> EXDUserPrefs::exclusions() const {
    platform::prefs::synchronize(kEXDUserPrefsDomain);
    platform::Value value = platform::prefs::copyValue(kEXDUserPrefsDomain, kEXDExclusionsKey);
    if (!value.asArray()) return std::nullopt;
    return *value.asArray();
}

}  // namespace software
