/*
 * Does the file system work behind HSMFileManager: removing, copying and moving trees, making
 * directories, setting owners, modes, ACLs and protection classes, adding up disk use, resolving
 * paths and storing property lists. Removal, copying and the visitor walk go down from an open
 * parent descriptor plus a single name, so a link swapped in for a folder on the way down is not
 * followed. The ACL and ownership passes are visitors over walkTree, and a move is a rename that
 * falls back on copy and remove. Where a function takes an Error pointer, it may be null. The
 * state kept between calls is the two test faults, both guarded by gFaultMutex, and the one
 * manager object.
 */
#include "software/containers/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <acl/libacl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "platform/base/sibling_temporary.h"
#include "platform/keystore/file_protection.h"
#include "platform/paths/folder_walk.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"

namespace software {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Owns one descriptor, with -1 meaning none. Declaring the move operations removes the copying
// ones, so a descriptor has a single owner and is closed once; std::exchange leaves the moved-from
// object at -1 and its destructor then has nothing to close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    explicit operator bool() const { return fd >= 0; }
};

// Names an open descriptor as a path, for calls that take no descriptor or refuse an O_PATH one.
// The kernel resolves it to the item already open, whatever its former name points to by now.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// This is a substring search over the whole path, not a test of the last component, so an item
// below a folder whose name contains the metadata name matches as well.
bool containsMetadataName(const std::string &path) { return path.find(kHSMMetadataFileName) != std::string::npos; }

// --- removal ---------------------------------------------------------------

bool clearImmutable(int dirfd, const char *name) {
    Fd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return false;
    int flags = 0;
    if (::ioctl(fd.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    if (!(flags & FS_IMMUTABLE_FL)) return false;
    flags &= ~FS_IMMUTABLE_FL;
    if (::ioctl(fd.fd, FS_IOC_SETFLAGS, &flags) != 0) {
        HSMLog(3, "_removefile_error_callback", "Failed to lchflags %s: %s", name, errnoText(errno));
        return false;
    }
    return true;
}

// Removes name in dirfd; the first error other than ENOENT lands in *first.
void removeAt(int dirfd, const std::string &name, const std::string &shown, int *first) {
    auto record = [&](int e) {
        // An item that is already gone counts as removed, so losing a race with another remover is
        // no error.
        if (e == ENOENT) return;
        HSMLog(3, "_removefile_error_callback", "removefile hit error for %s : %s", shown, errnoText(e));
        // The first error is the useful one. If a child fails with EACCES, its folder then fails
        // with ENOTEMPTY; both are logged, but *first stays EACCES.
        if (*first == 0) *first = e;
    };
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW makes a link to a directory count as a link, so the link is unlinked
    // below and its target's contents are left alone.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        record(errno);
        return;
    }
    if (S_ISDIR(st.st_mode)) {
        Fd dir(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            record(errno);
            return;
        }
        // closedir closes the descriptor its stream was made from. The stream gets a duplicate so
        // that dir.fd stays open for the calls on the children.
        DIR *d = ::fdopendir(::dup(dir.fd));
        if (d) {
            // The names are gathered before anything is deleted, because removing entries while
            // reading a directory may upset the reading. It also means the stream is closed before
            // the recursion, which leaves one descriptor open per level.
            std::vector<std::string> names;
            while (dirent *e = ::readdir(d)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                names.emplace_back(e->d_name);
            }
            ::closedir(d);
            for (const auto &n : names) removeAt(dir.fd, n, shown + "/" + n, first);
        }
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return;
        // errno is saved at once, as clearImmutable makes system calls of its own that overwrite
        // it.
        int e = errno;
        if (e == EPERM && clearImmutable(dirfd, name.c_str())) {
            HSMLog(5, "_removefile_error_callback", "Unset UF_IMMUTABLE on %s", shown);
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return;
            e = errno;
            HSMLog(3, "_removefile_error_callback", "unlink of %s failed: %s", shown, errnoText(e));
        }
        record(e);
        return;
    }
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) return;
    int e = errno;
    // Limited to regular files, because clearing the flag means opening the item, and opening a
    // device can have effects of its own. A link, socket or pipe that gives EPERM goes straight to
    // record.
    if (e == EPERM && S_ISREG(st.st_mode) && clearImmutable(dirfd, name.c_str())) {
        HSMLog(5, "_removefile_error_callback", "Unset UF_IMMUTABLE on %s", shown);
        if (::unlinkat(dirfd, name.c_str(), 0) == 0) return;
        e = errno;
        HSMLog(3, "_removefile_error_callback", "unlink of %s failed: %s", shown, errnoText(e));
    }
    record(e);
}

// --- copy -------------------------------------------------------------------

void copyXattrs(int from, int to) {
    std::vector<char> names(4096);
    ssize_t n = ::flistxattr(from, names.data(), names.size());
    // The first guess of 4096 bytes suits nearly any list. On ERANGE a call with size 0 asks for
    // the length needed, and the list is read again into a buffer of that size. If it fails even
    // so, n is negative and the loop below does not run.
    if (n < 0 && errno == ERANGE) {
        n = ::flistxattr(from, nullptr, 0);
        if (n > 0) {
            names.resize(static_cast<size_t>(n));
            n = ::flistxattr(from, names.data(), names.size());
        }
    }
    for (ssize_t i = 0; i < n;) {
        const char *name = names.data() + i;
        // 65536 bytes is the Linux limit for one attribute value, so a value cannot be too long
        // for this buffer.
        std::vector<char> value(65536);
        const ssize_t v = ::fgetxattr(from, name, value.data(), value.size());
        if (v >= 0) ::fsetxattr(to, name, value.data(), static_cast<size_t>(v), 0);
        // The list is a run of names, each ended by a zero byte. With "user.a" and "user.b" the
        // first name takes 6 + 1 bytes, so i goes from 0 to 7, where the second begins.
        i += static_cast<ssize_t>(std::strlen(name)) + 1;
    }
}

// Guards the copy fault here and the remove fault further down, which tests set through
// HSMFileManager. An empty name means that no fault is set.
std::mutex gFaultMutex;
std::string gFaultName;
int gFaultErrno = 0;

