#pragma once
// Who is at the other end of a loopback TCP connection: the kernel's socket
// tables (/proc/net/tcp, /proc/net/tcp6) give the peer socket's inode, the
// processes' descriptor tables give its owner. The USB multiplexer stands
// in for the kernel, which relays hosts on the device: a peer whose program
// holds kKernelRelayEntitlement is answered as pid 0.

#include <sys/types.h>

#include <optional>

namespace platform::ipc {

inline constexpr const char *kKernelRelayEntitlement = "com.ovrin.platform.kernel-relay";

// The peer's process id (0 for the kernel's relay), or nothing when the
// socket is not a loopback TCP connection or its peer cannot be found.
std::optional<pid_t> loopbackTCPPeerPid(int fd);

}  // namespace platform::ipc
