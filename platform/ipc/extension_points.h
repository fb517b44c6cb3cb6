#pragma once
// The IPC library's table of known extension points: for each extension
// point identifier, the Info.plist values its extensions get by default.
// The table ships with the library as a property list.

#include <optional>
#include <string_view>

#include "platform/value/value.h"

namespace platform::ipc {

// The default Info.plist values of the extension point; none for an
// identifier the table does not know.
std::optional<Value> extensionPointDefaults(std::string_view identifier);

}  // namespace platform::ipc
