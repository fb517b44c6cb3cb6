#pragma once
// Who is at the other end of a connection, as the kernel says.
//
// The identity is taken when the connection is accepted (or made), in this
// order: the process, user and group the kernel recorded at connect()
// (SO_PEERCRED); a pidfd for that process (SO_PEERPIDFD where the kernel
// has it, else pidfd_open of the pid); the process's start time from
// /proc/<pid>/stat; the executable, opened through /proc/<pid>/exe so its
// path and its file (device, inode) belong together; and last, a look at the
// pidfd to make sure the process was alive throughout, so everything read
// from /proc belongs to the process the pidfd holds. The audit token (pid,
// user, group, start time) names that process even after its pid is reused.
// The executable stays empty when it cannot be read (another user's
// process, or a peer already gone), and such a peer has no entitlements.
//
// Before an entitled request is served, stillRunsItsExecutable() checks that
// the process is still alive and still runs the very file it ran when the
// identity was taken; a connection whose peer fails it is closed. The first
// look that finds it so also keeps the process's /proc folder open: that
// folder names the process itself, never a later one with its pid, and
// shows nothing once it has ended, so later looks at its executable go
// through it alone. A peer that has ended holds nothing but what was read
// while it still ran (see connection.h): whether it exec'd can no longer be
// told. A server connection also receives every read with the writer's
// credentials (SCM_CREDENTIALS): bytes written by any process other than the
// peer (a child that inherited its socket) close the connection, and the
// kernel never joins the bytes of two writers into one read.
//
// What remains open:
//   - Bytes a process wrote before it exec'd, still unread when we accept,
//     count as sent by its new image: the window is the time from connect()
//     to our accept, which the listener keeps short.
//   - A peer that execs right after a request was checked can read the
//     reply with its new image. Only a program that keeps its connection
//     across exec (not close-on-exec) can do this, and then by its own choice.
//   - Without SO_PEERPIDFD (kernels before 6.5), a process that connects and
//     exits before we accept can have its pid taken by another process in
//     that window; the newcomer's identity would be read. Its writes would
//     still come from whichever process holds the socket, and any other
//     writer closes the connection.
//   - A process that can trace a peer (ptrace) can make it send what it
//     likes; root can send any credentials. Neither is visible on a socket.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/codesign/audit_token.h"
#include "platform/value/value.h"

namespace platform::ipc {

// One process, told apart from any later process with the same pid; the
// tree's one layout (codesign/audit_token.h).
using AuditToken = codesign::AuditToken;

struct PeerIdentity {
    AuditToken auditToken;
    // The executable's path when the identity was taken, and its file.
    std::string executable;
    dev_t executableDevice = 0;
    ino_t executableInode = 0;
    // Held for the life of the connection: the peer process itself, whatever
    // becomes of its pid. Null when none could be had.
    std::shared_ptr<const FileDescriptor> pidfd;
    // The process's /proc folder once a look has found it running its
    // executable (held with the pidfd, shared by copies of the identity).
    struct ProcessFolder;
    std::shared_ptr<ProcessFolder> processFolder;

    pid_t pid() const { return auditToken.pid; }
    uid_t uid() const { return auditToken.uid; }
    gid_t gid() const { return auditToken.gid; }

    // True while the process lives and runs the executable read at the start.
    bool stillRunsItsExecutable() const;
    // True once the process is known to have ended.
    bool hasEnded() const;
    // The file to read the executable's signature from: its path while that
    // still names the file the peer runs, else the very file it runs.
    std::string executableFile() const;
    // The same, with the file's stat as it was looked at: false when it
    // could not be looked at.
    bool executableFile(std::string &file, struct stat &st) const;
    std::string description() const;
};

// The identity of the peer of a connected Unix-domain socket; empty when the
// kernel gives no credentials. When a pidfd cannot be had for want of
// descriptors, the identity is empty too: a peer is never taken on its pid
// alone when it could not be held.
std::optional<PeerIdentity> peerIdentityOfSocket(int fd);
// The identity of the process that wrote bytes the kernel vouched for
// (SCM_CREDENTIALS), held by pidfd when the kernel gave one with them
// (SCM_PIDFD), else by a pidfd opened for the pid; empty as above.
std::optional<PeerIdentity> peerIdentityOfWriter(const ucred &cred, FileDescriptor pidfd);

}  // namespace platform::ipc