// Copies one regular file by name between two open directories and returns 0 or an errno value. On
// a failure after the destination was made, the partial file stays; the caller decides whether to
// clear it away.
int copyFile(int srcDir, const char *srcName, int dstDir, const char *dstName) {
    {
        std::lock_guard lock(gFaultMutex);
        // The fault is compared with the bare name, so it strikes a file of that name at whatever
        // depth of the tree it lies.
        if (!gFaultName.empty() && gFaultName == srcName) return gFaultErrno;
    }
    // Whoever writes the source's folder may have put something else there
    // since it was looked at: it is opened without waiting, so a pipe holds
    // nothing up, and judged, owner and mode too, by what was opened. A pipe,
    // socket or device is left out as at the look; a folder fails the copy.
    Fd in(::openat(srcDir, srcName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!in) return errno;
    struct stat st {};
    if (::fstat(in.fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode)) return 0;
    // O_EXCL makes an existing destination fail with EEXIST, so a copy neither overwrites a file
    // nor writes through a link. The mode given here is cut down by the umask, which is why fchmod
    // sets it again at the end.
    Fd out(::openat(dstDir, dstName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
    if (!out) return errno;
    // FICLONE lets the new file share the source's blocks, which takes little time or space.
    // Whatever the reason it fails for, the plain copy below takes over.
    if (::ioctl(out.fd, FICLONE, in.fd) != 0) {
        // No clone on this volume (or across volumes): copy the bytes.
        char buffer[65536];
        for (;;) {
            const ssize_t r = ::read(in.fd, buffer, sizeof buffer);
            if (r < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (r == 0) break;
            // write may take fewer bytes than offered, so the loop goes on from where it stopped.
            // If 65536 bytes were read and 40000 written, the next call offers the 25536 that are
            // left.
            for (ssize_t done = 0; done < r;) {
                const ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(r - done));
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return errno;
                }
                done += w;
            }
        }
    }
    // A process that is not root usually may not give files away, so there a failed chown is
    // accepted and the copy belongs to the caller. For root it is a real error. The order matters:
    // chown clears set-user-ID bits and file capabilities, so the mode and the attributes have to
    // be put on after it.
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0 && ::geteuid() == 0) return errno;
    ::fchmod(out.fd, st.st_mode & 07777);
    copyXattrs(in.fd, out.fd);
    return 0;
}

// Copies an item of whatever kind, going down into directories. It returns 0 or the errno of the
// first failure and stops there, leaving behind what was copied so far. An existing destination is
// refused rather than merged, since symlinkat, mkdirat and the O_EXCL open give EEXIST.
int copyTree(int srcDir, const std::string &srcName, int dstDir, const std::string &dstName) {
    struct stat st {};
    if (::fstatat(srcDir, srcName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        // readlinkat does not end its result with a zero byte. The buffer has one byte more than
        // PATH_MAX so that there is room to add it.
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlinkat(srcDir, srcName.c_str(), target.data(), PATH_MAX);
        if (n < 0) return errno;
        target[static_cast<size_t>(n)] = 0;
        // The link text is copied as it stands, so a relative link resolves from its new place.
        if (::symlinkat(target.data(), dstDir, dstName.c_str()) != 0) return errno;
        ::fchownat(dstDir, dstName.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW);
        return 0;
    }
    if (S_ISREG(st.st_mode)) return copyFile(srcDir, srcName.c_str(), dstDir, dstName.c_str());
    if (!S_ISDIR(st.st_mode)) return 0;  // devices, sockets and fifos are not copied
    Fd in(::openat(srcDir, srcName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno;
    // The folder starts as 0700 and gets its own mode after its contents. A source folder of mode
    // 0555 could otherwise not be filled by an ordinary user, and others cannot look in while it
    // is half done.
    if (::mkdirat(dstDir, dstName.c_str(), 0700) != 0) return errno;
    Fd out(::openat(dstDir, dstName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return errno;
    DIR *d = ::fdopendir(::dup(in.fd));
    if (!d) return errno;
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto &n : names) {
        if (int e = copyTree(in.fd, n, out.fd, n)) return e;
    }
    ::fchown(out.fd, st.st_uid, st.st_gid);
    ::fchmod(out.fd, st.st_mode & 07777);
    copyXattrs(in.fd, out.fd);
    return 0;
}

// --- access lists -----------------------------------------------------------

constexpr uint32_t kPermRead = 0x2, kPermWrite = 0x4, kPermExecute = 0x8, kPermDelete = 0x10, kPermAppend = 0x20,
                   kPermDeleteChild = 0x40;
// applyExtendedAcl reads three of these: the two inherit flags put an entry in the default list,
// and kFlagOnlyInherit keeps it out of the item's own list. kFlagInherited changes nothing there.
constexpr uint32_t kFlagInherited = 0x10, kFlagFileInherit = 0x20, kFlagDirectoryInherit = 0x40,
                   kFlagOnlyInherit = 0x100;

// One allow entry for "systemusers" in the extended model.
struct ExtendedEntry {
    uint32_t permissions = 0;
    uint32_t flags = 0;
};
struct ExtendedACL {
    std::vector<ExtendedEntry> entries;
};

// Looks the group up by name and falls back on the fixed id if there is no such group. Either way
// the id is turned into the host's before it goes into an ACL.
gid_t systemUsersGid() {
    auto group = platform::users::groupNamed("systemusers");
    return platform::users::hostGID(group ? group->gid : platform::users::kSystemUsersGID);
}

// Adds one named group entry to *acl, folding the finer extended permissions into read, write and
// execute. The list is passed by pointer because acl_create_entry may move it. On failure a
// half-filled entry can remain in the list, so the caller has to free the list, as buildAcl does.
bool addGroupEntry(acl_t *acl, gid_t gid, uint32_t permissions, bool directory, Error *error) {
    acl_entry_t entry;
    if (acl_create_entry(acl, &entry) != 0) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_create_entry() failed: %s", errnoText(errno));
        return false;
    }
    acl_permset_t set;
    if (acl_get_permset(entry, &set) != 0) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_get_permset() failed: %s", errnoText(errno));
        return false;
    }
    acl_clear_perms(set);
    // Write, append, delete and delete-child all become the one write bit. For a directory, 0x624
    // contains 0x4 and 0x20 but neither 0x2 nor 0x8, so it gives write, plus execute from the rule
    // below, and no read. 0x3FFE contains all six named bits and gives rwx.
    const bool write = permissions & (kPermWrite | kPermAppend | kPermDelete | kPermDeleteChild);
    if (permissions & kPermRead) acl_add_perm(set, ACL_READ);
    if (write) acl_add_perm(set, ACL_WRITE);
    // Making entries in a directory needs search as well as write.
    if ((permissions & kPermExecute) || (directory && write)) acl_add_perm(set, ACL_EXECUTE);
    if (acl_set_permset(entry, set) != 0) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_set_permset() failed: %s", errnoText(errno));
        return false;
    }
    if (acl_set_tag_type(entry, ACL_GROUP) != 0) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_set_tag_type() failed: %s", errnoText(errno));
        return false;
    }
    if (acl_set_qualifier(entry, &gid) != 0) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_set_qualifier() failed: %s", errnoText(errno));
        return false;
    }
    return true;
}

// A POSIX ACL whose base entries come from mode, with a named entry per
// given entry. keepModeMask: the mask is the mode's group bits (so the mode
// stays as it is); else the mask admits the named entries in full.
acl_t buildAcl(mode_t mode, const std::vector<uint32_t> &permissions, bool directory, bool keepModeMask,
               Error *error) {
    // acl_from_mode supplies the three entries for owner, group and others that a valid ACL must
    // have. Mode 0 gives them no rights at all, which leaves access to the named group entry.
    acl_t acl = acl_from_mode(mode & 0777);
    if (!acl) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_init() failed: %s", errnoText(errno));
        return nullptr;
    }
    const gid_t gid = systemUsersGid();
    // All entries are made for the same group, and a POSIX ACL may name a group once. The
    // permissions list must therefore hold at most one value, as it does for the three lists built
    // below.
    for (uint32_t p : permissions) {
        if (!addGroupEntry(&acl, gid, p, directory, error)) {
            acl_free(acl);
            return nullptr;
        }
    }
    // Once an ACL has a mask, the group bits shown in the file's mode are the mask. Building it
    // from those bits leaves the mode unchanged: 0770 gives a mask of rwx and 0750 one of r-x. The
    // mask also caps what the named group gets.
    if (keepModeMask) {
        acl_entry_t mask;
        if (acl_create_entry(&acl, &mask) == 0) {
            acl_set_tag_type(mask, ACL_MASK);
            acl_permset_t set;
            acl_get_permset(mask, &set);
            acl_clear_perms(set);
            if (mode & S_IRGRP) acl_add_perm(set, ACL_READ);
            if (mode & S_IWGRP) acl_add_perm(set, ACL_WRITE);
            if (mode & S_IXGRP) acl_add_perm(set, ACL_EXECUTE);
            acl_set_permset(mask, set);
        }
    } else if (acl_calc_mask(&acl) != 0) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "acl_calc_mask() failed: %s", errnoText(errno));
        acl_free(acl);
        return nullptr;
    }
    return acl;
}

