// packagepiped's setup message and stream: the input's first part (up to a
// NUL) is the setup property list, the rest the bytes the host sends, in
// chunks. Answered or refused, never a crash or a write outside the media
// folder.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/value/plist.h"
#include "system/services/packagepiped/package_pipe.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string root = [] {
        static const corvel::testing::FuzzRoot folder("packagepiped-fuzz");
        const std::string r = folder.path();
        std::filesystem::create_directories(r);
        setenv("CORVEL_RUNTIME_DIR", (r + "/run").c_str(), 1);
        return r;
    }();
    const uint8_t *nul = static_cast<const uint8_t *>(std::memchr(data, 0, size));
    const size_t setupSize = nul ? static_cast<size_t>(nul - data) : size;
    auto setup = platform::plist::parse(std::span<const uint8_t>(data, setupSize));
    std::string stream = nul ? std::string(reinterpret_cast<const char *>(nul + 1), size - setupSize - 1) : "";
    size_t at = 0;
    sys::pp_transport t;
    t.receiveMessage = [&](platform::Value *m) {
        if (!setup) return 2;
        *m = *setup;
        // Installs would need a registry; the fuzz stays with unpacking.
        if (m->isDictionary()) m->remove("InstallTransferredDirectory");
        return 0;
    };
    t.receive = [&](void *buffer, size_t n) -> ssize_t {
        size_t k = std::min<size_t>({n, stream.size() - at, 4096});
        std::memcpy(buffer, stream.data() + at, k);
        at += k;
        return static_cast<ssize_t>(k);
    };
    t.send = [](const platform::Value &) { return true; };
    t.socket = [] { return 3; };
    sys::pp_serve(std::move(t), platform::Value::dictionary());
    std::error_code ec;
    std::filesystem::remove_all(root + "/var", ec);
    return 0;
}
