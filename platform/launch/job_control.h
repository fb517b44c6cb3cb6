#pragma once
// Asking the service launcher (corvel-launchd) about its jobs. The launcher
// serves kLauncherServiceName in its own user's runtime folder, so a caller
// reaches the launcher of its own user and data root, which knows only the
// jobs of its descriptions.
//
// stopJob: the job's program, when running, is ended at once (SIGKILL); the
// launcher then treats it as any program that ended: started again at once
// when its description says KeepAlive, else at its next connection or launch
// event. Only callers holding kStopJobEntitlement, of the launcher's own
// user, are served.

#include <string>

#include "platform/value/error.h"

namespace platform::launch {

inline constexpr const char *kLauncherServiceName = "com.ovrin.corvel-launchd";
inline constexpr const char *kStopJobEntitlement = "com.ovrin.corvel-launchd.stop-job";

// False, with error (kErrorNoSuchJob, kErrorRefused, kErrorUnreachable),
// when the job was not stopped. wasRunning (optional) tells whether there
// was a program to end.
bool stopJob(const std::string &label, bool *wasRunning = nullptr, Error *error = nullptr);

}  // namespace platform::launch
