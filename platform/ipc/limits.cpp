#include "platform/ipc/limits.h"

#include <sys/resource.h>

#include <algorithm>

#include "platform/ipc/wire.h"

namespace platform::ipc {
namespace {

constexpr size_t kMostConnections = 1024;
constexpr size_t kFewestConnections = 4;
// Longer than anything waits, and still a time the clock can count to.
constexpr std::chrono::milliseconds kLongestPartialFrameTimeout = std::chrono::hours(24 * 365 * 100);

size_t descriptorLimit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1u << 20;
    return static_cast<size_t>(std::min<rlim_t>(rl.rlim_cur, 1u << 20));
}

// Three quarters of the descriptors for connections (two each: the socket
// and the peer's pidfd), an eighth for descriptors that messages carry, the
// rest for files and the process's own connections.
size_t connectionsForDescriptorLimit() {
    return std::clamp(descriptorLimit() * 3 / 8, kFewestConnections, kMostConnections);
}

}  // namespace

Limits Limits::resolved() const {
    Limits r = *this;
    r.maxMessageBytes = std::clamp<uint32_t>(r.maxMessageBytes, 1, wire::kMaxBodySize);
    r.maxDescriptorsPerMessage = std::min(r.maxDescriptorsPerMessage, wire::kMaxDescriptors);
    r.maxDecodedBytes = std::max<size_t>(r.maxDecodedBytes, 1);
    r.maxQueuedBytes = std::max<size_t>(r.maxQueuedBytes, 1);
    r.partialFrameTimeout =
        std::clamp(r.partialFrameTimeout, std::chrono::milliseconds(1), kLongestPartialFrameTimeout);
    // None at all would hold every message back, descriptors or not.
    r.maxQueuedDescriptors = std::max({r.maxQueuedDescriptors, r.maxDescriptorsPerMessage, size_t{1}});
    if (r.maxBufferedDescriptors == 0) r.maxBufferedDescriptors = std::max<size_t>(descriptorLimit() / 8, 16);
    r.maxBufferedDescriptors = std::max(r.maxBufferedDescriptors, r.maxDescriptorsPerMessage);
    if (r.maxConnections == 0) r.maxConnections = connectionsForDescriptorLimit();
    if (r.maxConnectionsPerUser == 0) r.maxConnectionsPerUser = std::max<size_t>(1, r.maxConnections * 3 / 4);
    if (r.maxConnectionsPerProcess == 0) r.maxConnectionsPerProcess = r.maxConnectionsPerUser;
    return r;
}

}  // namespace platform::ipc
