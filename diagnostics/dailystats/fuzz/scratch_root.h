#pragma once
// A data root of a fuzz target's own, made once and removed when the
// process exits, so a run leaves nothing in the temporary folder.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log/log.h"

namespace diagnostics::fuzzing {

inline std::string *gScratchRoot = nullptr;

inline const std::string &scratchRoot() {
    if (!gScratchRoot) {
        platform::log::setStderrEnabled(false);
        std::string pattern = (std::filesystem::temp_directory_path() / "dailystats-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) abort();
        setenv("CORVEL_ROOT", pattern.c_str(), 1);
        setenv("CORVEL_RUNTIME_DIR", (pattern + "/run").c_str(), 1);
        gScratchRoot = new std::string(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(*gScratchRoot, ec);
        });
    }
    return *gScratchRoot;
}

}  // namespace diagnostics::fuzzing
