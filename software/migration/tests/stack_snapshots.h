#pragma once
// The stack snapshots an incident takes are written on threads of their own;
// a case that takes them waits for them, or they land in a later case's root
// or in one already removed.

#include <cstddef>
#include <filesystem>
#include <system_error>

#include "platform/crashreport/crash_report.h"

namespace migration_test {

// Snapshots written whole in the current root's reports folder; none while
// one is still being written.
inline size_t snapshotsWritten() {
    size_t written = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(platform::crashreport::reportsDirectory(), ec)) {
        if (e.path().extension() == ".tmp") return 0;
        written += e.path().extension() == ".ips";
    }
    return written;
}

}  // namespace migration_test
