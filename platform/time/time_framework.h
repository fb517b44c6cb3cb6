#pragma once
// The platform's time framework: its folder under the data root, which
// holds the rules the time daemon weighs sources by ("SystemTimeRules",
// "TimeZoneRules"), the network zone map ("tz_map") and the folder of
// time-source plug-ins ("TimeSources"). The files ship with the platform
// (resources/ beside this code, built in) and are laid out where absent.

#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::time {

inline constexpr const char *kFrameworkFolder = "/System/Library/Time";
inline constexpr const char *kTimeSourcesFolder = "/System/Library/Time/TimeSources";
inline constexpr const char *kSystemTimeRulesResource = "SystemTimeRules";
inline constexpr const char *kTimeZoneRulesResource = "TimeZoneRules";
inline constexpr const char *kZoneMapResource = "tz_map";

// A resource "name.type" of the framework, resolved under the data root.
std::string pathForResource(std::string_view name, std::string_view type);
std::string timeSourcesPath();

struct ShippedResource {
    std::string name;  // "SystemTimeRules"; the type is always "plist"
    std::string text;  // the file as it ships
};
const std::vector<ShippedResource> &shippedResources();

// Writes each shipped file the framework folder does not hold, whole and
// atomically, and makes the plug-in folder; a file that is there is left
// as it is. False, with the error, when one cannot be written.
bool installShippedResources(Error *error = nullptr);

}  // namespace platform::time
