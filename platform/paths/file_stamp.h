#pragma once
// What identifies one version of a file: caches of files that other
// processes rewrite (atomically, by rename) compare stamps before reusing
// what they read.

#include <string>
#include <sys/stat.h>
#include <time.h>

namespace platform::paths {

struct FileStamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    timespec ctime{};

    static FileStamp of(const struct stat &st) {
        return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    }
    // The stamp of the file at path now; a missing file has exists false.
    static FileStamp ofPath(const std::string &path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? of(st) : FileStamp{};
    }

    // Whether a change made after readStart (the real-time clock read just
    // before the file was read) must give another stamp. A file changed
    // shortly before may be changed again within the same tick of the file
    // system's clock, keeping its times and size: a cache must not trust
    // it. File systems that keep whole seconds get a margin of two.
    bool settledBefore(const timespec &readStart) const {
        if (!exists) return true;
        const bool wholeSeconds = mtime.tv_nsec == 0 && ctime.tv_nsec == 0;
        const long long margin = wholeSeconds ? 2'000'000'000LL : 100'000'000LL;
        const long long changed = static_cast<long long>(ctime.tv_sec) * 1'000'000'000LL + ctime.tv_nsec;
        const long long start = static_cast<long long>(readStart.tv_sec) * 1'000'000'000LL + readStart.tv_nsec;
        return changed < start - margin;
    }

    bool operator==(const FileStamp &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

}  // namespace platform::paths
