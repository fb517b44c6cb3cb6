// diskUsageForURL: over a tree of 20,000 files against a plain nftw that
// sums allocated blocks, in the same run.
// usage_over_walk: the file manager's time over the walk's (goal: at most 1.5).

#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "software/containers/file_manager.h"
#include "tests/support/test_support.h"

namespace {

// The test tree, built on the first call to shared() and then used by both walks, so that they
// count the same files.
struct Tree {
    corvel::testing::TempRoot root;
    std::string dir;
    Tree() {
        dir = root.resolve("/tree");
        // 200 folders of 100 small files each.
        for (int d = 0; d < 200; ++d) {
            const std::string sub = dir + "/d" + std::to_string(d);
            std::filesystem::create_directories(sub);
            for (int f = 0; f < 100; ++f) std::ofstream(sub + "/f" + std::to_string(f)) << "content " << f;
        }
    }
    static Tree &shared() {
        static auto *tree = new Tree;
        return *tree;
    }
};

// nftw hands its callback no user pointer, so the sum is kept in this global. plainWalk must reset
// it before each walk, or totals would add up across calls.
uint64_t walked = 0;
int sumBlocks(const char *, const struct stat *st, int, struct FTW *) {
    // st_blocks counts units of 512 bytes whatever the file system's block size: a file with 8
    // blocks adds 4096. The type flag is ignored, so folders count as well.
    walked += static_cast<uint64_t>(st->st_blocks) * 512;
    // Zero tells nftw to go on; another value would end the walk early.
    return 0;
}

// The walk does not follow symbolic links, stays on one file system and keeps at most 64
// directories open.
uint64_t plainWalk(const std::string &dir) {
    walked = 0;
    ::nftw(dir.c_str(), sumBlocks, 64, FTW_PHYS | FTW_MOUNT);
    return walked;
}

double secondsOf(const std::function<void()> &f, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_DiskUsageForURL(benchmark::State &state) {
    auto &tree = Tree::shared();
    for (auto _ : state) benchmark::DoNotOptimize(software::HSMFileManager::defaultManager().diskUsageForURL(tree.dir));
}

void BM_raw_NftwBlocks(benchmark::State &state) {
    auto &tree = Tree::shared();
    for (auto _ : state) benchmark::DoNotOptimize(plainWalk(tree.dir));
}

// Each side is the mean of five calls, and the counter keeps the last iteration's pair: 60 ms over
// 50 ms gives 1.2.
void BM_UsageOverWalk(benchmark::State &state) {
    auto &tree = Tree::shared();
    double usage = 0, walk = 0;
    for (auto _ : state) {
        usage = secondsOf([&] { benchmark::DoNotOptimize(software::HSMFileManager::defaultManager().diskUsageForURL(tree.dir)); }, 5);
        walk = secondsOf([&] { benchmark::DoNotOptimize(plainWalk(tree.dir)); }, 5);
    }
    state.counters["usage_over_walk"] = walk > 0 ? usage / walk : 0;
}

BENCHMARK(BM_DiskUsageForURL)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_NftwBlocks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UsageOverWalk)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
