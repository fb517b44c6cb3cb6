#pragma once
// Fuzz targets run under a data root of their own, made once.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log/log.h"

namespace software::fuzzing {

inline const std::string &fuzzRoot() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/corvel-assets-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl);
        std::string r = made ? made : "/tmp";
        setenv("CORVEL_ROOT", r.c_str(), 1);
        // Leave nothing behind in the temporary folder.
        if (made) std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("CORVEL_ROOT"), ec);
        });
        platform::log::setStderrEnabled(false);
        return r;
    }();
    return root;
}

}  // namespace software::fuzzing
