// Unpacking an asset archive of 2,000 files: the daemon's extraction (path
// checks, a free-space ask and an owner per file, progress) against plain
// libarchive extraction of the same zip, in the same run.
//
// expand_over_raw: the daemon's time over libarchive's (goal: at most 1.5).

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "platform/log/log.h"
#include "software/assets/asset_report.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Compares unpacking one zip through the daemon's extraction function with unpacking it through
// libarchive directly. The fixture writes the archive once, and all cases read that same file but
// unpack into separate folders for the two ways. Two cases time each way alone, while the third
// alternates them and divides the summed seconds. Both helpers take their own time around the
// unpacking and abort on a failure they detect, so a broken unpack does not pass for a fast one.
struct Fixture {
    corvel::testing::TempRoot root;
    std::string zip;
    Fixture() {
        platform::log::setStderrEnabled(false);
        std::vector<corvel::testing::ArchiveEntry> entries;
        // Sizes run from 2,048 to 5,120 bytes over 20 folders. File 1234 is d12/file1234.txt: 1234
        // % 7 is 2, so it has 3,072 bytes, and 1234 % 26 is 12, so they are all 'm'.
        for (int i = 0; i < 2000; ++i)
            entries.push_back({"d" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt",
                               std::string(2048 + (i % 7) * 512, char('a' + i % 26))});
        zip = root.path() + "/assets.zip";
        corvel::testing::writeArchive(zip, corvel::testing::ArchiveKind::kZip, entries);
    }
};

// Built on the first call and never deleted, so it stays valid for every case.
Fixture &fixture() {
    static Fixture *f = new Fixture;
    return *f;
}

// The old output is removed before the clock starts, so the returned seconds cover the unpacking
// alone.
double expand(const std::string &out) {
    fs::remove_all(out);
    const auto start = Clock::now();
    const int code = software::_FetchAssetExpandArchive(nullptr, platform::urlload::URL::fileURLWithPath(out),
                                                        platform::urlload::URL::fileURLWithPath(fixture().zip), nullptr,
                                                        [](float, float) { return 0; });
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != 0) std::abort();
    return s;
}

double rawExtract(const std::string &out) {
    fs::remove_all(out);
    fs::create_directories(out);
    const auto start = Clock::now();
    struct archive *a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    struct archive *w = archive_write_disk_new();
    // The plain side also restores times and permissions, and refuses paths with dot-dot parts or
    // through symbolic links, so it is not a bare copy.
    archive_write_disk_set_options(w, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                          ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(a, fixture().zip.c_str(), 64 * 1024) != ARCHIVE_OK) std::abort();
    struct archive_entry *entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        // Entry names are relative and would land in the working directory. With the prefix,
        // d0/file7.txt goes to that path under out.
        const std::string path = out + "/" + archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, path.c_str());
        if (archive_read_extract2(a, entry, w) != ARCHIVE_OK) std::abort();
    }
    // Freeing the writer also closes it, which finishes work libarchive puts off, so it belongs
    // inside the timed part.
    archive_write_free(w);
    archive_read_free(a);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ExpandArchive(benchmark::State &state) {
    const std::string out = fixture().root.path() + "/expand";
    for (auto _ : state) {
        // Deleting the last round's files is kept out of the benchmark's time; the removal inside
        // expand then finds nothing to do.
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        expand(out);
    }
}

void BM_raw_LibarchiveExtract(benchmark::State &state) {
    const std::string out = fixture().root.path() + "/raw";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        state.ResumeTiming();
        rawExtract(out);
    }
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_ExpandOverRaw(benchmark::State &state) {
    double expanded = 0, raw = 0;
    for (auto _ : state) {
        raw += rawExtract(fixture().root.path() + "/raw");
        expanded += expand(fixture().root.path() + "/expand");
    }
    // A ratio of totals, not a mean of ratios: 2.0 s raw and 2.6 s expanded give 1.3.
    state.counters["expand_over_raw"] = raw > 0 ? expanded / raw : 0;
}

BENCHMARK(BM_ExpandArchive)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_LibarchiveExtract)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpandOverRaw)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

