/*
 * Listens under the shell's own service name, notes a steady-clock time for each peer that
 * connects, then cancels that peer. The listener's handler runs on a serial queue and shares the
 * list of times with the reader under a mutex, so a test can poll arrivals() while connections
 * still come in. A listener that could not be created leaves the object false, with an empty list.
 */
#pragma once
// A shell service that takes each connection and drops it at once, noting
// when each came: for the retry pauses of those who tell the shell things.

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/listener.h"
#include "platform/shell/app_states.h"

namespace corvel::testing {

class DroppingShell {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    DroppingShell() : arrivals_(std::make_shared<Arrivals>()) {
        listener_ = platform::ipc::Listener::create(platform::shell::kShellServiceName,
                                                   platform::dispatch::Queue::createSerial("test.dropping-shell"));
        if (!listener_) return;
        // The handler holds its own reference to the list and does not capture this, so an event
        // delivered after the destructor still writes to live memory.
        listener_->setEventHandler([arrivals = arrivals_](const platform::ipc::ListenerEvent &event) {
            if (!event.peer) return;
            {
                std::lock_guard lock(arrivals->mutex);
                arrivals->at.push_back(std::chrono::steady_clock::now());
            }
            event.peer->cancel();
        });
        listener_->activate();
    }
    ~DroppingShell() { cancel(); }
    explicit operator bool() const { return listener_ != nullptr; }
    void cancel() {
        if (listener_) listener_->cancel();
    }
    // Returns a copy taken under the lock, so the caller can read it while more peers arrive.
    std::vector<TimePoint> arrivals() const {
        std::lock_guard lock(arrivals_->mutex);
        return arrivals_->at;
    }

  private:
    struct Arrivals {
        std::mutex mutex;
        std::vector<TimePoint> at;
    };
    std::shared_ptr<Arrivals> arrivals_;
    std::shared_ptr<platform::ipc::Listener> listener_;
};

}  // namespace corvel::testing
