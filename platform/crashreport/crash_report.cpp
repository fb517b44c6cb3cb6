/*
 * Gives the build-fixed library paths and lists the finished reports in the resolved reports
 * folder.
 */
#include "platform/crashreport/crash_report.h"

#include <algorithm>
#include <filesystem>

#include "platform/paths/paths.h"

namespace platform::crashreport {

std::string libraryPath() { return CORVEL_CRASHREPORT_LIBRARY; }

std::string supportLibraryPath() { return CORVEL_CRASHREPORT_SUPPORT_LIBRARY; }

std::string reportsDirectory() { return paths::resolve(kReportsDirectory); }

std::vector<std::string> reportPaths() {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec given, a missing folder yields no entries instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator(reportsDirectory(), ec))
        if (e.path().extension() == ".ips") out.push_back(e.path().string());
    // Text order, so "-10.ips" comes before "-2.ips".
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace platform::crashreport
