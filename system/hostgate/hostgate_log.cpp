/*
 * Writes each log line to the system log and, unless that is switched off, to a file that is
 * opened on demand and rotated by size. locklog_write does the work: under the file lock it opens
 * the log if needed, appends the line, adds to the byte count and lets rotate_if_needed decide
 * whether the file is moved away. The descriptor and the count belong together, so they are reset
 * together on closing and after a rotation.
 */
#include "system/hostgate/hostgate_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "system/hostgate/safe_file.h"

namespace sys {
namespace {

std::atomic<bool> gLogToDisk{true};
std::atomic<bool> gExtended{true};

struct LogFile {
    std::mutex lock;
    int fd = -1;
    size_t written = 0;
};

// Reached from any connection worker, also while the process exits.
LogFile &logFile() {
    static auto *file = new LogFile;
    return *file;
}

// A hash cut down to an unsigned, good for grouping lines but not an identity: two threads may
// share a tag.
unsigned threadTag() {
    return static_cast<unsigned>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

// Opens the log without following a link at its path, and only when what
// was opened is the regular file at that very path (the data root's own
// links resolved, as the kernel names it).
int openLogFile(const std::string &path) {
    int fd = ::open(path.c_str(), O_CREAT | O_NOFOLLOW | O_APPEND | O_WRONLY | O_CLOEXEC, 0644);
    // Failures in this function go to the system log only. locklog_write holds the file lock
    // during the call, and a line meant for the file would try to take it again.
    if (fd < 0) {
        locklog(true, "openLogFile", "open(%s) failed: %s", path, std::strerror(errno));
        return -1;
    }
    std::string real;
    if (!descriptor_path(fd, &real)) {
        locklog(true, "openLogFile", "F_GETPATH(%s) failed: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (real != canonical_root_path(path)) {
        locklog(true, "openLogFile", "path %s was actually %s, something fishy is going on", path, real);
        ::close(fd);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        locklog(true, "openLogFile", "fstat(%s) failed: %s", path, std::strerror(errno));
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        locklog(true, "openLogFile", "%s type is %d, not %d", path, static_cast<int>(st.st_mode & S_IFMT),
                static_cast<int>(S_IFREG));
        ::close(fd);
        return -1;
    }
    // What an earlier run left in the file counts towards the limit: a log found at 524000 bytes
    // has 288 bytes to go before it rotates.
    logFile().written = static_cast<size_t>(st.st_size);
    return fd;
}

}  // namespace

void hostgate_set_log_to_disk(bool on) { gLogToDisk = on; }
bool hostgate_log_to_disk() { return gLogToDisk; }
void hostgate_set_extended_logging(bool on) { gExtended = on; }
bool hostgate_extended_logging() { return gExtended; }

void hostgate_log_close() {
    LogFile &f = logFile();
    std::lock_guard lock(f.lock);
    if (f.fd >= 0) ::close(f.fd);
    f.fd = -1;
    f.written = 0;
}

int rotate_if_needed(const std::string &path, size_t size) {
    // 524287 bytes return 0 and 524288 rotate. The previous path.1 is removed first, so a single
    // old log is kept.
    if (size < kHostgateLogRotationLimit) return 0;
    std::string old = path + ".1";
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
    return 1;
}

void locklog_write(bool syslogOnly, const char *caller, std::string message) {
    if (message.size() > 2047) message.resize(2047);
    const char *name = caller ? caller : "";
    platform::log::syslogWrite(platform::log::kPriorityDebug,
                               platform::format("%08x %s: %s", threadTag(), name, message));
    if (syslogOnly || !gLogToDisk) return;

    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    struct tm local {};
    time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "%D %H:%M:%S", &local);
    std::string line = platform::format("%s.%06d pid=%d (%p) %s: %s\n", stamp, static_cast<int>(tv.tv_usec),
                                        static_cast<int>(::getpid()),
                                        reinterpret_cast<const void *>(static_cast<uintptr_t>(threadTag())), name,
                                        message);

    LogFile &f = logFile();
    std::lock_guard lock(f.lock);
    std::string path = platform::paths::resolve(kHostgateLogPath);
    if (f.fd < 0) {
        std::string dir = path.substr(0, path.rfind('/'));
        platform::paths::makeDirectories(dir, 0755);
        f.fd = openLogFile(path);
        if (f.fd < 0) return;
    }
    size_t off = 0;
    // A write may take only part of the line, so the rest is sent from off. An interrupted call is
    // repeated; any other failure drops the remainder.
    while (off < line.size()) {
        ssize_t n = ::write(f.fd, line.data() + off, line.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    f.written += off;
    // The open descriptor follows the file to its new name, so it has to be closed for the next
    // line to start a new file at path.
    if (rotate_if_needed(path, f.written)) {
        ::close(f.fd);
        f.fd = -1;
        f.written = 0;
    }
}

}  // namespace sys
