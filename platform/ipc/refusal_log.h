#pragma once
// Rate-limited logging of refusals: a peer that keeps sending refused
// requests, or keeps connecting past a limit, cannot fill the log. Each peer
// process (audit token) may have a few lines per interval and all peers
// together a few more; what is held back is counted, and the peer's next
// logged line can say how many were left out.
//
//     uint64_t skipped = 0;
//     if (connection.mayLogRefusal(&skipped)) logger().error(...);
//
// The IPC library logs its own refusals (connections over a limit, peers
// closed for a protocol fault) through the shared instance.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "platform/ipc/peer_identity.h"

namespace platform::ipc {

class RefusalLog {
  public:
    using Clock = std::chrono::steady_clock;
    struct Policy {
        std::chrono::milliseconds interval{10000};
        uint64_t perPeer = 5;
        uint64_t total = 100;
    };

    RefusalLog();
    explicit RefusalLog(Policy policy) : policy_(policy) {}
    static RefusalLog &shared();

    // True when a refusal concerning the peer may be logged now; skipped gets
    // the number of the peer's refusals held back since its last logged one.
    bool admit(const AuditToken &peer, uint64_t *skipped = nullptr, Clock::time_point now = Clock::now());
    void setPolicy(Policy policy);

  private:
    struct Window {
        Clock::time_point start{};
        uint64_t logged = 0;
        uint64_t skipped = 0;
    };
    static constexpr size_t kMostPeers = 4096;

    void prune(Clock::time_point now);

    std::mutex mutex_;
    Policy policy_;
    Window all_;
    std::map<std::pair<pid_t, uint64_t>, Window> peers_;
};

}  // namespace platform::ipc
