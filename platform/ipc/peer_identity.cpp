#include "platform/ipc/peer_identity.h"

#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "platform/base/format.h"

namespace platform::ipc {

std::string PeerIdentity::description() const {
    return format("pid %d uid %u gid %u (%s)", pid, uid, gid,
                  executable.empty() ? std::string("unknown executable") : executable);
}

std::optional<PeerIdentity> peerIdentityOfSocket(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return std::nullopt;
    PeerIdentity id;
    id.pid = cred.pid;
    id.uid = cred.uid;
    id.gid = cred.gid;
    if (cred.pid > 0) {
        char buf[PATH_MAX];
        std::string link = format("/proc/%d/exe", cred.pid);
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) id.executable.assign(buf, static_cast<size_t>(n));
    }
    return id;
}

}  // namespace platform::ipc
