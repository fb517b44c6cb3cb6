#include "platform/keystore/file_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "platform/ipc/service_address.h"
#include "platform/keystore/client.h"
#include "platform/keystore/keystore.h"

namespace platform::keystore {

namespace {

int parse(const char *buf, ssize_t n, int *out) {
    if (n <= 0 || n > 2) return EINVAL;
    int v = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] < '0' || buf[i] > '9') return EINVAL;
        v = v * 10 + (buf[i] - '0');
    }
    if (v > kProtectionClassMax) return EINVAL;
    *out = v;
    return 0;
}

int got(ssize_t n, const char *buf, int *out) {
    if (n < 0) {
        if (errno == ENODATA) {
            *out = kProtectionClassUnrecorded;
            return 0;
        }
        // Longer than any class: no class, like a short value that is none.
        if (errno == ERANGE) return EINVAL;
        return errno;
    }
    return parse(buf, n, out);
}

bool valid(int c) { return c >= 0 && c <= kProtectionClassMax; }

}  // namespace

int getProtectionClass(int fd, int *protectionClass) {
    if (!protectionClass) return EINVAL;
    char buf[4];
    return got(fgetxattr(fd, kProtectionClassAttribute, buf, sizeof buf), buf, protectionClass);
}

namespace {

// Moving an item into or out of class A needs the class A key, which is
// withheld while the device is locked.
int classChangeAllowed(int current, int wanted) {
    if (current != kProtectionClassA && wanted != kProtectionClassA) return 0;
    if (current == wanted) return 0;
    return currentProtectionState().locked ? EPERM : 0;
}

}  // namespace

namespace {

// A class change asks ownership of the item, as on the device, not leave to
// write it: a read-only file of the caller's gets its class all the same
// (the attribute needs leave to write here, so it is given for the change).
template <class Set>
int setOwned(const struct stat &st, Set set, const std::function<int(mode_t)> &chmodTo) {
    if (set() == 0) return 0;
    const int e = errno;
    if (e != EACCES || st.st_uid != ::geteuid() || (st.st_mode & S_IWUSR) || !S_ISREG(st.st_mode)) return e;
    if (chmodTo((st.st_mode & 07777) | S_IWUSR) != 0) return e;
    const int r = set() == 0 ? 0 : errno;
    chmodTo(st.st_mode & 07777);
    return r;
}

}  // namespace

int setProtectionClass(int fd, int protectionClass) {
    if (!valid(protectionClass)) return EINVAL;
    int current = kProtectionClassUnrecorded;
    if (const int e = getProtectionClass(fd, &current); e != 0 && e != ENOTSUP && e != EINVAL) return e;
    if (const int e = classChangeAllowed(current, protectionClass)) return e;
    const std::string text = std::to_string(protectionClass);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    return setOwned(
        st, [&] { return fsetxattr(fd, kProtectionClassAttribute, text.data(), text.size(), 0); },
        [&](mode_t mode) { return ::fchmod(fd, mode); });
}

int getProtectionClassOfPath(const std::string &path, int *protectionClass, bool followSymlink) {
    if (!protectionClass) return EINVAL;
    char buf[4];
    const ssize_t n = followSymlink ? getxattr(path.c_str(), kProtectionClassAttribute, buf, sizeof buf)
                                    : lgetxattr(path.c_str(), kProtectionClassAttribute, buf, sizeof buf);
    return got(n, buf, protectionClass);
}

