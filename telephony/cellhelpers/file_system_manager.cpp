/*
 * Carries out file operations by path: moving, copying, removing, setting owners and modes, and
 * reading or writing whole files. A transfer is first tried in one step, and a folder for which
 * that fails is merged entry by entry through the same one-step helpers. The tree helpers look at
 * items with lstat, so a link is handled as a link and not entered. Codes are 0 for success and
 * otherwise an error number or -1, depending on the method. The methods share no state; what they
 * need comes in through arguments.
 */
#include "telephony/cellhelpers/file_system_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/paths/paths.h"
#include "platform/users/users.h"
#include "platform/value/plist.h"

namespace telephony {

namespace {

constexpr size_t kPathLimit = 1023;

bool lstatOf(const std::string &path, struct stat &st) { return ::lstat(path.c_str(), &st) == 0; }
// A dangling link counts as existing, because the link itself is there.
bool exists(const std::string &path) {
    struct stat st;
    return lstatOf(path, st);
}
// A directory itself, not a link to one.
bool isRealDirectory(const std::string &path) {
    struct stat st;
    return lstatOf(path, st) && S_ISDIR(st.st_mode);
}
// Never 0, which callers read as success. It has to be called before another system call can
// change errno.
int lastError() { return errno ? errno : EIO; }

// The entries of a directory by name, sorted; none when it cannot be read.
std::optional<std::vector<std::string>> entriesOf(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // On success the stream owns the descriptor and closedir closes it; only the failing branch
    // has to close it by hand.
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    // Sorting gives walks a repeatable order, whatever order the file system returns.
    std::sort(names.begin(), names.end());
    return names;
}

// Every path below root, relative to it, parents first; links are listed,
// never descended through.
void enumerate(const std::string &root, const std::string &relative, std::vector<std::string> &out) {
    // For a root holding b/c the list is "b", "b/c". A folder that cannot be read is listed itself
    // but adds nothing below it.
    auto names = entriesOf(relative.empty() ? root : root + "/" + relative);
    if (!names) return;
    for (const std::string &name : *names) {
        std::string r = relative.empty() ? name : relative + "/" + name;
        out.push_back(r);
        if (isRealDirectory(root + "/" + r)) enumerate(root, r, out);
    }
}

// Removes the entry name in the open directory, a tree without following links.
int removeAt(int dirfd, const char *name) {
    struct stat st;
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name, 0) == 0 ? 0 : lastError();
    // If a link has taken the folder's place since the look above, O_NOFOLLOW makes the open fail
    // instead of emptying the link's target.
    int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return lastError();
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return lastError();
    }
    int result = 0;
    // Names are collected before the first removal, since deleting while readdir is under way may
    // make it miss entries.
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    // One entry that fails does not stop the others; the last failure among them is the one
    // returned.
    for (const std::string &n : names)
        if (int r = removeAt(::dirfd(dir), n.c_str()); r != 0) result = r;
    ::closedir(dir);
    // After a failed entry the folder is not empty and this fails too, but the entry's own error
    // is kept as the more telling one.
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && result == 0) result = lastError();
    return result;
}

// Splits the path into an open parent and a name: "/a/b/" gives "/a" and "b", "b" gives "." and
// "b". For "/" the name is empty, the lookup fails and nothing is removed.
int removeTree(const std::string &path) {
    if (path.empty()) return ENOENT;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    int dirfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return lastError();
    int r = removeAt(dirfd, name.c_str());
    ::close(dirfd);
    return r;
}

