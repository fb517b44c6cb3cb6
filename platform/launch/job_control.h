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

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/codesign/audit_token.h"
#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::launch {

inline constexpr const char *kLauncherServiceName = "com.ovrin.corvel-launchd";
// The descriptor of the service's lock that a boot held while it laid the
// root out, handed on to the launcher it becomes, which lets go of it as it
// takes the service.
inline constexpr const char *kBootLockVariable = "CORVEL_BOOT_LOCK_FD";
inline constexpr const char *kStopJobEntitlement = "com.ovrin.corvel-launchd.stop-job";
inline constexpr const char *kExternalServicesEntitlement = "com.ovrin.corvel-launchd.external-services";
inline constexpr const char *kSubmitJobEntitlement = "com.ovrin.corvel-launchd.submit-job";
inline constexpr const char *kServiceInstanceEntitlement = "com.ovrin.corvel-launchd.service-instance";

// False, with error (kErrorNoSuchJob, kErrorRefused, kErrorUnreachable),
// when the job was not stopped. wasRunning (optional) tells whether there
// was a program to end.
bool stopJob(const std::string &label, bool *wasRunning = nullptr, Error *error = nullptr);

// Submits a one-shot job, a dictionary:
//
//   Label                 string, unique among the launcher's jobs (required)
//   ProgramArguments      array of strings, the first the program's absolute
//                         device path (paths::resolve) (required)
//   MachServices          dictionary: service name → true; held by the
//                         launcher, which starts the program at the first
//                         connection, as a description's Services
//   EnvironmentVariables  dictionary: name → string, over the launcher's own
//   UserName              the account the job is for: one the system has;
//                         logged with the start (every program here runs as
//                         the launcher's own user)
//   LaunchOnlyOnce        boolean: once the program has run and ended, the
//                         job and its services are gone
//   RunAtLoad, KeepAlive  booleans, as in a description
//
// Other keys are ignored. The launcher's status: 0 when it took the job,
// EEXIST for a label it has, EINVAL for a job that breaks the rules, else a
// socket's error; -1, with error, when it could not be asked or refused.
// Callers hold kSubmitJobEntitlement and are of the launcher's user.
int submitJob(const Value &job, Error *error = nullptr);

// A fresh instance of a service the launcher holds (a description's
// Services or a submitted job's MachServices), one per instance identifier:
// the service name to connect to, whose first connection starts another
// process of the service's program; it checks in under the service's own
// name (check_in.h). The same identifier gives the same instance while its
// process has not ended; once it has, the identifier makes a fresh one.
// Empty, with error, when the launcher holds no such service (code
// kErrorNoSuchJob), could not be asked or refused. Callers hold
// kServiceInstanceEntitlement and are of the launcher's user.
std::optional<std::string> serviceInstance(const std::string &service, const Value::Uuid &instance,
                                           Error *error = nullptr);
// Gives up a one-shot job (submitted, or an instance) holding the service
// whose program has not started, with its services. The launcher's status:
// 0, EBUSY when its program runs (the job goes when it ends), ESRCH when no
// such job holds the service; -1, with error, when it could not be asked or
// refused. Callers hold kSubmitJobEntitlement or kServiceInstanceEntitlement.
int withdrawOneShotService(const std::string &service, Error *error = nullptr);
// The service name of an instance.
std::string instanceServiceName(const std::string &service, const std::string &instance);

// Ends the running instances of the external services registered for a
// bundle's version (a plug-in's service started for its hosts). The
// launcher's status: 0 when instances were ended, 3 (ESRCH) when none ran;
// -1, with error, when it could not be asked or refused. Callers hold
// kExternalServicesEntitlement.
int removeExternalServices(const std::string &bundleIdentifier, const std::string &version, Error *error = nullptr);

// Adds an external service for a host process (known by its audit token):
// an instance of the service of the plug-in bundle whose executable this is
// (its Info.plist beside it names the bundle identifier, CFBundleVersion
// the version, "1" without one), which only that host may start and which
// runs with the overlay's "NBXService" → "EnvironmentVariables" over the
// launcher's environment and is handed its "_SandboxProfile" (recorded, not
// enforced). The overlay's "CFBundlePackageType" is "NBX!". The instance
// ends with its host, and on removeExternalServices of its version. The
// launcher's status: 0 when added, 3 (ESRCH) when the host no longer runs,
// 22 (EINVAL) for a bundle or overlay that cannot be run; -1, with error,
// when it could not be asked or refused. Callers hold
// kExternalServicesEntitlement.
int addExternalService(const codesign::AuditToken &host, const std::string &executablePath, const Value &overlay,
                       Error *error = nullptr);

// A launched program asks to be started again this many seconds from now
// (at most kMaxStartInterval; a later call replaces it). The launcher knows
// the program by its pid: a process it did not start is ignored. The asked
// value is kept in the process too (requestedStartInterval), also when no
// launcher answers. False, with error, when the launcher could not be asked.
inline constexpr uint64_t kMaxStartInterval = 4294967295u;
bool setStartInterval(uint64_t seconds, Error *error = nullptr);
std::optional<uint64_t> requestedStartInterval();

// The service name of a bundle's external service for a host process.
std::string externalServiceName(const std::string &bundleIdentifier, pid_t host);

// The host's side: starts the instance of the bundle's external service
// added for this process, unless it runs, and connects to it (activated,
// its events for the handler on the queue, the connection's own when
// null). Null, with error, when the launcher refused (none was added for
// this process) or could not be reached.
std::shared_ptr<ipc::Connection> connectToExternalService(const std::string &bundleIdentifier,
                                                          std::function<void(const Value &)> handler,
                                                          std::shared_ptr<dispatch::Queue> queue = nullptr,
                                                          Error *error = nullptr);

}  // namespace platform::launch
