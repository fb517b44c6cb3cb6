// The pool, and the test clock's firer of deadlines already due, when the
// system has no thread to give them: work queued then waits and runs once a
// thread can be had, and nobody who queued it sees the failure. Each case
// runs in a process of its own, so the pool starts with no worker at all, as
// a daemon's does.

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/group.h"
#include "platform/dispatch/internal.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "tests/support/reused_thread_id.h"
#include "tests/support/sanitized.h"

#if CORVEL_SANITIZED
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace std::chrono_literals;
using platform::dispatch::Group;
using platform::dispatch::Queue;
using platform::dispatch::TestClock;
using platform::dispatch::TimerSource;

constexpr auto kLong = 30s;  // a bound that only stranded work reaches

int workerThreads() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "dispatch-worker") ++n;
        }
        closedir(d);
    }
    return n;
}

// What ran, in order, and a wait for it.
struct Ran {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> order;
    void add(int i) {
        std::lock_guard lock(mutex);
        order.push_back(i);
        cv.notify_all();
    }
    bool waitFor(size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kLong, [&] { return order.size() >= n; });
    }
};

// The child's verdict: its exit status, with the reason on standard error.
[[noreturn]] void finish(bool ok, const char *why) {
    if (!ok) std::fprintf(stderr, "%s\n", why);
    std::fflush(stderr);
    _exit(ok ? 0 : 1);
}

// Every thread this process starts from now on asks for a stack larger than
// the address space, so the system refuses it as at its task limit.
class RefusedThreads {
  public:
    RefusedThreads() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, size_t(1) << 47);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~RefusedThreads() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }

  private:
    pthread_attr_t saved_;
};

enum class Refusal { Injected, InjectedUnderTestClock, BySystem };

// Blocks queued on a serial queue while worker starts fail; the drain handed
// to the pool then is its only one until the queue runs.
[[noreturn]] void serialQueueOutlivesFailedStarts(Refusal refusal) {
    auto queue = Queue::createSerial("com.ovrin.test.pool.stranded");
    // The timer thread is there already, as in a daemon that has armed a timer.
    queue->after(1h, [] {});
    std::unique_ptr<TestClock> clock;
    if (refusal == Refusal::InjectedUnderTestClock) clock = TestClock::install();
    if (workerThreads() != 0) finish(false, "a worker ran before the case");
    auto ran = std::make_shared<Ran>();
    {
        std::optional<RefusedThreads> refused;
        if (refusal == Refusal::BySystem)
            refused.emplace();
        else
            platform::dispatch::detail::failPoolWorkerStarts(3);
        try {
            for (int i = 0; i < 3; ++i) queue->async([ran, i] { ran->add(i); });
        } catch (...) {
            finish(false, "queueing threw");
        }
    }
    if (!ran->waitFor(3)) finish(false, "the queued blocks never ran");
    finish(ran->order == std::vector<int>({0, 1, 2}), "the blocks ran out of order");
}

TEST(PoolDeathTest, WorkQueuedWhileNoWorkerStartsRunsOnceOneCan) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serialQueueOutlivesFailedStarts(Refusal::Injected), testing::ExitedWithCode(0), "");
    // The retry waits on real time: a test clock standing still strands nothing.
    EXPECT_EXIT(serialQueueOutlivesFailedStarts(Refusal::InjectedUnderTestClock), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(serialQueueOutlivesFailedStarts(Refusal::BySystem), testing::ExitedWithCode(0), "");
}

// The only worker queues work and waits for it while no second worker can
// start: neither its submit nor its wait sees the failure, and the work runs
// once a worker starts.
[[noreturn]] void waitingWorkerOutlivesFailedStarts() {
    if (workerThreads() != 0) finish(false, "a worker ran before the case");
    auto ran = std::make_shared<Ran>();
    auto other = Queue::createSerial("com.ovrin.test.pool.other");
    Queue::global()->async([ran, other] {
        platform::dispatch::detail::failPoolWorkerStarts(2);
        Group group;
        try {
            group.enter();
            other->async([ran, &group] {
                ran->add(1);
                group.leave();
            });
            group.wait();
        } catch (...) {
            finish(false, "the worker's submit or wait threw");
        }
        ran->add(2);
    });
    if (!ran->waitFor(2)) finish(false, "the waited-for block never ran");
    finish(ran->order == std::vector<int>({1, 2}), "the wait ended before its block ran");
}

TEST(PoolDeathTest, WorkerWaitingOnWorkNoWorkerCanTakeIsServedLater) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(waitingWorkerOutlivesFailedStarts(), testing::ExitedWithCode(0), "");
}

// A deadline armed for now under a test clock, while the system refuses the
// thread that fires such deadlines: arming it does not fail, and it fires
// once a thread can be had, with nobody moving the clock.
[[noreturn]] void dueDeadlineOutlivesARefusedFirer() {
    auto queue = Queue::createSerial("com.ovrin.test.pool.due");
    queue->after(1h, [] {});  // the timer thread is there already
    auto clock = TestClock::install();
    const auto start = clock->now();
    auto ran = std::make_shared<Ran>();
    std::shared_ptr<TimerSource> timer;
    {
        RefusedThreads refused;
        try {
            timer = TimerSource::create(queue, [ran] { ran->add(0); });
            timer->schedule(0s);
            timer->resume();
        } catch (...) {
            finish(false, "arming threw");
        }
    }
    if (!ran->waitFor(1)) finish(false, "the due deadline never fired");
    finish(clock->now() == start, "the clock moved");
}

TEST(PoolDeathTest, DueDeadlineFiresOnceTheClocksFirerCanStart) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dueDeadlineOutlivesARefusedFirer(), testing::ExitedWithCode(0), "");
}

// A block may still run on a worker at exit (the tail of the last case's
// work); what it holds must be found when the leak check at exit cannot see
// the worker (reused_thread_id.h says when that is).
TEST(PoolAtExit, ARunningBlockIsFoundWhenTheLeakCheckCannotSeeItsWorker) {
    CORVEL_RUN_CASE_IN_OWN_PID_NAMESPACE("PoolAtExit.*");
    ASSERT_EQ(workerThreads(), 0);  // the first block starts one
    auto queue = Queue::createConcurrent("com.ovrin.test.pool.exit");
    platform::dispatch::Semaphore started(0), release(0);
    std::atomic<pid_t> worker{0};
    pid_t reused = 0;
    // Submitted from a thread that ends, and followed by enough blocks to
    // free the queues' first pages: no stale copy of the block is left
    // where the check looks but the worker's stack.
    std::thread([&] {
        reused = corvel::testing::nextThreadTakesAnEndedThreadsId();
        queue->async([held = std::make_shared<std::string>(200, 'x'), &started, &release, &worker] {
            worker = static_cast<pid_t>(::gettid());
            started.signal();
            release.wait();
        });
    }).join();
    ASSERT_NE(reused, 0);
    ASSERT_TRUE(started.wait(kLong));
    platform::dispatch::Semaphore ran(0);
    for (int i = 0; i < 256; ++i) queue->async([&] { ran.signal(); });
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(ran.wait(kLong));
    ASSERT_EQ(worker.load(), reused);
#if CORVEL_SANITIZED
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    release.signal();
    queue->barrierSync([] {});
}

}  // namespace
