#pragma once
// The extension-point registry: each extension point registers an SDK
// dictionary, the defaults its plug-ins' Info dictionaries are merged over.
// A registered point is one property-list file, named by the point's
// identifier plus ".plist", in kExtensionPointsFolder under the data root;
// its root dictionary is the SDK dictionary.

#include <optional>
#include <string>
#include <string_view>

#include "platform/value/value.h"

namespace platform::extensions {

inline constexpr const char *kExtensionPointsFolder = "/System/Library/ExtensionPoints";

// The SDK dictionary of the extension point, or nothing when none is
// registered under that identifier (an identifier that is no plain file
// name, such as one holding "/", is never registered).
std::optional<Value::Dictionary> sdkDictionary(std::string_view identifier);

// Writes the SDK dictionary of an extension point (tests and tools).
bool registerExtensionPoint(std::string_view identifier, const Value::Dictionary &sdk);

}  // namespace platform::extensions
