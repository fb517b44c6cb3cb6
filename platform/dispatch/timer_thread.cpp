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

namespace platform::dispatch::detail {

struct TimerEntry {
    TimerEntry(asio::io_context &io, std::function<void()> f) : timer(io), fn(std::move(f)) {}
    asio::steady_timer timer;
    std::function<void()> fn;  // touched on the timer thread only
    std::atomic<bool> cancelled{false};
};

namespace {

class TimerThread {
  public:
    TimerThread() : guard_(asio::make_work_guard(io_)) {
        std::thread([this] {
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

std::shared_ptr<TimerEntry> scheduleTimer(std::chrono::steady_clock::time_point deadline,
                                          std::function<void()> fn) {
    auto &io = timerThread().io();
    auto entry = std::make_shared<TimerEntry>(io, std::move(fn));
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
    asio::post(timerThread().io(), [entry] { entry->timer.cancel(); });
}

}  // namespace platform::dispatch::detail