int copyFile(const std::string &source, const std::string &destination, mode_t mode) {
    // The source was looked at by path, and whoever writes its folder may
    // have put something else there since: it is opened without waiting and
    // copied only while still a plain file, so a pipe is not waited on.
    int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return lastError();
    struct stat st {};
    // Checks the file that was really opened, not the path, and answers ENOTSUP for anything but a
    // plain file.
    if (int e = ::fstat(in, &st) != 0 ? lastError() : S_ISREG(st.st_mode) ? 0 : ENOTSUP; e != 0) {
        ::close(in);
        return e;
    }
    // O_EXCL refuses whatever is already there, a link included. The umask may take bits from the
    // mode given here, which is why it is set again on the descriptor after the copy.
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        int e = lastError();
        ::close(in);
        return e;
    }
    int result = 0;
    char buffer[64 * 1024];
    for (;;) {
        ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = lastError();
            break;
        }
        if (n == 0) break;
        // write may take fewer bytes than offered, so it is repeated from where it stopped until
        // the whole block is out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result = lastError();
                break;
            }
            done += w;
        }
        if (result) break;
    }
    ::fchmod(out, mode & 07777);
    ::close(in);
    ::close(out);
    // A half-written copy is not left behind.
    if (result) ::unlink(destination.c_str());
    return result;
}

// Copies in one step: fails when anything is at the destination.
int copyTree(const std::string &source, const std::string &destination) {
    struct stat st;
    // Works on the item itself: links are recreated, plain files copied, folders built up by
    // recursion.
    if (!lstatOf(source, st)) return lastError();
    if (exists(destination)) return EEXIST;
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        // readlink adds no terminator, so one byte of the buffer is kept for it.
        ssize_t n = ::readlink(source.c_str(), target, sizeof target - 1);
        if (n < 0) return lastError();
        target[n] = 0;
        // The target is copied as text; a relative link resolves from its new folder afterwards.
        return ::symlink(target, destination.c_str()) == 0 ? 0 : lastError();
    }
    if (S_ISREG(st.st_mode)) return copyFile(source, destination, st.st_mode);
    // Pipes, sockets and devices are not copied.
    if (!S_ISDIR(st.st_mode)) return ENOTSUP;
    // Made with 0700 so that it can be filled even when the source is read-only, such as 0555; the
    // source's mode is put on once the contents are in.
    if (::mkdir(destination.c_str(), 0700) != 0) return lastError();
    int result = 0;
    if (auto names = entriesOf(source)) {
        // Goes on after a failed entry and returns the first error, so a failed copy of a folder
        // may still have brought over the rest.
        for (const std::string &n : *names)
            if (int r = copyTree(source + "/" + n, destination + "/" + n); r != 0 && result == 0) result = r;
    } else {
        result = lastError();
    }
    ::chmod(destination.c_str(), st.st_mode & 07777);
    return result;
}

// Moves in one step: fails when anything is at the destination.
int moveOneStep(const std::string &source, const std::string &destination) {
    // A plain rename would silently replace a file at the destination; this flag makes it fail
    // instead.
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only a move between file systems goes on to copy and delete; other errors are returned as
    // they are.
    if (errno != EXDEV) return lastError();
    if (int r = copyTree(source, destination); r != 0) {
        removeTree(destination);
        return r;
    }
    // Reached only after a complete copy, so the source is not deleted while parts of it are
    // missing at the destination.
    return removeTree(source);
}

int transferOneStep(const std::string &source, const std::string &destination, bool copy) {
    return copy ? copyTree(source, destination) : moveOneStep(source, destination);
}

// The given mode is for the last folder only; missing parents get 0755. With just /a present,
// "/a/b/c" first makes /a/b at 0755 and then c with the mode. A folder that already exists is left
// as it is.
int makeDirectories(const std::string &path, mode_t mode) {
    if (path.empty()) return ENOENT;
    if (isRealDirectory(path)) return 0;
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        std::string parent = path.substr(0, slash);
        // A parent that is a link passes here, and mkdir then works through it.
        if (!exists(parent))
            if (int r = makeDirectories(parent, 0755); r != 0) return r;
    }
    // EEXIST is fine when a real folder is there, for example one that another process made in the
    // meantime.
    if (::mkdir(path.c_str(), mode) != 0 && !(errno == EEXIST && isRealDirectory(path))) return lastError();
    return 0;
}

