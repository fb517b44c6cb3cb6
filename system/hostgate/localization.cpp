#include "system/hostgate/localization.h"

#include "platform/bundle/bundle.h"
#include "platform/paths/paths.h"

namespace sys {

std::string hostgate_localized_string(std::string_view key, std::string_view table) {
    auto bundle = platform::bundle::Bundle::bundleWithPath(platform::paths::resolve(kHostgateLocalizationBundle));
    if (!bundle) return std::string(key);
    return bundle->localizedStringForKeyValueTable(key, {}, table);
}

}  // namespace sys
