/*
 * Removes, copies, moves, walks and labels files and folders for the installer through direct
 * system calls. Tree work opens the parent folder once and then reaches entries by name from open
 * descriptors without following links, so a path that changes midway does not lead it elsewhere.
 * Moves fall back on copy and removal, and the ownership pass runs on the tree walk, which hands
 * entries to a callback, and checks links with the real-path test. The low-level helpers report
 * through errno or a returned errno value, so callers must read it before another call can change
 * it. The public methods turn that value into an Error.
 */
#include "software/install/bp_file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <set>
#include <utility>

#include "platform/keystore/file_protection.h"
#include "platform/paths/paths.h"
#include "software/install/bp_log.h"

namespace software {
namespace {

// The text is copied at once because strerror may reuse its buffer on a later call.
std::string errText(int e) { return std::strerror(e); }

// Sole owner of a descriptor, with -1 for none. Leaving a scope closes it, which is why the early
// returns in this code need no cleanup of their own.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    // The source is left at -1, so its destructor cannot close the descriptor that now belongs to
    // this object.
    Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        // Without this test a self-move would close the descriptor and leave the object empty.
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset() {
        // An empty Fd makes no close call, so the errno of a failed open is still intact after the
        // object is destroyed.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// Drops trailing slashes but keeps a lone root: "/a/b//" becomes "/a/b", and "///" becomes "/".
std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The folder holding a path, opened (the path's ancestors are the caller's),
// and the path's last component, which nothing here follows.
Fd openParent(const std::string &path, std::string *name) {
    const std::string p = trimmed(path);
    const size_t slash = p.rfind('/');
    // "x" gives the folder "." and the name "x", "/x" gives "/" and "x", and "/a/b/" gives "/a"
    // and "b".
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    *name = slash == std::string::npos ? p : p.substr(slash + 1);
    // The root leaves an empty name, and "." or ".." does not name an entry of the opened folder.
    // They are refused with EINVAL, so removal, copy and move cannot be started on them.
    if (name->empty() || *name == "." || *name == "..") {
        errno = EINVAL;
        return Fd();
    }
    return Fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// On Linux this name leads to the very object the descriptor holds. It lets calls that take a
// path, such as chmod, work on an O_PATH descriptor, which fchmod refuses.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The names in an open folder, "." and ".." left out; errno on failure.
bool readNames(int dirFd, std::vector<std::pair<std::string, unsigned char>> *names) {
    // Opening "." anew gives a descriptor with its own read position. closedir will close it,
    // while the caller's dirFd stays open and unmoved.
    const int dup = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return false;
    // fdopendir takes over the descriptor only on success, so the failure branch must close it by
    // hand.
    DIR *dir = ::fdopendir(dup);
    if (!dir) {
        ::close(dup);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno before each call is
        // what tells the two apart.
        errno = 0;
        struct dirent *e = ::readdir(dir);
        if (!e) break;
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names->emplace_back(e->d_name, e->d_type);
    }
    // closedir may change errno, so the value from the loop is saved and put back. Names read
    // before an error stay in the list.
    const int e = errno;
    ::closedir(dir);
    errno = e;
    return e == 0;
}

// Removes the entry under parentFd, depth first, never following a link;
// the first failing entry's errno goes to firstError (2 included).
int removeEntry(int parentFd, const std::string &name, const std::string &path, int *firstError) {
    // An entry that is already gone is not logged, but its ENOENT is still recorded. The caller
    // has to filter that value out.
    auto fail = [&](const std::string &where, int e) {
        if (e != ENOENT) BPLog(kBPLogError, "_removefile_error_callback", "removefile hit error for %s : %s", where, errText(e));
        if (*firstError == 0) *firstError = e;
        return e;
    };
    struct stat st {};
    if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes this fail if a link has replaced the folder since the stat, instead of
        // emptying the link's target.
        Fd dir(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) return fail(path, errno);
        std::vector<std::pair<std::string, unsigned char>> names;
        // A read error is recorded, but the names gathered so far are still removed.
        if (!readNames(dir.get(), &names)) fail(path, errno);
        for (const auto &[child, type] : names) {
            (void)type;
            // The child's result is not used here, so its siblings are still removed. A child left
            // behind makes the folder's own removal below fail, which brings the failure up to the
            // caller.
            removeEntry(dir.get(), child, path + "/" + child, firstError);
        }
        // AT_REMOVEDIR works like rmdir and needs an empty folder, so it has to follow the loop
        // over the children.
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0) return fail(path, errno);
        return 0;
    }
    if (::unlinkat(parentFd, name.c_str(), 0) != 0) return fail(path, errno);
    return 0;
}

// Returns 0 or an errno value. A file system without extended attributes has nothing to copy and
// counts as success.
int copyXattrs(int from, int to) {
    const ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    std::string names(static_cast<size_t>(size), '\0');
    const ssize_t got = ::flistxattr(from, names.data(), names.size());
    if (got < 0) return errno;
    // The list holds names back to back, each ended by a NUL. For "user.a" and "user.b" it is 14
    // bytes long, and i goes 0, 7, 14.
    for (size_t i = 0; i < static_cast<size_t>(got);) {
        const std::string name(names.c_str() + i);
        i += name.size() + 1;
        const ssize_t vsize = ::fgetxattr(from, name.c_str(), nullptr, 0);
        // An attribute that vanished or cannot be read since the listing is passed over and does
        // not fail the copy.
        if (vsize < 0) continue;
        std::string value(static_cast<size_t>(vsize), '\0');
        const ssize_t vgot = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (vgot < 0) continue;
        // A target that does not support the attribute, or a process not allowed to set it, loses
        // that attribute only. Other errors, such as a full disk, end the copy.
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(vgot), 0) != 0 && errno != ENOTSUP &&
            errno != EPERM)
            return errno;
    }
    return 0;
}

// Owner, mode, extended attributes (the access lists among them) and times.
int copyMetadata(int from, int to, const struct stat &st) {
    // The owner comes first because a chown can clear the set-user-ID and set-group-ID bits, which
    // the fchmod below then restores. EPERM is accepted, so a process without the privilege keeps
    // its own ownership on the copy.
    if (::fchown(to, st.st_uid, st.st_gid) != 0 && errno != EPERM) return errno;
    if (const int e = copyXattrs(from, to)) return e;
    // The mask drops the file type bits: 0100755 becomes 0755.
    if (::fchmod(to, st.st_mode & 07777) != 0) return errno;
    // futimens expects the access time first and the modification time second.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(to, times) != 0) return errno;
    return 0;
}

