/*
 * Decides under one mutex whether a refusal may be logged, counting in fixed windows: one per
 * process, keyed by pid and start time, and one shared by all peers. A window restarts at the
 * first call that finds it at least an interval old, not on a timer. Changing the policy drops
 * every count.
 */
#include "platform/ipc/refusal_log.h"

namespace platform::ipc {

RefusalLog::RefusalLog() : RefusalLog(Policy{}) {}

RefusalLog &RefusalLog::shared() {
    static RefusalLog *log = new RefusalLog;  // used until exit
    return *log;
}

void RefusalLog::setPolicy(Policy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
    peers_.clear();
    all_ = {};
}

void RefusalLog::prune(Clock::time_point now) {
    for (auto it = peers_.begin(); it != peers_.end();) {
        // An old window that still has skipped refusals stays, since erasing it would lose the
        // count.
        if (now - it->second.start >= policy_.interval && it->second.skipped == 0)
            it = peers_.erase(it);
        else
            ++it;
    }
}

bool RefusalLog::admit(const AuditToken &peer, uint64_t *skipped, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (skipped) *skipped = 0;
    if (now - all_.start >= policy_.interval) {
        all_.start = now;
        all_.logged = 0;
    }
    auto key = std::make_pair(peer.pid, peer.startTime);
    auto it = peers_.find(key);
    if (it == peers_.end()) {
        if (peers_.size() >= kMostPeers) prune(now);
        // Past that many peers at once, the shared allowance alone decides.
        if (peers_.size() >= kMostPeers) {
            if (all_.logged >= policy_.total) return false;
            ++all_.logged;
            return true;
        }
        it = peers_.emplace(key, Window{now, 0, 0}).first;
    }
    Window &w = it->second;
    if (now - w.start >= policy_.interval) {
        w.start = now;
        w.logged = 0;
    }
    // With the default policy a peer's sixth refusal within 10 seconds is held back, making
    // skipped 1; its next admitted one hands back that 1.
    if (w.logged >= policy_.perPeer || all_.logged >= policy_.total) {
        ++w.skipped;
        return false;
    }
    ++w.logged;
    ++all_.logged;
    if (skipped) *skipped = w.skipped;
    w.skipped = 0;
    return true;
}

}  // namespace platform::ipc
