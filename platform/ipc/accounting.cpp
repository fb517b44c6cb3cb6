/*
 * Counts open connections in total, per user and per process under one mutex, admitting one only
 * while all three counts are below their limits. Each admission must be matched by one release
 * with the same uid and pid.
 */
#include "platform/ipc/accounting.h"

#include "platform/base/format.h"

namespace platform::ipc::detail {

std::unique_ptr<ConnectionCounter::Slot> ConnectionCounter::admit(const Limits &limits, uid_t uid, pid_t pid,
                                                                  std::string &why) {
    std::lock_guard lock(mutex_);
    size_t &user = byUser_[uid];
    size_t &process = byProcess_[pid];
    if (total_ >= limits.maxConnections) {
        why = format("%u connections are open, the limit", total_);
    } else if (user >= limits.maxConnectionsPerUser) {
        why = format("user %u has %u connections open, the limit", uid, user);
    } else if (process >= limits.maxConnectionsPerProcess) {
        why = format("the process has %u connections open, the limit", process);
    } else {
        ++total_;
        ++user;
        ++process;
        return std::make_unique<Slot>(shared_from_this(), uid, pid);
    }
    // The lookups above insert a zero entry for an unseen uid or pid; erasing it keeps refused
    // callers from growing the maps.
    if (user == 0) byUser_.erase(uid);
    if (process == 0) byProcess_.erase(pid);
    return nullptr;
}

void ConnectionCounter::release(uid_t uid, pid_t pid) {
    std::lock_guard lock(mutex_);
    --total_;
    if (--byUser_[uid] == 0) byUser_.erase(uid);
    if (--byProcess_[pid] == 0) byProcess_.erase(pid);
}

}  // namespace platform::ipc::detail