int copyData(int from, int to) {
    // FICLONE asks the file system to share the data blocks. When it refuses, for example across
    // two file systems, the loop below copies the bytes.
    if (::ioctl(to, FICLONE, from) == 0) return 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        // A write may take fewer bytes than offered. With 65536 read and 40000 written, the next
        // round offers the remaining 25536 from offset 40000.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            done += w;
        }
    }
}

// Copies one entry according to its type and recurses into folders. It returns 0 or the first
// errno and leaves what it has made so far for the caller to remove.
int copyEntry(int srcParent, const std::string &srcName, int dstParent, const std::string &dstName) {
    struct stat st {};
    if (::fstatat(srcParent, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) {
        Fd src(::openat(srcParent, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!src.valid()) return errno;
        // The folder starts with 0700 so that children can be created in it even when the source
        // is read-only, say 0555. The real mode follows at the end.
        if (::mkdirat(dstParent, dstName.c_str(), 0700) != 0) return errno;
        Fd dst(::openat(dstParent, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dst.valid()) return errno;
        std::vector<std::pair<std::string, unsigned char>> names;
        if (!readNames(src.get(), &names)) return errno;
        for (const auto &[child, type] : names) {
            (void)type;
            if (const int e = copyEntry(src.get(), child, dst.get(), child)) return e;
        }
        // This must come after the children: adding entries changes the folder's modification
        // time, and a read-only mode could block them.
        return copyMetadata(src.get(), dst.get(), st);
    }
    if (S_ISREG(st.st_mode)) {
        Fd src(::openat(srcParent, srcName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!src.valid()) return errno;
        // O_EXCL refuses a name that already exists. Mode 0600 keeps other users out until the
        // source's mode is applied.
        Fd dst(::openat(dstParent, dstName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!dst.valid()) return errno;
        if (const int e = copyData(src.get(), dst.get())) return e;
        return copyMetadata(src.get(), dst.get(), st);
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlinkat adds no NUL, so one byte is held back for the terminator set below.
        const ssize_t n = ::readlinkat(srcParent, srcName.c_str(), target, sizeof target - 1);
        if (n < 0) return errno;
        target[n] = '\0';
        if (::symlinkat(target, dstParent, dstName.c_str()) != 0) return errno;
        if (::fchownat(dstParent, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0 && errno != EPERM)
            return errno;
        // Times on a link are a best effort, and the result of setting them is ignored.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(dstParent, dstName.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return 0;
    }
    // Pipes, sockets and devices are made anew with the same mode and device number, without
    // opening the source. Their owner, attributes and times are not carried over.
    if (::mknodat(dstParent, dstName.c_str(), st.st_mode, st.st_rdev) != 0) return errno;
    return 0;
}

// Looks for the text at any position, so it also matches when the path has a mount point or
// another prefix in front.
bool isUnder(const std::string &path, std::string_view part) { return path.find(part) != std::string::npos; }

// "/a/b/" splits into "/", "a", "b" and an empty last part, so callers must expect both the root
// and empty parts.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    for (const auto &p : std::filesystem::path(path)) parts.push_back(p.string());
    return parts;
}

// Components as a real path compares them: "/" first, empty ones dropped.
std::vector<std::string> realComponents(const std::string &path) {
    std::vector<std::string> parts;
    for (const auto &p : std::filesystem::path(path)) {
        std::string s = p.string();
        if (!s.empty()) parts.push_back(std::move(s));
    }
    return parts;
}

// Joins the parts from index from onward: {"/", "a", "b"} from 1 gives "a/b". An index at the end
// gives an empty string.
std::string joined(const std::vector<std::string> &parts, size_t from) {
    std::filesystem::path p;
    for (size_t i = from; i < parts.size(); ++i) p /= parts[i];
    return p.string();
}

}  // namespace

BPFileManager &BPFileManager::defaultManager() {
    static BPFileManager manager;
    return manager;
}

// Removing something that is not there counts as success, so the call may be repeated.
bool BPFileManager::removeItemAtURLError(const std::string *path, Error *error) const {
    if (!path) {
        platform::setError(error, BP_POSIX_ERROR(EFAULT, "nil url passed to -removeItemAtURL:error:"));
        return false;
    }
    std::string name;
    Fd parent = openParent(*path, &name);
    if (!parent.valid()) {
        const int e = errno;
        // Without the parent folder the item cannot exist either.
        if (e == ENOENT) return true;
        platform::setError(error, BP_POSIX_ERROR(e, "removefile of %@ failed: %s", *path, errText(e)));
        return false;
    }
    int firstError = 0;
    const int result = removeEntry(parent.get(), name, trimmed(*path), &firstError);
    // The item's own failure comes first, then the first failure below it, and ENOENT counts as
    // none in both places. A result of 39 with a firstError of 13 reports 39, while a result of 0
    // with a firstError of 2 is success.
    const int e = result != 0 && result != ENOENT ? result : firstError != ENOENT ? firstError : 0;
    if (e != 0) {
        platform::setError(error, BP_POSIX_ERROR(e, "removefile of %@ failed: %s", *path, errText(e)));
        return false;
    }
    return true;
}

// An existing folder is accepted and keeps its mode. For new folders the process umask can still
// narrow the mode given here.
bool BPFileManager::createDirectoryAtURLWithIntermediateDirectoriesModeClassError(const std::string &path,
                                                                                  bool intermediates, mode_t mode,
                                                                                  int protectionClass,
                                                                                  Error *error) const {
    if (intermediates) {
        std::string partial;
        for (const std::string &part : components(path)) {
            if (part.empty()) continue;
            // Grows the path one part at a time: "/a/b" makes "/a" and then "/a/b", with the root
            // itself skipped, and "a/b" makes "a" and then "a/b".
            partial = partial.empty() ? part : partial == "/" ? "/" + part : partial + "/" + part;
            if (partial == "/") continue;
            if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
                const int e = errno;
                platform::setError(error, BP_POSIX_ERROR(e, "mkpath_np of %@ failed: %s", path, errText(e)));
                return false;
            }
        }
    } else if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
        const int e = errno;
        platform::setError(error, BP_POSIX_ERROR(e, "mkdir of %@ failed: %s", path, errText(e)));
        return false;
    }
    // A class of -1 means the protection class is left alone. Any other value is set on the last
    // folder only, not on the intermediate ones.
    if (protectionClass == -1) return true;
    Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) {
        const int e = errno;
        platform::setError(error, BP_POSIX_ERROR(e, "opendir of %@ failed: %s", path, errText(e)));
        return false;
    }
    if (const int e = platform::keystore::setProtectionClass(dir.get(), protectionClass)) {
        platform::setError(error, BP_POSIX_ERROR(e, "Failed to setclass(%d) on directory %@: %s", protectionClass,
                                                 path, errText(e)));
        return false;
    }
    return true;
}

bool BPFileManager::_copyItemAtURLToURLFailIfSrcMissingError(const std::string &from, const std::string &to,
                                                             bool failIfSrcMissing, Error *error) const {
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is missing is still a source to copy.
    // An absent source ends here as success with the destination untouched.
    if (!failIfSrcMissing && ::lstat(from.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return true;
        platform::setError(error, BP_POSIX_ERROR(e, "stat of %@ failed: %s", from, errText(e)));
        return false;
    }
    // stat follows links here, so a link that leads to a folder is refused as a destination too.
    if (::stat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        platform::setError(error, BP_POSIX_ERROR(EEXIST, "destination %@ exists and is a directory", to));
        return false;
    }
    auto fail = [&](int e) {
        platform::setError(error, BP_POSIX_ERROR(e, "copyfile of %@ to %@ failed: %s", from, to, errText(e)));
        return false;
    };
    std::string fromName, toName;
    Fd fromParent = openParent(from, &fromName);
    if (!fromParent.valid()) return fail(errno);
    Fd toParent = openParent(to, &toName);
    if (!toParent.valid()) return fail(errno);
    // The source is looked up before the old destination is unlinked, so a missing source does not
    // cost the caller the existing file.
    if (::fstatat(fromParent.get(), fromName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    // A file (or link) in the way is replaced, as a copy onto it would.
    if (::unlinkat(toParent.get(), toName.c_str(), 0) != 0 && errno != ENOENT) return fail(errno);
    if (const int e = copyEntry(fromParent.get(), fromName, toParent.get(), toName)) {
        // No half-made copy stays behind.
        int ignored = 0;
        // Errors of this cleanup go into a throwaway variable, so the caller sees the error that
        // stopped the copy.
        removeEntry(toParent.get(), toName, to, &ignored);
        return fail(e);
    }
    return true;
}

// Tries a rename first, which moves a whole tree in one step within a file system. Copying is kept
// for the two errors where a rename cannot work.
bool BPFileManager::_moveItemAtURLToURLFailIfSrcMissingError(const std::string &from, const std::string &to,
                                                             bool failIfSrcMissing, Error *error) const {
    struct stat st {};
    if (!failIfSrcMissing && ::lstat(from.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return true;
        platform::setError(error, BP_POSIX_ERROR(e, "stat of %@ failed: %s", from, errText(e)));
        return false;
    }
    std::string fromName, toName;
    Fd fromParent = openParent(from, &fromName);
    // The second folder is opened only if the first one succeeded, so the errno read below belongs
    // to the open that failed.
    Fd toParent = fromParent.valid() ? openParent(to, &toName) : Fd();
    int e = 0;
    if (!fromParent.valid() || !toParent.valid()) e = errno;
    else if (::renameat(fromParent.get(), fromName.c_str(), toParent.get(), toName.c_str()) == 0) return true;
    else e = errno;
    // EXDEV means the two paths are on different file systems, and EROFS that a read-only one is
    // involved. Other errors are reported as they are.
    if (e == EXDEV || e == EROFS) {
        // After EROFS the source is not deleted. After EXDEV it is deleted unless its path
        // contains one of these two folders, where the move leaves the original in place.
        const bool keepSource = e == EROFS || isUnder(from, "/Library/ApplicationBackups") ||
                                isUnder(from, "/System/Library/AppPlaceholders");
        if (!copyItemAtURLToURLError(from, to, error)) return false;
        if (keepSource) return true;
        // By now the destination is complete, so a source that cannot be removed is only logged
        // and the move still succeeds.
        Error removal;
        if (!removeItemAtURLError(from, &removal))
            BP_LOG_ERROR("Failed to remove move source after copy at %@ : %@", from, removal);
        return true;
    }
    platform::setError(error, BP_POSIX_ERROR(e, "rename of %@ to %@ failed: %s", from, to, errText(e)));
    return false;
}

std::optional<std::string> BPFileManager::createTemporaryDirectoryInDirectoryURLError(const std::string &directory,
                                                                                      Error *error) const {
    // Clears what an earlier call may have left, so an empty error after this call means success.
    if (error) *error = Error();
    std::string templ = trimmed(directory) + "/temp.XXXXXX";
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer
    // ending in NUL. The folder it makes is open to its owner only.
    std::vector<char> buffer(templ.begin(), templ.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data())) return std::string(buffer.data());
    const int e = errno;
    // The system error becomes the cause inside a code 4 error, whose details also carry the path
    // template.
    const Error posix = BP_POSIX_ERROR(e, "mkdtemp of %s failed: %s", templ, errText(e));
    const Value::Dictionary details{{BPPathArgumentErrorKey, Value(templ)}};
    platform::setError(error, BP_LOGGED_ERROR(4, &posix, &details, "Failed to create temp dir at path %s", templ));
    return std::nullopt;
}

// Visits a folder before its children and once more after them, as DirectoryPost. False means the
// root itself could not be opened or examined, with the reason in errno; later failures reach the
// visitor as Error entries.
bool BPFileManager::walkTree(const std::string &root, const std::function<void(const BPTraversalEntry &)> &visit) {
    std::string name;
    Fd parent = openParent(root, &name);
    if (!parent.valid()) return false;
    struct stat rootStatus {};
    if (::fstatat(parent.get(), name.c_str(), &rootStatus, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const dev_t device = rootStatus.st_dev;

    std::function<void(int, const std::string &, const std::string &)> walk = [&](int parentFd,
                                                                                  const std::string &entryName,
                                                                                  const std::string &path) {
        // The descriptors in the entry are borrowed. They are closed when the walk leaves the
        // entry or its parent, so a visitor must not keep or close them.
        BPTraversalEntry entry;
        entry.path = path;
        entry.parentFd = parentFd;
        entry.name = entryName;
        // O_PATH needs no read permission on the entry and does not wait on a pipe. Together with
        // O_NOFOLLOW it yields a handle to the link itself.
        Fd self(::openat(parentFd, entryName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!self.valid() || ::fstat(self.get(), &entry.status) != 0) {
            entry.kind = BPTraversalEntry::Kind::Error;
            entry.error = errno;
            visit(entry);
            return;
        }
        entry.fd = self.get();
        const mode_t mode = entry.status.st_mode;
        if (S_ISLNK(mode)) entry.kind = BPTraversalEntry::Kind::Symlink;
        else if (S_ISREG(mode)) entry.kind = BPTraversalEntry::Kind::File;
        else if (!S_ISDIR(mode)) entry.kind = BPTraversalEntry::Kind::Other;
        if (!S_ISDIR(mode)) {
            visit(entry);
            return;
        }
        entry.kind = BPTraversalEntry::Kind::Directory;
        // The visit comes before the folder is opened for reading, so an owner or mode set by the
        // visitor already applies to that open.
        visit(entry);
        // A folder on another file system is visited but not entered, which keeps the walk on the
        // root's device.
        if (entry.status.st_dev == device) {
            Fd dir(::openat(parentFd, entryName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat again {};
            std::vector<std::pair<std::string, unsigned char>> names;
            // The name may point to a different folder by now. Comparing inode and device makes
            // sure the children belong to the folder just visited.
            if (!dir.valid() || ::fstat(dir.get(), &again) != 0 || again.st_ino != entry.status.st_ino ||
                again.st_dev != entry.status.st_dev || !readNames(dir.get(), &names)) {
                BPTraversalEntry failed = entry;
                failed.kind = BPTraversalEntry::Kind::Error;
                // A changed inode is reported as ENOENT, because the folder that was visited is no
                // longer under this name.
                failed.error = dir.valid() && again.st_ino != entry.status.st_ino ? ENOENT : errno;
                visit(failed);
            } else {
                for (const auto &[child, type] : names) {
                    (void)type;
                    walk(dir.get(), child, path + "/" + child);
                }
            }
        }
        // This second visit also follows a folder that was not entered or could not be read, and
        // it still carries the status taken before the first visit.
        entry.kind = BPTraversalEntry::Kind::DirectoryPost;
        visit(entry);
    };
    walk(parent.get(), name, trimmed(root));
    return true;
}

bool BPFileManager::_traverseDirectoryErrorWithBlock(
    const std::string &root, Error *error,
    const std::function<bool(const BPTraversalEntry &, Error *)> &visit) const {
    // walkTree cannot be cut short. Once this flag is set the remaining entries still arrive but
    // are dropped at once, and the first error is kept.
    bool stopped = false;
    bool ok = true;
    Error local;
    const bool opened = walkTree(root, [&](const BPTraversalEntry &entry) {
        if (stopped) return;
        // Error entries end the traversal here and are not passed on, so visitors need no branch
        // for them.
        if (entry.kind == BPTraversalEntry::Kind::Error) {
            local = BP_POSIX_ERROR(entry.error, "Error for path %s: %s", root, errText(entry.error));
            stopped = true;
            ok = false;
            return;
        }
        Error visitError;
        if (!visit(entry, &visitError)) {
            local = visitError;
            stopped = true;
            ok = false;
        }
    });
    if (!opened) {
        const int e = errno;
        platform::setError(error, BP_POSIX_ERROR(e, "fts_open failed for %s with error %s", root, errText(e)));
        return false;
    }
    // The caller's error is written only on failure and stays as it was after a complete
    // traversal.
    if (!ok) platform::setError(error, local);
    return ok;
}

namespace {

bool removeACLOfEntry(int fd, const std::string &path, bool isDir, Error *error) {
    auto fail = [&](Error posix) {
        platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Failed to remove ACL"));
        return false;
    };
    // The mode is read afresh instead of taken from the walk's status. The ownership pass may have
    // just changed it, and a list built from the old mode would undo that change.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        return fail(BP_POSIX_ERROR(e, isDir ? "opendir of %s failed: %s" : "open of %s failed: %s", path, errText(e)));
    }
    // Builds the shortest list, which says no more than the mode bits do: 0755 gives rwx for the
    // owner and r-x for group and others. Setting it drops the extra entries.
    acl_t empty = ::acl_from_mode(st.st_mode);
    if (!empty) {
        const int e = errno;
        return fail(BP_POSIX_ERROR(e, "acl_init() failed: %s", errText(e)));
    }
    // Through the descriptor's own name, so no link on the way is followed.
    const std::string self = procPath(fd);
    const int r = ::acl_set_file(self.c_str(), ACL_TYPE_ACCESS, empty);
    // errno is saved before acl_free can change it.
    const int e = errno;
    ::acl_free(empty);
    // A file system without access lists has none to remove, so ENOTSUP is not a failure.
    if (r != 0 && e != ENOTSUP)
        return fail(BP_POSIX_ERROR(e, isDir ? "Failed to set ACL on dir %s: %s" : "Failed to set ACL on %s: %s", path,
                                   errText(e)));
    // Folders can hold a second, default list that new children inherit. Left in place, it would
    // bring the removed entries back on files made later.
    if (isDir && ::acl_delete_def_file(self.c_str()) != 0 && errno != ENOTSUP) {
        const int d = errno;
        return fail(BP_POSIX_ERROR(d, "Failed to set ACL on dir %s: %s", path, errText(d)));
    }
    return true;
}

}  // namespace

bool BPFileManager::_removeACLAtPathIsDirError(const std::string &path, bool isDir, Error *error) const {
    // O_NOFOLLOW with O_PATH opens a link itself, which the check below then recognises. With
    // isDir set, anything but a folder is refused at this point.
    Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (isDir ? O_DIRECTORY : 0)));
    if (!fd.valid()) {
        const int e = errno;
        const Error posix =
            BP_POSIX_ERROR(e, isDir ? "opendir of %s failed: %s" : "open of %s failed: %s", path, errText(e));
        platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Failed to remove ACL"));
        return false;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISLNK(st.st_mode)) return true;  // a link carries no list of its own
    return removeACLOfEntry(fd.get(), path, isDir, error);
}

// Sets owner, mode and access lists in one walk. Failed ownership and mode changes are logged and
// the walk goes on, while an invalid link or a failed list removal stops it and fails the call.
bool BPFileManager::standardizeOwnershipAtURLToUIDGIDValidateSymlinksRemoveACLsError(const std::string &root,
                                                                                     uid_t uid, gid_t gid,
                                                                                     bool validateSymlinks,
                                                                                     bool removeACLs,
                                                                                     Error *error) const {
    return _traverseDirectoryErrorWithBlock(root, error, [&](const BPTraversalEntry &entry, Error *stop) {
        // Folders were already handled on their first visit.
        if (entry.kind == BPTraversalEntry::Kind::DirectoryPost) return true;
        const bool isLink = entry.kind == BPTraversalEntry::Kind::Symlink;
        const bool isDir = entry.kind == BPTraversalEntry::Kind::Directory;
        if (entry.status.st_uid != uid || entry.status.st_gid != gid) {
            // With AT_EMPTY_PATH and an empty name the call acts on the descriptor itself, so for
            // a link it changes the link and not its target.
            if (::fchownat(entry.fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
                BP_LOG_ERROR("Could not chown %s: %s", entry.path, errText(errno));
        }
        if (validateSymlinks && isLink) {
            const std::string base = root;
            // The link must resolve to a place at or below the root being processed. Otherwise the
            // error set here ends the traversal.
            if (!realPathForURLIfChildOfURL(&entry.path, &base)) {
                const Value::Dictionary details{{BPLegacyErrorStringKey, Value("InvalidSymlink")}};
                platform::setError(stop, BP_LOGGED_ERROR(70, nullptr, &details, "invalid symlink at %s", entry.path));
                return false;
            }
        }
        // A link's own mode means nothing here and cannot be set.
        const mode_t wanted = isDir ? 0755 : 0644;
        // Everything but folders and links ends up as 0644, so execute bits are dropped. The mask
        // includes the set-ID and sticky bits, so 04644 does not pass for 0644 and is reset.
        if (!isLink && (entry.status.st_mode & 07777) != wanted) {
            if (::chmod(procPath(entry.fd).c_str(), wanted) != 0)
                BP_LOG_ERROR("Could not chmod %s: %s", entry.path, errText(errno));
        }
        if (removeACLs && !isLink && !removeACLOfEntry(entry.fd, entry.path, isDir, stop)) return false;
        return true;
    });
}

// Lists one level only, in the order the system returns the names, which is not sorted.
std::optional<std::vector<BPFileURL>> BPFileManager::urlsForItemsInDirectoryAtURLIgnoringSymlinksError(
    const std::string &directory, bool ignoringSymlinks, Error *error) const {
    const std::string dirPath = trimmed(directory);
    auto fail = [&](int e) {
        platform::setError(error, BP_POSIX_ERROR(e, "_IterateDirectory for %s returned %s", dirPath, errText(e)));
        return std::nullopt;
    };
    Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link in place of the folder can show up as ELOOP. It is turned into ENOTDIR, so callers
    // see one error for a path that is not a folder.
    if (!dir.valid()) return fail(errno == ELOOP ? ENOTDIR : errno);
    std::vector<std::pair<std::string, unsigned char>> names;
    if (!readNames(dir.get(), &names)) return fail(errno);
    std::vector<BPFileURL> items;
    for (auto &[name, type] : names) {
        // Some file systems do not fill in the type while listing, so it is looked up here. If
        // that fails too, the item is still listed, but not as a folder.
        if (type == DT_UNKNOWN) {
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        if (ignoringSymlinks && type == DT_LNK) {
            BP_LOG_DEBUG("Ignoring symlink at %s/%s", dirPath, name);
            continue;
        }
        // The second field marks real folders only. A link that leads to a folder is listed with
        // false.
        items.push_back(BPFileURL{dirPath + "/" + BPStringWithFileSystemRepresentation(name.c_str()), type == DT_DIR});
    }
    return items;
}

// The destination is stored as the link's text exactly as given, without checking that it exists.
// An entry already present at the link's path makes the call fail.
bool BPFileManager::createSymbolicLinkAtURLWithDestinationURLError(const std::string &link,
                                                                   const std::string &destination,
                                                                   Error *error) const {
    if (::symlink(destination.c_str(), link.c_str()) == 0) return true;
    const int e = errno;
    platform::setError(error, BP_POSIX_ERROR(e, "Could not create symlink containing %s at %s: %s", destination, link,
                                             errText(e)));
    return false;
}

std::optional<std::string> BPFileManager::destinationOfSymbolicLinkAtURLError(const std::string &link,
                                                                              Error *error) const {
    char target[kBPPathMax + 1];
    const ssize_t n = ::readlink(link.c_str(), target, kBPPathMax);
    if (n < 0) {
        const int e = errno;
        platform::setError(error, BP_POSIX_ERROR(e, "Could not readlink %s : %s", link, errText(e)));
        return std::nullopt;
    }
    // readlink does not end the text with a NUL, so the returned count sets the length.
    return std::string(target, static_cast<size_t>(n));
}

// A link counts as existing even if its target is gone. Plain absence also fills in the error, but
// only other failures are logged.
bool BPFileManager::itemExistsAtURLError(const std::string &path, Error *error) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    const int e = errno;
    if (e != ENOENT) BP_LOG_ERROR("Failed to determine if %@ exists: %s", path, errText(e));
    platform::setError(error, BP_POSIX_ERROR(e, "lstat of %s failed: %s", path, errText(e)));
    return false;
}

// Not the exact opposite of itemExistsAtURLError: when lstat fails for another reason, such as
// EACCES, both return false because neither answer is proven.
bool BPFileManager::itemDoesNotExistAtURL(const std::string &path) const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    BP_LOG_ERROR("Failed to determine if %@ exists: %s", path, errText(errno));
    return false;
}

bool BPFileManager::dataProtectionClassOfItemAtURLClassError(const std::string &path, int *protectionClass,
                                                             Error *error) const {
    // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOFOLLOW refuses
    // a link as the last component.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int e = errno;
        platform::setError(error, BP_POSIX_ERROR(e, "Failed to open %s : %s", path, errText(e)));
        return false;
    }
    int value = 0;
    if (const int e = platform::keystore::getProtectionClass(fd.get(), &value)) {
        platform::setError(error, BP_POSIX_ERROR(e, "Failed to getclass of file %s: %s", path, errText(e)));
        return false;
    }
    if (protectionClass) *protectionClass = value;
    return true;
}

// Without a predicate the class is set unconditionally. Reading and setting share one descriptor,
// so the file that was tested is the file that is changed.
bool BPFileManager::setDataProtectionClassOfItemAtURLToClassIfPredicateError(
    const std::string &path, int protectionClass, const std::function<bool(int)> &predicate, Error *error) const {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        const int e = errno;
        platform::setError(error, BP_POSIX_ERROR(e, "Failed to open %s : %s", path, errText(e)));
        return false;
    }
    if (predicate) {
        int current = 0;
        if (const int e = platform::keystore::getProtectionClass(fd.get(), &current)) {
            platform::setError(error, BP_POSIX_ERROR(e, "Failed to getclass of file %s: %s", path, errText(e)));
            return false;
        }
        // A predicate that declines the current class is no failure; the item keeps its class and
        // the call succeeds.
        if (!predicate(current)) return true;
    }
    if (const int e = platform::keystore::setProtectionClass(fd.get(), protectionClass)) {
        platform::setError(error, BP_POSIX_ERROR(e, "Failed to setclass(%d) on file %s: %s", protectionClass, path,
                                                 errText(e)));
        return false;
    }
    return true;
}

// Carries a fixed list of side files from one folder to another. Each item has its own legacy
// error string, so a failure shows which one was affected.
bool BPFileManager::captureStoreDataFromDirectoryToDirectoryDoCopyFailureIsFatalWithError(
    const std::string &from, const std::string &to, bool doCopy, bool failureIsFatal, Error *error) const {
    static const std::pair<const char *, const char *> kItems[] = {
        {"Manifest.plist", "ManifestCaptureFailed"},
        {"MelistoArtwork", "MelistoArtworkCaptureFailed"},
        {"MelistoMetadata.plist", "MelistoMetadataCaptureFailed"},
        {"GeoJSON", "GeoJSONCaptureFailed"},
        {"com.ovrin.bundleplacement.companion_placeholder", "CompanionPlaceholderCaptureFailed"},
    };
    for (const auto &[item, legacy] : kItems) {
        const std::string source = trimmed(from) + "/" + item;
        const std::string destination = trimmed(to) + "/" + item;
        Error failure;
        const bool ok = doCopy ? copyItemIfExistsAtURLToURLError(source, destination, &failure)
                               : moveItemIfExistsAtURLToURLError(source, destination, &failure);
        if (ok) continue;
        const Value::Dictionary details{{BPLegacyErrorStringKey, Value(legacy)}};
        Error made = BP_LOGGED_ERROR(24, &failure, &details, doCopy ? "Failed to copy %@ to %@" : "Failed to move %@ to %@",
                                     source, destination);
        // If failures are not fatal, the loop goes on with the next item and the method returns
        // true without touching the caller's error.
        if (failureIsFatal) {
            platform::setError(error, std::move(made));
            return false;
        }
    }
    return true;
}

// The mark is an extended attribute holding the 32-bit number 1. It is set on the path itself, not
// on a link's target, and setting it again simply replaces it.
bool BPFileManager::markBundleAsPlaceholderWithError(const std::string &bundle, Error *error) const {
    const uint32_t one = 1;
    if (::lsetxattr(bundle.c_str(), kBPPlaceholderAttribute, &one, sizeof one, 0) == 0) return true;
    const int e = errno;
    const Error posix = BP_POSIX_ERROR(e, "lsetxattr failed: %s", errText(e));
    platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Could't set placeholder EA on \"%s\": %s", bundle, errText(e)));
    return false;
}

bool BPFileManager::bundleAtURLIsPlaceholder(const std::string &bundle) const {
    uint32_t value = 0;
    // Only the size is compared, not the number stored. A missing attribute or one of another
    // length gives false, because a failed call returns -1, which never equals 4.
    return ::lgetxattr(bundle.c_str(), kBPPlaceholderAttribute, &value, sizeof value) == sizeof value;
}

// Stored as the eight raw bytes of the number in the machine's own byte order, which
// installTypeForBundleError reads back the same way.
bool BPFileManager::setInstallTypeOnBundleError(uint64_t installType, const std::string &bundle, Error *error) const {
    if (::lsetxattr(bundle.c_str(), kBPInstallTypeAttribute, &installType, sizeof installType, 0) == 0) return true;
    const int e = errno;
    const Error posix = BP_POSIX_ERROR(e, "lsetxattr failed: %s", errText(e));
    platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Could't set installType EA on \"%s\": %s", bundle, errText(e)));
    return false;
}

std::optional<uint64_t> BPFileManager::installTypeForBundleError(const std::string &bundle, Error *error) const {
    uint64_t value = 0;
    const ssize_t n = ::lgetxattr(bundle.c_str(), kBPInstallTypeAttribute, &value, sizeof value);
    // A bundle without the attribute has install type 0. An empty result therefore means the
    // attribute could not be read, not that it was never set.
    if (n < 0 && errno == ENODATA) return 0;
    if (n < 0) {
        const int e = errno;
        const Error posix = BP_POSIX_ERROR(e, "lgetxattr failed: %s", errText(e));
        platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Couldn't get installType EA from \"%s\": %s", bundle, errText(e)));
        return std::nullopt;
    }
    // A shorter attribute, say 4 bytes, would fill only part of the value and is refused. A longer
    // one already fails in the call above.
    if (n != static_cast<ssize_t>(sizeof value)) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "getxattr for installType EA on %s returned %zd (expected %zu)",
                                                  bundle, static_cast<long long>(n), sizeof value));
        return std::nullopt;
    }
    return value;
}

bool BPFileManager::setUniqueInstallIDOnBundleError(const std::string *installID, const std::string &bundle,
                                                    Error *error) const {
    // An empty ID is refused on writing because uniqueInstallIDForBundleError treats a zero length
    // as an error.
    if (!installID || installID->empty()) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr,
                                                  "Attempted to set a zero-length or nil install ID on \"%s\"", bundle));
        return false;
    }
    if (::lsetxattr(bundle.c_str(), kBPUniqueInstallIDAttribute, installID->data(), installID->size(), 0) == 0)
        return true;
    const int e = errno;
    const Error posix = BP_POSIX_ERROR(e, "lsetxattr failed: %s", errText(e));
    platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Could't set unique install ID EA on \"%s\": %s", bundle, errText(e)));
    return false;
}

