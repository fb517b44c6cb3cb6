#pragma once
// What the kernel's process information says of a running program's image:
// its UUID (the first 16 bytes of the executable's build identifier note,
// zero-padded) and whether it runs with a 64-bit address space (the ELF
// class of its executable).

#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/value/value.h"

namespace platform::codesign {

// Empty when the file is not an ELF executable with a build identifier.
std::optional<Value::Uuid> imageUuidOfExecutable(const std::string &path);
// Empty when the file is not an ELF executable.
std::optional<bool> executableIs64Bit(const std::string &path);

// The same for a running process (its /proc/<pid>/exe).
std::optional<Value::Uuid> imageUuidOfProcess(pid_t pid);
std::optional<bool> processIs64Bit(pid_t pid);

}  // namespace platform::codesign
