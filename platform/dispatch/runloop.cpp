#include "platform/dispatch/runloop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/assert.h"
#include "platform/dispatch/internal.h"

namespace platform::dispatch {
namespace detail {


struct LoopTimerState {
    std::weak_ptr<LoopState> loop;
    Block handler;                       // under the loop's mutex
    MonotonicTime fire{};            // under the loop's mutex
    std::optional<std::chrono::nanoseconds> interval;
    std::atomic<bool> valid{true};
};

struct LoopSourceState {
    std::weak_ptr<LoopState> loop;
    Block handler;           // under the loop's mutex
    bool signalled = false;  // under the loop's mutex
    std::atomic<bool> valid{true};
};

struct LoopState {
    explicit LoopState(bool main) : isMain(main), owner(std::this_thread::get_id()) {}

    bool onOwnThread() const { return isMain ? onMainThread() : owner == std::this_thread::get_id(); }

    // Takes a timer or source off the loop; its handler goes with it, outside the lock.
    template <class T>
    static void invalidate(const std::shared_ptr<T> &item, std::vector<std::shared_ptr<T>> LoopState::*list) {
        if (!item->valid.exchange(false)) return;
        Block handler;
        if (auto loop = item->loop.lock()) {
            std::lock_guard lock(loop->mutex);
            auto &v = (*loop).*list;
            v.erase(std::remove(v.begin(), v.end(), item), v.end());
            handler = std::move(item->handler);
        }
    }