std::optional<std::string> BPFileManager::uniqueInstallIDForBundleError(const std::string &bundle,
                                                                       Error *error) const {
    // Absence is reported as a plain POSIX error with ENODATA, while other failures are wrapped in
    // code 4, so a caller can tell a bundle that has no ID from one that could not be read.
    auto readFailure = [&](int e) {
        if (e == ENODATA) {
            platform::setError(error, BP_POSIX_ERROR(e, "Attr named %s not present on %@", kBPUniqueInstallIDAttribute, bundle));
            return std::optional<std::string>();
        }
        const Error posix = BP_POSIX_ERROR(e, "lgetxattr failed: %s", errText(e));
        platform::setError(error, BP_LOGGED_ERROR(4, &posix, nullptr, "Couldn't get unique install ID EA from \"%s\": %s", bundle, errText(e)));
        return std::optional<std::string>();
    };
    // A size of 0 asks for the length only, which then sizes the buffer for the second call.
    const ssize_t length = ::lgetxattr(bundle.c_str(), kBPUniqueInstallIDAttribute, nullptr, 0);
    if (length < 0) return readFailure(errno);
    if (length == 0) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Got zero length for %s EA on \"%s\"",
                                                  kBPUniqueInstallIDAttribute, bundle));
        return std::nullopt;
    }
    std::string value(static_cast<size_t>(length), '\0');
    const ssize_t n = ::lgetxattr(bundle.c_str(), kBPUniqueInstallIDAttribute, value.data(), value.size());
    if (n < 0) return readFailure(errno);
    // The attribute may be rewritten between the two calls. A shorter value is caught here, and a
    // longer one makes the second call fail.
    if (n != length) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr,
                                                  "getxattr for unique install ID EA on %s returned %zd (expected %zu)",
                                                  bundle, static_cast<long long>(n), static_cast<size_t>(length)));
        return std::nullopt;
    }
    return value;
}

