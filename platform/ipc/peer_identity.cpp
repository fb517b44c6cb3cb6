#include "platform/ipc/peer_identity.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/base/format.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::ipc {
namespace {

// Cleared once the kernel turns SO_PEERPIDFD down, so it is not asked again.
std::atomic<bool> gPeerPidfdWorks{true};

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

enum class Outcome { Ok, Gone, NoDescriptors, Unsupported };

Outcome openPidfd(int socketFd, pid_t pid, FileDescriptor &out) {
    if (gPeerPidfdWorks.load(std::memory_order_relaxed)) {
        int fd = -1;
        socklen_t len = sizeof fd;
        if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            out.reset(fd);
            return Outcome::Ok;
        }
        int e = errno;
        if (outOfDescriptors(e)) return Outcome::NoDescriptors;
        if (e == ESRCH) return Outcome::Gone;
        if (e == ENOPROTOOPT || e == EINVAL || e == EOPNOTSUPP) gPeerPidfdWorks.store(false);
    }
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        out.reset(static_cast<int>(fd));
        return Outcome::Ok;
    }
    int e = errno;
    if (outOfDescriptors(e)) return Outcome::NoDescriptors;
    if (e == ESRCH) return Outcome::Gone;
    return Outcome::Unsupported;
}

Outcome readStartTime(pid_t pid, uint64_t &out) {
    int e = 0;
    auto start = codesign::processStartTime(pid, &e);
    if (!start) return outOfDescriptors(e) ? Outcome::NoDescriptors : Outcome::Gone;
    out = *start;
    return Outcome::Ok;
}

