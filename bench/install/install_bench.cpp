// The signature-agnostic hash of a 64 MiB executable against a plain SHA-1
// of the same file (OpenSSL, read in the same 16 KiB chunks), in the same
// run: agnostic_over_sha1 is the first's time over the second's.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "software/install/bp_signature_agnostic_hasher.h"
#include "tests/support/macho_writer.h"

namespace {

// Generates one large executable in a temporary directory and hashes it in two ways, taking the
// mean of three runs for each. The size here is 64 * 1,048,576 = 67,108,864 bytes of code, so the
// signature and any headers come on top. The file is written once, by the static in fixture(), and
// both hashes read that same path. A hash that returns false ends the benchmark with an error
// instead of a ratio.
constexpr size_t kFixtureBytes = 64u << 20;

struct Fixture {
    Fixture() {
        char tmpl[] = "/tmp/corvel-install-bench-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir = tmpl;
        path = dir + "/exe";
        corvel::testing::MachOSlice s;
        s.codeBytes = kFixtureBytes;
        s.signature = platform::Bytes(4096, 0x5a);
        // ready takes the result of the write itself, so a failed write skips the benchmark.
        ready = corvel::testing::writeBytes(path, corvel::testing::machOSlice(s));
    }
    ~Fixture() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::string dir, path;
    bool ready = false;
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Hashes every byte of the file, signature included, and returns whether it was read to its end.
// The digest itself is not compared with anything.
bool plainSHA1(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    // At 16,384 bytes a read, 64 MiB takes at least 4,096 reads.
    std::vector<unsigned char> buffer(16384);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(n));
    ::close(fd);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx, out, &length);
    EVP_MD_CTX_free(ctx);
    // Keeps the otherwise unused digest from being optimised away.
    benchmark::DoNotOptimize(out);
    // read() leaves 0 at end of file and -1 on an error, so a partly read file counts as a
    // failure.
    return n == 0;
}

double seconds(const std::function<bool()> &work, int runs) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i)
        if (!work()) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / runs;
}

void BM_AgnosticHashOverSHA1(benchmark::State &state) {
    Fixture &f = fixture();
    if (!f.ready) {
        state.SkipWithError("the fixture could not be written");
        return;
    }
    auto agnostic = [&] {
        // A new hasher for each run, so no state held in the object carries over from the run
        // before.
        software::BPSignatureAgnosticHasher h(f.path, std::nullopt);
        software::Error error;
        return h.performHashWithError(&error);
    };
    auto plain = [&] { return plainSHA1(f.path); };
    double a = 0, p = 0;
    for (auto _ : state) {
        a = seconds(agnostic, 3);
        p = seconds(plain, 3);
        if (a < 0 || p < 0) {
            state.SkipWithError("a hash failed");
            return;
        }
    }
    state.counters["agnostic_ms"] = a * 1e3;
    state.counters["sha1_ms"] = p * 1e3;
    state.counters["agnostic_over_sha1"] = a / p;
}
BENCHMARK(BM_AgnosticHashOverSHA1)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