// Adds up the allocated space of the entries below a folder, level by level. Folders add nothing
// for themselves, and what cannot be read is logged and left out, so the total can be partial. A
// path that is not a folder gives 0.
uint64_t BPFileManager::diskUsageForURL(const std::string &path) const {
    if (path.empty()) {
        BP_LOG_ERROR("Failed to get path to url %@", path);
        return 0;
    }
    std::deque<std::string> queue{trimmed(path)};
    // Device and inode together identify a file, since inode numbers repeat across file systems.
    std::set<std::pair<dev_t, ino_t>> seen;
    uint64_t total = 0;
    while (!queue.empty()) {
        const std::string dirPath = std::move(queue.front());
        queue.pop_front();
        Fd dir(::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir.valid()) {
            BP_LOG_ERROR("Failed to open directory %@ : %s", dirPath, errText(errno));
            continue;
        }
        std::vector<std::pair<std::string, unsigned char>> names;
        if (!readNames(dir.get(), &names))
            BP_LOG_ERROR("getattrlistbulk on entry %llu in %@ returned error %s",
                         static_cast<unsigned long long>(names.size()), dirPath, errText(errno));
        uint64_t index = 0;
        for (const auto &[name, type] : names) {
            (void)type;
            struct stat st {};
            if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                BP_LOG_ERROR("Got error %s while processing entry %llu in %@", errText(errno),
                             static_cast<unsigned long long>(index), dirPath);
            } else if (S_ISDIR(st.st_mode)) {
                queue.push_back(dirPath + "/" + name);
            } else {
                // st_blocks counts units of 512 bytes whatever the file system's block size. A
                // 1-byte file that occupies one 4096-byte block has 8 of them and adds 4096.
                const uint64_t size = static_cast<uint64_t>(st.st_blocks) * 512;
                // A file with several names is counted at its first sighting only. Files with a
                // single name skip the set, which keeps it small.
                if (st.st_nlink == 1) total += size;
                else if (seen.insert({st.st_dev, st.st_ino}).second) total += size;
                else BP_LOG_DEBUG("Skipping hardlinked file at %@/%s", dirPath, name);
            }
            ++index;
        }
    }
    return total;
}

