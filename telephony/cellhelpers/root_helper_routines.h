#pragma once
// cellprivtool's session routines, message numbers 5781569 to 5781569 + 10:
// the cellular interfaces up and down, console writes, the system log's
// capture into the wireless home, the baseband crash folder's clearing,
// the wireless account's migration and repair, four that do nothing and
// one that is not supported.

#include <cstdint>
#include <string>

#include "platform/mig/port.h"

namespace telephony {

inline constexpr uint32_t kRootHelperFirstRoutine = 5781569;
inline constexpr size_t kRootHelperRoutineCount = 11;
inline constexpr const char *kRootHelperServiceName = "com.ovrin.telvane.root-helper";
// The helper's own settings.
inline constexpr const char *kRootHelperSettingsDomain = "com.ovrin.cellprivtool";
inline constexpr const char *kBasebandCrashDirectory = "/var/wireless/Library/Logs/CrashReporter/Baseband";
// The device fact that allows the log capture.
inline constexpr const char *kTracingAllowedFact = "TracingAllowed";

platform::mig::Subsystem RootHelperSessionTable();

// The work the capture and the clearing hand to the queue, run here at once.
void RootHelperSaveSystemLogNow(const std::string &path);
void RootHelperClearBasebandCrashDirectoryNow();
// The capture's file for a resolved path ending in ".log": created (0600,
// the wireless account's) only when its folder is the wireless home or
// inside it, without following a link; -1 otherwise.
int RootHelperOpenCaptureFile(const std::string &file);
// Whether the telephony utilities allow tracing on this device.
bool TelephonyUtilIsTracingAllowed();

// Waits for capture and clearing work started so far (tests).
void RootHelperWaitForBackgroundWork();

}  // namespace telephony
