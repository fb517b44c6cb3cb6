// Unpacking a 4 MiB gzip database to a file through the downloader, against
// zlib's gzip inflate of the same bytes to a file in the same run
// (unpack_over_zlib).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>

#include "telephony/cellhelpers/http_downloader.h"
#include "tests/support/test_support.h"

namespace {

// Database-like bytes: records with repeated fields and some noise.
platform::Bytes database(size_t size) {
    platform::Bytes bytes(size);
    std::mt19937 random(7);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = (i % 64) < 40 ? static_cast<uint8_t>("cell-record-0000;mcc=001;mnc=01;lac=1234;"[i % 40])
                                 : static_cast<uint8_t>(random() & 0x3f);
    return bytes;
}

platform::Bytes gzip(const platform::Bytes &in) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    platform::Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bool zlibInflateToFile(const platform::Bytes &body, const std::string &path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = const_cast<Bytef *>(body.data());
    z.avail_in = static_cast<uInt>(body.size());
    static uint8_t out[256 * 1024];
    int r = Z_OK;
    bool ok = true;
    while (r == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        r = inflate(&z, Z_NO_FLUSH);
        const size_t n = sizeof out - z.avail_out;
        if (n && ::write(fd, out, n) != static_cast<ssize_t>(n)) ok = false;
    }
    inflateEnd(&z);
    ::close(fd);
    return ok && r == Z_STREAM_END;
}

void BM_UnpackDatabase(benchmark::State &state) {
    corvel::testing::TempRoot root;
    const platform::Bytes body = gzip(database(4 * 1024 * 1024));
    telephony::HttpDownloader downloader;
    platform::urlload::HTTPHeaderFields headers;
    headers.set("Content-Type", "application/x-gzip");
    downloader.setResponse(body, headers);
    const std::string ours = root.path() + "/ours.db", theirs = root.path() + "/zlib.db";
    using Clock = std::chrono::steady_clock;
    double oursSeconds = 0, zlibSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        bool x = telephony::HttpDownloaderDecompressToFile(downloader, ours);
        auto b = Clock::now();
        bool y = zlibInflateToFile(body, theirs);
        auto c = Clock::now();
        if (!x || !y) return state.SkipWithError("unpacking failed");
        oursSeconds += std::chrono::duration<double>(b - a).count();
        zlibSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (zlibSeconds > 0) state.counters["unpack_over_zlib"] = oursSeconds / zlibSeconds;
}

}  // namespace

BENCHMARK(BM_UnpackDatabase)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
