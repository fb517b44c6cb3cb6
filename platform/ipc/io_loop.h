#pragma once
// The process's I/O threads: a few threads (never one per connection) that
// share one epoll set and wait in it together. The kernel hands each ready
// event to one waiting thread, so registrations are one-shot and re-armed
// by their owner once handled. Handlers run on an I/O thread.
//
// A handler that has read messages may deliver them on its own thread,
// through the target queue's sync() (inline when the queue is free), which
// saves a thread hop per message. It must ask mayBlockHere() first: that
// keeps at least one other thread waiting for events, starting one when
// needed up to a small limit, and says no when none can be spared.
//
// The loop also keeps the timers of the I/O path (partial frames, accept
// retries) on a timer descriptor of its own, made with the loop, so the
// path never needs a new descriptor, or a thread, when the process is short
// of them. Nothing a handler or timer throws leaves an I/O thread: it is
// logged and the thread goes on.
// Internal to the IPC library.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::ipc::detail {

class IoHandler {
  public:
    virtual ~IoHandler() = default;
    virtual void onIoEvents(uint32_t events) = 0;
};

// Told, on an I/O thread, when termination has been announced.
class TerminationObserver {
  public:
    virtual ~TerminationObserver() = default;
    virtual void terminationImminent() = 0;
};

class IoLoop {
  public:
    static IoLoop &shared();

    // Registers fd (events should hold EPOLLONESHOT); the loop keeps the
    // handler until remove(). 0 on failure.
    uint64_t add(int fd, uint32_t events, std::shared_ptr<IoHandler> handler);
    bool modify(int fd, uint64_t token, uint32_t events);
    // Gives the handler back, so the caller releases it outside its own locks.
    std::shared_ptr<IoHandler> remove(int fd, uint64_t token);

    // Runs the handler's onIoEvents(events) on an I/O thread soon, as if the
    // descriptor had reported them (the registration itself is untouched).
    void post(std::shared_ptr<IoHandler> handler, uint32_t events);

    using TimePoint = std::chrono::steady_clock::time_point;
    // Runs fn once, on an I/O thread, at or after when. Never 0.
    uint64_t addTimer(TimePoint when, std::function<void()> fn);
    void cancelTimer(uint64_t id);

    // On an I/O thread: true when this thread may block (run queue work
    // inline) while others keep serving events.
    bool mayBlockHere();
    static bool onIoThread();

    void observeTermination(std::weak_ptr<TerminationObserver> observer);
    // Async-signal-safe.
    static void signalTermination();

  private:
    IoLoop();
    bool startThreadLocked();
    void run();
    void deliverTermination();
    void runPosted();
    void runTimers();
    void programTimerLocked(TimePoint when);

    static constexpr int kMaxThreads = 4;

    int epollFd_ = -1;
    int wakeFd_ = -1;
    int timerFd_ = -1;
    std::atomic<int> waiting_{0};  // threads inside epoll_wait, or about to be
    std::mutex mutex_;
    int threads_ = 0;
    uint64_t nextToken_ = 1;
    std::unordered_map<uint64_t, std::shared_ptr<IoHandler>> handlers_;
    std::vector<std::weak_ptr<TerminationObserver>> observers_;
    bool terminationDelivered_ = false;
    std::vector<std::pair<std::shared_ptr<IoHandler>, uint32_t>> posted_;

    std::mutex timerMutex_;
    uint64_t nextTimer_ = 1;
    std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> timers_;
    std::unordered_map<uint64_t, TimePoint> timerDue_;
    TimePoint programmed_ = TimePoint::max();
};

}  // namespace platform::ipc::detail
