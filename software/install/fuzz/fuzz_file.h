#pragma once
// The fuzz targets' one scratch file, under a temporary folder made once.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/log/log.h"

namespace software::fuzzing {

inline const std::string &scratchFile(const uint8_t *data, size_t size) {
    static const std::string path = [] {
        char tmpl[] = "/tmp/corvel-install-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl);
        std::string dir = made ? made : "/tmp";
        setenv("CORVEL_ROOT", dir.c_str(), 1);
        if (made) std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("CORVEL_ROOT"), ec);
        });
        platform::log::setStderrEnabled(false);
        return dir + "/input";
    }();
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(data),
                                                                 static_cast<std::streamsize>(size));
    return path;
}

}  // namespace software::fuzzing
