#include "accessory/session/log_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>

#include "platform/base/format.h"
#include "platform/paths/paths.h"

namespace accessory {
namespace {

// "yyyy-MM-dd HH:mm:ss ZZZ" in local time.
std::string localStamp() {
    std::time_t now = std::time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tmv);
    return buf;
}

}  // namespace

LogFileWriter::LogFileWriter(Private, std::string daemon, std::chrono::milliseconds flushDelay)
    : _daemon(std::move(daemon)),
      _logQueue(platform::dispatch::Queue::createSerial("com.ovrin.acpLogWriter")),
      flushDelay_(flushDelay) {}

std::shared_ptr<LogFileWriter> LogFileWriter::initFor(std::string daemon, std::chrono::milliseconds flushDelay) {
    return std::make_shared<LogFileWriter>(Private{}, std::move(daemon), flushDelay);
}

void LogFileWriter::log(std::string_view text) {
    std::string line = platform::format("%s %s\n", localStamp(), text);
    _logQueue->async([self = shared_from_this(), line = std::move(line)]() mutable {
        self->_logDataSize += static_cast<uint32_t>(line.size());
        self->_logData.push_back(std::move(line));
        if (self->_logDataSize >= kFlushThreshold) {
            self->flushOnQueue();
            self->unscheduleOnQueue();
        } else {
            self->scheduleOnQueue();
        }
    });
}

void LogFileWriter::flush() {
    _flush();
    unscheduleFlush();
}

void LogFileWriter::scheduleFlush() {
    _logQueue->async([self = shared_from_this()] { self->scheduleOnQueue(); });
}

void LogFileWriter::unscheduleFlush() {
    _logQueue->sync([this] { unscheduleOnQueue(); });
}

void LogFileWriter::scheduleOnQueue() {
    if (_flushTimer) return;
    std::weak_ptr<LogFileWriter> weak = weak_from_this();
    _flushTimer = platform::dispatch::RunLoop::main().addTimer(flushDelay_, std::nullopt, [weak] {
        if (auto self = weak.lock()) self->timerFlush();
    });
}

void LogFileWriter::unscheduleOnQueue() {
    if (_flushTimer) _flushTimer->invalidate();
    _flushTimer.reset();
}

void LogFileWriter::timerFlush() {
    _logQueue->async([self = shared_from_this()] {
        self->unscheduleOnQueue();
        platform::dispatch::Queue::global()->async([self] { self->_flush(); });
    });
}

void LogFileWriter::_flush() {
    _logQueue->sync([this] { flushOnQueue(); });
}

void LogFileWriter::flushOnQueue() {
    std::error_code ec;
    if (_filePath.empty() || !std::filesystem::exists(_filePath, ec)) _filePath = createFilePath();
    // The folder is the mobile user's: a link put where the log goes is not
    // written through, and a pipe there is not waited on.
    const int fd = ::open(_filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        for (const std::string &block : _logData) {
            for (size_t done = 0; done < block.size();) {
                const ssize_t n = ::write(fd, block.data() + done, block.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
        }
    }
    if (fd >= 0) ::close(fd);
    _logData.clear();
    _logDataSize = 0;
}

std::string LogFileWriter::createFilePath() {
    std::string folder = platform::paths::resolve("/var/mobile/Library/Logs/CrashReporter");
    platform::paths::makeDirectories(folder);
    int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    // A file made again within the same millisecond, by this writer or
    // another of the process, still gets a name of its own.
    static std::atomic<int64_t> lastStampMs{0};
    int64_t last = lastStampMs.load();
    int64_t stamp;
    do {
        stamp = std::max(ms, last + 1);
    } while (!lastStampMs.compare_exchange_weak(last, stamp));
    return platform::format("%s/%s-packets-%lld.log", folder, _daemon, static_cast<long long>(stamp));
}

std::string LogFileWriter::filePath() {
    std::string path;
    _logQueue->sync([&] { path = _filePath; });
    return path;
}

uint32_t LogFileWriter::pendingBytes() {
    uint32_t n = 0;
    _logQueue->sync([&] { n = _logDataSize; });
    return n;
}

}  // namespace accessory
