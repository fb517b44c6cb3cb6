#include "platform/dispatch/queue.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/base/assert.h"
#include "platform/dispatch/backlog.h"
#include "platform/dispatch/internal.h"

namespace platform::dispatch {
namespace detail {
namespace {

// A lock for the few instructions of an enqueue: spins briefly, then yields.
class SpinLock {
  public:
    void lock() {
        for (int spins = 0;; ++spins) {
            if (!flag_.exchange(true, std::memory_order_acquire)) return;
            while (flag_.load(std::memory_order_relaxed)) {
                if (spins < 64) {
                    ++spins;
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                } else {
                    sched_yield();
                }
            }
        }
    }
    void unlock() { flag_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> flag_{false};
};

// A drain runs at most this many blocks before it gives its target (and the
// pool) a turn; one scheduling per burst, not per block.
constexpr size_t kBurst = 1024;

thread_local Frame *tlsTop = nullptr;

}  // namespace

struct QueueCore {
    enum class Kind { Serial, Concurrent, Root };

    QueueCore(Kind k, std::shared_ptr<Queue> t, bool bound);

    const Kind kind;
    Queue *owner = nullptr;
    const std::shared_ptr<Queue> targetQueue;  // keeps the target alive
    QueueCore *const target;                   // null for the global and main queues
    const bool mainBound;                      // the main queue: drained by the main run loop
    std::atomic<int> suspendCount{0};

    // Serial queues. `running` is set while one thread runs the queue's
    // blocks (a drain or an inline sync); `drainOutstanding` while a drain
    // block waits on the target.
    SpinLock spin;
    std::vector<Block> pending;
    std::vector<Block> spare;  // owned by whoever has `running`
    bool running = false;
    bool drainOutstanding = false;

