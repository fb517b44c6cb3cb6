/*
 * Finds the process behind the other end of a loopback TCP socket. Both socket addresses are
 * turned into the text form of the kernel's tables, the peer's own row there yields an inode, and
 * a walk over /proc finds a process with a descriptor on that inode. A step that finds nothing
 * ends the lookup with nullopt. Nothing is cached, so each call reads the table and walks /proc
 * again.
 */
#include "platform/ipc/tcp_peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/codesign/audit_token.h"
#include "platform/ipc/entitlements.h"

namespace platform::ipc {
namespace {

// An address as the tables print it: 8 or 32 hex digits (host order words)
// and a hex port.
std::string tableAddress(const sockaddr_storage &ss) {
    char buf[64];
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        std::snprintf(buf, sizeof buf, "%08X:%04X", a->sin_addr.s_addr, ntohs(a->sin_port));
        return buf;
    }
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
    uint32_t w[4];
    std::memcpy(w, &a->sin6_addr, 16);
    std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], ntohs(a->sin6_port));
    return buf;
}

bool isLoopback(const sockaddr_storage &ss) {
    if (ss.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(&ss)->sin_addr.s_addr) >> 24) == 127;
    if (ss.ss_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&ss)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
        // An IPv4 peer on an IPv6 socket appears as ::ffff:127.x.x.x, whose IPv4 part starts at
        // byte 12.
        if (IN6_IS_ADDR_V4MAPPED(&a)) return a.s6_addr[12] == 127;
    }
    return false;
}

// The inode of the socket whose local end is `local` and remote end `remote`.
std::optional<unsigned long> findInode(const char *table, const std::string &local, const std::string &remote) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues, timer, retr, uid, timeout, inode;
        if (!(fields >> slot >> l >> r >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        // With both ends on this machine the table can hold a row for each, with the addresses
        // swapped; the order of this comparison picks the peer's.
        if (l == local && r == remote) return std::strtoul(inode.c_str(), nullptr, 10);
    }
    return std::nullopt;
}

std::optional<pid_t> ownerOfInode(unsigned long inode) {
    std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR *proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<pid_t> found;
    while (!found) {
        struct dirent *e = ::readdir(proc);
        if (!e) break;
        char *end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not wholly a positive number, such as "self" or "..".
        if (!end || *end || pid <= 0) continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR *fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (struct dirent *f = ::readdir(fds)) {
            char target[64];
            std::string link = fdDir + "/" + f->d_name;
            // readlink adds no terminator, so a byte is kept for it. A longer target is cut, which
            // cannot cause a match: the wanted text has at most 29 characters.
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (wanted == target) {
                found = static_cast<pid_t>(pid);
                // Leaves only the inner loop, so fds is still closed before found ends the outer
                // one.
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::optional<pid_t> loopbackTCPPeerPid(int fd) {
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &ll) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &pl) != 0)
        return std::nullopt;
    if (local.ss_family != peer.ss_family || !isLoopback(peer)) return std::nullopt;
    // The peer's socket has the peer's address as its local end.
    auto inode = findInode(peer.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", tableAddress(peer),
                           tableAddress(local));
    if (!inode) return std::nullopt;
    auto pid = ownerOfInode(*inode);
    if (!pid) return std::nullopt;
    char exe[4096];
    std::string link = "/proc/" + std::to_string(*pid) + "/exe";
    ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
    // If the link cannot be read, the relay check is skipped and the real pid is returned.
    if (n > 0) {
        exe[n] = 0;
        Value relay = EntitlementPolicy::shared().entitlement(std::string(exe), kKernelRelayEntitlement);
        if (relay.isBool() && relay.boolValue()) return 0;
    }
    return pid;
}

}  // namespace platform::ipc
