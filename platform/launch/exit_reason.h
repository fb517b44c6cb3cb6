#pragma once
// Ending a process with a reason: a namespace, a code and a text, recorded
// for whoever reaps it. The reason is left in the runtime folder as
// "exit-reasons/<pid>.plist" ({"Namespace", "Code", "Text"}, owner only)
// just before the process kills itself; corvel-launchd, reaping that pid,
// logs "<job> ended with reason namespace <n> code <c>: <text>" and removes
// the file.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform::launch {

inline constexpr const char *kExitReasonsFolder = "exit-reasons";

struct ExitReason {
    uint32_t reasonNamespace = 0;
    uint64_t code = 0;
    std::string text;
};

// Records the reason and ends the process at once (SIGKILL).
[[noreturn]] void exitWithReason(uint32_t reasonNamespace, uint64_t code, const std::string &text);
// The reason pid left, taken (its file removed); none when it left none.
std::optional<ExitReason> takeExitReason(pid_t pid);

}  // namespace platform::launch
