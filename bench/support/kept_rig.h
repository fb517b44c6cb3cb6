#pragma once

// A benchmark program's one rig, made on first use and kept for the whole
// run (work it started may still be under way at exit, so it is never
// destroyed); at exit its root (a TempRoot named `root`) is removed. Stop
// what it started through IPC before then: at exit the IPC layer's statics
// may already be gone.

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvel::bench {

template <class Rig>
Rig &keptRig() {
    static Rig *rig = [] {
        auto *r = new Rig;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(keptRig<Rig>().root.path(), ec);
        });
        return r;
    }();
    return *rig;
}

}  // namespace corvel::bench