// Works on the text alone: a name adds one level and ".." takes one away. From depth 3, "a/../b"
// goes 4, 3, 4 and passes, while "../b" drops to 2 and fails.
bool BPFileManager::_validateSymlinkWithStartingDepthAndEndingDepth(const std::string *path, int startingDepth,
                                                                   int *endingDepth) {
    if (!path) return false;
    int depth = startingDepth;
    for (const std::string &part : components(*path)) {
        if (part == "..") --depth;
        else if (!part.empty() && part != "." && part != "/") ++depth;
        // Tested after each part, so a path that leaves the start and comes back in again is still
        // refused.
        if (depth < startingDepth) return false;
    }
    if (endingDepth) *endingDepth = depth;
    return true;
}

std::optional<std::string> BPFileManager::_realPathForURLAllowNonExistentPathComponents(const std::string &path,
                                                                                        bool allowNonExistent) const {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) {
        // A result of kBPPathMax bytes or more is treated as a failure, and errno is set by hand
        // so the code below reports it like a realpath error.
        if (std::strlen(buffer) < kBPPathMax) return std::string(buffer);
        errno = ENAMETOOLONG;
    }
    const int e = errno;
    if (e == ENOENT && allowNonExistent) return _realPathWhatExistsInPath(path);
    BP_LOG_ERROR("Failed to realpath %s : %s at %s", path, errText(e), "");
    return std::nullopt;
}

