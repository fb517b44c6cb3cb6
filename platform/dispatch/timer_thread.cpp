// The one timer thread behind `after` and timer sources: armed deadlines in
// order, and a timer descriptor set to the first of them. The thread sleeps
// in a read of the descriptor; whoever arms a deadline earlier than the one
// it is set to sets it again itself, so arming never wakes the thread, which
// wakes only when a deadline comes; whoever disarms the first one sets it
// for the next.

#include <pthread.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/internal.h"
#include "platform/dispatch/thread_credentials.h"

namespace platform::dispatch::detail {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

struct ThreadTimerEntry;
using Armed = std::multimap<SteadyTime, std::shared_ptr<ThreadTimerEntry>>;

struct ThreadTimerEntry : TimerEntry {
    using TimerEntry::TimerEntry;
    // Under the timer thread's lock: where it waits, while it does.
    Armed::iterator at;
    bool waiting = false;
};

class TimerThread {
  public:
    TimerThread() : fd_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "timerfd_create");
        try {
            std::thread([this] { run(); }).detach();
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }

    void arm(SteadyTime deadline, const std::shared_ptr<ThreadTimerEntry> &entry) {
        std::lock_guard lock(mutex_);
        entry->at = armed_.emplace(deadline, entry);
        entry->waiting = true;
        // The clock's end never comes: nothing to set for it.
        if (deadline < setFor_ && deadline != SteadyTime::max()) setLocked(deadline);
    }

    // True when the entry was still waiting: its function is the caller's now.
    bool disarm(const std::shared_ptr<ThreadTimerEntry> &entry) {
        std::lock_guard lock(mutex_);
        if (!entry->waiting) return false;
        const bool first = entry->at == armed_.begin();
        armed_.erase(entry->at);
        entry->waiting = false;
        // Set for it, the descriptor would wake the thread for nothing: a
        // deadline armed and disarmed again and again (a hold that the next
        // piece of work mostly ends) would wake it at each.
        if (first && setFor_ != SteadyTime::max()) {
            const SteadyTime next = armed_.empty() ? SteadyTime::max() : armed_.begin()->first;
            if (next != setFor_) setLocked(next);
        }
        return true;
    }

  private:
    // The steady clock is the monotonic clock.
    void setLocked(SteadyTime deadline) {
        itimerspec spec{};
        if (deadline != SteadyTime::max()) {
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
            if (ns <= 0) ns = 1;  // all zero would disarm it
            spec.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
            spec.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
        }
        ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
        setFor_ = deadline;
    }

    void run() {
        adoptProcessCredentials();
        pthread_setname_np(pthread_self(), "dispatch-timer");
        auto &due = due_;
        for (;;) {
            uint64_t expirations;
            if (::read(fd_, &expirations, sizeof expirations) < 0 && errno != EAGAIN && errno != EINTR) {
                // The descriptor cannot fail once made; never spin on it if it does.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            {
                std::lock_guard lock(mutex_);
                const SteadyTime now = std::chrono::steady_clock::now();
                auto it = armed_.begin();
                for (; it != armed_.end() && it->first <= now; ++it) {
                    it->second->waiting = false;
                    due.push_back(std::move(it->second));
                }
                armed_.erase(armed_.begin(), it);
                setLocked(armed_.empty() ? SteadyTime::max() : armed_.begin()->first);
            }
            for (auto &entry : due) {
                std::function<void()> fn = std::move(entry->fn);
                entry->fn = nullptr;
                if (fn && !entry->cancelled.load(std::memory_order_acquire)) fn();
            }
            due.clear();
        }
    }

    const int fd_;
    std::mutex mutex_;
    Armed armed_;
    // The thread's own, kept here rather than on its stack: the thread runs
    // through exit, and what it holds must stay reachable from this object
    // for a leak check at exit that cannot always see a running thread.
    std::vector<std::shared_ptr<ThreadTimerEntry>> due_;
    SteadyTime setFor_ = SteadyTime::max();  // what the descriptor is set to; the end: nothing
};

TimerThread &timerThread() {
    static TimerThread *t = new TimerThread;  // never destroyed: its thread runs until exit
    return *t;
}

}  // namespace

std::shared_ptr<TimerEntry> scheduleTimer(MonotonicTime deadline, std::function<void()> fn) {
    if (testClockInstalled()) {
        auto entry = std::make_shared<TimerEntry>(std::move(fn));
        if (testClockSchedule(deadline, entry)) return entry;
        fn = std::move(entry->fn);  // the clock went meanwhile
    }
    return scheduleRealTimer(deadline, std::move(fn));
}

std::shared_ptr<TimerEntry> scheduleRealTimer(std::chrono::steady_clock::time_point deadline,
                                              std::function<void()> fn) {
    auto &thread = timerThread();
    auto entry = std::make_shared<ThreadTimerEntry>(std::move(fn));
    thread.arm(deadline, entry);
    return entry;
}

void cancelTimer(const std::shared_ptr<TimerEntry> &entry) {
    if (!entry || entry->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // A test clock entry is skipped when its time comes.
    auto threaded = std::dynamic_pointer_cast<ThreadTimerEntry>(entry);
    // Let go of here, outside the timer thread's lock, as nobody fires it now.
    if (threaded && timerThread().disarm(threaded)) threaded->fn = nullptr;
}

}  // namespace platform::dispatch::detail
