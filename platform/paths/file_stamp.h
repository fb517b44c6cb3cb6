#pragma once
// What identifies one version of a file: caches of files that other
// processes rewrite (atomically, by rename) compare stamps before reusing
// what they read.

#include <string>
#include <sys/stat.h>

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

    bool operator==(const FileStamp &o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

}  // namespace platform::paths
