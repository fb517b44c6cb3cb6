// A log line as the daemons write them: a handle's record with a few "%@",
// "%d" and "%s" arguments, formatted, stamped and written to standard error,
// against one write(2) of a finished line of the same length to the same
// place, in the same run; line_over_write is the ratio of the two. Standard
// error goes to /dev/null or to a pipe a thread drains; the formatting alone
// is timed beside them. And a system-log record kept in the store under a
// data root, against an append of the same length to a file there
// (store_over_append).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/support/best_times.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/log/system_log_store.h"

namespace {

struct Properties {
    int count;
    std::string description() const { return "{\n    connect = " + std::to_string(count) + ";\n}"; }
};

const platform::log::Handle &handle() {
    static const platform::log::Handle *h = new platform::log::Handle("com.ovrin.Messaging", "URLLoading");
    return *h;
}

// The eight kinds of line an agent writes for one request.
void writeLines(const platform::log::Handle &log, int i) {
    const std::string url = "http://127.0.0.1:40123/body";
    const Properties props{i & 7};
    log.info("Creating loader with request: %@", url);
    log.info(" Try force cell: %@", "NO");
    log.info(" concurrentConnections: %d", 49);
    log.info(" keepAliveWifi: %@", static_cast<int64_t>(599999));
    log.info("  status code: %d", 200);
    log.info("Sending callback with result code: %d    connection properties: %@", 200, props);
    log.info("received message from peer(%d): %s", 4242, std::string("{request, options}"));
    log.info("No relay host required, allowing through");
}
constexpr int kLinesPerStep = 8;

// Standard error sent elsewhere while the object lives.
class Redirect {
  public:
    explicit Redirect(int to) : saved_(::dup(STDERR_FILENO)) { ::dup2(to, STDERR_FILENO); }
    ~Redirect() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

  private:
    int saved_;
};

// A pipe whose reading end a thread empties.
class DrainedPipe {
  public:
    DrainedPipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_ = fds[0];
        write_ = fds[1];
        thread_ = std::thread([this] {
            char buffer[65536];
            while (::read(read_, buffer, sizeof buffer) > 0) {
            }
        });
    }
    ~DrainedPipe() {
        ::close(write_);
        thread_.join();
        ::close(read_);
    }
    int writeEnd() const { return write_; }

  private:
    int read_ = -1, write_ = -1;
    std::thread thread_;
};

// What a line of writeLines comes to on standard error, about.
const std::string &sampleLine() {
    static const std::string line =
        "2026-01-01 12:00:00.000 log_bench[4242] <Info> [com.ovrin.Messaging:URLLoading] "
        "Sending callback with result code: 200\n";
    return line;
}

void runLines(benchmark::State &state) {
    int i = 0;
    for (auto _ : state) writeLines(handle(), i++);
    state.SetItemsProcessed(state.iterations() * kLinesPerStep);
}

void runWrites(benchmark::State &state) {
    const std::string &line = sampleLine();
    for (auto _ : state)
        for (int k = 0; k < kLinesPerStep; ++k) benchmark::DoNotOptimize(::write(STDERR_FILENO, line.data(), line.size()));
    state.SetItemsProcessed(state.iterations() * kLinesPerStep);
}

void BM_LogLinesToDevNull(benchmark::State &state) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Redirect r(null);
    runLines(state);
    ::close(null);
}
BENCHMARK(BM_LogLinesToDevNull);

void BM_WriteToDevNull(benchmark::State &state) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Redirect r(null);
    runWrites(state);
    ::close(null);
}
BENCHMARK(BM_WriteToDevNull);

void BM_LogLinesToPipe(benchmark::State &state) {
    DrainedPipe pipe;
    Redirect r(pipe.writeEnd());
    runLines(state);
}
BENCHMARK(BM_LogLinesToPipe);

void BM_WriteToPipe(benchmark::State &state) {
    DrainedPipe pipe;
    Redirect r(pipe.writeEnd());
    runWrites(state);
}
BENCHMARK(BM_WriteToPipe);

// The messages alone, as the handle formats them.
void BM_FormatLines(benchmark::State &state) {
    const std::string url = "http://127.0.0.1:40123/body";
    int i = 0;
    for (auto _ : state) {
        const Properties props{i++ & 7};
        benchmark::DoNotOptimize(platform::format("Creating loader with request: %@", url));
        benchmark::DoNotOptimize(platform::format(" Try force cell: %@", "NO"));
        benchmark::DoNotOptimize(platform::format(" concurrentConnections: %d", 49));
        benchmark::DoNotOptimize(platform::format(" keepAliveWifi: %@", static_cast<int64_t>(599999)));
        benchmark::DoNotOptimize(platform::format("  status code: %d", 200));
        benchmark::DoNotOptimize(
            platform::format("Sending callback with result code: %d    connection properties: %@", 200, props));
        benchmark::DoNotOptimize(platform::format("received message from peer(%d): %s", 4242, std::string("{request, options}")));
        benchmark::DoNotOptimize(platform::format("No relay host required, allowing through"));
    }
    state.SetItemsProcessed(state.iterations() * kLinesPerStep);
}
BENCHMARK(BM_FormatLines);

// A data root of its own with the system log's store folder, while it lives.
class StoreRoot {
  public:
    StoreRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "log-bench-XXXXXX").string();
        root_ = ::mkdtemp(tmpl.data());
        std::filesystem::create_directories(root_ + platform::log::kSystemLogStoreFolder);
        ::setenv("CORVEL_ROOT", root_.c_str(), 1);
    }
    ~StoreRoot() {
        ::unsetenv("CORVEL_ROOT");
        std::filesystem::remove_all(root_);
    }
    const std::string &path() const { return root_; }

  private:
    std::string root_;
};

void BM_SystemLogToStore(benchmark::State &state) {
    StoreRoot root;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    Redirect r(null);
    int i = 0;
    for (auto _ : state) platform::log::syslog(platform::log::kPriorityNotice, "accessory port %d opened by %s", i++, "iap");
    ::close(null);
}
BENCHMARK(BM_SystemLogToStore);

void BM_AppendToStoreFolder(benchmark::State &state) {
    StoreRoot root;
    const std::string file = root.path() + platform::log::kSystemLogStoreFolder + "/plain";
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    const std::string record(13 + 48, 'r');  // a record's header and text
    for (auto _ : state) benchmark::DoNotOptimize(::write(fd, record.data(), record.size()));
    ::close(fd);
}
BENCHMARK(BM_AppendToStoreFolder);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    for (const char *place : {"DevNull", "Pipe"}) {
        const std::string lines = std::string("BM_LogLinesTo") + place, writes = std::string("BM_WriteTo") + place;
        auto ours = reporter.time(lines);
        if (ours) std::printf("ns_per_line_%s %.0f\n", place, *ours / kLinesPerStep);
        if (auto ratio = reporter.ratio(lines, writes)) std::printf("line_over_write_%s %.2f\n", place, *ratio);
    }
    if (auto f = reporter.time("BM_FormatLines")) std::printf("ns_per_format %.0f\n", *f / kLinesPerStep);
    if (auto s = reporter.time("BM_SystemLogToStore")) std::printf("ns_per_store_record %.0f\n", *s);
    if (auto ratio = reporter.ratio("BM_SystemLogToStore", "BM_AppendToStoreFolder"))
        std::printf("store_over_append %.2f\n", *ratio);
    return 0;
}
