// The scraper: the default paths plus 200 small files captured, finalised
// and restored, against libarchive writing the same entries as a bzip2 cpio
// in memory and extracting them directly, in the same run.
// scraper_over_archive: the scraper's time over the direct one's (goal: at most 1.3).

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <limits.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths/paths.h"
#include "system/wipe/restoreenv/stavel_log.h"
#include "system/wipe/scraper.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// One prepared tree that the benchmarks work on. The scraper is driven by the files list after its
// own default paths, while the direct run walks the all list, so a path added to one side has to
// be added to the other or the ratio compares unequal work.
struct Volume {
    corvel::testing::TempRoot root;
    std::vector<std::string> files;  // device paths
    std::vector<std::string> all;    // every path the scraper adds, as device paths
    Volume() {
        sys::stavel_log_set_stdout(false);
        for (size_t i = 0; i < sys::kDefaultPathCount; ++i) {
            fs::create_directories(root.resolve(sys::FSScraperDefaultPaths()[i].path));
            all.push_back(sys::FSScraperDefaultPaths()[i].path);
        }
        std::ofstream(root.resolve(sys::kGlobalPreferencesTemplate)) << "<plist version=\"1.0\"><dict/></plist>";
        std::ofstream(root.resolve(sys::kGlobalPreferencesFile)) << "<plist version=\"1.0\"><dict/></plist>";
        all.push_back(sys::kGlobalPreferencesFile);
        // An ofstream does not create missing folders, so this one has to exist before the loop
        // opens files in it.
        fs::create_directories(root.resolve("/private/var/keep"));
        for (int i = 0; i < 200; ++i) {
            const std::string p = "/private/var/keep/f" + std::to_string(i);
            // The padding cycles through 0 to 384 bytes in steps of 64. For i = 10, 10 % 7 is 3,
            // so 192 x's follow the 13 characters of "small file 10", 205 bytes in all.
            std::ofstream(root.resolve(p)) << "small file " << i << std::string(static_cast<size_t>(i % 7) * 64, 'x');
            files.push_back(p);
            all.push_back(p);
        }
    }
    // Built on the first call and never deleted. Each benchmark calls this before its timed loop,
    // so filling the tree is not measured.
    static Volume &shared() {
        static auto *v = new Volume;
        return *v;
    }
};

void scraperRun(const Volume &v) {
    sys::FSScraperRef s = sys::FSScraperCreate();
    sys::FSScraperAddDefaultPaths(s);
    for (const auto &f : v.files) sys::FSScraperAddPath(s, f.c_str(), nullptr);
    sys::FSScraperFinalizeCapture(s);
    sys::FSScraperRestore(s, "/");
    sys::FSScraperRelease(s);
}

// The write callback of libarchive: client is the vector passed to archive_write_open. Returning n
// says the whole block was taken; a negative value would report an error.
la_ssize_t append(archive *, void *client, const void *b, size_t n) {
    auto *out = static_cast<std::vector<uint8_t> *>(client);
    out->insert(out->end(), static_cast<const uint8_t *>(b), static_cast<const uint8_t *>(b) + n);
    return static_cast<la_ssize_t>(n);
}

void directRun(const Volume &v) {
    std::vector<uint8_t> bytes;
    archive *w = archive_write_new();
    archive_write_set_format_cpio(w);
    archive_write_add_filter_bzip2(w);
    archive_write_open(w, &bytes, nullptr, append, nullptr);
    archive *disk = archive_read_disk_new();
    // Physical mode describes a symbolic link as a link instead of following it to its target.
    archive_read_disk_set_symlink_physical(disk);
    const std::string root = v.root.path();
    for (const auto &device : v.all) {
        const std::string host = platform::paths::resolve(device);
        archive_entry *e = archive_entry_new();
        archive_entry_copy_sourcepath(e, host.c_str());
        // With no descriptor (-1) and no stat result, libarchive looks the file up itself by the
        // source path set above, so that path has to be set first.
        archive_read_disk_entry_from_file(disk, e, -1, nullptr);
        // Names are stored relative to the root: with root /tmp/r, /tmp/r/private/var/keep/f0
        // becomes private/var/keep/f0. The + 1 drops the slash, and the extraction loop puts the
        // root back in front.
        archive_entry_set_pathname(e, host.substr(root.size() + 1).c_str());
        archive_write_header(w, e);
        // Only regular files have a body. The default paths were created as folders, so each of
        // them adds just a header.
        if (archive_entry_filetype(e) == AE_IFREG) {
            std::ifstream in(host, std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(in)), {});
            archive_write_data(w, data.data(), data.size());
        }
        archive_entry_free(e);
    }
    // Closing pushes the cpio trailer and the rest of the bzip2 stream through append; bytes is
    // complete only after this.
    archive_write_close(w);
    archive_write_free(w);
    archive_read_free(disk);

    archive *r = archive_read_new();
    archive_read_support_format_cpio(r);
    archive_read_support_filter_bzip2(r);
    archive_read_open_memory(r, bytes.data(), bytes.size());
    archive *out = archive_write_disk_new();
    archive_write_disk_set_options(out, ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    // The reader owns this entry and reuses it for each header, so it is not freed here.
    archive_entry *e = nullptr;
    while (archive_read_next_header(r, &e) == ARCHIVE_OK) {
        archive_entry_set_pathname(e, (root + "/" + archive_entry_pathname(e)).c_str());
        archive_write_header(out, e);
        const void *block;
        size_t size;
        la_int64_t offset;
        // The block points into the reader's own buffer and is valid only until the next read, so
        // it is written out at once.
        while (archive_read_data_block(r, &block, &size, &offset) == ARCHIVE_OK)
            archive_write_data_block(out, block, size, offset);
        archive_write_finish_entry(out);
    }
    // Freeing the disk writer also closes it, which applies the folder modes and times it held
    // back while their contents were being written.
    archive_write_free(out);
    archive_read_free(r);
}

// Gives the mean seconds of one call, so n must be above zero: 5 calls taking 0.5 s together give
// 0.1.
double secondsOf(const std::function<void()> &f, int n) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / n;
}

void BM_ScraperCaptureAndRestore(benchmark::State &state) {
    auto &v = Volume::shared();
    for (auto _ : state) scraperRun(v);
}

void BM_raw_ArchiveWriteAndExtract(benchmark::State &state) {
    auto &v = Volume::shared();
    for (auto _ : state) directRun(v);
}

void BM_ScraperOverArchive(benchmark::State &state) {
    auto &v = Volume::shared();
    double scraper = 0, direct = 0;
    for (auto _ : state) {
        // Both sides run within the same iteration, so they meet similar machine conditions. The
        // values are overwritten each time, and the counter therefore reports the last iteration:
        // 0.12 s over 0.10 s gives 1.2.
        scraper = secondsOf([&] { scraperRun(v); }, 5);
        direct = secondsOf([&] { directRun(v); }, 5);
    }
    state.counters["scraper_over_archive"] = direct > 0 ? scraper / direct : 0;
}

BENCHMARK(BM_ScraperCaptureAndRestore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_raw_ArchiveWriteAndExtract)->Unit(benchmark::kMillisecond);
// Fixed at 3 iterations, since each already holds 5 runs of both sides, 30 runs in total.
BENCHMARK(BM_ScraperOverArchive)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
BENCHMARK_MAIN();
