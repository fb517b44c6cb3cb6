#pragma once
// Shared by the archive copier and the streaming extractor: safe entry
// names, and the folders of an entry made and opened without ever following
// a symbolic link, so nothing lands outside the destination.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths/folder_walk.h"

namespace platform::archivecopier {

// Components of a safe relative name (not empty, not absolute, no ".."),
// or empty.
inline std::optional<std::vector<std::string>> components(std::string_view name) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= name.size()) {
        size_t end = name.find('/', at);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(at, end - at);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        at = end + 1;
    }
    if (parts.empty()) return std::nullopt;
    return parts;
}

class EntryWriter {
  public:
    using OpenFile = std::function<int(int directoryFd, const char *name, int flags, mode_t mode)>;

    EntryWriter(int rootFd, OpenFile openFile = {}) : root_(rootFd), openFile_(std::move(openFile)) {}
    ~EntryWriter() { forget(); }
    EntryWriter(const EntryWriter &) = delete;
    EntryWriter &operator=(const EntryWriter &) = delete;

    // The folder holding the last component (or, with makeLast, the folder
    // the whole name is), every folder on the way made and opened without
    // following links; -1 with errno.
    int parentOf(const std::vector<std::string> &parts, bool makeLast) {
        const size_t depth = makeLast ? parts.size() : parts.size() - 1;
        std::vector<std::string> key(parts.begin(), parts.begin() + depth);
        if (parentFd_ >= 0 && key == parentKey_) return parentFd_;
        forget();
        int fd = root_;
        if (!key.empty()) {
            platform::paths::FolderWalk how;
            how.makeMode = 0755;
            fd = platform::paths::openFolderPathBelow(root_, key, how);
            if (fd < 0) return -1;
        }
        parentFd_ = fd;
        parentKey_ = std::move(key);
        return fd;
    }

    int openFile(int dir, const char *name, mode_t mode) {
        const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
        if (openFile_) return openFile_(dir, name, flags, mode);
        return ::openat(dir, name, flags, mode);
    }

  private:
    void forget() {
        if (parentFd_ >= 0 && parentFd_ != root_) ::close(parentFd_);
        parentFd_ = -1;
        parentKey_.clear();
    }

    int root_;
    OpenFile openFile_;
    int parentFd_ = -1;
    std::vector<std::string> parentKey_;
};

}  // namespace platform::archivecopier
