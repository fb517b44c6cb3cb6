#pragma once
// Sandbox extensions: tokens that grant one process access to one path it
// could not otherwise reach. This platform has no sandbox to enforce them,
// so they are recorded: issuing makes a token that names its class and
// path, consuming it gives a handle, releasing ends the handle, and every
// step is logged and kept in the process's record (tests read it). Nothing
// is allowed or denied by them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sandbox {

struct ExtensionRecord {
    int64_t handle = 0;
    std::string token;
    std::string extensionClass;
    std::string path;
    bool released = false;
};

// A token granting read access to path under the class; empty for an empty
// path or a path holding a NUL.
std::string issueFileReadExtension(std::string_view extensionClass, std::string_view path);
// A handle (above 0), or -1 for text that is not a token this platform makes.
int64_t consumeExtension(std::string_view token);
// False when the handle is unknown or already released.
bool releaseExtension(int64_t handle);

// Every extension this process has consumed, in order.
std::vector<ExtensionRecord> consumedExtensions();

}  // namespace platform::sandbox