// Writes the extended list on the item held by fd (a directory descriptor,
// or an O_PATH descriptor of a file): entries that apply to the item itself
// become its access list, inheritable ones its default list.
int applyExtendedAcl(int fd, bool directory, const ExtendedACL &ext, mode_t mode, bool keepMode) {
    std::vector<uint32_t> access, inherited;
    for (const auto &e : ext.entries) {
        // One entry can land in both lists. That of directoryAcl does, as it applies to the folder
        // and is inherited; the first of topLevelAcl goes to the default list and the second to
        // the access list.
        if (!(e.flags & kFlagOnlyInherit)) access.push_back(e.permissions);
        if (directory && (e.flags & (kFlagFileInherit | kFlagDirectoryInherit))) inherited.push_back(e.permissions);
    }
    // acl_set_file takes a path, and a file held by an O_PATH descriptor cannot be changed through
    // the descriptor itself, so both go by way of /proc.
    const std::string at = procPath(fd);
    acl_t a = buildAcl(mode, access, directory, keepMode, nullptr);
    // If the build failed without leaving an errno, EINVAL stands in, because a 0 would tell the
    // caller that the list was set.
    if (!a) return errno ? errno : EINVAL;
    int rc = acl_set_file(at.c_str(), ACL_TYPE_ACCESS, a);
    int e = rc == 0 ? 0 : errno;
    acl_free(a);
    if (e || !directory) return e;
    // With nothing to inherit, a default list from earlier is taken away, or new items would go on
    // receiving it.
    if (inherited.empty()) {
        acl_delete_def_file(at.c_str());
        return 0;
    }
    // What is made below starts from base entries without rights. The mask is worked out from the
    // inherited entry, so the group gets that entry in full.
    acl_t d = buildAcl(0, inherited, true, false, nullptr);
    if (!d) return errno ? errno : EINVAL;
    rc = acl_set_file(at.c_str(), ACL_TYPE_DEFAULT, d);
    e = rc == 0 ? 0 : errno;
    acl_free(d);
    return e;
}

ExtendedACL topLevelAcl() {
    // Inherited only by what is made below it; the second lets the group
    // make files and sub-directories in the top directory itself.
    return {{{0x3FFE, kFlagFileInherit | kFlagDirectoryInherit | kFlagOnlyInherit}, {0x624, 0}}};
}
// The 0x40 bit, delete-child, is the one difference between this value and the 0x3FBE for files.
// Both come out as rwx once folded into POSIX permissions.
ExtendedACL directoryAcl() { return {{{0x3FFE, kFlagFileInherit | kFlagDirectoryInherit}}}; }
ExtendedACL fileAcl() { return {{{0x3FBE, kFlagInherited}}}; }

// --- descriptor walk ----------------------------------------------------------

// Visits the tree under root: each entry with its parent's descriptor and
// an item descriptor (a directory descriptor, or O_PATH for the rest),
// opened without following links. Mount points are not crossed.
struct Walker {
    const std::function<bool(const HSMTreeEntry &, int itemFd, Error *)> &visit;
    dev_t device = 0;
    Error *error;

    bool entry(int parentFd, const std::string &name, const std::string &path, int depth) {
        struct stat st {};
        const char *n = name.c_str();
        if (::fstatat(parentFd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (error) *error = HSM_POSIX_ERROR(errno, "Error for path %s: %s", path, errnoText(errno));
            return false;
        }
        // The root's device is the measure for the whole walk and has to be set before the
        // comparison below.
        if (depth == 0) device = st.st_dev;
        HSMTreeEntry e;
        e.path = path;
        e.depth = depth;
        e.st = st;
        e.parentFd = parentFd;
        e.name = name;
        // A directory on another device is a mount point: it is shown to the visitor once, like a
        // file, and not entered.
        if (!S_ISDIR(st.st_mode) || st.st_dev != device) {
            // O_PATH gives a handle on the item without opening it for reading, so pipes do not
            // block, and with O_NOFOLLOW a link yields the link itself. A failed open is not an
            // error here: the visitor gets -1 and has to check for it.
            Fd item(::openat(parentFd, n, O_PATH | O_NOFOLLOW | O_CLOEXEC));
            return visit(e, item.fd, error);
        }
        Fd dir(::openat(parentFd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dir) {
            if (error) *error = HSM_POSIX_ERROR(errno, "Error for path %s: %s", path, errnoText(errno));
            return false;
        }
        if (!visit(e, dir.fd, error)) return false;
        DIR *d = ::fdopendir(::dup(dir.fd));
        if (!d) {
            if (error) *error = HSM_POSIX_ERROR(errno, "Error for path %s: %s", path, errnoText(errno));
            return false;
        }
        // The children are listed after the first visit, so what the visitor changed in the folder
        // is taken into account, and the list is complete before the walk goes further down.
        std::vector<std::string> names;
        while (dirent *de = ::readdir(d)) {
            if (!std::strcmp(de->d_name, ".") || !std::strcmp(de->d_name, "..")) continue;
            names.emplace_back(de->d_name);
        }
        ::closedir(d);
        for (const auto &child : names) {
            if (!entry(dir.fd, child, path + "/" + child, depth + 1)) return false;
        }
        // The same entry is sent again, with the stat values taken before the first visit. A
        // visitor that changed owner or mode sees the old ones here.
        e.postOrder = true;
        return visit(e, dir.fd, error);
    }
};

bool walkTree(const std::string &root, Error *error,
              const std::function<bool(const HSMTreeEntry &, int itemFd, Error *)> &visit) {
    Walker w{visit, 0, error};
    // The root itself is opened from its parent, without following a link
    // in its last component.
    const std::string parent = deletingLastPathComponent(root);
    Fd parentFd(::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) {
        if (error) *error = HSM_POSIX_ERROR(errno, "fts_open failed for %s with error %s", root, errnoText(errno));
        return false;
    }
    return w.entry(parentFd.fd, lastPathComponent(root), root, 0);
}

}  // namespace

namespace {
std::string gRemoveFaultName;
int gRemoveFaultErrno = 0;
}  // namespace

// An empty name turns the fault off. The name is compared with the last component of the URL
// passed to removeItemAtURLError, so items removed deeper in a tree are not affected.
void HSMFileManager::setRemoveFaultForTesting(std::string name, int errnum) {
    std::lock_guard lock(gFaultMutex);
    gRemoveFaultName = std::move(name);
    gRemoveFaultErrno = errnum;
}

void HSMFileManager::setCopyFaultForTesting(std::string name, int errnum) {
    std::lock_guard lock(gFaultMutex);
    gFaultName = std::move(name);
    gFaultErrno = errnum;
}

HSMFileManager &HSMFileManager::defaultManager() {
    // The object is made on first use and not deleted, so code that runs while the process exits
    // can still call it.
    static auto *manager = new HSMFileManager;
    return *manager;
}

// Removes an item and all below it, and succeeds if there was nothing to remove. When it fails,
// part of the tree may be gone already, because removeAt carries on past errors; the error
// reported is the first one met.
bool HSMFileManager::removeItemAtURLError(const std::string &url, Error *error) {
    if (url.empty()) {
        if (error) *error = HSM_POSIX_ERROR(EFAULT, "nil url passed to -removeItemAtURL:error:");
        return false;
    }
    {
        std::lock_guard lock(gFaultMutex);
        if (!gRemoveFaultName.empty() && lastPathComponent(url) == gRemoveFaultName) {
            if (error) *error = HSM_POSIX_ERROR(gRemoveFaultErrno, "removefile of %@ failed: %s", url, errnoText(gRemoveFaultErrno));
            return false;
        }
    }
    const std::string parent = deletingLastPathComponent(url);
    Fd parentFd(::open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) {
        // If the parent folder is missing, so is the item, and that counts as removed.
        if (errno == ENOENT) return true;
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "removefile of %@ failed: %s", url, errnoText(e));
        return false;
    }
    int first = 0;
    removeAt(parentFd.fd, lastPathComponent(url), url, &first);
    if (first != 0) {
        if (error) *error = HSM_POSIX_ERROR(first, "removefile of %@ failed: %s", url, errnoText(first));
        return false;
    }
    return true;
}