// Resolves the longest leading part that exists and appends the rest unchanged. If only "/a"
// exists, "/a/b/c" is tried whole, then as "/a/b", then as "/a", and the result is the real path
// of "/a" followed by "b/c".
std::optional<std::string> BPFileManager::_realPathWhatExistsInPath(const std::string &path) const {
    const std::vector<std::string> parts = realComponents(path);
    if (parts.size() < 2) return std::nullopt;
    // Stops at two parts, so the root alone is never taken as the existing part.
    for (size_t n = parts.size(); n >= 2; --n) {
        std::filesystem::path head;
        for (size_t i = 0; i < n; ++i) head /= parts[i];
        if (!itemExistsAtURL(head.string())) continue;
        char buffer[PATH_MAX];
        // A link whose target is missing passes the existence test but fails here. The search then
        // moves up to its parent, and the link's name becomes part of the appended rest.
        if (!::realpath(head.c_str(), buffer) || std::strlen(buffer) >= kBPPathMax) continue;
        const std::string rest = joined(parts, n);
        const std::string result = rest.empty() ? std::string(buffer) : (std::filesystem::path(buffer) / rest).string();
        BP_LOG_DEBUG("Realpathed %@ ; appending non-existing components %@", std::string(buffer), rest);
        return result;
    }
    return std::nullopt;
}

