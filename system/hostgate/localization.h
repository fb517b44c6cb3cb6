#pragma once
// The daemon's texts: the tables of "/System/Library/Hostgate/Localization.bundle".

#include <string>
#include <string_view>

namespace sys {

inline constexpr const char *kHostgateLocalizationBundle = "/System/Library/Hostgate/Localization.bundle";

// The key's text in the table, or the key itself.
std::string hostgate_localized_string(std::string_view key, std::string_view table);

}  // namespace sys