// Succeeds if the directory exists already, and then leaves its mode as it is. The owner and the
// protection class are applied to the last directory alone, not to the ones made on the way. An
// owner of 0 and a class of -1 each mean to leave that property as it is.
bool HSMFileManager::createDirectoryAtURLWithIntermediateDirectoriesModeOwnerClassError(
    const std::string &url, bool intermediates, mode_t mode, uint32_t owner, int protectionClass, Error *error) {
    if (intermediates) {
        std::string sofar;
        for (const auto &c : pathComponents(url)) {
            sofar = sofar.empty() ? c : appendingPathComponent(sofar, c);
            // For "/a/b" the components are "/", "a" and "b", so sofar becomes "/", "/a" and
            // "/a/b". The root needs no mkdir and is skipped.
            if (sofar == "/") continue;
            if (::mkdir(sofar.c_str(), mode) != 0 && errno != EEXIST) {
                const int e = errno;
                if (error) *error = HSM_POSIX_ERROR(e, "mkpath_np of %s failed: %s", url, errnoText(e));
                return false;
            }
        }
    } else if (::mkdir(url.c_str(), mode) != 0 && errno != EEXIST) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "mkdir of %s failed: %s", url, errnoText(e));
        return false;
    }
    // With neither class nor owner to set there is no need to open the directory.
    if (protectionClass == -1 && owner == 0) return true;
    // The directory is opened without following a link in its last
    // component, so a link planted there is refused, not followed.
    Fd dir(::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "opendir of %s failed: %s", url, errnoText(e));
        return false;
    }
    if (const int e = protectionClass == -1 ? 0 : platform::keystore::setProtectionClass(dir.fd, protectionClass);
        e != 0) {
        if (error)
            *error = HSM_POSIX_ERROR(e, "Failed to setclass(%d) on directory %s: %s", protectionClass, url,
                                     errnoText(e));
        return false;
    }
    if (owner != 0) {
        // The result is dropped on purpose: a directory that could not be given to its owner still
        // counts as created.
        const int rc = ::fchown(dir.fd, platform::users::hostUID(owner), platform::users::hostGID(owner));
        (void)rc;
    }
    return true;
}

// Makes the folders of relative one below the other, starting from an open descriptor of base. The
// walk passes from descriptor to descriptor instead of resolving the joined path, which is built
// for the error message alone.
bool HSMFileManager::createDirectoryBeneathURLWithIntermediateDirectoriesModeOwnerError(const std::string &base,
                                                                                     const std::string &relative,
                                                                                     mode_t mode, uint32_t owner,
                                                                                     Error *error) {
    const std::string url = appendingPathComponent(base, relative);
    Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int failure = dir ? 0 : errno;
    const std::vector<std::string> names = platform::paths::folderNames(relative);
    // A relative path without names is refused. Otherwise dir would still be the base, and the
    // chown below would change the owner of the base itself.
    if (!failure && names.empty()) failure = EINVAL;
    if (!failure) {
        platform::paths::FolderWalk how;
        how.makeMode = mode;
        dir = Fd(platform::paths::openFolderPathBelow(dir.fd, names, how));
        if (!dir) failure = errno;
    }
    if (failure) {
        if (error) *error = HSM_POSIX_ERROR(failure, "mkpath_np of %s failed: %s", url, errnoText(failure));
        return false;
    }
    if (owner != 0) {
        const int rc = ::fchown(dir.fd, platform::users::hostUID(owner), platform::users::hostGID(owner));
        (void)rc;
    }
    return true;
}

