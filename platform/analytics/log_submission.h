#pragma once
// The telemetry service's side of diagnostic logs: logs written for
// submission, the "submit now" request, tasking values, and the crash
// reporter's identity of this device.
//
// A log for submission is written by the caller's writer into a descriptor
// the service opens in its owner-only folder (kSubmissionFolder under the
// data root); the file appears whole, under
// "<type>_<name>_<seconds>_<pid>_<n>.log", only when the writer succeeded.
// The service sends nothing off the device: what is submitted stays there
// for the tool and tests to read.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::analytics {

inline constexpr const char *kSubmissionFolder = "/var/db/analytics/submission";
// Requests to submit now, counted in this preference domain.
inline constexpr const char *kSubmissionDomain = "com.ovrin.platform.analytics.submission";
inline constexpr const char *kSubmitNowRequestsKey = "SubmitNowRequests";
// Tasking values, set by the tool (or the phone) in this domain.
inline constexpr const char *kTaskingDomain = "com.ovrin.platform.analytics.tasking";

// The writer gets a descriptor open for writing and answers whether it
// wrote the whole log. options: a dictionary or null.
using LogWriter = std::function<bool(int fd)>;
bool writeLogForSubmission(std::string_view logType, std::string_view logName, const Value &options,
                           const LogWriter &writer, Error *error = nullptr);

struct SubmittedLog {
    std::string type, name, path;
};
// Every log written for submission, oldest first.
std::vector<SubmittedLog> submittedLogs();

void submitLogsNow();
int64_t submitNowRequests();

// The tasking value of key, or null.
Value copyTaskingValue(std::string_view key);
bool setTaskingValue(std::string_view key, const Value &value, Error *error = nullptr);

// A simulated-crash report of a process that goes on running: a record of
// kSimulatedCrashRecordKind {"pid", "code", "reason"} (analytics.h).
inline constexpr int64_t kSimulatedCrashRecordKind = 0x5C;
void simulateCrash(int64_t pid, uint32_t code, std::string_view reason);

// The crash reporter's identity of the device.
struct CrashReporterIdentity {
    std::string systemID;       // the device's identifier
    std::string hardwareModel;  // "HardwareModel" of the device facts
    std::string systemVersion;  // "<ProductName> <ProductVersion> (<BuildVersion>)"
};
CrashReporterIdentity crashReporterIdentity();
// A new incident identifier (a UUID's text).
std::string newIncidentID();

}  // namespace platform::analytics