    const bool isMain;
    const std::thread::id owner;
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Block> performs;
    std::deque<Block> idle;  // one runs each time the loop finds nothing else to do
    std::vector<std::shared_ptr<LoopTimerState>> timers;
    std::vector<std::shared_ptr<LoopSourceState>> sources;
    bool stopRequested = false;
    bool mainQueuePending = false;
};

namespace {

std::shared_ptr<LoopState> &mainState() {
    static std::shared_ptr<LoopState> *s = new std::shared_ptr<LoopState>(
        std::make_shared<LoopState>(true));  // never destroyed: any thread may post to it
    return *s;
}

}  // namespace

namespace {

std::mutex &loopsMutex() {
    static std::mutex *m = new std::mutex;
    return *m;
}
std::vector<std::weak_ptr<LoopState>> &allLoops() {
    static auto *v = new std::vector<std::weak_ptr<LoopState>>;
    return *v;
}

void registerLoop(const std::shared_ptr<LoopState> &loop) {
    std::lock_guard lock(loopsMutex());
    auto &v = allLoops();
    v.erase(std::remove_if(v.begin(), v.end(), [](const auto &w) { return w.expired(); }), v.end());
    v.push_back(loop);
}

}  // namespace

void notifyAllLoops() {
    std::vector<std::shared_ptr<LoopState>> loops;
    {
        std::lock_guard lock(loopsMutex());
        for (auto &w : allLoops())
            if (auto l = w.lock()) loops.push_back(std::move(l));
    }
    for (auto &l : loops) {
        // Taking the mutex orders this wake after a waiter's last look at the time.
        { std::lock_guard lock(l->mutex); }
        l->cv.notify_all();
    }
}

void scheduleMainQueueDrain() {
    auto &loop = mainState();
    {
        std::lock_guard lock(loop->mutex);
        loop->mainQueuePending = true;
    }
    loop->cv.notify_one();
}

}  // namespace detail

using detail::LoopSourceState;
using detail::LoopState;
using detail::LoopTimerState;

RunLoopTimer::RunLoopTimer(std::shared_ptr<LoopTimerState> state) : state_(std::move(state)) {}
RunLoopTimer::~RunLoopTimer() { invalidate(); }
void RunLoopTimer::invalidate() { LoopState::invalidate(state_, &LoopState::timers); }
bool RunLoopTimer::isValid() const { return state_->valid.load(); }

RunLoopSource::RunLoopSource(std::shared_ptr<LoopSourceState> state) : state_(std::move(state)) {}
RunLoopSource::~RunLoopSource() { invalidate(); }
void RunLoopSource::invalidate() { LoopState::invalidate(state_, &LoopState::sources); }
bool RunLoopSource::isValid() const { return state_->valid.load(); }

void RunLoopSource::signal() {
    if (!state_->valid.load()) return;
    auto loop = state_->loop.lock();
    if (!loop) return;
    {
        std::lock_guard lock(loop->mutex);
        state_->signalled = true;
    }
    loop->cv.notify_one();
}

RunLoop::RunLoop(bool isMain)
    : state_(isMain ? detail::mainState() : std::make_shared<LoopState>(false)) {
    detail::registerLoop(state_);
}

RunLoop::~RunLoop() = default;

RunLoop &RunLoop::main() {
    static RunLoop *loop = new RunLoop(true);  // never destroyed, like the main queue
    return *loop;
}

RunLoop &RunLoop::current() {
    if (detail::onMainThread()) return main();
    thread_local std::unique_ptr<RunLoop> loop;
    if (!loop) loop.reset(new RunLoop(false));
    return *loop;
}

bool RunLoop::isCurrent() const { return state_->onOwnThread(); }

// The wakes below are made under the lock: once it is released the loop
// may end, and the thread that owns it take the loop's state with it.
void RunLoop::stop() {
    std::lock_guard lock(state_->mutex);
    state_->stopRequested = true;
    state_->cv.notify_all();
}

void RunLoop::perform(Block block) {
    PLATFORM_ASSERT(block != nullptr);
    std::lock_guard lock(state_->mutex);
    state_->performs.push_back(std::move(block));
    state_->cv.notify_one();
}

void RunLoop::performWhenIdle(Block block) {
    PLATFORM_ASSERT(block != nullptr);
    std::lock_guard lock(state_->mutex);
    state_->idle.push_back(std::move(block));
    state_->cv.notify_one();
}

std::shared_ptr<RunLoopTimer> RunLoop::addTimer(std::chrono::nanoseconds delay,
                                                std::optional<std::chrono::nanoseconds> interval,
                                                Block handler) {
    PLATFORM_ASSERT(handler != nullptr);
    PLATFORM_ASSERT(!interval || *interval > std::chrono::nanoseconds::zero());
    auto timer = std::make_shared<LoopTimerState>();
    timer->loop = state_;
    timer->handler = std::move(handler);
    timer->fire = detail::deadlineAfter(monotonicNow(), delay);
    timer->interval = interval;
    {
        std::lock_guard lock(state_->mutex);
        state_->timers.push_back(timer);
        state_->cv.notify_one();
    }
    return std::make_shared<RunLoopTimer>(std::move(timer));
}

std::shared_ptr<RunLoopSource> RunLoop::addSource(Block handler) {
    PLATFORM_ASSERT(handler != nullptr);
    auto source = std::make_shared<LoopSourceState>();
    source->loop = state_;
    source->handler = std::move(handler);
    {
        std::lock_guard lock(state_->mutex);
        state_->sources.push_back(source);
    }
    return std::make_shared<RunLoopSource>(std::move(source));
}

void RunLoop::run() {
    for (;;) {
        if (runUntil(std::nullopt, false) == RunResult::Stopped) return;
        // Finished or timed out: run() only ends on stop().
        if (!state_->isMain) {
            std::unique_lock lock(state_->mutex);
            state_->cv.wait(lock, [this] {
                return state_->stopRequested || !state_->performs.empty() || !state_->idle.empty() ||
                       !state_->timers.empty() || !state_->sources.empty();
            });
        }
    }
}

RunLoop::RunResult RunLoop::runFor(std::chrono::nanoseconds duration, bool returnAfterSourceHandled) {
    return runUntil(detail::deadlineAfter(monotonicNow(), duration), returnAfterSourceHandled);
}

RunLoop::RunResult RunLoop::runUntil(std::optional<MonotonicTime> end, bool returnAfterSourceHandled) {
    // A loop runs only on its own thread.
    PLATFORM_ASSERT(isCurrent());
    LoopState &s = *state_;

    struct Due {
        std::shared_ptr<LoopTimerState> timer;
        Block handler;
    };
    struct Signalled {
        std::shared_ptr<LoopSourceState> source;
        Block handler;
    };
    std::deque<Block> performs;
    std::vector<Due> due;
    std::vector<Signalled> signalled;

    for (;;) {
        bool drainMain = false;
        {
            std::unique_lock lock(s.mutex);
            for (;;) {
                if (s.stopRequested) {
                    s.stopRequested = false;
                    return RunResult::Stopped;
                }
                // Read before looking at what is ready: a deadline the clock's
                // firer hands over meanwhile must be seen before time moves on.
                const uint64_t clockFires = s.isMain ? detail::testClockFires() : 0;
                MonotonicTime now = monotonicNow();
                performs.swap(s.performs);
                // The flag may still be on its way from a thread that posted:
                // the queue itself says whether there is work, so the test
                // clock never moves past work the main thread posted meanwhile.
                drainMain = s.mainQueuePending || (s.isMain && detail::mainQueueRunnable());
                s.mainQueuePending = false;
                for (auto &source : s.sources) {
                    if (!source->signalled) continue;
                    source->signalled = false;
                    signalled.push_back({source, source->handler});
                }
                std::optional<MonotonicTime> nextFire;
                for (size_t i = 0; i < s.timers.size();) {
                    auto &timer = s.timers[i];
                    if (timer->fire <= now) {
                        due.push_back({timer, timer->handler});
                        if (timer->interval) {
                            timer->fire = detail::deadlineAfter(timer->fire, *timer->interval);
                            if (timer->fire <= now)
                                timer->fire += ((now - timer->fire) / *timer->interval + 1) * *timer->interval;
                        } else {
                            s.timers.erase(s.timers.begin() + static_cast<long>(i));
                            continue;
                        }
                    }
                    if (!nextFire || timer->fire < *nextFire) nextFire = timer->fire;
                    ++i;
                }
                if (!performs.empty() || drainMain || !signalled.empty() || !due.empty()) break;
                if (!s.idle.empty()) {
                    performs.push_back(std::move(s.idle.front()));
                    s.idle.pop_front();
                    break;
                }
                if (!s.isMain && s.timers.empty() && s.sources.empty()) return RunResult::Finished;
                if (end && now >= *end) return RunResult::TimedOut;
                if (detail::testClockInstalled()) {
                    if (!s.isMain) {
                        // Time moves only when the clock is moved, which wakes us.
                        s.cv.wait(lock);
                        continue;
                    }
                    // Nothing is ready: the main loop moves the clock to the
                    // next thing that will be.
                    std::optional<MonotonicTime> target = end;
                    std::optional<MonotonicTime> clockNext = detail::testClockNextDeadline();
                    for (auto t : {nextFire, clockNext})
                        if (t && (!target || *t < *target)) target = t;
                    if (!target) {
                        s.cv.wait(lock);
                        continue;
                    }
                    lock.unlock();
                    detail::testClockAdvanceToUnlessFiredSince(*target, clockFires);
                    lock.lock();
                    continue;
                }
                if (end) {
                    MonotonicTime wake = nextFire ? std::min(*nextFire, *end) : *end;
                    s.cv.wait_until(lock, wake);
                } else if (nextFire) {
                    s.cv.wait_until(lock, *nextFire);
                } else {
                    s.cv.wait(lock);
                }
            }
        }

        bool handled = !performs.empty() || !signalled.empty();
        while (!performs.empty()) {
            Block b = std::move(performs.front());
            performs.pop_front();
            b();
        }
        // A drain finds nothing when an inline sync on the main thread ran the blocks.
        if (drainMain && detail::drainMainQueue()) handled = true;
        for (auto &[source, handler] : signalled)
            if (source->valid.load()) handler();
        signalled.clear();
        for (auto &[timer, handler] : due) {
            // An earlier handler of this turn may have invalidated it.
            bool live = timer->interval ? timer->valid.load() : timer->valid.exchange(false);
            if (live) handler();
        }
        due.clear();

        if (handled && returnAfterSourceHandled) return RunResult::HandledSource;
        if (end && monotonicNow() >= *end) return RunResult::TimedOut;
    }
}

}  // namespace platform::dispatch
