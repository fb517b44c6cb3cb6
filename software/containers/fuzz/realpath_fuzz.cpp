// realPathForURL:ifChildOfURL: over generated paths in a tree with links
// that stay inside, climb out, chain and dangle: an answer always lies
// inside the base.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "software/containers/file_manager.h"
#include "software/containers/fuzz/fuzz_root.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string &root = software::fuzzing::fuzzRoot();
    static const std::string base = [&] {
        const std::string b = fs::canonical(root).string() + "/base";
        fs::create_directories(b + "/a/b");
        fs::create_directories(root + "/outside");
        fs::create_symlink("..", b + "/a/up");
        fs::create_symlink("../..", b + "/a/b/out");
        fs::create_symlink("b", b + "/a/in");
        fs::create_symlink("../out", b + "/a/b/chain");
        fs::create_symlink("../../outside/x", b + "/a/dangling");
        fs::create_symlink(root + "/outside", b + "/abs");
        return b;
    }();
    static const char *const parts[] = {"a", "b", "up", "out", "in", "chain", "dangling", "abs", "..", ".", "", "missing", "private"};
    std::string path = base;
    for (size_t i = 0; i < size && i < 12; ++i) path += std::string("/") + parts[data[i] % std::size(parts)];
    auto real = software::HSMFileManager::defaultManager().realPathForURLIfChildOfURL(path, base);
    if (real && !(*real == base || real->rfind(base + "/", 0) == 0)) __builtin_trap();
    if (real) {
        // Whatever exists of the answer resolves inside the base too.
        std::error_code ec;
        const std::string resolved = fs::weakly_canonical(*real, ec).string();
        if (!ec && !(resolved == base || resolved.rfind(base + "/", 0) == 0)) __builtin_trap();
    }
    return 0;
}
