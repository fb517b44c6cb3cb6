/*
 * Sets up a temporary data root through environment variables on first use, and cuts input bytes
 * into numbers and strings.
 */
#pragma once
// Fuzz targets run under a data root of their own, made once.

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/log/log.h"
#include "software/containers/support.h"

namespace software::fuzzing {

inline const std::string &fuzzRoot() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/corvel-containers-fuzz-XXXXXX";
        const char *made = mkdtemp(tmpl);
        std::string r = made ? made : "/tmp";
        setenv("CORVEL_ROOT", r.c_str(), 1);
        setenv("CORVEL_RUNTIME_DIR", (r + "/run").c_str(), 1);
        // The handler is registered only for a directory made here, so the /tmp fallback is never
        // deleted. It captures nothing, as atexit needs a plain function, and rereads the path
        // from the environment.
        if (made) std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(std::getenv("CORVEL_ROOT"), ec);
        });
        platform::log::setStderrEnabled(false);
        return r;
    }();
    return root;
}

// Takes bytes off the front of the input.
struct Bytes {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    uint64_t u64() {
        // Big-endian, with zeros once input runs out: 01 02 alone gives 0x0102000000000000.
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = v << 8 | byte();
        return v;
    }
    std::string text(size_t most) {
        // std::min holds size by reference, so it sees the count after the length byte is taken.
        const size_t n = std::min<size_t>(byte() % (most + 1), size);
        std::string s(reinterpret_cast<const char *>(data), n);
        data += n;
        size -= n;
        return s;
    }
};

}  // namespace software::fuzzing
