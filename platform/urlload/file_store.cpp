/*
 * Keeps response bodies as UUID-named files in one folder, and measures and removes them.
 * FileResponseStore holds a descriptor of the folder and reaches the files through it, so renaming
 * the folder later does not lead it elsewhere. OneResponseStore writes a single body, through a
 * folder descriptor lent by the caller or one opened just for that write. Both pass names through
 * isBodyFileName before using them on a file.
 */
#include "platform/urlload/file_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::urlload {

namespace {

int openFolder(const std::string &directory) {
    return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// A second descriptor of a held folder; -1 when it is none.
int duplicateFolder(int folder) {
    if (folder < 0) return -1;
    // Opening "." fails when the descriptor is not a directory, which a plain dup() would let
    // through.
    return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

std::shared_ptr<FileResponseStore> FileResponseStore::open(const std::string &directory, int create) {
    if (directory.empty()) return nullptr;
    int fd = openFolder(directory);
    // Just a missing folder is made, and one level of it: with its parent missing too, mkdir fails
    // and the result is null.
    if (fd < 0 && errno == ENOENT && create == 1 && ::mkdir(directory.c_str(), 0700) == 0) fd = openFolder(directory);
    if (fd < 0) return nullptr;
    return std::shared_ptr<FileResponseStore>(new FileResponseStore(directory, fd));
}

std::shared_ptr<FileResponseStore> FileResponseStore::openWithDescriptor(const std::string &directory, int folder) {
    const int fd = duplicateFolder(folder);
    if (fd < 0) return nullptr;
    return std::shared_ptr<FileResponseStore>(new FileResponseStore(directory, fd));
}

FileResponseStore::~FileResponseStore() {
    if (fd_ >= 0) ::close(fd_);
}

// The length is 32 hex digits plus 4 hyphens. Neither '/' nor '.' passes, so an accepted name
// cannot lead out of the folder, and the ".part" files of writeBodyFile are not taken for bodies.
bool FileResponseStore::isBodyFileName(std::string_view name) {
    if (name.size() != 36) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::string FileResponseStore::newBodyFileName() { return Value::Uuid::random().string(); }

uint64_t FileResponseStore::usage() const {
    // A fresh open has its own read position. A dup() would share the offset of fd_, and a second
    // listing would start where the first one ended.
    const int dupFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupFd < 0) return 0;
    DIR *dir = ::fdopendir(dupFd);
    // Once fdopendir succeeds, closedir closes the descriptor too; it is closed by hand only on
    // this path.
    if (!dir) {
        ::close(dupFd);
        return 0;
    }
    uint64_t total = 0;
    while (const dirent *entry = ::readdir(dir)) {
        if (!isBodyFileName(entry->d_name)) continue;
        struct stat st {};
        // A link is looked at itself, not its target, so it is not counted. A file that vanishes
        // during the listing is skipped.
        if (::fstatat(fd_, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            total += static_cast<uint64_t>(st.st_size);
    }
    ::closedir(dir);
    return total;
}

void FileResponseStore::removeFile(const char *name) {
    if (name) removeFileWithResult(name);
}

// A refused name, a missing file and a failed unlink all give 0, so the caller cannot tell them
// apart.
int FileResponseStore::removeFileWithResult(const std::string &name) {
    if (!isBodyFileName(name)) return 0;
    struct stat st {};
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    // A link or folder under a body name is not ours to remove.
    if (!S_ISREG(st.st_mode)) return 0;
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? 1 : 0;
}

void FileResponseStore::removeAll() {
    const int dupFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dupFd < 0) return;
    DIR *dir = ::fdopendir(dupFd);
    if (!dir) {
        ::close(dupFd);
        return;
    }
    // Names are gathered first so that the folder is not changed by this loop while it is being
    // listed.
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir))
        if (isBodyFileName(entry->d_name)) names.emplace_back(entry->d_name);
    ::closedir(dir);
    for (const auto &name : names) removeFileWithResult(name);
}

std::shared_ptr<OneResponseStore> OneResponseStore::create(const std::string &directory, const Bytes &body,
                                                           const std::string &name, int folder) {
    if (directory.empty() || !FileResponseStore::isBodyFileName(name)) return nullptr;
    return std::shared_ptr<OneResponseStore>(new OneResponseStore(directory, body, name, folder));
}

OneResponseStore::~OneResponseStore() = default;

namespace {

// The whole body into fd, then closed; false on any failure.
bool writeAllAndClose(int fd, const Bytes &body) {
    size_t written = 0;
    bool ok = true;
    while (ok && written < body.size()) {
        // One write may take only part of the body: if 4 of 10 bytes go out, the next call starts
        // at offset 4 with 6 left.
        const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else written += static_cast<size_t>(n);
    }
    // close comes first in the condition so that it runs after a failed write too; an error it
    // reports also counts as failure.
    return ::close(fd) == 0 && ok;
}

}  // namespace

size_t OneResponseStore::writeBodyFile() {
    // Stays -1 when the caller lent a folder, so the close at the end touches only a descriptor
    // opened here.
    const int opened = folder_ >= 0 ? -1 : openFolder(directory_);
    const int dirFd = folder_ >= 0 ? folder_ : opened;
    if (dirFd < 0) return 0;
    bool ok = false;
    // A new name: nobody reads it before the entry naming it is stored.
    int fd = ::openat(dirFd, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ok = writeAllAndClose(fd, body_);
        // O_EXCL means this call made the file, so removing it cannot destroy an earlier body.
        if (!ok) ::unlinkat(dirFd, name_.c_str(), 0);
    } else if (errno == EEXIST) {
        const std::string temporary = "." + name_ + ".part";
        // The temporary name is the same for each write of this body name, so O_TRUNC clears what
        // an interrupted write may have left.
        fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        ok = fd >= 0 && writeAllAndClose(fd, body_);
        // A rename replaces a link under the name itself, never what it points at.
        if (ok && ::renameat(dirFd, temporary.c_str(), dirFd, name_.c_str()) != 0) ok = false;
        if (!ok && fd >= 0) ::unlinkat(dirFd, temporary.c_str(), 0);
    }
    if (opened >= 0) ::close(opened);
    return ok ? body_.size() : 0;
}

}  // namespace platform::urlload