// Whether every folder on the way from root to root/relative is a real one.
bool insideWithoutLinks(const std::string &root, const std::string &relative) {
    // Tests the part before each slash: for "a/b/c" that is a and a/b, not c itself. A folder that
    // does not exist yet passes, as there is no link in it.
    for (size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        struct stat st;
        if (lstatOf(root + "/" + relative.substr(0, slash), st) && !S_ISDIR(st.st_mode)) return false;
    }
    return true;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Sets the attributes of the entry name of the open folder itself, never of
// what a link there leads to; 0 or the error.
int applyAt(int dirfd, const char *name, const struct stat &st, const FileSystemManager::Attributes &attributes) {
    int result = 0;
    // An ID of -1 tells the system to leave that one unchanged. The owner is set before the mode
    // because a change of owner can clear the set-user-ID and set-group-ID bits.
    if ((attributes.user || attributes.group) &&
        ::fchownat(dirfd, name, attributes.user.value_or(static_cast<uid_t>(-1)),
                   attributes.group.value_or(static_cast<gid_t>(-1)), AT_SYMLINK_NOFOLLOW) != 0)
        result = lastError();
    // A link has no mode of its own to set, and its target is not ours to change.
    if (attributes.mode && !S_ISLNK(st.st_mode) && ::fchmodat(dirfd, name, *attributes.mode, AT_SYMLINK_NOFOLLOW) != 0)
        result = lastError();
    return result;
}

// Everything below the open folder, parents before their contents, by
// name in each folder: each folder is entered through the descriptor of
// the one above it, so a link swapped in on the way leads nowhere else.
void applyBelow(int dirfd, const FileSystemManager::Attributes &attributes, int &result) {
    // Opens the folder a second time, as closedir closes the descriptor given to the stream while
    // dirfd is still needed for the calls below.
    int listing = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) {
        result = lastError();
        return;
    }
    DIR *dir = ::fdopendir(listing);
    if (!dir) {
        result = lastError();
        ::close(listing);
        return;
    }
    std::vector<std::string> names;
    while (dirent *e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        // An entry that vanished or cannot be examined is noted in result and skipped; its
        // siblings are still done.
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = lastError();
            continue;
        }
        if (int r = applyAt(dirfd, name.c_str(), st, attributes); r != 0) result = r;
        if (!S_ISDIR(st.st_mode)) continue;
        // O_NOFOLLOW refuses a link put in the folder's place after the look above.
        int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            result = lastError();
            continue;
        }
        applyBelow(sub, attributes, result);
        ::close(sub);
    }
}

std::string cut(const std::string &path) { return path.size() > kPathLimit ? path.substr(0, kPathLimit) : path; }

}  // namespace

// The item is given to the real user and group of this process.
int FileSystemManager::moveItem(const std::string &source, const std::string &destination) {
    return moveItemWithOwner(source, destination, ::getuid(), ::getgid());
}

int FileSystemManager::moveItemWithOwner(const std::string &source, const std::string &destination, uid_t user,
                                         gid_t group) {
    return transferItem(source, destination, user, group, false);
}

int FileSystemManager::copyItem(const std::string &source, const std::string &destination) {
    return transferItem(source, destination, ::getuid(), ::getgid(), true);
}

