#pragma once
// Sandbox tokens for files an app hands the daemon. A token is bound to the
// file and to the process it was made for; the daemon consumes it only for
// that very file and only when the process that presents it is that one.

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace platform::appconnect {

inline constexpr const char *kACFileReadExtensionClass = "com.ovrin.appchannel.file-read";

// Made by the app for one of its files (for this process); empty when the
// file cannot be resolved.
std::string ACIssueSandboxTokenForFile(const std::string &path);
std::string ACIssueSandboxTokenForFileAndProcessID(const std::string &path, pid_t pid);

// A sandbox-extension handle above 0 when the token names exactly this file
// (a regular file, compared as canonical paths) and this process; 0 or
// below otherwise, and nothing stays consumed.
int64_t ACCheckFileAndConsumeSandboxTokenForProcessID(const std::string &path, const std::string &token, pid_t pid);

}  // namespace platform::appconnect
