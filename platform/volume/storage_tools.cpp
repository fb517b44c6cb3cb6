/*
 * Links each path in kStorageToolPaths below the data root to one program, and reads back the log
 * that the tools' runs leave there. The two functions share no state but the files under that
 * root.
 */
#include "platform/volume/storage_tools.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/paths/paths.h"

namespace platform::volume {

namespace fs = std::filesystem;

std::string installStorageTools(const std::string &program) {
    std::error_code ec;
    for (const char *path : kStorageToolPaths) {
        const fs::path link = paths::resolve(path);
        fs::create_directories(link.parent_path(), ec);
        // Clears an earlier link first, since create_symlink fails on an existing name; that makes
        // a repeated install work.
        fs::remove(link, ec);
        fs::create_symlink(program, link, ec);
        if (ec) return link.string() + ": " + ec.message();
    }
    return {};
}

std::vector<std::string> copyStorageToolRuns() {
    std::vector<std::string> lines;
    std::ifstream in(paths::resolve(kStorageToolsLog));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace platform::volume
