#pragma once
// A writer killed in the middle of a file: the write runs in a forked child
// that is SIGKILLed as soon as a file it writes grows past a few bytes, so
// whatever temporary the writer made is left as a real kill leaves it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace corvel::testing {

// True when the child died by SIGKILL inside write (a write that never got
// past `bytes` ends the child normally, and gives false).
inline bool killedWhileWriting(const std::function<void()> &write, rlim_t bytes = 16) {
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The limit is on every file: what the child says must not meet it.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
        }
        const struct rlimit none = {0, 0}, limit = {bytes, bytes};
        ::setrlimit(RLIMIT_CORE, &none);
        ::signal(SIGXFSZ, [](int) { ::raise(SIGKILL); });
        ::setrlimit(RLIMIT_FSIZE, &limit);
        write();
        ::_exit(0);
    }
    // A child stuck on a lock some other thread held at the fork fails the
    // case instead of hanging it.
    int status = 0;
    const bool ended = waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(60));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// While it lives, files may grow to `bytes` only: a write past that fails
// (EFBIG) instead of ending the process, as on a disk that is full.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit tight = saved_;
        tight.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

  private:
    struct rlimit saved_ {};
    sighandler_t previous_ = SIG_DFL;
};

// Dates what is in the folder back an hour, as if a writer killed long ago
// had left it.
inline void ageEntries(const std::string &folder) {
    const struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        ::utimensat(AT_FDCWD, entry.path().c_str(), old, AT_SYMLINK_NOFOLLOW);
}

// The names in the folder.
inline std::vector<std::string> entryNames(const std::string &folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(folder, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace corvel::testing
