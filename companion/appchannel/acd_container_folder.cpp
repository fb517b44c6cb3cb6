/*
 * Walks from an app's container to a folder below it, opening each name relative to the descriptor
 * of the folder before. The result is a move-only object that owns one descriptor, and the
 * lookups, removals and paths it offers all start from there. Opening reports a POSIX error on
 * failure, while removal stays silent.
 */
#include "companion/appchannel/acd_container_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/paths/folder_walk.h"

namespace companion {

using platform::Error;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper than any item the daemon makes; an app's tree past it stays.
constexpr int kMaxRemovalDepth = 32;

void posixError(Error *error, int code, const std::string &what) {
    platform::setError(error, Error::make(platform::kPOSIXErrorDomain, code, what + ": " + std::strerror(code)));
}

// A slash would let one name cross several folders, and ".." would lead out of this one. A NUL is
// refused because c_str() ends there: "a\0b" would be checked whole but used as "a".
bool isPlainName(const std::string &name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The folder of that name in `dir`, made first when `create` (with the
// mode a folder made by path gets).
int openFolderAt(int dir, const std::string &name, bool create) {
    platform::paths::FolderWalk how;
    if (create) how.makeMode = 0777;
    return platform::paths::openFolderBelow(dir, name, how);
}

void removeAt(int dir, const char *name, int depth) {
    // Files and links go with this call, a link without its target. EISDIR or EPERM can mean a
    // folder, so both lead on; any other failure, such as a missing item, ends here.
    if (::unlinkat(dir, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
    // The item itself is at depth 0, so folders at depths 0 to 31 are opened and emptied, with at
    // most 32 descriptors held at once. A folder at depth 32 goes only if it is empty; otherwise
    // it and those above it stay.
    if (depth < kMaxRemovalDepth) {
        const int fd = ::openat(dir, name, kFolderFlags);
        if (fd < 0) return;
        // On success the stream owns fd and closedir closes it, so fd is closed by hand only on
        // failure.
        DIR *d = ::fdopendir(fd);
        if (!d) {
            ::close(fd);
            return;
        }
        // Names are gathered before the first removal, since readdir promises no steady view of a
        // folder that changes meanwhile.
        std::vector<std::string> names;
        while (const dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        for (const auto &n : names) removeAt(::dirfd(d), n.c_str(), depth + 1);
        ::closedir(d);
    }
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

}  // namespace

std::optional<ACDContainerFolder> ACDContainerFolder::open(const std::string &container, const std::string &path,
                                                           bool create, Error *error) {
    std::string base = container;
    // The slash keeps siblings out: for "/d/app", the path "/d/app2/x" does not begin with
    // "/d/app/". "/d/app" without its slash is refused too.
    if (base.empty() || base.back() != '/') base += '/';
    if (path.compare(0, base.size(), base) != 0) {
        posixError(error, EINVAL, path + " is not in " + base);
        return std::nullopt;
    }
    // The container's own path is the system's: it is taken (and made when
    // missing) as it is.
    int top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0 && errno == ENOENT && create) {
        std::error_code ec;
        // The result is not looked at; the second open decides, and its errno is the one reported.
        std::filesystem::create_directories(base, ec);
        top = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    if (top < 0) {
        posixError(error, errno, "cannot open " + base);
        return std::nullopt;
    }
    ACDContainerFolder folder(top);
    size_t at = base.size();
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        const std::string name = path.substr(at, end - at);
        at = end + 1;
        // A doubled slash gives an empty name: "Library//Inbox" splits into "Library", "" and
        // "Inbox".
        if (name.empty()) continue;
        auto next = folder.folder(name, create, error);
        if (!next) return std::nullopt;
        // The move closes the parent's descriptor and takes over the child's.
        folder = std::move(*next);
    }
    return folder;
}

ACDContainerFolder::ACDContainerFolder(ACDContainerFolder &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ACDContainerFolder &ACDContainerFolder::operator=(ACDContainerFolder &&other) noexcept {
    // Without this check a self-move would close the descriptor and then store -1.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ACDContainerFolder::~ACDContainerFolder() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ACDContainerFolder> ACDContainerFolder::folder(const std::string &name, bool create, Error *error) const {
    if (!isPlainName(name)) {
        posixError(error, EINVAL, "not a plain name: " + name);
        return std::nullopt;
    }
    const int fd = openFolderAt(fd_, name, create);
    if (fd < 0) {
        // A link where the folder goes answers ELOOP, anything else ENOTDIR.
        posixError(error, errno, (create ? "cannot create " : "cannot open ") + name);
        return std::nullopt;
    }
    return ACDContainerFolder(fd);
}

bool ACDContainerFolder::containsItem(const std::string &name) const {
    struct stat st;
    return isPlainName(name) && ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void ACDContainerFolder::removeItem(const std::string &name) const {
    if (isPlainName(name)) removeAt(fd_, name.c_str(), 0);
}

// Descriptor 7 and "a.plist" give "/proc/self/fd/7/a.plist". The path works only in this process
// and only while this object keeps the descriptor open, so the folder must outlive its use.
std::string ACDContainerFolder::descriptorPath(const std::string &name) const {
    return "/proc/self/fd/" + std::to_string(fd_) + "/" + name;
}

}  // namespace companion
