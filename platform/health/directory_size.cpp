/*
 * Adds up the file sizes below the folder that holds the health database and hands the sum to a
 * completion on a global queue. The walk is recursive and works on directory descriptors; it goes
 * on past unreadable entries and reports the gap at the end.
 */
#include "platform/health/directory_size.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/numeric.h"
#include "platform/dispatch/queue.h"
#include "platform/health/store.h"

namespace platform::health {

namespace {

std::atomic<int64_t> gDelayNanoseconds{0};

// Regular files below the folder; false when some part could not be read.
bool sumFolder(int fd, uint64_t &total) {
    // On success the stream owns the descriptor and closedir closes it; on failure it must be
    // closed by hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool complete = true;
    while (const dirent *e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            complete = false;
            continue;
        }
        // Held at the largest count: past it the sum would wrap to a small size.
        if (S_ISREG(st.st_mode)) total = saturatingAdd(total, static_cast<uint64_t>(st.st_size));
        if (!S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW makes the open fail if the entry was swapped for a link after the stat. The
        // recursive call takes over the child descriptor, and each level keeps its own open
        // meanwhile.
        int child = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0 || !sumFolder(child, total)) complete = false;
    }
    ::closedir(dir);
    return complete;
}

}  // namespace

void setDirectorySizeAnswerDelay(std::chrono::nanoseconds delay) { gDelayNanoseconds = delay.count(); }

void getDirectorySizeInBytes(DirectorySizeCompletion completion) {
    const std::string db = databasePath();
    // "/a/b/x.db" gives "/a/b". The path is read at the time of the call, before any delay.
    const std::string folder = db.substr(0, db.rfind('/'));
    auto answer = [folder, completion] {
        uint64_t total = 0;
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            const int saved = errno;
            if (saved == ENOENT) return completion(uint64_t{0}, std::nullopt);  // nothing stored yet
            return completion(std::nullopt, Error::make(kErrorDomain, kErrorStore, std::strerror(saved)));
        }
        // The partial sum goes out together with the error, unlike a failed open, which gives no
        // size.
        if (!sumFolder(fd, total))
            return completion(total, Error::make(kErrorDomain, kErrorStore, "part of the store's folder cannot be read"));
        completion(total, std::nullopt);
    };
    const auto delay = std::chrono::nanoseconds(gDelayNanoseconds.load());
    if (delay.count() > 0)
        dispatch::Queue::global()->after(delay, answer);
    else
        dispatch::Queue::global()->async(answer);
}

}  // namespace platform::health
