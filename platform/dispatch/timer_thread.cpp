// The one timer thread behind `after` and timer sources: an io_context with
// a steady timer per armed deadline. Timer objects are only touched on that
// thread; other threads reach them by posting.

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>

#include "platform/dispatch/internal.h"
#include "platform/dispatch/thread_credentials.h"

namespace platform::dispatch::detail {

namespace {

struct ThreadTimerEntry : TimerEntry {
    ThreadTimerEntry(asio::io_context &io, std::function<void()> f) : TimerEntry(std::move(f)), timer(io) {}
    asio::steady_timer timer;  // touched on the timer thread only
};

class TimerThread {
  public:
    TimerThread() : guard_(asio::make_work_guard(io_)) {
        std::thread([this] {
            adoptProcessCredentials();
            pthread_setname_np(pthread_self(), "dispatch-timer");
            io_.run();
        }).detach();
    }

    asio::io_context &io() { return io_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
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
    auto &io = timerThread().io();
    auto entry = std::make_shared<ThreadTimerEntry>(io, std::move(fn));
    asio::post(io, [entry, deadline] {
        if (entry->cancelled.load(std::memory_order_acquire)) {
            entry->fn = nullptr;
            return;
        }
        entry->timer.expires_at(deadline);
        entry->timer.async_wait([entry](const asio::error_code &error) {
            std::function<void()> fn = std::move(entry->fn);
            entry->fn = nullptr;
            if (!error && fn && !entry->cancelled.load(std::memory_order_acquire)) fn();
        });
    });
    return entry;
}

void cancelTimer(const std::shared_ptr<TimerEntry> &entry) {
    if (!entry || entry->cancelled.exchange(true, std::memory_order_acq_rel)) return;
    // A test clock entry is skipped when its time comes.
    if (auto threaded = std::dynamic_pointer_cast<ThreadTimerEntry>(entry))
        asio::post(timerThread().io(), [threaded] { threaded->timer.cancel(); });
}

}  // namespace platform::dispatch::detail
