#pragma once
// callmetricsd's plain helpers, shared by the agent, the sessions and the
// backends: the message log, device facts, the persistent identifiers of
// the reporting preference domain, gzip compression, the reporting error,
// times and memory estimates.

#include <sys/time.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace diagnostics {

using platform::Bytes;
using platform::Error;
using platform::Value;

// The daemon's log handle; every line starts with its function's name.
const platform::log::Handle &reportingLog();

inline constexpr const char *kReportingPreferenceDomain = "com.ovrin.rtcreporting";
inline constexpr const char *kMessageLogDirectory = "/var/mobile/Library/Logs/CrashReporter/Retired";
inline constexpr const char *kMessageLogPrefix = "callmetricsd";
inline constexpr const char *kMessageLogSuffix = "messageLog.diag";
inline constexpr int64_t kMessageLogMaxAge = 86400;

// Appends one line to the message log (making it, and dropping stale ones,
// as needed). Calls from every thread are taken one at a time, so one never
// deletes the file another is writing.
void writeToLogFileLine(const std::string &message);
template <class... A>
void writeToLogFile(std::string_view fmt, const A &...args) {
    writeToLogFileLine(platform::format(fmt, args...));
}
// The message log's folder as this machine names it.
std::string messageLogDirectoryPath();
// Whether a file name is one of the message log's (prefix, seconds, suffix);
// its creation time, from the name, when it is.
std::optional<int64_t> messageLogCreationTime(const std::string &name);

std::string getPersistentIdentifierForCustomClientIDSuffix(const std::string *first, const std::string *second);

// gzip (window bits 31) or zlib (15) at the default level; none for empty data.
std::optional<Bytes> compressDataWithZlibOrGzip(bool gzip, const Bytes &data);
inline std::optional<Bytes> gzipDeflate(const Bytes &data) { return compressDataWithZlibOrGzip(true, data); }

// Once per process: the device fact "ReleaseType" is "Internal".
bool isInternalBuild();
// Tests set what isInternalBuild answers (none: the device's fact again).
void setInternalBuildForTesting(std::optional<bool> internal);

std::optional<std::string> copyDeviceFact(const std::string &key);
// The device's identifier into the buffer, NUL-terminated; the buffer stays
// as it was when there is none or it does not fit.
void copyUniqueDeviceID(char *buffer, size_t size);

Error reportingError(const std::string &description, int64_t code);

inline double secondsFromTimeval(const timeval &tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}
double finiteOrMinusOne(double value);
// A number as an integer, reals truncated and everything saturated to the
// 64-bit range (NaN is 0); fallback for anything that is no number.
int64_t integerOf(const Value &value, int64_t fallback = 0);
timeval timeOfDay();

// Bytes a value holds, every object counted once (a consistent measure,
// not the allocator's).
uint32_t estimatedObjectSize(const Value &value);
// The process's own (anonymous) resident memory, in bytes; 0 when unknown.
uint32_t processMemoryUsage();

}  // namespace diagnostics
