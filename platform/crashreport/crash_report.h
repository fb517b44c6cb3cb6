#pragma once
// The crash reporter's stack-snapshot reports. The writers live in a
// library of their own that a process loads at run time, only from the
// path the build fixed for it (libraryPath()), never from a search path:
//
//   int <kWriteSyncSymbol>(const char *reason, uint64_t exceptionCode, int pid);
//   int <kWriteAsyncSymbol>(const char *reason, uint64_t exceptionCode, int pid);
//
// Each writes one report of the process pid into reportsDirectory() under
// the data root: "stacks+<program>-<pid>-<n>.ips", a property list
// {"reason", "exceptionCode", "pid", "process", "threads": [names]}. The
// synchronous one has written it when it returns (0, or an errno); the
// asynchronous one writes it on a thread of its own and answers 0.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::crashreport {

inline constexpr const char *kWriteSyncSymbol = "CRWriteStackshotReport";
inline constexpr const char *kWriteAsyncSymbol = "CRWriteStackshotReportAsync";
inline constexpr uint64_t kMigrationExceptionCode = 0xbadedbad;
inline constexpr const char *kReportsDirectory = "/var/mobile/Library/Logs/CrashReporter";

std::string libraryPath();
// The support library, loaded the same way, exporting
//   int32_t <kGetIntegerPreferenceSymbol>(const char *key, const char *domain, bool *found);
//   void <kSetPreferenceSymbol>(const char *key, int64_t number, const char *domain);
// over the ordinary preference store.
inline constexpr const char *kGetIntegerPreferenceSymbol = "OSAPreferencesGetIntegerValue";
inline constexpr const char *kSetPreferenceSymbol = "OSAPreferencesSetValue";
std::string supportLibraryPath();
std::string reportsDirectory();
// The reports written so far, sorted by name.
std::vector<std::string> reportPaths();

}  // namespace platform::crashreport
