// 5 MiB of logs zipped, and the archive streamed down a simulated LE pipe
// (the output stream the pipe manager hands out, driven by its
// space-available events on the main run loop, 1024 bytes a write), against
// writing the same bytes to a plain socket pair in 1024-byte writes, in the
// same run; transfer_over_socket is the ratio of the two transfer times.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "platform/archivecopier/zip_writer.h"
#include "platform/bluetooth/le_peripheral.h"
#include "platform/dispatch/runloop.h"
#include "platform/log/log.h"

using namespace platform;
namespace bt = platform::bluetooth;
namespace fs = std::filesystem;

namespace {

constexpr size_t kLogBytes = 5 * 1024 * 1024;
// The pipe and the socket loop both write at most this much at a time, so the ratio compares the
// same number of bytes per write.
constexpr size_t kChunk = 1024;

// Log lines that compress like logs do.
void writeLogs(const std::string &folder) {
    fs::create_directories(folder);
    // The seed is fixed, so repeated runs of one build zip and send the same logs.
    std::mt19937 gen(11);
    const char *words[] = {"pairing", "advertising", "link", "state", "peer", "sync", "queue", "timer", "done", "retry"};
    size_t written = 0;
    // A file ends after 20,000 lines and the whole set once kLogBytes is reached. The check comes
    // before each line, so the total may pass the limit by less than one line.
    for (int file = 0; written < kLogBytes; ++file) {
        std::ofstream out(folder + "/log" + std::to_string(file) + ".txt");
        for (size_t i = 0; i < 20000 && written < kLogBytes; ++i) {
            char line[160];
            // The longest line this format can give here is 79 bytes, well inside the buffer, so n
            // is the length really stored and can be used for the write and the count.
            const int n = std::snprintf(line, sizeof line, "2026-12-29 19:%02u:%02u.%03u setup[%u] <Notice> %s %s %08x\n",
                                        unsigned(gen() % 60), unsigned(gen() % 60), unsigned(gen() % 1000),
                                        unsigned(gen() % 40000), words[gen() % 10], words[gen() % 10], unsigned(gen()));
            out.write(line, n);
            written += size_t(n);
        }
    }
}

std::string readAll(const std::string &path) {
    // A file that cannot be opened yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Drains the reading end until it has everything.
std::thread reader(int fd, size_t expected, size_t *got) {
    // The thread adds to *got without a lock, so the caller must join it before reading or
    // resetting that number, and must keep it alive until then. End of file or a read error also
    // ends the thread, short of the expected size.
    return std::thread([fd, expected, got] {
        char buffer[64 * 1024];
        while (*got < expected) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            *got += size_t(n);
        }
    });
}

// Sends one chunk for each space-available event and moves `at` by what the stream accepted, so a
// partial write goes on from the right byte. The string is borrowed and must outlive the stream's
// use of the delegate.
struct Writer : bt::StreamDelegate {
    void streamHandleEvent(bt::OutputStream &stream, bt::StreamEvent event) override {
        if (event != bt::kStreamEventHasSpaceAvailable || at >= bytes->size()) return;
        const ssize_t n = stream.write(reinterpret_cast<const uint8_t *>(bytes->data()) + at, std::min(kChunk, bytes->size() - at));
        if (n > 0) at += size_t(n);
        // Stopping the main run loop ends the runFor in the benchmark as soon as the last byte is
        // written, instead of after its 30 seconds.
        if (at >= bytes->size()) dispatch::RunLoop::main().stop();
    }
    const std::string *bytes = nullptr;
    size_t at = 0;
};

void BM_ZipAndStreamDownThePipe(benchmark::State &state) {
    log::setStderrEnabled(false);
    // mkdtemp fills in the X's in place, so this has to be a writable array, and the pointer it
    // returns points into it.
    char pattern[] = "/tmp/logtransfer_bench.XXXXXX";
    const char *made = mkdtemp(pattern);
    if (!made) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string folder = made;
    writeLogs(folder + "/logs");
    double zipSeconds = 0, pipeSeconds = 0, socketSeconds = 0;
    size_t archiveBytes = 0;
    for (auto _ : state) {
        const auto z0 = std::chrono::steady_clock::now();
        // Each iteration reuses the same path; O_TRUNC clears the archive of the one before.
        const int out = open((folder + "/logs.zip").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || !archivecopier::writeZipArchive(out, folder + "/logs", {})) {
            state.SkipWithError("zip failed");
            break;
        }
        close(out);
        zipSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - z0).count();
        // Read back between the clocks: this belongs neither to the zip time nor to a transfer.
        const std::string archive = readAll(folder + "/logs.zip");
        archiveBytes = archive.size();

        // Down the simulated pipe.
        int ends[2];
        // ends[0] is the writing side and ends[1] the reading side, for both transfers.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        size_t got = 0;
        auto writer = std::make_shared<Writer>();
        writer->bytes = &archive;
        const auto p0 = std::chrono::steady_clock::now();
        std::thread pipeReader = reader(ends[1], archive.size(), &got);
        // The stream gets ends[0] wrapped in a FileDescriptor, so for this pair the loop itself
        // closes only ends[1].
        auto stream = bt::OutputStream::createWithDescriptor(FileDescriptor(ends[0]));
        // Delegate and run loop are set before open, so that events find both in place from the
        // start.
        stream->setDelegate(writer);
        stream->scheduleInRunLoop(dispatch::RunLoop::main());
        stream->open();
        while (writer->at < archive.size()) dispatch::RunLoop::main().runFor(std::chrono::seconds(30));
        stream->close();
        // Joined before the clock is read: the time runs until the reader has the bytes, not just
        // until the last write was accepted.
        pipeReader.join();
        pipeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count();
        stream->removeFromRunLoop(dispatch::RunLoop::main());
        close(ends[1]);

        // The same bytes to a plain socket pair.
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
        // Has to go back to 0, because the next reader would see the expected size already reached
        // and read nothing.
        got = 0;
        const auto s0 = std::chrono::steady_clock::now();
        std::thread socketReader = reader(ends[1], archive.size(), &got);
        for (size_t at = 0; at < archive.size();) {
            const ssize_t n = write(ends[0], archive.data() + at, std::min(kChunk, archive.size() - at));
            if (n <= 0) break;
            at += size_t(n);
        }
        // Closing the writing side gives the reader an end of file, so the join below returns even
        // if the write loop broke off early.
        close(ends[0]);
        socketReader.join();
        socketSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
        close(ends[1]);
    }
    std::error_code ec;
    fs::remove_all(folder, ec);
    // A ratio of sums over the same iterations: 0.3 s down the pipe against 0.1 s through the
    // socket gives 3.
    state.counters["transfer_over_socket"] = socketSeconds > 0 ? pipeSeconds / socketSeconds : 0;
    state.counters["zip_ms"] = state.iterations() ? zipSeconds * 1000 / double(state.iterations()) : 0;
    state.counters["archive_kib"] = double(archiveBytes) / 1024;
}
// A fixed five iterations, as each one zips all the logs and sends the archive twice.
BENCHMARK(BM_ZipAndStreamDownThePipe)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
