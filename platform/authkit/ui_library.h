#pragma once
// The kit's UI library: a bundle loaded by path on first need, once per
// process, whose classes (the login header's controller, the in-app
// context) its clients look up by name.

#include <string_view>

#include "platform/runtime/runtime.h"

namespace platform::authkit {

inline constexpr const char *kAKUILibraryPath = "/System/Library/PrivateFrameworks/AKUserInterface.bundle";
inline constexpr const char *kAKInAppContextClassName = "AKInAppAuthenticationContext";

// Loads the library once; false, and logged once, when it is missing or
// does not load. Main thread or any: the load happens once.
bool AKLoadUILibrary();
// The class of that name, from the library when it loaded, else among the
// process's own classes; null when neither has it.
runtime::Class *AKUILibraryClassNamed(std::string_view name);

}  // namespace platform::authkit
