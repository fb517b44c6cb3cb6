#pragma once
// Who is at the other end of a connection, as the kernel says: the process,
// user and group from SO_PEERCRED and the executable from /proc/<pid>/exe,
// read when the connection is made. The executable stays empty when the
// kernel will not show it (another user's process), and such a peer then has
// no entitlements.

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform::ipc {

struct PeerIdentity {
    pid_t pid = -1;
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    std::string executable;

    std::string description() const;
};

// The identity of the peer of a connected Unix-domain socket.
std::optional<PeerIdentity> peerIdentityOfSocket(int fd);

}  // namespace platform::ipc
