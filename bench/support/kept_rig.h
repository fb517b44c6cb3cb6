#pragma once

// A benchmark program's one rig, made on first use and kept for the whole
// run (work it started may still be under way at exit, so it is never
// destroyed); at exit, the optional step first, then its root (a TempRoot
// named `root`) removed.

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace corvel::bench {

template <class Rig, void (*beforeRemoval)() = nullptr>
Rig &keptRig() {
    static Rig *rig = [] {
        auto *r = new Rig;
        std::atexit([] {
            if constexpr (beforeRemoval != nullptr) beforeRemoval();
            std::error_code ec;
            std::filesystem::remove_all(keptRig<Rig, beforeRemoval>().root.path(), ec);
        });
        return r;
    }();
    return *rig;
}

}  // namespace corvel::bench
