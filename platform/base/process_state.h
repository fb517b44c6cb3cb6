#pragma once
// What the kernel and the crash reporter keep about this process, recorded
// in it: whether the CPU-usage monitor watches it, and the crash-report
// message a crash log would carry (also written to standard error when the
// process aborts through crashWithReportMessage).

#include <optional>
#include <string>

namespace platform::process {

void setCPUUsageMonitorEnabled(bool enabled);  // on at start
bool cpuUsageMonitorEnabled();

void setCrashReportMessage(std::string message);
std::optional<std::string> crashReportMessage();

// Records the message, writes it to standard error and aborts.
[[noreturn]] void crashWithReportMessage(std::string message);

}  // namespace platform::process
