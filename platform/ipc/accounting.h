#pragma once
// What a listener's connections hold, counted so limits.h holds: the memory
// they share beyond their own allowances, and how many are open, per user
// and per process. Internal to the IPC library.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/io_loop.h"
#include "platform/ipc/limits.h"

namespace platform::ipc::detail {

// An event no descriptor reports: posted to a connection's handler to make
// it read again after it held off (see Connection).
inline constexpr uint32_t kResumeReading = 1u << 27;

// Memory, and descriptors in received messages, shared by a listener's
// connections (a client connection has its own). A connection that cannot
// have what it asks waits, unread, and is posted kResumeReading once some
// is given back.
class Budget {
  public:
    Budget(size_t limit, size_t descriptors) : limit_(limit), fdLimit_(descriptors) {}
    void setLimits(size_t limit, size_t descriptors) {
        limit_ = limit;
        fdLimit_ = descriptors;
    }

    // Granted when it fits, or when nothing is taken at all, so one frame
    // larger than the whole budget still gets through on its own.
    bool tryTake(size_t n) {
        size_t used = used_.load();
        const size_t limit = limit_.load();
        do {
            if (used != 0 && n > limit - std::min(used, limit)) return false;
        } while (!used_.compare_exchange_weak(used, used + n));
        return true;
    }
    // What has been allocated already; the limit may be passed.
    void take(size_t n) {
        if (n) used_.fetch_add(n);
    }
    void give(size_t n) {
        if (!n) return;
        size_t after = used_.fetch_sub(n) - n;
        if (after < limit_.load() && waiting_.load()) wake();
    }
    void takeDescriptors(size_t n) {
        if (n) fdUsed_.fetch_add(n);
    }
    void giveDescriptors(size_t n) {
        if (!n) return;
        size_t after = fdUsed_.fetch_sub(n) - n;
        if (after < fdLimit_.load() && waiting_.load()) wake();
    }
    bool over() const { return used_.load() > limit_.load(); }
    bool descriptorsOver() const { return fdUsed_.load() >= fdLimit_.load(); }
    size_t used() const { return used_.load(); }
    // The handler is posted kResumeReading at the next give below the limit
    // (at once when the budget is below it already and, given need, has
    // room for it: one that cannot be had yet waits for a give rather than
    // being told again and again to look).
    void wait(std::weak_ptr<IoHandler> handler, size_t need = 0) {
        {
            std::lock_guard lock(mutex_);
            waiters_.push_back(std::move(handler));
            waiting_ = true;
        }
        const size_t used = used_.load(), limit = limit_.load();
        if (used < limit && fdUsed_.load() < fdLimit_.load() && (used == 0 || need <= limit - used)) wake();
    }

  private:
    void wake() {
        std::vector<std::weak_ptr<IoHandler>> woken;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) return;
            woken.swap(waiters_);
            waiting_ = false;
        }
        for (auto &w : woken)
            if (auto h = w.lock()) IoLoop::shared().post(std::move(h), kResumeReading);
    }

    std::atomic<size_t> limit_;
    std::atomic<size_t> fdLimit_;
    std::atomic<size_t> used_{0};
    std::atomic<size_t> fdUsed_{0};
    std::atomic<bool> waiting_{false};
    std::mutex mutex_;
    std::vector<std::weak_ptr<IoHandler>> waiters_;
};

// Open connections of one listener, per user and per process.
class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
  public:
    // Held by a connection while it is open.
    class Slot {
      public:
        Slot(std::shared_ptr<ConnectionCounter> counter, uid_t uid, pid_t pid)
            : counter_(std::move(counter)), uid_(uid), pid_(pid) {}
        ~Slot() { counter_->release(uid_, pid_); }
        Slot(const Slot &) = delete;
        Slot &operator=(const Slot &) = delete;

      private:
        std::shared_ptr<ConnectionCounter> counter_;
        uid_t uid_;
        pid_t pid_;
    };

    // A slot, or null with why filled when a limit refuses the peer.
    std::unique_ptr<Slot> admit(const Limits &limits, uid_t uid, pid_t pid, std::string &why);
    size_t open() const {
        std::lock_guard lock(mutex_);
        return total_;
    }

  private:
    void release(uid_t uid, pid_t pid);

    mutable std::mutex mutex_;
    size_t total_ = 0;
    std::map<uid_t, size_t> byUser_;
    std::map<pid_t, size_t> byProcess_;
};

// What a listener gives each connection it accepts.
struct PeerSetup {
    Limits limits;  // resolved
    std::shared_ptr<Budget> budget;
    std::unique_ptr<ConnectionCounter::Slot> slot;
    bool checkSender = false;  // the socket reports each writer's credentials
};

// The idle exit's look at the peer connections being served (lifecycle.h):
// false while bytes a peer sent wait unread in its socket or are being read.
// With shutInput each socket is first shut for reading, so what its peer
// sends from then on fails at once instead of going unread.
bool peersQuiet(bool shutInput);

// The idle exit's look at the listening sockets (listener.cpp): true while a
// peer waits on one to be taken.
bool peerWaitsToBeTaken();

}  // namespace platform::ipc::detail