// Returns -1 when there is no source. With nothing at the destination the item goes there in one
// step; with a folder there it goes inside under its own name; any other item there is replaced,
// unless the source is a folder.
int FileSystemManager::transferItem(const std::string &source, const std::string &destination, uid_t user,
                                    gid_t group, bool copy) {
    struct stat sourceStat;
    if (!lstatOf(source, sourceStat)) return -1;
    struct stat destinationStat;
    if (!lstatOf(destination, destinationStat)) {
        ::lchown(source.c_str(), user, group);
        // Drops an error left by lchown, whose result is not used, so that it cannot be taken for
        // one of the transfer.
        errno = 0;
        int r = transferOneStep(source, destination, copy);
        return r == 0 ? 0 : r > 0 ? r : 5;
    }
    // Source "/a/b/" and destination "/c" give the target "/c/b"; trailing slashes are cut first,
    // or the name would be empty. A link to a folder does not count as one here.
    if (S_ISDIR(destinationStat.st_mode)) {
        std::string name = source;
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        name = name.substr(name.find_last_of('/') + 1);
        std::string target = destination + "/" + name;
        struct stat targetStat;
        // A file or link already under that name gives way; a folder stays to be merged into.
        if (lstatOf(target, targetStat) && !S_ISDIR(targetStat.st_mode)) removeTree(target);
        ::lchown(source.c_str(), user, group);
        // mergeTransfer reports nothing, so the 0 below says that the merge was run, not that each
        // entry arrived.
        mergeTransfer(source, target, copy);
        return 0;
    }
    // Decided before anything is changed, so both items are left untouched.
    if (S_ISDIR(sourceStat.st_mode)) return 17;
    removeTree(destination);
    ::lchown(source.c_str(), user, group);
    mergeTransfer(source, destination, copy);
    return 0;
}

void FileSystemManager::mergeTransfer(const std::string &source, const std::string &destination, bool copy) {
    if (transferOneStep(source, destination, copy) == 0) return;
    // Entry-by-entry work makes sense for a folder only; a file or link that failed above is given
    // up.
    if (!isRealDirectory(source)) return;
    std::vector<std::string> below;
    // The list is taken before anything moves and has parents first, so a folder that can go over
    // whole does so before its contents come up.
    enumerate(source, "", below);
    for (const std::string &relative : below) {
        const std::string s = source + "/" + relative, d = destination + "/" + relative;
        // A link in the destination's tree where the source has a folder is
        // never merged through: what lies below it stays where it is.
        if (!insideWithoutLinks(destination, relative)) continue;
        struct stat ss, ds;
        bool sourceThere = lstatOf(s, ss), destinationThere = lstatOf(d, ds);
        // When the parent has just been moved whole, s is gone and d is the moved item itself, so
        // the test for the source keeps it from being removed here. When copying, s is still there
        // and the file is copied once more.
        if (destinationThere && !S_ISDIR(ds.st_mode) && sourceThere && !S_ISDIR(ss.st_mode)) removeTree(d);
        makeDirectories(d.substr(0, d.find_last_of('/')), 0755);
        // A refusal is passed over: where a folder meets a folder, the contents follow as entries
        // of their own.
        transferOneStep(s, d, copy);
    }
    // A moved tree leaves the folders that were merged into ones already at
    // the destination; empty, they go too, deepest first.
    if (!copy)
        for (auto it = below.rbegin(); it != below.rend(); ++it)
            if (isRealDirectory(source + "/" + *it)) ::rmdir((source + "/" + *it).c_str());
    ::rmdir(source.c_str());
}

// Unlike moveItem, this changes the owner of the whole tree before the move, and it neither merges
// nor places the item inside an existing folder.
int FileSystemManager::moveItemTakingOwnership(const std::string &source, const std::string &destination) {
    if (!exists(source)) return -1;
    setOwner(source, ::getuid(), ::getgid(), true);
    int r = moveOneStep(source, destination);
    return r == 0 ? 0 : r > 0 ? r : 5;
}

int FileSystemManager::copyFileBetweenDirectories(const std::string &sourceDirectory,
                                                  const std::string &destinationDirectory, const std::string &name) {
    // The result is -1 when the folder cannot be made, and also when the source item is missing.
    if (!exists(destinationDirectory) && makeDirectories(destinationDirectory, 0755) != 0) return -1;
    return transferItem(sourceDirectory + "/" + name, destinationDirectory + "/" + name, ::getuid(), ::getgid(), true);
}