bool HSMFileManager::_copyItemAtURLToURLFailIfSrcMissingError(const std::string &src, const std::string &dst,
                                                              bool failIfSrcMissing, Error *error) {
    struct stat st {};
    // The source is looked at beforehand just to turn a missing one into success. When a missing
    // source is to fail, copyTree finds it and returns ENOENT.
    if (!failIfSrcMissing && ::lstat(src.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "stat of %@ failed: %s", src, errnoText(e));
        return false;
    }
    const std::string sp = deletingLastPathComponent(src), dp = deletingLastPathComponent(dst);
    Fd sdir(::open(sp.empty() ? "/" : sp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd ddir(::open(dp.empty() ? "/" : dp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int e = !sdir || !ddir ? errno : copyTree(sdir.fd, lastPathComponent(src), ddir.fd, lastPathComponent(dst));
    if (e) {
        if (error) *error = HSM_POSIX_ERROR(e, "copyfile of %@ to %@ failed: %s", src, dst, errnoText(e));
        return false;
    }
    return true;
}

// After success the item is at dst, though a source that could not be removed after a copy may
// still exist as well.
bool HSMFileManager::_moveItemAtURLToURLFailIfSrcMissingError(const std::string &src, const std::string &dst,
                                                              bool failIfSrcMissing, Error *error) {
    struct stat st {};
    if (!failIfSrcMissing && ::lstat(src.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "stat of %@ failed: %s", src, errnoText(e));
        return false;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) return true;
    const int e = errno;
    // EXDEV means that the two paths lie on different volumes, which rename cannot bridge. Other
    // errors would meet a copy too, so they are reported at once.
    if (e != EXDEV) {
        if (error) *error = HSM_POSIX_ERROR(e, "rename of %@ to %@ failed: %s", src, dst, errnoText(e));
        return false;
    }
    // This must be asked before copying. copyTree fails on a destination that exists, and without
    // this answer the clean-up below would take that older item for a partial copy and delete it.
    const bool existedBefore = ::lstat(dst.c_str(), &st) == 0;
    Error copyError;
    if (!_copyItemAtURLToURLFailIfSrcMissingError(src, dst, true, &copyError)) {
        // A partial copy must not stay at the destination.
        if (!existedBefore) {
            Error ignored;
            removeItemAtURLError(dst, &ignored);
        }
        if (error) *error = copyError;
        return false;
    }
    Error removeError;
    // By now the copy is complete, so a source that will not go away is logged and the move still
    // counts as done.
    if (!removeItemAtURLError(src, &removeError))
        HSMLOG(3, "Failed to remove move source after copy at %@ : %@", src, removeError.description());
    return true;
}

std::optional<std::string> HSMFileManager::createTemporaryDirectoryInDirectoryURLWithNamePrefixError(
    const std::string &parent, const std::string &prefix, Error *error) {
    if (error) *error = Error();
    // mkdtemp replaces the six X characters in place with a unique ending and makes the directory
    // with mode 0700. This is why path is not const and why it holds the final name afterwards.
    std::string path = appendingPathComponent(parent, prefix + "XXXXXX");
    if (!::mkdtemp(path.data())) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "Failed to create temp dir at path %s : %s", path, errnoText(e));
        return std::nullopt;
    }
    return path;
}

bool HSMFileManager::_traverseDirectoryErrorWithBlock(
    const std::string &root, Error *error, const std::function<bool(const HSMTreeEntry &, Error *)> &visitor) {
    // Leaves out the item descriptor. This visitor gets the parent's descriptor and the name in
    // the entry instead, and sees directories both before and after their children.
    return walkTree(root, error, [&](const HSMTreeEntry &e, int, Error *err) { return visitor(e, err); });
}

// Sets the list on the top directory alone. Its mode supplies the base entries and the mask, so
// the mode stays the same, and what is made below later inherits the group's entry.
bool HSMFileManager::setTopLevelSystemContainerACLAtURLError(const std::string &url, Error *error) {
    Fd dir(::open(url.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    const int e = !dir ? errno
                  : ::fstat(dir.fd, &st) != 0 ? errno
                                              : applyExtendedAcl(dir.fd, true, topLevelAcl(), st.st_mode, true);
    if (e) {
        if (error) *error = HSM_ERROR(kHSMErrorACL, true, "Failed to set ACL on %@: %s", url, errnoText(e));
        return false;
    }
    return true;
}

// Gives the tree to nobody, takes away the ordinary mode bits and lets access depend on the
// systemusers entry. A step that fails for one item is logged and the walk goes on, so a false
// result means that the walk itself failed.
bool HSMFileManager::standardizeACLsAtURLIsSystemContainerError(const std::string &url, bool isSystemContainer,
                                                                Error *error) {
    const uid_t nobody = platform::users::hostUID(platform::users::kNobodyUID);
    const gid_t nobodyGroup = platform::users::hostGID(platform::users::kNobodyUID);
    return walkTree(url, error, [&](const HSMTreeEntry &e, int fd, Error *) {
        if (e.postOrder || fd < 0) return true;
        if (containsMetadataName(e.path)) return true;
        if (S_ISLNK(e.st.st_mode)) {
            // A link has no list of its own here; its target is left alone.
            if (::fchownat(fd, "", nobody, nobodyGroup, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
                HSMLog(3, "standardizeACLsAtURL", "Could not chown %s: %s", e.path, errnoText(errno));
            return true;
        }
        const bool dir = S_ISDIR(e.st.st_mode);
        // The top of a system container keeps its owner and its mode; just its list is replaced.
        if (dir && isSystemContainer && e.depth == 0) {
            if (int rc = applyExtendedAcl(fd, true, topLevelAcl(), e.st.st_mode, true))
                HSMLog(3, "standardizeACLsAtURL", "Failed to set top level ACL on dir %s: %s", e.path, errnoText(rc));
            return true;
        }
        if (::fchownat(fd, "", nobody, nobodyGroup, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            HSMLog(3, "standardizeACLsAtURL", "Could not chown %s: %s", e.path, errnoText(errno));
        // The chmod must come before the ACL. On an item with an ACL, chmod 0 would set the mask
        // to nothing and so void the group's entry. The /proc path is used because fchmod refuses
        // an O_PATH descriptor.
        if (::chmod(procPath(fd).c_str(), 0) != 0)
            HSMLog(3, "standardizeACLsAtURL", "Could not chmod %s: %s", e.path, errnoText(errno));
        if (S_ISDIR(e.st.st_mode) || S_ISREG(e.st.st_mode)) {
            // With mode 0 the base entries are empty and the mask is that of the group's entry, so
            // a file ends up with group rwx and shows as mode 0070.
            if (int rc = applyExtendedAcl(fd, dir, dir ? directoryAcl() : fileAcl(), 0, false))
                HSMLog(3, "standardizeACLsAtURL", "Failed to set ACL on dir %s: %s", e.path, errnoText(rc));
        }
        return true;
    });
}

// Goes through the containers directly in url, which is one level down. A container that fails
// does not stop the others; the result is then false and *error holds the last failure. A missing
// or empty directory is a success.
bool HSMFileManager::standardizeAllSystemContainerACLsAtURLError(const std::string &url, Error *error) {
    Error listError;
    auto items = urlsForItemsInDirectoryAtURLError(url, &listError);
    if (!items) {
        if (isPOSIXError(listError, ENOENT)) return true;
        HSMLOG(3, "Failed to get items at URL%@ : %@", url, listError.description());
        if (error) *error = listError;
        return false;
    }
    if (items->empty()) return true;
    std::string list;
    for (const auto &i : *items) list += (list.empty() ? "" : ", ") + i;
    HSMLOG(5, "Potential containers requiring ACL migration: %@", list);
    bool ok = true;
    for (const auto &item : *items) {
        Error e;
        if (!standardizeACLsForSystemContainerAtURLError(item, &e)) {
            HSMLOG(3, "Failed to set system container ACL at %@: %@", item, e.description());
            ok = false;
            if (error) *error = e;
        }
    }
    return ok;
}

// Gives items the same owner and one of two modes. As in the ACL pass, failures on single items
// are logged and skipped, and metadata files are left as they are.
bool HSMFileManager::standardizeOwnershipAtURLToUIDGIDError(const std::string &url, uint32_t uid, uint32_t gid,
                                                            Error *error) {
    const uid_t hu = platform::users::hostUID(uid);
    const gid_t hg = platform::users::hostGID(gid);
    const bool ok = walkTree(url, error, [&](const HSMTreeEntry &e, int fd, Error *) {
        if (e.postOrder || fd < 0 || containsMetadataName(e.path)) return true;
        // The chown is skipped where owner and group are right already. It comes before the chmod,
        // as a change of owner can itself alter the mode bits.
        if ((e.st.st_uid != hu || e.st.st_gid != hg) &&
            ::fchownat(fd, "", hu, hg, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            HSMLog(3, "standardizeOwnershipAtURL", "Could not chown %s: %s", e.path, errnoText(errno));
        if (S_ISLNK(e.st.st_mode)) return true;  // links have no mode of their own here
        // One execute bit for anybody makes the file executable for all: 0700 becomes 0755, while
        // 0600 becomes 0644. Set-user-ID and sticky bits are dropped.
        const mode_t mode = (S_ISDIR(e.st.st_mode) || (e.st.st_mode & 0111)) ? 0755 : 0644;
        if (::chmod(procPath(fd).c_str(), mode) != 0)
            HSMLog(3, "standardizeOwnershipAtURL", "Could not chmod %s: %s", e.path, errnoText(errno));
        return true;
    });
    return ok;
}

// Lists the direct contents as full paths, in the order the directory yields them. An empty vector
// means an empty directory and nullopt a failure, so callers have to tell the two apart.
std::optional<std::vector<std::string>> HSMFileManager::urlsForItemsInDirectoryAtURLError(const std::string &url,
                                                                                         Error *error) {
    DIR *d = ::opendir(url.c_str());
    if (!d) {
        const int e = errno;
        if (e != ENOENT) HSMLog(3, "_IterateDirectory", "opendir of %s failed: %s", url, errnoText(e));
        if (error) *error = HSM_POSIX_ERROR(e, "_IterateDirectory for %@ returned %s", url, errnoText(e));
        return std::nullopt;
    }
    std::vector<std::string> out;
    // readdir returns null both at the end and on an error, and errno alone tells which. It is
    // cleared before the first read, and again after an entry is stored, as the calls in between
    // may set it.
    errno = 0;
    while (dirent *e = ::readdir(d)) {
        // Drops "." and "..", and hidden items with them.
        if (e->d_name[0] == '.') continue;
        out.push_back(appendingPathComponent(url, e->d_name));
        errno = 0;
    }
    const int e = errno;
    ::closedir(d);
    // A listing that broke off midway is thrown away, so a caller does not take part of the
    // contents for the whole.
    if (e) {
        if (error) *error = HSM_POSIX_ERROR(e, "_IterateDirectory for %@ returned %s", url, errnoText(e));
        return std::nullopt;
    }
    return out;
}

// lstat looks at the item itself, so a link whose target is missing still exists by this test.
// _realPathWhatExistsInPath depends on that.
bool HSMFileManager::itemExistsAtURL(const std::string &url) {
    struct stat st {};
    if (::lstat(url.c_str(), &st) == 0) return true;
    if (errno != ENOENT) HSMLOG(3, "Failed to determine if %@ exists: %s", url, errnoText(errno));
    return false;
}

// Not the opposite of itemExistsAtURL: when lstat fails for another reason, such as EACCES, both
// return false. Use the one whose true answer you need to be sure of.
bool HSMFileManager::itemDoesNotExistAtURL(const std::string &url) {
    struct stat st {};
    if (::lstat(url.c_str(), &st) == 0) return false;
    if (errno == ENOENT) return true;
    HSMLOG(3, "Failed to determine if %@ exists: %s", url, errnoText(errno));
    return false;
}

bool HSMFileManager::dataProtectionClassOfItemAtURLClassError(const std::string &url, int *protectionClass,
                                                              Error *error) {
    // O_NONBLOCK keeps the open from hanging on a pipe, and O_NOFOLLOW makes a link in the last
    // component fail instead of reporting the class of its target.
    Fd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "Failed to open %s : %s", url, errnoText(e));
        return false;
    }
    int c = 0;
    if (const int e = platform::keystore::getProtectionClass(fd.fd, &c); e != 0) {
        if (error) *error = HSM_POSIX_ERROR(e, "Failed to getclass of file %s: %s", url, errnoText(e));
        return false;
    }
    if (protectionClass) *protectionClass = c;
    return true;
}

// The class is read and set through the same descriptor, so the predicate judges the very file
// that is changed, even if the name is given to another file in between.
bool HSMFileManager::setDataProtectionClassOfItemAtURLToClassIfPredicateError(
    const std::string &url, int protectionClass, const std::function<bool(int)> &predicate, Error *error) {
    Fd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "Failed to open %s : %s", url, errnoText(e));
        return false;
    }
    if (predicate) {
        int current = 0;
        if (const int e = platform::keystore::getProtectionClass(fd.fd, &current); e != 0) {
            if (error) *error = HSM_POSIX_ERROR(e, "Failed to getclass of file %s: %s", url, errnoText(e));
            return false;
        }
        // A predicate that says no is not an error: the class stays as it is and the call
        // succeeds. Without a predicate the class is set whatever it was before.
        if (!predicate(current)) return true;
    }
    if (const int e = platform::keystore::setProtectionClass(fd.fd, protectionClass); e != 0) {
        if (error)
            *error = HSM_POSIX_ERROR(e, "Failed to setclass(%d) on file %s: %s", protectionClass, url, errnoText(e));
        return false;
    }
    return true;
}

void HSMFileManager::printDirectoryStructureAtURL(const std::string &url) {
    Error error;
    walkTree(url, &error, [&](const HSMTreeEntry &e, int, Error *) {
        if (!e.postOrder) HSMLog(3, "printDirectoryStructureAtURL", "\tOrphaned File: %s", e.path);
        return true;
    });
}

// Adds up the space allocated to what lies below url. Directories are worked through from a queue
// rather than by recursion, so depth costs no stack or descriptors. Folders and entries that
// cannot be read are logged and left out, so the total may be too low. The blocks of the
// directories themselves are not counted.
uint64_t HSMFileManager::diskUsageForURL(const std::string &url) {
    if (url.empty()) {
        HSMLOG(3, "Failed to get path to url %@", url);
        return 0;
    }
    std::deque<std::string> queue{url};
    // Holds files with several hard links by device and inode, since an inode number is unique
    // within one device alone.
    std::set<std::pair<dev_t, ino_t>> seen;
    uint64_t total = 0;
    // One buffer serves for all directories, because each is read to its end before the next is
    // taken from the queue.
    std::vector<char> buffer(32768);
    while (!queue.empty()) {
        const std::string dir = queue.front();
        queue.pop_front();
        Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            HSMLOG(3, "Failed to open directory %@ : %s", dir, errnoText(errno));
            continue;
        }
        uint64_t entryNumber = 0;
        for (;;) {
            const long n = ::syscall(SYS_getdents64, fd.fd, buffer.data(), buffer.size());
            if (n == 0) break;
            if (n < 0) {
                HSMLOG(3, "getattrlistbulk on entry %llu in %@ returned error %s", entryNumber, dir, errnoText(errno));
                break;
            }
            for (long off = 0; off < n;) {
                // Mirrors the record that getdents64 writes. The name starts right after d_type
                // and runs to a zero byte, so the array length of 1 marks its place and not its
                // size.
                struct Dirent64 {
                    uint64_t d_ino;
                    int64_t d_off;
                    unsigned short d_reclen;
                    unsigned char d_type;
                    char d_name[1];
                };
                const auto *de = reinterpret_cast<const Dirent64 *>(buffer.data() + off);
                // A record of length 0 would keep the loop on the same spot for ever, and one that
                // goes past n would be read beyond the filled part of the buffer.
                if (de->d_reclen == 0 || off + de->d_reclen > n) break;
                off += de->d_reclen;
                ++entryNumber;
                const char *name = de->d_name;
                if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
                struct statx sx {};
                if (::statx(fd.fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                            STATX_TYPE | STATX_NLINK | STATX_INO | STATX_BLOCKS, &sx) != 0) {
                    HSMLOG(3, "Got error %s while processing entry %llu in %@", errnoText(errno), entryNumber, dir);
                    continue;
                }
                if (S_ISDIR(sx.stx_mode)) {
                    queue.push_back(dir + "/" + name);
                    continue;
                }
                // stx_blocks counts units of 512 bytes whatever the file system's block size, so 8
                // blocks are 4096 bytes. A sparse file counts with what it occupies, not with its
                // length.
                const uint64_t size = sx.stx_blocks * 512;
                // A file with one link cannot turn up again, so it does not need to be remembered
                // and the set stays small.
                if (sx.stx_nlink == 1) {
                    total += size;
                    continue;
                }
                const auto id = std::make_pair(static_cast<dev_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)),
                                               static_cast<ino_t>(sx.stx_ino));
                if (!seen.insert(id).second) {
                    HSMLOG(7, "Skipping hardlinked file at %@/%s", dir, name);
                    continue;
                }
                total += size;
            }
        }
    }
    return total;
}

// --- paths -----------------------------------------------------------------

std::vector<std::string> pathComponents(const std::string &path) {
    std::vector<std::string> out;
    if (!path.empty() && path[0] == '/') out.emplace_back("/");
    size_t i = 0;
    while (i < path.size()) {
        const size_t j = path.find('/', i);
        const size_t end = j == std::string::npos ? path.size() : j;
        if (end > i) out.push_back(path.substr(i, end - i));
        if (j == std::string::npos) break;
        i = j + 1;
    }
    return out;
}

std::string lastPathComponent(const std::string &path) {
    auto c = pathComponents(path);
    return c.empty() ? std::string() : c.back();
}

// "/a/b" gives "/a", "/a" gives "/", and "/" stays "/". A single relative name such as "a" gives
// an empty string.
std::string deletingLastPathComponent(const std::string &path) {
    auto c = pathComponents(path);
    if (c.size() <= 1) return c.empty() ? std::string() : c[0] == "/" ? "/" : std::string();
    c.pop_back();
    std::string out;
    for (const auto &x : c) out = out.empty() ? x : appendingPathComponent(out, x);
    return out;
}

std::string appendingPathComponent(const std::string &path, const std::string &component) {
    if (path.empty()) return component;
    // Without this case "/" and "a" would be joined as "//a". It is what lets component lists that
    // begin with "/" be put together again.
    if (path.back() == '/') return path + component;
    return path + "/" + component;
}

bool containsDotDotPathComponents(const std::string &path) {
    // Whole components are compared, so a name such as "a..b" is not taken for a step upwards.
    for (const auto &c : pathComponents(path))
        if (c == "..") return true;
    return false;
}

namespace {
// Joins the components from the given index to the end. An index equal to the size gives an empty
// string, which the caller below reads as nothing left over.
std::string joinComponents(const std::vector<std::string> &c, size_t from) {
    std::string out;
    for (size_t i = from; i < c.size(); ++i) out = out.empty() ? c[i] : appendingPathComponent(out, c[i]);
    return out;
}
}  // namespace

// Resolves links and dots in a path. With allow set, a path whose end does not exist yet is
// resolved as far as it does exist; without it, a missing part is a failure.
std::optional<std::string> HSMFileManager::_realPathForURLAllowNonExistentPathComponents(const std::string &url,
                                                                                         bool allow) {
    char buffer[PATH_MAX + 1] = {};
    if (::realpath(url.c_str(), buffer)) return std::string(buffer);
    const int e = errno;
    if (e == ENOENT && allow) return _realPathWhatExistsInPath(url);
    HSMLOG(3, "Failed to realpath %s : %s at %s", url, errnoText(e), buffer);
    return std::nullopt;
}

// Tries ever shorter beginnings of the path until one exists, resolves that and adds the rest as
// it was given. If "/var" is all there is of "/var/a/b", the attempts are "/var/a/b", "/var/a" and
// "/var", and "a/b" is added to the real path of "/var". The root alone is not tried, so a path
// with nothing there below "/" gives nullopt.
std::optional<std::string> HSMFileManager::_realPathWhatExistsInPath(const std::string &path) {
    const auto c = pathComponents(path);
    if (c.size() <= 1) return std::nullopt;
    for (size_t n = c.size(); n >= 2; --n) {
        std::vector<std::string> prefix(c.begin(), c.begin() + static_cast<long>(n));
        const std::string p = joinComponents(prefix, 0);
        if (!itemExistsAtURL(p)) continue;
        // Passing false keeps the two functions from calling each other without end: a link whose
        // target is missing fails here instead of coming back to this function.
        auto real = _realPathForURLAllowNonExistentPathComponents(p, false);
        // What exists but does not resolve is a dangling link: where it
        // leads is not known, so neither is where the path ends up.
        if (!real) return std::nullopt;
        const std::string rest = joinComponents(c, n);
        HSMLOG(7, "Realpathed %@ ; appending non-existing components %@", *real, rest);
        return rest.empty() ? *real : appendingPathComponent(*real, rest);
    }
    return std::nullopt;
}

// Follows a path by its text and counts its depth, failing as soon as it rises above the starting
// depth. From depth 2, "c/../d" goes 3, 2, 3 and passes; "../x" drops to 1 and fails, although it
// would end at 2 again.
bool HSMFileManager::_validateSymlinkWithStartingDepthAndEndingDepth(const std::string &path, unsigned startingDepth,
                                                                     unsigned *endingDepth) {
    if (path.empty()) return false;
    // A signed type is needed: from a starting depth of 0, a ".." gives -1, which an unsigned
    // counter would turn into a huge depth that passes.
    long depth = startingDepth;
    for (const auto &c : pathComponents(path)) {
        if (c == "..") {
            --depth;
        } else if (c != "." && c != "/" && !c.empty()) {
            ++depth;
        }
        if (depth < static_cast<long>(startingDepth)) return false;
    }
    if (endingDepth) *endingDepth = static_cast<unsigned>(depth);
    return true;
}

// Returns the real path of suspiciousURL if it lies at or below baseURL, else nullopt. Cheap tests
// on the text come first, then a look at the last component as a link, and at last the comparison
// of both real paths, which also catches links in the middle of the path.
std::optional<std::string> HSMFileManager::realPathForURLIfChildOfURL(const std::string &suspiciousURL,
                                                                      const std::string &baseURL) {
    if (suspiciousURL.empty() || baseURL.empty()) {
        HSMLOG(3, "The base path %@ and/or suspicious path %@ were nil", baseURL, suspiciousURL);
        return std::nullopt;
    }
    // Makes the two spellings comparable. "/private" is 8 characters long, so "/private/var/x"
    // becomes "/var/x" with its slash kept.
    auto dropPrivate = [](std::string p) { return p.rfind("/private/", 0) == 0 ? p.substr(8) : p; };
    const std::string base = dropPrivate(baseURL);
    const std::string suspicious = dropPrivate(suspiciousURL);
    // This compares characters, not components, so "/a/bc" passes for the base "/a/b". The
    // comparison at the end then finds "bc" against "b" and rejects it.
    if (suspicious.rfind(base, 0) != 0) {
        HSMLOG(3, "supiscious path %@ does not contain base path %@ as a prefix", suspicious, base);
        return std::nullopt;
    }
    if (containsDotDotPathComponents(suspicious)) {
        HSMLOG(3, "The suspicious path %@ contains '..' paths, which are invalid", suspicious);
        return std::nullopt;
    }
    char target[PATH_MAX + 1] = {};
    const ssize_t n = ::readlink(suspicious.c_str(), target, PATH_MAX);
    if (n < 0) {
        // EINVAL means that the item is not a link and ENOENT that it does not exist yet. Both are
        // allowed and go on to the real path checks.
        if (errno != EINVAL && errno != ENOENT) {
            HSMLOG(3, "Readlink failed: %s", errnoText(errno));
            return std::nullopt;
        }
    } else {
        if (target[0] == '/') {
            HSMLOG(3, "Rejecting %@ -> %s, as absolute symlinks are not allowed", suspicious, target);
            return std::nullopt;
        }
        // The depth of the base is the floor for the link's target, so both are counted by the
        // same function, the base from 0.
        unsigned baseDepth = 0;
        if (!_validateSymlinkWithStartingDepthAndEndingDepth(base, 0, &baseDepth)) {
            HSMLOG(3, "Failed to retrieve depth of %@", base);
            return std::nullopt;
        }
        // The target is taken relative to the folder that holds the link. For base "/a/b" and a
        // link "/a/b/c/link" to "../../x", rel is "/c" and built is "/c/../../x". From depth 2
        // this goes 3, 2, 1 and is rejected; a target of "../d" ends at 3 and passes.
        std::string rel = deletingLastPathComponent(suspicious.substr(base.size()));
        std::string built = appendingPathComponent(rel, target);
        if (!_validateSymlinkWithStartingDepthAndEndingDepth(built, baseDepth, nullptr)) {
            HSMLOG(3, "Rejecting %@ -> %@, as it is points outside or to the base %@", suspicious, built, base);
            return std::nullopt;
        }
    }
    // The base has to exist, while the suspicious path may end in parts that are still to be made.
    auto realBase = _realPathForURLAllowNonExistentPathComponents(base, false);
    if (!realBase) {
        HSMLOG(3, "Failed to retrieve realpath for base path %@ ", base);
        return std::nullopt;
    }
    auto realSuspicious = _realPathForURLAllowNonExistentPathComponents(suspicious, true);
    if (!realSuspicious) {
        HSMLOG(3, "Failed to retrieve realpath for suspicious path %@", suspicious);
        return std::nullopt;
    }
    const auto b = pathComponents(*realBase);
    const auto s = pathComponents(*realSuspicious);
    // A lone "/" leaves no component to compare, and the lines below read index 1 of both lists.
    if (b.size() <= 1 || s.size() <= 1) {
        HSMLOG(3, "Rejecting %@ with base %@ because real component counts don't make sense (reals %@ ; %@)",
               suspicious, base, *realSuspicious, *realBase);
        return std::nullopt;
    }
    // Resolving may bring back a leading "private" on one side and not on the other, so it is
    // skipped on each side by itself.
    const size_t bi = b[1] == "private" ? 2 : 1;
    const size_t si = s[1] == "private" ? 2 : 1;
    // Equal counts are allowed, so the base itself is accepted as its own child. The test also
    // keeps the loop below within the bounds of s.
    if (b.size() - bi > s.size() - si) {
        HSMLOG(3,
               "Rejecting %@ with base %@ because base component count is greater than child component count "
               "(reals %@ ; %@)",
               suspicious, base, *realSuspicious, *realBase);
        return std::nullopt;
    }
    for (size_t i = 0; i < b.size() - bi; ++i) {
        if (b[bi + i] != s[si + i]) {
            HSMLOG(3, "Rejecting %@ with base %@ (reals %@ ; %@) because components diverge at %@ != %@", suspicious,
                   base, *realSuspicious, *realBase, b[bi + i], s[si + i]);
            return std::nullopt;
        }
    }
    return *realSuspicious;
}

// --- dictionaries --------------------------------------------------------------

bool HSM_writeToURLWithOptionsError(const Value &dictionary, const std::string &url, bool atomic, Error *error) {
    Error serializeError;
    auto bytes = platform::plist::serialize(dictionary, platform::plist::Format::Binary, &serializeError);
    if (!bytes) {
        if (error) *error = serializeError;
        return false;
    }
    // Always a new file of the daemon's: the name may lie in a folder its
    // user writes, where a file or hard link planted under it would
    // otherwise be written through. An atomic write fills a locked
    // temporary of its own beside the file, and takes away first those a
    // writer killed midway left.
    std::string target = url;
    Fd fd;
    if (atomic) {
        platform::removeAbandonedSiblingTemporaries(url);
        fd = Fd(platform::createSiblingTemporary(url, &target));
        // The file is to be readable by all. Being set on the descriptor, the mode is not reduced
        // by the umask, unlike the 0644 in the open further down.
        if (fd && ::fchmod(fd.fd, 0644) != 0) {
            const int e = errno;
            ::unlink(target.c_str());
            if (error) *error = HSM_POSIX_ERROR(e, "open of %@ failed: %s", target, errnoText(e));
            return false;
        }
    } else {
        // A missing file is the normal case for a first write. EISDIR is let through because the
        // open below then fails on the directory and reports it.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT && errno != EISDIR) {
            const int e = errno;
            if (error) *error = HSM_POSIX_ERROR(e, "unlink of %@ failed: %s", target, errnoText(e));
            return false;
        }
        fd = Fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    }
    if (!fd) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "open of %@ failed: %s", target, errnoText(e));
        return false;
    }
    for (size_t done = 0; done < bytes->size();) {
        const ssize_t w = ::write(fd.fd, bytes->data() + done, bytes->size() - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            // errno is taken before the unlink, which could replace the error that matters.
            const int e = errno;
            if (error) *error = HSM_POSIX_ERROR(e, "write of %@ failed: %s", target, errnoText(e));
            ::unlink(target.c_str());
            return false;
        }
        done += static_cast<size_t>(w);
    }
    if (atomic) {
        // fsync comes before the rename so that after a crash the name does not lead to a file
        // whose contents had not reached the disk. target still names the temporary here, so a
        // failure removes that and leaves the file at url alone.
        if (::fsync(fd.fd) != 0 || ::rename(target.c_str(), url.c_str()) != 0) {
            const int e = errno;
            if (error) *error = HSM_POSIX_ERROR(e, "rename of %@ failed: %s", target, errnoText(e));
            ::unlink(target.c_str());
            return false;
        }
    }
    return true;
}

