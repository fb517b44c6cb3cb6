#pragma once
// Inside the MIG run-loop source: the messages a port's receiving side has
// taken, waiting for the loop, and how each is answered.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/dispatch/runloop.h"
#include "platform/mig/port.h"

namespace platform::mig {

inline constexpr size_t kMaxPendingPerPort = 32;

class PortInbox {
  public:
    explicit PortInbox(Subsystem s) : subsystem(std::move(s)) {}

    // From the receiving side's thread. False when the inbox is full (the
    // reader then waits for room).
    bool push(Pending &&pending) {
        std::shared_ptr<dispatch::RunLoopSource> s;
        bool room;
        {
            std::lock_guard lock(mutex);
            if (!valid) return true;
            waiting.push_back(std::move(pending));
            room = waiting.size() < kMaxPendingPerPort;
            if (!room) full = true;
            s = source;
        }
        if (s) s->signal();
        return room;
    }

    // On the loop's thread.
    void drain() {
        for (;;) {
            Pending p;
            std::function<void()> resume;
            {
                std::lock_guard lock(mutex);
                if (!valid || waiting.empty()) return;
                p = std::move(waiting.front());
                waiting.pop_front();
                if (full && waiting.size() < kMaxPendingPerPort / 2) {
                    full = false;
                    resume = onRoom;
                }
            }
            if (resume) resume();
            Message reply = dispatch(subsystem, p.message);
            if (p.reply) p.reply(std::move(reply));
        }
    }

    void invalidate() {
        std::function<void()> stop;
        std::deque<Pending> dropped;
        {
            std::lock_guard lock(mutex);
            valid = false;
            dropped.swap(waiting);
            stop = std::move(onStop);
            onRoom = nullptr;
            source.reset();
        }
        if (stop) stop();
    }

    std::mutex mutex;
    const Subsystem subsystem;
    std::deque<Pending> waiting;
    bool valid = true;
    bool full = false;
    std::shared_ptr<dispatch::RunLoopSource> source;
    std::function<void()> onRoom;  // the reader may read again
    std::function<void()> onStop;  // the reader stops for good
};

}  // namespace platform::mig
