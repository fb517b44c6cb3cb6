// hardlink_copy_hierarchy without a manifest over a 2,000-file bundle tree
// against a plain walk of the same tree making one hard link per file, in
// the same run: hardlink_over_link is the first's time over the second's.

#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/log/log.h"
#include "software/install/delta_update.h"

namespace {

namespace fs = std::filesystem;

// Writes a source tree once, then has seconds() run two ways of duplicating it into sibling
// folders of the same temporary directory. Each way is a callable that takes a destination path
// and returns whether it succeeded. The destination is deleted ahead of every run, because
// plainLinks() can't link over files left by an earlier one. The static in fixture() keeps the
// source alive between passes, and its destructor removes the copies along with it.
struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/corvel-hardlink-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = fs::canonical(tmpl).string();
        source = dir + "/App.app";
        // 40 folders of 50 files, as resources and localisations lie in a bundle.
        for (int d = 0; d < 40; ++d) {
            const std::string folder = source + "/Resources" + std::to_string(d) + ".lproj";
            fs::create_directories(folder);
            for (int f = 0; f < 50; ++f) std::ofstream(folder + "/file" + std::to_string(f)) << "content " << d << f;
        }
        ready = true;
    }
    ~Fixture() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
    std::string dir, source;
    bool ready = false;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Recreates the directories and links the files, since directories themselves can't be hard
// linked. It stops at the first failure and leaves what it has made so far in place.
bool plainLinks(const std::string &from, const std::string &to) {
    std::error_code ec;
    // A directory that already exists sets no error here, but link() fails on a name already taken
    // inside it.
    fs::create_directory(to, ec);
    if (ec) return false;
    for (const auto &e : fs::directory_iterator(from)) {
        const std::string target = to + "/" + e.path().filename().string();
        if (e.is_directory()) {
            if (!plainLinks(e.path().string(), target)) return false;
        } else if (::link(e.path().c_str(), target.c_str()) != 0) {
            return false;
        }
    }
    return true;
}

// Sums only the time spent in work, so five runs of 10 ms each give 0.01 however long the
// deletions between them take. A failed run gives -1.
double seconds(const std::function<bool(const std::string &)> &work, const std::string &dest, int runs) {
    double total = 0;
    for (int i = 0; i < runs; ++i) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        // The clock starts after the old destination is gone, which keeps the removal out of the
        // result.
        const auto start = std::chrono::steady_clock::now();
        if (!work(dest)) return -1;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return total / runs;
}

void BM_HardlinkCopyOverPlainLinks(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ready) {
        state.SkipWithError("the fixture could not be written");
        return;
    }
    platform::log::setStderrEnabled(false);
    auto copy = [&](const std::string &dest) {
        return software::hardlink_copy_hierarchy(f.source.c_str(), dest.c_str(), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
    };
    auto plain = [&](const std::string &dest) { return plainLinks(f.source, dest); };
    double c = 0, p = 0;
    for (auto _ : state) {
        // Both destinations lie beside the source because a hard link can't cross file systems.
        c = seconds(copy, f.dir + "/copy", 5);
        p = seconds(plain, f.dir + "/plain", 5);
        if (c < 0 || p < 0) {
            state.SkipWithError("a copy failed");
            return;
        }
    }
    state.counters["hardlink_ms"] = c * 1e3;
    state.counters["link_ms"] = p * 1e3;
    // Both means come from the last pass, as each pass overwrites them.
    state.counters["hardlink_over_link"] = c / p;
}
BENCHMARK(BM_HardlinkCopyOverPlainLinks)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