// Returns the resolved candidate if it lies at or below the base, otherwise nothing. Cheap tests
// on the text come first, then the link's own text, and last the resolved paths compared part by
// part.
std::optional<std::string> BPFileManager::realPathForURLIfChildOfURL(const std::string *candidateURL,
                                                                     const std::string *baseURL) const {
    if (!candidateURL || !baseURL) {
        BP_LOG_ERROR("The base path %@ and/or suspicious path %@ were nil", baseURL ? *baseURL : std::string("(null)"),
                     candidateURL ? *candidateURL : std::string("(null)"));
        return std::nullopt;
    }
    std::string base = *baseURL;
    std::string candidate = *candidateURL;
    // Removes the 8 characters of "/private" and keeps the slash, so "/private/var/x" and "/var/x"
    // compare as equal.
    if (base.rfind("/private/", 0) == 0) base.erase(0, 8);
    if (candidate.rfind("/private/", 0) == 0) candidate.erase(0, 8);
    // This compares text only, so "/a/bc" gets past the base "/a/b". The comparison by whole
    // components further down turns it away.
    if (candidate.rfind(base, 0) != 0) {
        BP_LOG_ERROR("supiscious path %@ does not contain base path %@ as a prefix", candidate, base);
        return std::nullopt;
    }
    if (BPContainsDotDotPathComponents(candidate)) {
        BP_LOG_ERROR("The suspicious path %@ contains '..' paths, which are invalid", candidate);
        return std::nullopt;
    }
    bool plain = false;
    char link[kBPPathMax + 1];
    const ssize_t n = ::readlink(candidate.c_str(), link, kBPPathMax);
    if (n < 0) {
        // EINVAL means the item exists but is not a link, and ENOENT that there is nothing there
        // yet. Both go on as plain paths.
        if (errno != EINVAL && errno != ENOENT) {
            BP_LOG_ERROR("Readlink failed: %s", errText(errno));
            return std::nullopt;
        }
        plain = true;
    } else {
        const std::string text(link, static_cast<size_t>(n));
        // Absolute link text is refused even if it points inside the base.
        if (!text.empty() && text.front() == '/') {
            BP_LOG_ERROR("Rejecting %@ -> %s, as absolute symlinks are not allowed", candidate, text);
            return std::nullopt;
        }
        int baseDepth = 0;
        if (!_validateSymlinkWithStartingDepthAndEndingDepth(&base, 0, &baseDepth)) {
            BP_LOG_ERROR("Failed to retrieve depth of %@", base);
            return std::nullopt;
        }
        // The link text is taken from the folder that holds the link. With base "/a/b" at depth 2
        // and the link "/a/b/c/l", the text "../x" gives "/c/../x" with depths 3, 2, 3 and passes,
        // while "../../x" reaches 1 and is refused.
        const std::string target =
            (std::filesystem::path(candidate.substr(base.size())).parent_path() / text).string();
        if (!_validateSymlinkWithStartingDepthAndEndingDepth(&target, baseDepth, nullptr)) {
            BP_LOG_ERROR("Rejecting %@ -> %@, as it is points outside or to the base %@", candidate, target, base);
            return std::nullopt;
        }
    }
    // The base has to exist, while the candidate may still be missing in part, so a path can be
    // checked before it is created.
    auto realBase = _realPathForURLAllowNonExistentPathComponents(base, false);
    if (!realBase) {
        BP_LOG_ERROR("Failed to retrieve realpath for base path %@ ", base);
        return std::nullopt;
    }
    auto realCandidate = _realPathForURLAllowNonExistentPathComponents(candidate, true);
    if (!realCandidate) {
        BP_LOG_ERROR("Failed to retrieve realpath for suspicious path %@", candidate);
        return std::nullopt;
    }
    // Links in the middle of either path are resolved by now, so this also catches a folder inside
    // the base that leads out of it.
    const std::vector<std::string> baseParts = realComponents(*realBase);
    const std::vector<std::string> candidateParts = realComponents(*realCandidate);
    bool prefixed = candidateParts.size() >= baseParts.size();
    for (size_t i = 0; prefixed && i < baseParts.size(); ++i) prefixed = baseParts[i] == candidateParts[i];
    if (!prefixed) {
        BP_LOG_ERROR("Rejecting \"%s\" because its realpath \"%@\" points outside or to the base %@", *realCandidate,
                     *realCandidate, *realBase);
        return std::nullopt;
    }
    if (plain) {
        // Both paths need at least one part after the root, so a plain candidate with "/" as its
        // base is refused here.
        if (baseParts.size() < 2 || candidateParts.size() < 2) {
            BP_LOG_ERROR("Rejecting %@ with base %@ because real component counts don't make sense (reals %@ ; %@)",
                         candidate, base, *realCandidate, *realBase);
            return std::nullopt;
        }
        // Index of the first part that counts: for "/private/var" it is 2 and for "/var" it is 1,
        // so both start comparing at "var".
        const size_t b0 = baseParts[1] == "private" ? 2 : 1;
        const size_t c0 = candidateParts[1] == "private" ? 2 : 1;
        if (baseParts.size() - b0 > candidateParts.size() - c0) {
            BP_LOG_ERROR("Rejecting %@ with base %@ because base component count is greater than child component "
                         "count (reals %@ ; %@)",
                         candidate, base, *realCandidate, *realBase);
            return std::nullopt;
        }
        for (size_t i = 0; b0 + i < baseParts.size(); ++i) {
            if (baseParts[b0 + i] != candidateParts[c0 + i]) {
                BP_LOG_ERROR("Rejecting %@ with base %@ (reals %@ ; %@) because components diverge at %@ != %@",
                             candidate, base, *realCandidate, *realBase, baseParts[b0 + i], candidateParts[c0 + i]);
                return std::nullopt;
            }
        }
    }
    // The caller gets the resolved path, not the one passed in; for a link that is the place it
    // leads to.
    return realCandidate;
}

