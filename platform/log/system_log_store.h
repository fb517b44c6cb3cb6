#pragma once
// The system log's store: every process of a data root appends its
// system-log records to one bounded store file under the root, which a
// query reads back with each record's "Time", "Sender", "PID" and
// "Message".
//
// The store is kept only where its folder exists: <root>/var/log/syslog-store
// (the root as CORVEL_ROOT names it; none without one), made by the boot and
// by tests that read it. It is the log store format of log_store.h, one
// record a time, its text "<sender>\t<pid>\t<message>"; above
// kSystemLogStoreLimit bytes the file becomes the previous generation
// ("system.store.0"), which the query reads first.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace platform::log {

inline constexpr const char *kSystemLogStoreFolder = "/var/log/syslog-store";
inline constexpr size_t kSystemLogStoreLimit = 1024 * 1024;

struct SystemLogEntry {
    std::chrono::system_clock::time_point time;
    std::string sender;
    pid_t pid = 0;
    int priority = 0;
    std::string message;
};

// The store's file, or none when the store is not kept.
std::optional<std::string> systemLogStorePath();
// Appends one record (syslogWrite does, for every record).
void appendToSystemLogStore(int priority, const std::string &message);
// Every stored record, oldest first.
std::vector<SystemLogEntry> querySystemLogStore();

}  // namespace platform::log
