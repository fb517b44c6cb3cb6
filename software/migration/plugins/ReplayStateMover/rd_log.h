#pragma once
// The roll-back client's leveled log: messages go into log store files in
// "/var/logs/CrashReporter/backstepd", the current one named by the link
// "<base>.osl" (base: the last "."-separated part of the program
// identifier); a file past 5 MiB is followed by a new one and compressed to
// "<file>.bz2" in the background. The current file's bzip2 blocks are
// compressed (and kept in memory) as it fills, so that little is left to
// do once it is followed. The program identifier's preferences,
// "LogFile" (a path that replaces the rotating files) and "LogLevel" (7 on
// internal installs when absent, else 2), count from the next message after
// any change: they, the device facts, the user directory's redirection and
// the folder are read again whenever a watch on them says they may have
// changed. A message is written when its level is at most the current
// level.
//
// The folder is made 0755; every file in it is opened without following a
// link, and new files are created exclusively.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace software {

inline constexpr const char *kRDLogDirectory = "/var/logs/CrashReporter/backstepd";
inline constexpr uint64_t kRDLogRotateBytes = 5242880;
inline constexpr size_t kRDLogMessageLimit = 4096;  // with its terminator
inline constexpr const char *kRDLogFileKey = "LogFile";
inline constexpr const char *kRDLogLevelKey = "LogLevel";
inline constexpr const char *kRDLoggingQueueLabel = "com.ovrin.backstepd.logging";

// Names the program; call before any other operation of the facility.
void initialize_logging(std::string programIdentifier);
std::shared_ptr<platform::dispatch::Queue> RDGetLoggingQueue();
// The level now in force.
int RDCurrentLogLevel();
bool RDDebugLoggingEnabled();

// The program's preferences as one message reads them.
struct RDLogSettings {
    int level = 2;
    platform::Value logFile;
};
RDLogSettings RDReadLogSettings();

// Writes an already formatted message on the logging queue when its level
// passes.
void RDLogMessage(int level, std::string message);
// The same once the level has been checked against these settings.
void RDWriteMessage(int level, std::string message, const RDLogSettings &settings);

template <class... A>
void _RDLog(int level, std::string_view format, const A &...args) {
    const RDLogSettings settings = RDReadLogSettings();
    if (settings.level < level) return;
    RDWriteMessage(level, platform::format(format, args...), settings);
}

// For tests and hosts that end: true once no compression is under way
// (waits at most the given milliseconds). The current file's blocks
// compressed as it fills are not waited for: nothing of them is written
// before the file is followed.
bool RDWaitForCompressions(int milliseconds);

}  // namespace software
