// 64 MiB from the loopback test server: through a URL session (a download
// task, the way asset and update downloads go) and through the curl
// command-line tool, in the same run. Prints urlload_over_curl, the
// session's best time over the tool's (goal: at most 1.1), and the same over
// TLS.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>

#include "bench/support/best_times.h"
#include "platform/trust/policy.h"
#include "platform/trust/tests/test_authorities.h"
#include "platform/urlload/session.h"
#include "tests/support/http_test_server.h"
#include "tests/support/test_support.h"

// POSIX leaves the declaration of this variable to the program. It is passed on so that the curl
// process gets this program's environment.
extern char **environ;

namespace {

using namespace platform::urlload;
using corvel::testing::HttpTestServer;
namespace authorities = platform::trust::testing;

// 67108864 bytes; a download of any other size is reported as an error.
constexpr size_t kFileSize = 64u << 20;
// Applies to the plain HTTP ratio, where it also decides the exit code.
constexpr double kGoal = 1.1;

// Two servers, one plain and one with TLS, hand out the same file from the same folder.
struct World {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::string docs = root.path() + "/srv";
    std::unique_ptr<HttpTestServer> plain, tls;

    World() {
        platform::paths::makeDirectories(docs);
        // The file is written as 64 blocks of 1 MiB, so it is never in memory as a whole.
        std::vector<char> block(1 << 20);
        uint32_t x = 12345;
        std::ofstream out(docs + "/big.bin", std::ios::binary);
        for (size_t written = 0; written < kFileSize; written += block.size()) {
            // Each byte is the top eight bits of a generator whose state runs on from block to
            // block, so the blocks differ while the file is the same in every run. The unsigned
            // arithmetic wraps around by definition.
            for (auto &c : block) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        // Closed before the servers start, so the last buffered bytes are on disk by the first
        // request.
        out.close();
        HttpTestServer::Options options;
        options.documentRoot = docs;
        plain = std::make_unique<HttpTestServer>(options);
        auto tlsOptions = corvel::testing::testAuthorityHttpsOptions();
        tlsOptions.documentRoot = docs;
        tls = std::make_unique<HttpTestServer>(tlsOptions);
        // For the session, which checks the server against the system anchors. The curl tool gets
        // the same authority through --cacert instead.
        authorities::installAnchor("root-ca", platform::trust::kSystemAnchorsFolder);
    }
};

// Built at the first call and kept until the program ends. The callers evaluate it before their
// timed loops, so creating the file is not measured.
World &world() {
    static World *w = new World();
    return *w;
}

void sessionDownload(benchmark::State &state, HttpTestServer &server) {
    auto session = URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    URLRequest request(*URL::fromString(server.url("/big.bin")));
    for (auto _ : state) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // Stays at -1 when the download fails or its file cannot be read, and so fails the size
        // check.
        off_t size = -1;
        auto task = session->downloadTaskWithRequestCompletionHandler(
            request, [&](std::optional<URL> location, std::optional<URLResponse>, std::optional<platform::Error>) {
                struct stat st {};
                // The size is taken inside the handler, because the file of a download task is
                // temporary and need not outlast it.
                if (location && ::stat(location->fileSystemPath().c_str(), &st) == 0) size = st.st_size;
                // Size is written before the lock is taken and read only after done has been seen
                // under the same mutex. Notifying under the lock keeps the condition variable, a
                // local of this iteration, alive until the call is over.
                std::lock_guard<std::mutex> l(m);
                done = true;
                cv.notify_all();
            });
        task->resume();
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return done; });
        if (size != static_cast<off_t>(kFileSize)) state.SkipWithError("the download came out short");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void curlTool(benchmark::State &state, HttpTestServer &server, bool https) {
    std::string out = world().root.path() + "/curl.out";
    std::string ca = authorities::authorityFile("root-ca");
    std::vector<std::string> args = {"curl", "-s", "-o", out};
    if (https) args.insert(args.end(), {"--cacert", ca});
    args.push_back(server.url("/big.bin"));
    // The pointers lead into the strings of args, so they are collected only after its last
    // push_back; growing the vector later could move the strings. The list must end with a null
    // pointer.
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        pid_t pid;
        // Searches PATH for the tool and returns an error number directly instead of setting
        // errno. Without the tool no later round could work either, so the function returns.
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("no curl command-line tool");
            return;
        }
        int status = 0;
        // Waits for the tool to end and collects its status. The start of the process is part of
        // the time measured.
        waitpid(pid, &status, 0);
        struct stat st {};
        // Accepts only a normal exit with status 0 and a file of the full size. A tool killed by a
        // signal has no exit status to read, so WIFEXITED is tested first.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || ::stat(out.c_str(), &st) != 0 ||
            st.st_size != static_cast<off_t>(kFileSize))
            state.SkipWithError("curl failed");
        ::unlink(out.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_urlsession_download_64MiB(benchmark::State &state) { sessionDownload(state, *world().plain); }
void BM_raw_curl_tool_64MiB(benchmark::State &state) { curlTool(state, *world().plain, false); }
void BM_urlsession_download_64MiB_tls(benchmark::State &state) { sessionDownload(state, *world().tls); }
void BM_raw_curl_tool_64MiB_tls(benchmark::State &state) { curlTool(state, *world().tls, true); }
// Wall time, since the servers, the session's threads and the curl process all work outside this
// thread. Each case runs for at least two seconds.
BENCHMARK(BM_urlsession_download_64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_raw_curl_tool_64MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_urlsession_download_64MiB_tls)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_raw_curl_tool_64MiB_tls)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto plain = reporter.ratio("BM_urlsession_download_64MiB", "BM_raw_curl_tool_64MiB");
    auto tls = reporter.ratio("BM_urlsession_download_64MiB_tls", "BM_raw_curl_tool_64MiB_tls");
    if (plain) std::printf("urlload_over_curl %.2f (goal at most %.1f)\n", *plain, kGoal);
    if (tls) std::printf("urlload_over_curl_tls %.2f\n", *tls);
    // Returns 1 only when the plain ratio exists and exceeds the goal: 1.08 gives 0 and 1.2 gives
    // 1. A missing ratio gives 0, and the TLS ratio is printed without affecting the result.
    return !plain || *plain <= kGoal ? 0 : 1;
}
