// Downloading, verifying and installing a 64 MiB zip asset from a loopback
// HTTP server through the daemon's download object (URL-session back end,
// file consumer, SHA-1 check, extraction, repository updates) against a
// plain libcurl fetch, SHA-1 and libarchive extraction of the same archive,
// in the same run.
//
// install_over_fetch: the daemon's time over the plain one (goal: at most 1.5).

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>
#include <thread>

#include "platform/crypto/digest.h"
#include "platform/log/log.h"
#include "software/assets/asset_download.h"
#include "software/assets/asset_repository.h"
#include "software/assets/url_session_download.h"
#include "tests/support/archive_fixtures.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::Value;
using software::URL;

// Compares installing a 64 MiB asset through the daemon's download object with fetching, hashing
// and unpacking the same zip by hand. The fixture builds the zip, serves it over HTTP and
// describes it in a catalog entry that both ways rely on. The daemon way registers a newly named
// asset, starts its download and waits for the closing callback; the plain way does its steps one
// after another. The case alternates the two and reports the ratio of their summed seconds.
constexpr size_t kAssetBytes = 64u << 20;
const std::string kType = "com.ovrin.FetchAsset.Bench";

struct InstallFixture {
    corvel::testing::TempRoot root;
    std::unique_ptr<corvel::testing::HttpTestServer> server;
    std::string zip;
    Value entry;
    std::shared_ptr<software::ASAssetRepository> repo;
    int run = 0;
    InstallFixture() {
        platform::log::setStderrEnabled(false);
        corvel::testing::HttpTestServer::Options options;
        options.documentRoot = root.path() + "/served";
        fs::create_directories(options.documentRoot);
        server = std::make_unique<corvel::testing::HttpTestServer>(options);
        std::string data(kAssetBytes, '\0');
        // The fixed seed gives the same content in every run. Random bytes hardly compress, so the
        // download stays close to 64 MiB however the zip is packed.
        std::mt19937_64 random(3);
        // 67,108,864 is a multiple of 8, so the 8,388,608 draws fill the buffer to its end.
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t r = random();
            std::memcpy(&data[i], &r, 8);
        }
        // Written under the document root, because the server hands out files from there.
        zip = options.documentRoot + "/asset.zip";
        corvel::testing::writeArchive(zip, corvel::testing::ArchiveKind::kZip, {{"AssetData/blob.bin", data}});
        const std::string bytes = corvel::testing::readFile(zip);
        // The download size and the SHA-1 are those of the zip, while the unarchived size is that
        // of the blob inside it. The plain way checks its download against the same digest.
        entry = Value(Value::Dictionary{
            {"__BaseURL", Value(server->url("/"))},
            {"__RelativePath", Value("asset.zip")},
            {"_DownloadSize", Value(int64_t(bytes.size()))},
            {"_UnarchivedSize", Value(int64_t(data.size()))},
            {"_Measurement", Value(platform::crypto::sha1(platform::Bytes(bytes.begin(), bytes.end())))},
            {"_MeasurementAlgorithm", Value("SHA-1")}});
        repo = software::ASAssetRepository::initWithRepositoryURL(
            URL::fileURLWithPath(root.resolve("/private/var/FetchAsset/Assets")));
        repo->setUpdatePolicy(software::ASAssetMetadataUpdatePolicy::policy());
        // The download is given this repository directly, but the calls that create the asset and
        // look up its bundle take none, so it is made the shared one as well.
        software::_ASSetSharedAssetRepository(repo);
    }
};

InstallFixture &fixture() {
    static InstallFixture *f = new InstallFixture;
    return *f;
}