// The executable's path and file, read through one open descriptor so both
// belong to the same file.
Outcome readExecutable(pid_t pid, std::string &path, dev_t &dev, ino_t &ino) {
    std::string link = format("/proc/%d/exe", pid);
    int fd = ::open(link.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return outOfDescriptors(errno) ? Outcome::NoDescriptors : Outcome::Gone;
    struct stat st {};
    char buf[PATH_MAX];
    ssize_t n = -1;
    if (::fstat(fd, &st) == 0) n = ::readlink(format("/proc/self/fd/%d", fd).c_str(), buf, sizeof buf);
    ::close(fd);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Outcome::Gone;
    path.assign(buf, static_cast<size_t>(n));
    dev = st.st_dev;
    ino = st.st_ino;
    return Outcome::Ok;
}

// True once the process the pidfd holds has ended.
bool pidfdEnded(const FileDescriptor &pidfd) {
    pollfd p{pidfd.get(), POLLIN, 0};
    int r;
    do {
        r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r != 0;
}

}  // namespace

std::string PeerIdentity::description() const {
    return format("pid %d uid %u gid %u (%s)", auditToken.pid, auditToken.uid, auditToken.gid,
                  executable.empty() ? std::string("unknown executable") : executable);
}

bool PeerIdentity::hasEnded() const {
    if (pidfd) return pidfdEnded(*pidfd);
    uint64_t start = 0;
    return auditToken.pid > 0 && (readStartTime(auditToken.pid, start) != Outcome::Ok || start != auditToken.startTime);
}

std::string PeerIdentity::executableFile() const {
    struct stat st {};
    if (::stat(executable.c_str(), &st) == 0 && st.st_dev == executableDevice && st.st_ino == executableInode)
        return executable;
    return format("/proc/%d/exe", auditToken.pid);
}

bool PeerIdentity::executableFile(std::string &file, struct stat &st) const {
    if (::stat(executable.c_str(), &st) == 0 && st.st_dev == executableDevice && st.st_ino == executableInode) {
        file = executable;
        return true;
    }
    file = format("/proc/%d/exe", auditToken.pid);
    return ::stat(file.c_str(), &st) == 0;
}

struct PeerIdentity::ProcessFolder {
    std::atomic<int> fd{-1};
    ~ProcessFolder() {
        if (const int f = fd.load(); f >= 0) ::close(f);
    }
};

bool PeerIdentity::stillRunsItsExecutable() const {
    if (executable.empty() || auditToken.pid <= 0) return false;
    struct stat st {};
    // Asked as each entitled read is made and delivered. The kept folder is
    // the process's own (a reused pid has another), and once the process has
    // ended (a zombie included) its executable can no longer be looked at
    // through it.
    if (const int folder = processFolder ? processFolder->fd.load(std::memory_order_acquire) : -1; folder >= 0)
        return ::fstatat(folder, "exe", &st, 0) == 0 && st.st_dev == executableDevice &&
               st.st_ino == executableInode;
    if (!pidfd) {
        uint64_t start = 0;
        if (readStartTime(auditToken.pid, start) != Outcome::Ok || start != auditToken.startTime) return false;
    }
    char path[32] = "/proc/";
    const auto end = std::to_chars(path + 6, path + sizeof path - 5, auditToken.pid).ptr;
    std::memcpy(end, "/exe", 5);
    if (::stat(path, &st) != 0) return false;
    if (st.st_dev != executableDevice || st.st_ino != executableInode) return false;
    // Opened before the look below: alive after it, the pid was still the
    // process's when the folder was opened. Without descriptors to spare
    // the next look goes by path again.
    int folder = -1;
    if (pidfd && processFolder) {
        *end = '\0';
        folder = ::open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    // Alive after the look, so alive throughout it and the pid was its own:
    // a look before it would tell nothing more.
    if (pidfd && pidfdEnded(*pidfd)) {
        if (folder >= 0) ::close(folder);
        return false;
    }
    if (folder >= 0) {
        int none = -1;
        if (!processFolder->fd.compare_exchange_strong(none, folder, std::memory_order_acq_rel)) ::close(folder);
    }
    return true;
}

namespace {

// The rest of an identity once the process is held (pidfd set) or known by
// its pid alone.
std::optional<PeerIdentity> completeIdentity(PeerIdentity id) {
    const pid_t pid = id.auditToken.pid;
    Outcome o = readStartTime(pid, id.auditToken.startTime);
    if (o == Outcome::NoDescriptors) return std::nullopt;
    if (o != Outcome::Ok) return id;
    std::string executable;
    dev_t dev = 0;
    ino_t ino = 0;
    o = readExecutable(pid, executable, dev, ino);
    if (o == Outcome::NoDescriptors) return std::nullopt;
    if (o != Outcome::Ok) return id;
    if (id.pidfd) {
        if (pidfdEnded(*id.pidfd)) return id;
    } else {
        uint64_t again = 0;
        if (readStartTime(pid, again) != Outcome::Ok || again != id.auditToken.startTime) return id;
    }
    id.executable = std::move(executable);
    id.executableDevice = dev;
    id.executableInode = ino;
    if (id.pidfd) id.processFolder = std::make_shared<PeerIdentity::ProcessFolder>();
    return id;
}

PeerIdentity credentialsOnly(const ucred &cred) {
    PeerIdentity id;
    id.auditToken.pid = cred.pid;
    id.auditToken.uid = cred.uid;
    id.auditToken.gid = cred.gid;
    return id;
}

}  // namespace

std::optional<PeerIdentity> peerIdentityOfSocket(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    PeerIdentity id = credentialsOnly(cred);
    if (cred.pid <= 0) return id;
    auto pidfd = std::make_shared<FileDescriptor>();
    switch (openPidfd(fd, cred.pid, *pidfd)) {
        case Outcome::Ok: id.pidfd = pidfd; break;
        case Outcome::Gone: return id;
        case Outcome::NoDescriptors: return std::nullopt;
        case Outcome::Unsupported: break;
    }
    return completeIdentity(std::move(id));
}

std::optional<PeerIdentity> peerIdentityOfWriter(const ucred &cred, FileDescriptor pidfd) {
    PeerIdentity id = credentialsOnly(cred);
    if (cred.pid <= 0) return id;
    auto held = std::make_shared<FileDescriptor>(std::move(pidfd));
    if (held->get() < 0) {
        long fd = ::syscall(SYS_pidfd_open, cred.pid, 0);
        if (fd >= 0) {
            held->reset(static_cast<int>(fd));
        } else if (outOfDescriptors(errno)) {
            return std::nullopt;
        } else if (errno == ESRCH) {
            return id;
        }
    }
    if (held->get() >= 0) id.pidfd = held;
    return completeIdentity(std::move(id));
}

}  // namespace platform::ipc
