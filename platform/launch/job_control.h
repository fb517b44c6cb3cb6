#pragma once
// Asking the service launcher (corvel-launchd) about its jobs and external
// services. The launcher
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
inline constexpr const char *kExternalServicesEntitlement = "com.ovrin.corvel-launchd.external-services";

// False, with error (kErrorNoSuchJob, kErrorRefused, kErrorUnreachable),
// when the job was not stopped. wasRunning (optional) tells whether there
// was a program to end.
bool stopJob(const std::string &label, bool *wasRunning = nullptr, Error *error = nullptr);

// Ends the running instances of the external services registered for a
// bundle's version (a plug-in's service started for its hosts). The
// launcher's status: 0 when instances were ended, 3 (ESRCH) when none ran;
// -1, with error, when it could not be asked or refused. Callers hold
// kExternalServicesEntitlement.
int removeExternalServices(const std::string &bundleIdentifier, const std::string &version, Error *error = nullptr);

}  // namespace platform::launch
