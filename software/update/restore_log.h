#pragma once
// The restore log: a plain-text copy of the update deliverables' log lines,
// one file per deliverable. When an update command fails it becomes a
// scrubbed "OTAUpdate-….ips" report for the diagnostic reporter and is
// removed.

#include <cstddef>
#include <optional>
#include <string>

#include "platform/value/error.h"

namespace software::update {

inline constexpr const char *kOsRefreshRestoreLogPath = "/private/var/mobile/DiroziDurevivoDerazi/restore.log";
inline constexpr const char *kCleanerRestoreLogPath = "/private/var/DiroziDurevivoDerazi/restore.log";
inline constexpr const char *kCrashReporterDirectory = "/var/mobile/Library/Logs/CrashReporter";
inline constexpr size_t kRestoreLogLimit = 1048576;

// The deliverable's own restore log (a device path); opens it with force,
// copies update log lines into it while open, and submits it whenever a
// failed command's error is reported.
void installRestoreLog(const std::string &defaultPath);
const std::string &restoreLogDefaultPath();

bool isRestoreLogOpen();
int openRestoreLogFile(bool force);
void closeRestoreLogFile();
ssize_t writeToRestoreLogFile(const char *bytes, size_t length);
// 0 with the whole file's text, or -1 (missing, unreadable, over the limit).
int checkForRestoreLogFile(const std::string &path, std::string *text);
// Writes the report (path and mount point are device paths; none: the
// default log, and the data directory itself). -1 when no report could be
// attempted, else 0; the restore log is removed only once a report is written.
int submitRestoreLogFile(const platform::Error *failure, const std::optional<std::string> &path,
                         const std::optional<std::string> &mountPoint);

// Overwrites identifiers in place (the text keeps its length); false when a
// pattern cannot be used.
bool scrubRestoreLogText(std::string &text);
// Overwrites every case-insensitive occurrence of the serial number with X.
void scrubSerialNumber(std::string &text, const std::string &serial);
// The report's first line.
std::string restoreReportHeader(const platform::Error *failure, const std::optional<std::string> &buildVersion);

}  // namespace software::update