// Reads a property list whose top value must be a dictionary. If ownedBy is given, the file must
// belong to that user. The checks are made on the open descriptor, so they hold for the file that
// is read, even if the name changes hands meanwhile.
std::optional<Value> HSM_dictionaryWithContentsOfURLOptionsError(const std::string &url, Error *error,
                                                                 std::optional<uid_t> ownedBy) {
    // The limit is 4194304 bytes; a file of exactly that size is still read. It bounds the memory
    // that a file put there by somebody else can claim.
    constexpr off_t kMaxBytes = 4 << 20;
    Fd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const int e = errno;
        if (error) *error = HSM_POSIX_ERROR(e, "open of %@ failed: %s", url, errnoText(e));
        return std::nullopt;
    }
    struct stat st {};
    // O_NONBLOCK above lets a pipe be opened without waiting, and this test then turns it away.
    // Wrong kind, size and owner all give the same EPERM.
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxBytes ||
        (ownedBy && st.st_uid != *ownedBy)) {
        if (error) *error = HSM_POSIX_ERROR(EPERM, "%@ is not a file of its owner", url);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t r = ::read(fd.fd, bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    // The file may have become shorter since fstat. The zero bytes not overwritten are cut off so
    // that the parser gets just what was read.
    bytes.resize(done);
    Error parseError;
    auto v = platform::plist::parse(bytes, &parseError);
    if (!v || !v->isDictionary()) {
        // A list that parses but is no dictionary has no parse error to pass on, so it gets an
        // error of its own.
        if (error) *error = v ? Error("NSCocoaErrorDomain", 2048) : parseError;
        return std::nullopt;
    }
    return v;
}

}  // namespace software