int FileSystemManager::setPermissions(const std::string &path, mode_t mode, bool wholeTree) {
    // The two forms report differently: the whole tree gives an error number, a single item gives
    // -1.
    if (wholeTree) return setAttributesRecursively(path, Attributes{mode, std::nullopt, std::nullopt});
    return ::fchmodat(AT_FDCWD, withoutTrailingSlashes(path).c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -1;
}

int FileSystemManager::setOwner(const std::string &path, uid_t user, gid_t group, bool wholeTree) {
    if (wholeTree) return setAttributesRecursively(path, Attributes{std::nullopt, user, group});
    return ::lchown(withoutTrailingSlashes(path).c_str(), user, group) == 0 ? 0 : -1;
}

int FileSystemManager::setAttributesRecursively(const std::string &path, const Attributes &attributes) {
    // A trailing slash would make the system follow a link in the last place.
    const std::string item = withoutTrailingSlashes(path);
    struct stat st;
    if (!lstatOf(item, st)) return 5;
    int result = 0;
    if (S_ISDIR(st.st_mode)) {
        // If this open fails, the contents are skipped, yet the item itself still gets its
        // attributes below.
        int dir = ::open(item.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir >= 0) {
            applyBelow(dir, attributes, result);
            ::close(dir);
        } else {
            result = lastError();
        }
    }
    // The item comes after its contents, so a mode that takes away search permission on it does
    // not block the walk. It is examined again because it may have changed since.
    struct stat now;
    if (!lstatOf(item, now)) return lastError();
    if (int r = applyAt(AT_FDCWD, item.c_str(), now, attributes); r != 0) result = r;
    return result;
}

int FileSystemManager::createDirectory(const std::string &path, mode_t mode, bool withIntermediates) {
    return createDirectoryWithOwner(path, mode, "", "", withIntermediates);
}

// An empty owner or group name leaves that one unchanged. Names are resolved first, so an unknown
// one returns EINVAL before any folder is made.
int FileSystemManager::createDirectoryWithOwner(const std::string &path, mode_t mode, const std::string &owner,
                                                const std::string &group, bool withIntermediates) {
    std::optional<uid_t> user;
    std::optional<gid_t> groupId;
    if (!owner.empty()) {
        auto account = platform::users::accountNamed(owner);
        if (!account) return EINVAL;
        user = platform::users::hostUID(account->uid);
    }
    if (!group.empty()) {
        auto g = platform::users::groupNamed(group);
        if (!g) return EINVAL;
        groupId = platform::users::hostGID(g->gid);
    }
    // With intermediates, a folder that is already there is accepted and still gets the mode and
    // owner below; without them it is an error.
    if (withIntermediates) {
        if (int r = makeDirectories(path, mode); r != 0) return r;
    } else if (::mkdir(path.c_str(), mode) != 0) {
        return lastError();
    }
    // mkdir's mode is reduced by the umask, so the exact one is set afterwards.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if ((user || groupId) && ::lchown(path.c_str(), user.value_or(static_cast<uid_t>(-1)),
                                      groupId.value_or(static_cast<gid_t>(-1))) != 0)
        return lastError();
    return 0;
}

bool FileSystemManager::fileExists(const std::string &path) { return exists(path); }

int FileSystemManager::listDirectory(const std::string &path, std::vector<std::string> &list, bool fullPaths) {
    // Emptied first, so a failed call leaves no old names in the caller's list.
    list.clear();
    errno = 0;
    auto names = entriesOf(path);
    if (!names) return lastError();
    for (const std::string &n : *names) list.push_back(fullPaths ? path + "/" + n : n);
    return 0;
}