    // Concurrent queues.
    struct Item {
        Block fn;
        bool barrier;
    };
    std::mutex mutex;
    std::deque<Item> items;
    int active = 0;  // non-barrier blocks started and not yet finished
    bool barrierActive = false;
};

struct QueueAccess {
    static QueueCore *core(const Queue &q) { return q.core_.get(); }
    static std::shared_ptr<Queue> make(std::string label, std::unique_ptr<QueueCore> core) {
        std::shared_ptr<Queue> q(new Queue(std::move(label), std::move(core)));
        q->core_->owner = q.get();
        return q;
    }
};

namespace {

QueueCore *coreOf(const std::shared_ptr<Queue> &q) { return q ? QueueAccess::core(*q) : nullptr; }

}  // namespace

QueueCore::QueueCore(Kind k, std::shared_ptr<Queue> t, bool bound)
    : kind(k), targetQueue(std::move(t)), target(coreOf(targetQueue)), mainBound(bound) {}

Frame::Frame(QueueCore *c) : core(c), prev(tlsTop) { tlsTop = this; }
Frame::~Frame() { tlsTop = prev; }

namespace {

void enqueue(QueueCore *q, Block fn, bool barrier);
bool drainSerial(QueueCore *q);

bool inChain(QueueCore *from, const QueueCore *q) {
    for (QueueCore *c = from; c; c = c->target)
        if (c == q) return true;
    return false;
}

// True when a block of `q` (or of a queue targeting it) is on this thread's stack.
bool heldByThisThread(const QueueCore *q) {
    for (Frame *f = tlsTop; f; f = f->prev)
        if (inChain(f->core, q)) return true;
    return false;
}

// A sync waiting for a busy queue. Whoever reaches it first runs it: a
// drain, as one of the queue's blocks, or the thread that starts the queue
// up again, which hands the queue to the waiting thread instead.
struct SyncWaiter {
    explicit SyncWaiter(const Block &b) : block(&b) {}
    const Block *block;
    Event done;           // its set() is safe with the waiter gone
    bool handed = false;  // written before done.set(): the queue is the waiter's
};

struct WaiterItem {
    SyncWaiter *waiter;
    void operator()() const {
        (*waiter->block)();
        waiter->done.set();
    }
};

// The serial queue has work: put one drain of it on its target.
void scheduleDrain(QueueCore *q) {
    if (q->mainBound) {
        scheduleMainQueueDrain();
        return;
    }
    enqueue(q->target, [keep = q->owner->shared_from_this()] {
        drainSerial(QueueAccess::core(*keep));
    }, false);
}

// With q->spin held, the queue having blocks, nobody running them, no drain
// outstanding and no suspension. When the first block is a sync's on a queue
// that runs straight on the pool, the queue goes to that sync's thread, which
// waits anyway: one wake-up instead of a worker's and then the waiter's. The
// waiter is returned with `running` set for it; otherwise a drain is marked
// outstanding and null returned.
SyncWaiter *startLocked(QueueCore *q) {
    if (q->target == rootCore()) {
        if (const auto *item = q->pending.front().target<WaiterItem>()) {
            SyncWaiter *waiter = item->waiter;
            q->pending.erase(q->pending.begin());
            q->running = true;
            return waiter;
        }
    }
    q->drainOutstanding = true;
    return nullptr;
}

// After startLocked, with the lock let go.
void start(QueueCore *q, SyncWaiter *waiter) {
    if (!waiter) {
        scheduleDrain(q);
        return;
    }
    // Nothing of the queue is touched after this: it is the waiter's now.
    waiter->handed = true;
    waiter->done.set();
}

// Gives up `running`; starts the queue again when work came meanwhile.
void releaseSerial(QueueCore *q) {
    q->spin.lock();
    q->running = false;
    bool schedule = !q->pending.empty() && !q->drainOutstanding &&
                    q->suspendCount.load(std::memory_order_relaxed) == 0;
    SyncWaiter *waiter = schedule ? startLocked(q) : nullptr;
    q->spin.unlock();
    if (schedule) start(q, waiter);
}

// Runs q->spare in order. When the queue is suspended part-way, the blocks
// not yet run go back to the front of the queue and false is returned.
bool runSpare(QueueCore *q) {
    size_t n = q->spare.size();
    for (size_t i = 0; i < n; ++i) {
        if (i > 0 && q->suspendCount.load(std::memory_order_relaxed) > 0) {
            q->spin.lock();
            std::vector<Block> rest;
            rest.reserve(n - i + q->pending.size());
            for (size_t j = i; j < n; ++j) rest.push_back(std::move(q->spare[j]));
            for (auto &b : q->pending) rest.push_back(std::move(b));
            q->pending.swap(rest);
            q->spin.unlock();
            q->spare.clear();
            return false;
        }
        q->spare[i]();
        q->spare[i] = nullptr;
    }
    q->spare.clear();
    return true;
}

// Runs the queue's blocks; false when there was nothing to run.
bool drainSerial(QueueCore *q) {
    q->spin.lock();
    q->drainOutstanding = false;
    // Taken by an inline sync, or suspended: whoever releases or resumes the
    // queue schedules the next drain.
    if (q->running || q->suspendCount.load(std::memory_order_relaxed) > 0 || q->pending.empty()) {
        q->spin.unlock();
        return false;
    }
    q->running = true;
    Frame frame(q);
    size_t ran = 0;
    for (;;) {
        q->spare.swap(q->pending);
        q->spin.unlock();
        ran += q->spare.size();
        if (!runSpare(q)) break;
        q->spin.lock();
        if (q->pending.empty() || q->suspendCount.load(std::memory_order_relaxed) > 0) {
            q->spin.unlock();
            break;
        }
        if (ran >= kBurst) {
            q->spin.unlock();
            break;
        }
    }
    releaseSerial(q);
    return true;
}

void enqueueSerial(QueueCore *q, Block fn) {
    q->spin.lock();
    q->pending.push_back(std::move(fn));
    bool schedule = !q->running && !q->drainOutstanding &&
                    q->suspendCount.load(std::memory_order_relaxed) == 0;
    SyncWaiter *waiter = schedule ? startLocked(q) : nullptr;
    q->spin.unlock();
    if (schedule) start(q, waiter);
}

void finishConcurrent(QueueCore *q, bool barrier);

// Starts what may start: blocks up to the next barrier, or the barrier
// once nothing else runs. Called with q->mutex held; submitting to the
// target only ever locks further up the target chain.
void pumpLocked(QueueCore *q) {
    while (q->suspendCount.load(std::memory_order_relaxed) == 0 && !q->barrierActive &&
           !q->items.empty()) {
        QueueCore::Item &item = q->items.front();
        bool barrier = item.barrier;
        if (barrier) {
            if (q->active > 0) return;
            q->barrierActive = true;
        } else {
            ++q->active;
        }
        enqueue(q->target, [keep = q->owner->shared_from_this(), fn = std::move(item.fn), barrier] {
            QueueCore *c = QueueAccess::core(*keep);
            {
                Frame frame(c);
                fn();
            }
            finishConcurrent(c, barrier);
        }, false);
        q->items.pop_front();
        if (barrier) return;
    }
}

void finishConcurrent(QueueCore *q, bool barrier) {
    std::lock_guard lock(q->mutex);
    if (barrier)
        q->barrierActive = false;
    else
        --q->active;
    pumpLocked(q);
}

void enqueueConcurrent(QueueCore *q, Block fn, bool barrier) {
    std::lock_guard lock(q->mutex);
    q->items.push_back({std::move(fn), barrier});
    pumpLocked(q);
}

void enqueue(QueueCore *q, Block fn, bool barrier) {
    switch (q->kind) {
        case QueueCore::Kind::Serial: enqueueSerial(q, std::move(fn)); break;
        case QueueCore::Kind::Concurrent: enqueueConcurrent(q, std::move(fn), barrier); break;
        case QueueCore::Kind::Root: submitToPool(std::move(fn)); break;
    }
}

// Inline sync: take the queue for this thread without waiting, or fail.
bool tryAcquire(QueueCore *q, bool barrier) {
    switch (q->kind) {
        case QueueCore::Kind::Serial: {
            if (q->mainBound && !onMainThread()) return false;
            std::lock_guard lock(q->spin);
            if (q->running || q->suspendCount.load(std::memory_order_relaxed) > 0) return false;
            q->running = true;
            return true;
        }
        case QueueCore::Kind::Concurrent: {
            std::lock_guard lock(q->mutex);
            if (q->suspendCount.load(std::memory_order_relaxed) > 0 || q->barrierActive ||
                !q->items.empty() || (barrier && q->active > 0))
                return false;
            if (barrier)
                q->barrierActive = true;
            else
                ++q->active;
            return true;
        }
        case QueueCore::Kind::Root: return true;
    }
    return false;
}

void release(QueueCore *q, bool barrier) {
    switch (q->kind) {
        case QueueCore::Kind::Serial: releaseSerial(q); break;
        case QueueCore::Kind::Concurrent: finishConcurrent(q, barrier); break;
        case QueueCore::Kind::Root: break;
    }
}

constexpr int kMaxInlineDepth = 16;

// Rounds of left work a thread runs before it lets the queue go: what a left
// block leaves in turn (a pump put off until after it) runs here too, but a
// queue kept busy is handed on.
constexpr int kLeftWorkRounds = 4;

// With the serial queue taken by this thread, inside a frame of it: runs the
// blocks that came while its current block ran, in order, as a drain would,
// then those that came while they ran, for a few rounds. What comes after
// that is left to the drain the release schedules.
void runLeftWork(QueueCore *q) {
    if (q->kind != QueueCore::Kind::Serial || q->mainBound) return;
    for (int round = 0; round < kLeftWorkRounds; ++round) {
        q->spin.lock();
        if (q->pending.empty() || q->suspendCount.load(std::memory_order_relaxed) > 0) {
            q->spin.unlock();
            return;
        }
        q->spare.swap(q->pending);
        q->spin.unlock();
        if (!runSpare(q)) return;
    }
}

// Runs the block inline when the queue and each target up to the pool (or
// up to a queue this thread already runs) can be taken at once; false, the
// block not run, otherwise. With runLeft, what came meanwhile runs here too.
bool runInline(QueueCore *q, const Block &block, bool barrier, bool runLeft = false) {
    QueueCore *taken[kMaxInlineDepth];
    int count = 0;
    bool ok = true;
    for (QueueCore *c = q; c; c = c->target) {
        if (c->kind == QueueCore::Kind::Root) break;
        if (c != q && heldByThisThread(c)) break;
        if (count == kMaxInlineDepth || !tryAcquire(c, c == q && barrier)) {
            ok = false;
            break;
        }
        taken[count++] = c;
    }
    if (ok) {
        bool ran = false;
        {
            Frame frame(q);
            bool inOrder = true;
            if (q->kind == QueueCore::Kind::Serial) {
                // Blocks submitted before this sync run first.
                q->spin.lock();
                q->spare.swap(q->pending);
                q->spin.unlock();
                inOrder = runSpare(q);
            }
            if (inOrder) {
                block();
                ran = true;
                if (runLeft) runLeftWork(q);
            }
        }
        for (int i = 0; i < count; ++i) release(taken[i], i == 0 && barrier);
        return ran;
    }
    for (int i = 0; i < count; ++i) release(taken[i], i == 0 && barrier);
    return false;
}

void syncOn(QueueCore *q, const Block &block, bool barrier, bool runLeft = false) {
    PLATFORM_ASSERT(block != nullptr);
    if (q->kind == QueueCore::Kind::Serial) barrier = false;
    if (q->kind == QueueCore::Kind::Root) barrier = false;
    // Others' blocks run here only on a thread that runs no block itself.
    if (tlsTop) runLeft = false;
    if (heldByThisThread(q)) {
        // Waiting for a queue this thread is running would never end.
        bool selfDeadlock = q->kind == QueueCore::Kind::Serial || barrier;
        PLATFORM_ASSERT(!selfDeadlock);
        Frame frame(q);
        block();
        return;
    }
    if (runInline(q, block, barrier, runLeft)) return;

    // Otherwise the queue runs it and this thread waits, or the queue is
    // handed to this thread once it comes free.
    SyncWaiter waiter(block);
    enqueue(q, WaiterItem{&waiter}, barrier);
    {
        BlockingScope blocking;
        waiter.done.wait();
    }
    if (!waiter.handed) return;
    {
        Frame frame(q);
        block();
        if (runLeft) runLeftWork(q);
    }
    releaseSerial(q);
}

// Leaked on purpose: blocks may run on them while the process exits.
struct Globals {
    std::shared_ptr<Queue> root;
    std::shared_ptr<Queue> main;
};

Globals &globals() {
    static Globals *g = [] {
        auto *gl = new Globals;
        gl->root = QueueAccess::make(
            "com.ovrin.platform.global",
            std::make_unique<QueueCore>(QueueCore::Kind::Root, nullptr, false));
        gl->main = QueueAccess::make(
            "com.ovrin.platform.main",
            std::make_unique<QueueCore>(QueueCore::Kind::Serial, nullptr, true));
        return gl;
    }();
    return *g;
}

}  // namespace

QueueCore *rootCore() { return QueueAccess::core(*globals().root); }

bool drainMainQueue() { return drainSerial(QueueAccess::core(*globals().main)); }

bool mainQueueRunnable() {
    QueueCore *q = QueueAccess::core(*globals().main);
    std::lock_guard lock(q->spin);
    return !q->running && !q->pending.empty() && q->suspendCount.load(std::memory_order_relaxed) == 0;
}

bool onMainThread() {
    static thread_local const bool isMain = syscall(SYS_gettid) == getpid();
    return isMain;
}

}  // namespace detail

using detail::QueueAccess;
using detail::QueueCore;

Queue::Queue(std::string label, std::unique_ptr<detail::QueueCore> core)
    : label_(std::move(label)), core_(std::move(core)) {}

Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::createSerial(std::string label, std::shared_ptr<Queue> target) {
    if (!target) target = global();
    return QueueAccess::make(
        std::move(label),
        std::make_unique<QueueCore>(QueueCore::Kind::Serial, std::move(target), false));
}

std::shared_ptr<Queue> Queue::createConcurrent(std::string label, std::shared_ptr<Queue> target) {
    if (!target) target = global();
    return QueueAccess::make(
        std::move(label),
        std::make_unique<QueueCore>(QueueCore::Kind::Concurrent, std::move(target), false));
}

std::shared_ptr<Queue> Queue::main() { return detail::globals().main; }

std::shared_ptr<Queue> Queue::global() { return detail::globals().root; }

std::shared_ptr<Queue> Queue::current() {
    detail::Frame *top = detail::tlsTop;
    return top ? top->core->owner->shared_from_this() : nullptr;
}

bool Queue::isSerial() const { return core_->kind == QueueCore::Kind::Serial; }

std::shared_ptr<Queue> Queue::target() const { return core_->targetQueue; }

void Queue::async(Block block) {
    PLATFORM_ASSERT(block != nullptr);
    detail::enqueue(core_.get(), std::move(block), false);
}

void Queue::barrierAsync(Block block) {
    PLATFORM_ASSERT(block != nullptr);
    detail::enqueue(core_.get(), std::move(block), true);
}

// The caller's reference may be the last one and go while the block runs
// (a queue held in a static that the process's exit destroys): the queue
// keeps itself until the sync is done with it.
void Queue::sync(const Block &block) {
    const auto keep = shared_from_this();
    detail::syncOn(core_.get(), block, false);
}

void Queue::barrierSync(const Block &block) {
    const auto keep = shared_from_this();
    detail::syncOn(core_.get(), block, true);
}

void Queue::after(std::chrono::nanoseconds delay, Block block) {
    PLATFORM_ASSERT(block != nullptr);
    if (delay <= std::chrono::nanoseconds::zero()) {
        async(std::move(block));
        return;
    }
    detail::scheduleTimer(detail::deadlineAfter(monotonicNow(), delay),
                          [self = shared_from_this(), block = std::move(block)]() mutable {
                              self->async(std::move(block));
                          });
}

void Queue::suspend() {
    QueueCore *q = core_.get();
    switch (q->kind) {
        case QueueCore::Kind::Serial: {
            std::lock_guard lock(q->spin);
            q->suspendCount.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case QueueCore::Kind::Concurrent: {
            std::lock_guard lock(q->mutex);
            q->suspendCount.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        case QueueCore::Kind::Root: break;
    }
}

void Queue::resume() {
    QueueCore *q = core_.get();
    switch (q->kind) {
        case QueueCore::Kind::Serial: {
            q->spin.lock();
            int before = q->suspendCount.fetch_sub(1, std::memory_order_relaxed);
            if (before <= 0) {
                q->spin.unlock();
                PLATFORM_ASSERT(before > 0);
            }
            bool schedule = before == 1 && !q->running && !q->drainOutstanding &&
                            !q->pending.empty();
            detail::SyncWaiter *waiter = schedule ? detail::startLocked(q) : nullptr;
            q->spin.unlock();
            if (schedule) detail::start(q, waiter);
            break;
        }
        case QueueCore::Kind::Concurrent: {
            std::lock_guard lock(q->mutex);
            int before = q->suspendCount.fetch_sub(1, std::memory_order_relaxed);
            PLATFORM_ASSERT(before > 0);
            if (before == 1) detail::pumpLocked(q);
            break;
        }
        case QueueCore::Kind::Root: break;
    }
}

bool hasWaitingBlocks(const Queue &queue) {
    if (!queue.isCurrent()) return false;
    detail::QueueCore *q = detail::QueueAccess::core(queue);
    if (q->kind != detail::QueueCore::Kind::Serial) return false;
    // The running thread owns `spare`: the current block and what follows it
    // in this drain are the entries not yet cleared.
    size_t live = 0;
    for (const auto &b : q->spare)
        if (b) ++live;
    if (live > 1) return true;
    std::lock_guard lock(q->spin);
    return !q->pending.empty();
}

bool runIfFree(Queue &queue, const Block &block, bool runningLeftWork) {
    PLATFORM_ASSERT(block != nullptr);
    detail::QueueCore *q = detail::QueueAccess::core(queue);
    if (q->kind == detail::QueueCore::Kind::Root || detail::heldByThisThread(q)) return false;
    const auto keep = queue.shared_from_this();
    // Others' blocks run here only on a thread that runs no block itself.
    return detail::runInline(q, block, false, runningLeftWork && !detail::tlsTop);
}

void syncRunningLeftWork(Queue &queue, const Block &block) {
    const auto keep = queue.shared_from_this();
    detail::syncOn(detail::QueueAccess::core(queue), block, false, true);
}

bool Queue::isCurrent() const {
    detail::Frame *top = detail::tlsTop;
    return top && detail::inChain(top->core, core_.get());
}

std::string Queue::description() const {
    const char *kind = core_->kind == QueueCore::Kind::Serial ? "serial" : "concurrent";
    return "<Queue " + label_ + " (" + kind + ")>";
}

}  // namespace platform::dispatch
