#pragma once
// hostgated's log: every line goes to the system log (debug priority) and,
// while "LogToDisk" is on, to the daemon's log file, which is rotated once
// it reaches 512 KiB. Lines marked verbose are written only while extended
// logging is on.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace sys {

inline constexpr const char *kHostgateLogPath = "/private/var/logs/hostgated.log";
inline constexpr size_t kHostgateLogRotationLimit = 0x80000;

void hostgate_set_log_to_disk(bool on);
bool hostgate_log_to_disk();
void hostgate_set_extended_logging(bool on);
bool hostgate_extended_logging();
// Closes the log file; the next line opens it again (under the current root).
void hostgate_log_close();

// Writes one formatted line; with syslogOnly the file is not touched.
void locklog_write(bool syslogOnly, const char *caller, std::string message);

template <class... A>
void locklog(bool syslogOnly, const char *caller, std::string_view fmt, const A &...args) {
    locklog_write(syslogOnly, caller, platform::format(fmt, args...));
}

// When size has reached the limit: removes path.1 and moves path there.
// 1 when rotated, else 0.
int rotate_if_needed(const std::string &path, size_t size);

}  // namespace sys

#define LOCKLOG(...) ::sys::locklog(false, __func__, __VA_ARGS__)
#define LOCKLOG_VERBOSE(...)                                                   \
    do {                                                                       \
        if (::sys::hostgate_extended_logging()) ::sys::locklog(false, __func__, __VA_ARGS__); \
    } while (0)