int FileSystemManager::moveMatchingItems(const std::string &prefix, const std::string &sourceDirectory,
                                         const std::string &destinationDirectory) {
    std::vector<std::string> names;
    if (int r = listDirectory(sourceDirectory, names, false); r != 0) return r;
    for (const std::string &name : names) {
        // An empty prefix matches every entry.
        if (name.size() < prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        // The directories are joined to the name without a slash, so both must end in one: "/a/"
        // and "x1" make "/a/x1". The first failure ends the run, and items moved before it stay
        // moved.
        if (int r = moveItem(sourceDirectory + name, destinationDirectory + name); r != 0) return r;
    }
    return 0;
}

int FileSystemManager::removeItem(const std::string &path) { return removeTree(path); }

// "/a/b/" gives "b", "/" gives "/" and an empty path gives ".". Only the first 1023 bytes of the
// path are considered.
std::string FileSystemManager::baseName(const std::string &path) {
    std::string p = cut(path);
    if (p.empty()) return ".";
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return p;
    return p.substr(p.find_last_of('/') + 1);
}

std::string FileSystemManager::dirName(const std::string &path) {
    std::string p = cut(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    // Doubled slashes leave one at the end: "/a//b" is cut to "/a/", and the loop below makes it
    // "/a".
    p = p.substr(0, slash);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string FileSystemManager::realPath(const std::string &path) {
    // With a null buffer realpath allocates the result, which has to be freed here. A path that
    // does not exist gives an empty string.
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string r = resolved;
    std::free(resolved);
    return r;
}

std::string FileSystemManager::readLink(const std::string &path) {
    char target[kPathLimit + 1];
    // At most 1023 bytes are returned. The length from readlink is used, so no terminator is
    // needed.
    ssize_t n = ::readlink(path.c_str(), target, kPathLimit);
    if (n <= 0) return {};
    return std::string(target, static_cast<size_t>(n));
}

std::optional<platform::Value> FileSystemManager::readDictionary(const std::string &path) {
    auto v = platform::plist::readFile(path);
    // A file that cannot be read and a property list with another type at the top look the same to
    // the caller.
    if (!v || !v->isDictionary()) return std::nullopt;
    return v;
}

std::optional<platform::Bytes> FileSystemManager::readData(const std::string &path) {
    // Paths with a byte outside ASCII are refused. The loop variable is unsigned because such
    // bytes would be negative in a signed char and pass the test.
    for (unsigned char c : path)
        if (c > 0x7f) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return platform::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes XML and accepts only a dictionary; null or another type returns false before the file is
// touched.
bool FileSystemManager::writeDictionary(const std::string &path, const platform::Value *dictionary) {
    if (!dictionary || !dictionary->isDictionary()) return false;
    return platform::plist::writeFileAtomically(path, *dictionary, platform::plist::Format::Xml);
}

// Takes any value, not just a dictionary, and writes the binary format.
bool FileSystemManager::writePropertyList(const std::string &path, const platform::Value *propertyList) {
    if (!propertyList) return false;
    return platform::plist::writeFileAtomically(path, *propertyList, platform::plist::Format::Binary);
}

bool FileSystemManager::writeData(const std::string &path, const platform::Bytes *data) {
    // Null is refused, whereas empty data is passed on to be written.
    if (!data) return false;
    return platform::paths::writeFileWhole(
        path, std::string_view(reinterpret_cast<const char *>(data->data()), data->size()), 0644);
}

bool FileSystemManager::isSymbolicLink(const std::string &path) {
    struct stat st;
    return lstatOf(path, st) && S_ISLNK(st.st_mode);
}

int FileSystemManager::createSymbolicLink(const std::string &linkPath, const std::string &target) {
    // The arguments are in the opposite order to symlink's, which takes the target first. An item
    // already at linkPath makes it fail.
    return ::symlink(target.c_str(), linkPath.c_str()) == 0 ? 0 : lastError();
}

bool FileSystemManager::isDirectory(const std::string &path) {
    struct stat st;
    // stat follows links, so a link to a folder is true here, unlike in isRealDirectory.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystemManager::touchFile(const std::string &path) {
    // O_TRUNC empties a file that already exists; its contents are not kept.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace telephony
