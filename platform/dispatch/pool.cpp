// The one pool of worker threads every queue shares. It keeps about one
// worker per core busy; a worker that waits (a sync on a busy queue, a group
// or semaphore wait) does not count, so the pool may start another one, up
// to a hard limit. Workers beyond the core count leave when idle. One idle
// worker at a time waits briefly for more work before it parks.

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/dispatch/internal.h"
#include "platform/dispatch/thread_credentials.h"

namespace platform::dispatch::detail {

namespace {

thread_local bool tlsWorker = false;
std::atomic<int> gFailStarts{0};

constexpr auto kIdleExit = std::chrono::seconds(5);
constexpr auto kFirstRetry = std::chrono::milliseconds(10);
constexpr auto kLastRetry = std::chrono::milliseconds(500);
// Long enough for the next block of a burst, short enough that an idle
// process costs nothing and a busy one little.
constexpr auto kSpin = std::chrono::microseconds(20);

class Pool {
  public:
    Pool()
        : width_(std::max(2, static_cast<int>(std::thread::hardware_concurrency()))),
          limit_(width_ + 64) {}

    void submit(Block fn) {
        std::unique_lock lock(mutex_);
        if (spinning_ && !spinnerWork_.load(std::memory_order_relaxed)) {
            // Handed to the spinning worker itself, with no wake-up to pay
            // for: it runs the task without first retaking the lock this
            // thread still holds.
            handed_ = std::move(fn);
            spinnerWork_.store(true, std::memory_order_release);
            return;
        }
        tasks_.push_back(std::move(fn));
        if (!idle_.empty()) {
            // The task stays queued: a worker that finishes first may take
            // it before the woken one gets there. The worker parked last is
            // woken: its caches and its processor are likely still warm,
            // and the ones parked longest are left to reach their idle end.
            Idler *w = idle_.back();
            idle_.pop_back();
            lock.unlock();
            w->event.set();
        } else if (threads_ - blocked_ < width_ && threads_ < limit_) {
            spawnLocked();
        }
    }

    void beginBlocking() {
        std::lock_guard lock(mutex_);
        ++blocked_;
        if (!tasks_.empty() && idle_.empty() && threads_ - blocked_ < width_ &&
            threads_ < limit_)
            spawnLocked();
    }

    void endBlocking() {
        std::lock_guard lock(mutex_);
        --blocked_;
    }

  private:
    // One idle worker at a time waits a little for work before it parks:
    // work that comes in short bursts (a tone per key press, a reply per
    // request) then starts at once, and its submitter makes no system call
    // to wake a worker. Called with the lock held; true when work came
    // (the task handed over has run, or it waits first in line).
    bool spinForWork(std::unique_lock<std::mutex> &lock, Block &running) {
        spinning_ = true;
        spinnerWork_.store(false, std::memory_order_relaxed);
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kSpin;
        bool handed = false;
        for (unsigned i = 1;; ++i) {
            if (spinnerWork_.load(std::memory_order_acquire)) {
                handed = true;
                break;
            }
            if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            cpuRelax();
        }
        if (handed) {
            // Nobody else touches the task while the word is set.
            running = std::move(handed_);
            handed_ = nullptr;
            running();
            running = nullptr;  // captured state goes before the lock is taken again
        }
        lock.lock();
        spinning_ = false;
        // A task handed over as the wait ran out is the next to run. Only
        // the first task is left to this worker; later ones woke or started
        // others as usual. Another worker may have taken one queued first.
        if (!handed && spinnerWork_.load(std::memory_order_relaxed)) {
            tasks_.push_front(std::move(handed_));
            handed_ = nullptr;
        }
        return handed || !tasks_.empty();
    }

    static void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // A parked worker, woken on its own word: nothing to retake but the
    // pool's lock, and that only when it is free.
    struct Idler {
        Event event;
    };

    // Starts a worker for the queued tasks. When the system has no thread to
    // give (its task limit reached), nothing is counted and the tasks stay
    // queued: the workers there are go on taking them, the next submit tries
    // again, and so does a retry on the timer thread, so work queued while no
    // worker exists still runs once a thread can be had.
    bool spawnLocked() {
        if (!startWorker()) {
            armRetryLocked();
            return false;
        }
        ++threads_;  // the worker counts itself out under this lock, later
        backoff_ = kFirstRetry;
        return true;
    }