int setProtectionClassOfPath(const std::string &path, int protectionClass, bool followSymlink) {
    if (!valid(protectionClass)) return EINVAL;
    int current = kProtectionClassUnrecorded;
    if (const int e = getProtectionClassOfPath(path, &current, followSymlink); e != 0 && e != ENOTSUP && e != EINVAL)
        return e;
    if (const int e = classChangeAllowed(current, protectionClass)) return e;
    const std::string text = std::to_string(protectionClass);
    struct stat st {};
    if ((followSymlink ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return errno;
    return setOwned(
        st,
        [&] {
            return followSymlink ? setxattr(path.c_str(), kProtectionClassAttribute, text.data(), text.size(), 0)
                                 : lsetxattr(path.c_str(), kProtectionClassAttribute, text.data(), text.size(), 0);
        },
        [&](mode_t mode) { return ::chmod(path.c_str(), mode); });
}

ProtectionState currentProtectionState() {
    // No key store on this root (a test that starts none): its state when
    // it starts without a device bag, which protects nothing. This also
    // spares such tests a failed call on every open.
    struct stat st {};
    if (::stat(ipc::serviceSocketPath(kServiceName).c_str(), &st) != 0) return {};
    CallOutput out;
    const uint32_t r = Client::shared().call(kSelectorGetLockState, {Argument::handle(0)}, {}, &out);
    if (r != kKeyStoreSuccess || out.scalars.empty()) return {};
    const auto word = static_cast<uint32_t>(out.scalars[0]);
    if (word & kLockStateNoPasscode) return {};
    ProtectionState state;
    state.locked = (word & kLockStateLocked) && !(word & kLockStateLocking);
    state.unlockedSinceBoot = (word & kLockStateUnlockedSinceBoot) != 0;
    return state;
}

int protectionAllows(const ProtectionState &state, int protectionClass, bool creating) {
    switch (protectionClass) {
        case kProtectionClassA: return state.locked ? EPERM : 0;
        case kProtectionClassB: return state.locked && !creating ? EPERM : 0;
        case kProtectionClassC: return state.unlockedSinceBoot ? 0 : EPERM;
        default: return 0;
    }
}

namespace {

// The class that rules an open of path: the one recorded on the file, or
// for a file O_CREAT is to make, the one asked for. 0, or an errno.
int classForOpen(const std::string &path, int flags, int protectionClass, int *cls, bool *creating) {
    const bool follow = !(flags & O_NOFOLLOW);
    const int e = getProtectionClassOfPath(path, cls, follow);
    if (e == 0) {
        *creating = false;
        return 0;
    }
    if (e == ENOENT && (flags & O_CREAT)) {
        *cls = protectionClass;
        *creating = true;
        return 0;
    }
    // A file system without extended attributes records nothing: class D.
    if (e == ENOTSUP) {
        *cls = kProtectionClassUnrecorded;
        *creating = false;
        return 0;
    }
    return e;
}

// Classes that never shut need no question to the key store: most stores
// open without a call, also while a process exits.
int allowsNow(int cls, bool creating) {
    if (cls != kProtectionClassA && cls != kProtectionClassB && cls != kProtectionClassC) return 0;
    return protectionAllows(currentProtectionState(), cls, creating);
}

}  // namespace

int checkProtectedOpen(const std::string &path, int flags, int protectionClass) {
    if (!valid(protectionClass)) return EINVAL;
    int cls = kProtectionClassUnrecorded;
    bool creating = false;
    if (int e = classForOpen(path, flags, protectionClass, &cls, &creating)) return e;
    return allowsNow(cls, creating);
}

int openProtected(const std::string &path, int flags, mode_t mode, int protectionClass) {
    if (!valid(protectionClass)) {
        errno = EINVAL;
        return -1;
    }
    int cls = kProtectionClassUnrecorded;
    bool creating = false;
    if (int e = classForOpen(path, flags, protectionClass, &cls, &creating)) {
        errno = e;
        return -1;
    }
    // The file is there: an exclusive create of it fails, as open's would.
    if (!creating && (flags & O_CREAT) && (flags & O_EXCL)) {
        errno = EEXIST;
        return -1;
    }
    if (int e = allowsNow(cls, creating)) {
        errno = e;
        return -1;
    }
    if (!creating) return ::open(path.c_str(), flags & ~O_CREAT, mode);
    // Made here: another process may have made it since it was looked at,
    // and then its class is the one that counts.
    int fd = ::open(path.c_str(), flags | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST && !(flags & O_EXCL)) return openProtected(path, flags & ~O_CREAT, mode, protectionClass);
    if (fd < 0) return -1;
    if (int e = setProtectionClass(fd, protectionClass); e != 0 && e != ENOTSUP) {
        ::close(fd);
        ::unlink(path.c_str());
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace platform::keystore
