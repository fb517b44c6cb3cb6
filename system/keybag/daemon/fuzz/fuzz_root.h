#pragma once
// The key bag fuzz targets' data root: a folder of the target's own, made
// once a process and removed when the run ends, with the key bag log
// silenced.

#include <cstdlib>
#include <string>

#include "system/keybag/daemon/kb_log.h"
#include "tests/support/fuzz_folder.h"

namespace keybag_fuzzing {

// The root's folder, named after the target.
inline const std::string &useFuzzRoot(const std::string &name) {
    static corvel::testing::FuzzFolder folder(name);
    ::setenv("CORVEL_ROOT", folder, 1);
    sys::KBSetLogRoutine([](const char *, const std::string &) {});
    return folder.path();
}

}  // namespace keybag_fuzzing