    bool startWorker() {
        int failing = gFailStarts.load();
        while (failing > 0 && !gFailStarts.compare_exchange_weak(failing, failing - 1)) {
        }
        if (failing > 0) return false;
        try {
            std::thread([this] { work(); }).detach();
            return true;
        } catch (const std::system_error &) {
            return false;
        }
    }

    // On real time, not the test clock's: a clock standing still must not
    // hold the pool's work back.
    void armRetryLocked() {
        if (retryArmed_) return;
        try {
            scheduleRealTimer(std::chrono::steady_clock::now() + backoff_, [this] { retry(); });
        } catch (const std::system_error &) {
            return;  // no timer thread either: the next submit tries again
        }
        retryArmed_ = true;
        backoff_ = std::min(backoff_ * 2, kLastRetry);
    }

    // As many workers as the waiting tasks would have asked for.
    void retry() {
        std::lock_guard lock(mutex_);
        retryArmed_ = false;
        for (size_t wanted = tasks_.size(); wanted > 0 && idle_.empty() && threads_ - blocked_ < width_ &&
                                            threads_ < limit_;
             --wanted)
            if (!spawnLocked()) return;
    }

    void work() {
        tlsWorker = true;
        adoptProcessCredentials();
        pthread_setname_np(pthread_self(), "dispatch-worker");
        Frame frame(rootCore());
        Idler me;
        std::unique_lock lock(mutex_);
        Block &running = *running_.emplace_back(std::make_unique<Block>());
        for (;;) {
            if (tasks_.empty() && !spinning_ && spinForWork(lock, running)) continue;
            while (tasks_.empty()) {
                me.event.reset();
                idle_.push_back(&me);
                lock.unlock();
                bool woken = me.event.waitUntil(std::chrono::steady_clock::now() + kIdleExit);
                lock.lock();
                if (woken) continue;  // taken off the list by the submitter
                auto it = std::find(idle_.begin(), idle_.end(), &me);
                if (it == idle_.end()) {
                    // Taken off the list just as the wait ran out: its set()
                    // is on the way and must land before this word goes.
                    lock.unlock();
                    me.event.wait();
                    lock.lock();
                    continue;
                }
                idle_.erase(it);
                if (tasks_.empty() && threads_ > width_) {
                    --threads_;
                    running_.erase(std::find_if(running_.begin(), running_.end(),
                                                [&](const auto &slot) { return slot.get() == &running; }));
                    return;
                }
            }
            running = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            running();
            running = nullptr;  // captured state goes before the lock is taken again
            lock.lock();
        }
    }

    const int width_;
    const int limit_;
    std::mutex mutex_;
    std::deque<Block> tasks_;
    std::deque<Idler *> idle_;  // parked and not yet woken, oldest first (woken from the back)
    int threads_ = 0;
    int blocked_ = 0;
    bool retryArmed_ = false;
    std::chrono::milliseconds backoff_ = kFirstRetry;
    bool spinning_ = false;                  // a worker is in spinForWork
    std::atomic<bool> spinnerWork_{false};  // and has been handed work (set under the lock)
    Block handed_;                           // that work, until the spinner takes it
    // Each worker's task while it runs, kept here rather than on the
    // worker's stack: work still running at exit must stay reachable from
    // the pool for a leak check at exit that cannot always see a thread.
    std::vector<std::unique_ptr<Block>> running_;
};

Pool &pool() {
    static Pool *p = new Pool;  // never destroyed: detached workers use it until exit
    return *p;
}

}  // namespace

void submitToPool(Block fn) { pool().submit(std::move(fn)); }

bool onPoolWorker() { return tlsWorker; }

void failPoolWorkerStarts(int n) { gFailStarts.store(n); }

BlockingScope::BlockingScope() : worker_(tlsWorker) {
    if (worker_) pool().beginBlocking();
}

BlockingScope::~BlockingScope() {
    if (worker_) pool().endBlocking();
}

}  // namespace platform::dispatch::detail