// The bytes are taken as they are, without checking their encoding, and a null pointer gives an
// empty string.
std::string BPStringWithFileSystemRepresentation(const char *bytes, size_t length) {
    return bytes ? std::string(bytes, length) : std::string();
}

std::string BPStringWithFileSystemRepresentation(const char *bytes) {
    return bytes ? std::string(bytes, std::strlen(bytes)) : std::string();
}

// Matches whole components only: "a/../b" and "a/.." contain one, while "a..b" and "..." do not.
bool BPContainsDotDotPathComponents(std::string_view path) {
    size_t start = 0;
    // The start may equal the size after a trailing slash. The last part is then empty and the
    // loop ends at the break.
    while (start <= path.size()) {
        const size_t end = path.find('/', start);
        const std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") return true;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return false;
}

bool BPWriteDataToPathAtomically(const std::string &path, const Bytes &bytes, Error *error) {
    // The shared writer also takes away what a writer killed midway left.
    errno = 0;
    if (platform::paths::writeFileWhole(path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()),
                                        0644))
        return true;
    // errno was cleared before the write, so a nonzero value belongs to it. If the writer failed
    // without setting one, EIO keeps the error from carrying code 0.
    const int e = errno ? errno : EIO;
    platform::setError(error, Error::make(platform::kPOSIXErrorDomain, e, std::strerror(e)));
    return false;
}

}  // namespace software
