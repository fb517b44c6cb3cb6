#pragma once
// EXDUserPrefs: the global exclusion rules, read afresh at every call from
// the preference domain "com.ovrin.addonindex.userprefs".

#include <optional>

#include "platform/value/value.h"

namespace software {

inline constexpr const char *kEXDUserPrefsDomain = "com.ovrin.addonindex.userprefs";
inline constexpr const char *kEXDExclusionsKey = "exclusions";

class EXDUserPrefs {
  public:
    // An array of match-rule dictionaries, or none.
    std::optional<platform::Value::Array> exclusions() const;
};

}  // namespace software