// One asset of its own per run, so every run downloads afresh.
double installThroughDaemon() {
    auto &f = fixture();
    Value e = f.entry;
    // Names run0, run1 and so on set the assets apart, while the address, sizes and digest stay
    // the same.
    e.set("Name", "run" + std::to_string(f.run++));
    f.repo->cacheAssetMetadataForAssetType(Value(Value::Dictionary{{"Assets", Value(Value::Array{e})}}), kType);
    auto asset = software::FetchAssetCreateForType(Value(kType), e);
    auto d = software::ASDownload::downloadWithAssetDownloadOptionsDownloadDelegateAssetRepository(
        asset, Value(Value::Dictionary{{"DownloadOptionPriority", Value("DownloadPriorityHigh")}}),
        software::ASURLSessionDownloadDelegate::initWithSessionManager(), f.repo);
    // Atomic because the callback may run on another thread while this one polls.
    std::atomic<bool> ended{false}, failed{false};
    const auto start = Clock::now();
    // The error is recorded before the end is, so once the loop sees ended, failed is already
    // settled. The callback refers to locals of this function, which therefore has to wait for the
    // end before it returns.
    d->startDownload([&](const std::string *, const Value *, bool observing, float, const platform::Error *error) {
        if (error) failed = true;
        if (!observing) ended = true;
    });
    while (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed) std::abort();
    URL bundle;
    software::_FetchAssetCopyAssetBundleURL(asset, &bundle);
    // Removes the installed files once the time is taken, so 64 MiB does not pile up with each
    // run.
    fs::remove_all(bundle.fileSystemPath());
    return s;
}

// libcurl passes a size of 1, so the item count fwrite returns is also the byte count libcurl
// expects. A short write makes the transfer fail, and the caller aborts.
size_t writeToFile(char *data, size_t size, size_t n, void *file) {
    return std::fwrite(data, size, n, static_cast<FILE *>(file));
}

double plainFetchHashExtract() {
    auto &f = fixture();
    const std::string dir = f.root.path() + "/plain";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string archivePath = dir + "/asset.zip";
    const auto start = Clock::now();
    FILE *out = std::fopen(archivePath.c_str(), "wb");
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, f.server->url("/asset.zip").c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    if (curl_easy_perform(curl) != CURLE_OK) std::abort();
    curl_easy_cleanup(curl);
    // Closed before the file is read back, since the last bytes may still sit in the stream's
    // buffer.
    std::fclose(out);
    const std::string bytes = corvel::testing::readFile(archivePath);
    // The hash is part of the timed work, as the daemon verifies too. It also catches an HTTP
    // error page, for which curl_easy_perform still returns CURLE_OK by default.
    if (platform::crypto::sha1(platform::Bytes(bytes.begin(), bytes.end())) != *f.entry.get("_Measurement")->asData())
        std::abort();
    struct archive *a = archive_read_new();
    archive_read_support_format_zip_seekable(a);
    struct archive *w = archive_write_disk_new();
    archive_write_disk_set_options(w, ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(a, archivePath.c_str(), 64 * 1024) != ARCHIVE_OK) std::abort();
    struct archive_entry *entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
        // Unpacked into a subfolder beside the zip; libarchive creates the missing parent folders.
        const std::string path = dir + "/out/" + archive_entry_pathname(entry);
        archive_entry_set_pathname(entry, path.c_str());
        if (archive_read_extract2(a, entry, w) != ARCHIVE_OK) std::abort();
    }
    archive_write_free(w);
    archive_read_free(a);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both in turn, so the ratio sees the same machine at the same moment.
void BM_InstallOverFetch(benchmark::State &state) {
    double installed = 0, plain = 0;
    for (auto _ : state) {
        plain += plainFetchHashExtract();
        installed += installThroughDaemon();
    }
    // With 3.0 s plain and 3.9 s installed in total, the counter reads 1.3. The benchmark's own
    // time covers both ways and their preparation, so the counter is the figure to read.
    state.counters["install_over_fetch"] = plain > 0 ? installed / plain : 0;
}

// Three rounds of two ways move the 64 MiB archive six times.
BENCHMARK(BM_InstallOverFetch)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
