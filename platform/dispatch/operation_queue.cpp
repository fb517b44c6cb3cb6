/*
 * Runs operations on the global queue while keeping its own waiting list and running count. Adding
 * an operation or changing the limit calls startReady, which hands over as many as the limit
 * allows; each finished run frees its slot and calls startReady again, so the queue needs no
 * thread of its own. The state is shared with the submitted closures, so running operations can
 * finish after the queue object has gone.
 */
#include "platform/dispatch/operation_queue.h"

#include <algorithm>
#include <thread>

namespace platform::dispatch {

void Operation::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
}

bool Operation::isCancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

bool Operation::isFinished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

// The work runs with the mutex released, so it can poll isCancelled() or call cancel() on itself.
// A cancelled operation skips main() but still ends up finished.
void Operation::start() {
    {
        std::lock_guard lock(mutex_);
        if (finished_) return;
    }
    if (!isCancelled()) main();
    std::lock_guard lock(mutex_);
    finished_ = true;
}

struct OperationQueue::State : std::enable_shared_from_this<State> {
    std::string name;
    mutable std::mutex mutex;
    std::condition_variable idle;
    int maxConcurrent = kDefaultMaxConcurrentOperationCount;
    int running = 0;
    // Waiting operations, each priority band in order of arrival.
    std::vector<std::shared_ptr<Operation>> waiting;

    // Zero or any negative maximum means one per core, and at least 2, which also covers
    // hardware_concurrency() returning 0 when unknown.
    int limit() const {
        if (maxConcurrent > 0) return maxConcurrent;
        return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
    }

    // Starts as many waiting operations as the limit allows; mutex held.
    void startReady(std::unique_lock<std::mutex> &lock) {
        while (running < limit() && !waiting.empty()) {
            auto best = std::max_element(waiting.begin(), waiting.end(), [](const auto &a, const auto &b) {
                return static_cast<int>(a->queuePriority()) < static_cast<int>(b->queuePriority());
            });
            // max_element keeps the first of equals, so arrival order holds.
            auto operation = *best;
            waiting.erase(best);
            // Counted before the lock is let go, so a concurrent caller sees the slot as taken.
            // With a limit of 1 and Normal, High waiting, High starts and Normal waits for run()
            // to free the slot.
            ++running;
            lock.unlock();
            Queue::global()->async([self = shared_from_this(), operation] { self->run(operation); });
            lock.lock();
        }
    }

    void run(const std::shared_ptr<Operation> &operation) {
        operation->start();
        std::unique_lock lock(mutex);
        --running;
        startReady(lock);
        // Checked last because startReady may have refilled the slot or released the lock
        // meanwhile.
        if (running == 0 && waiting.empty()) idle.notify_all();
    }
};

OperationQueue::OperationQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

OperationQueue::~OperationQueue() { cancelAllOperations(); }

const std::string &OperationQueue::name() const { return state_->name; }

// Raising the limit starts waiting operations at once; lowering it stops none already running.
void OperationQueue::setMaxConcurrentOperationCount(int count) {
    std::unique_lock lock(state_->mutex);
    state_->maxConcurrent = count;
    state_->startReady(lock);
}

int OperationQueue::maxConcurrentOperationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxConcurrent;
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
    if (!operation) return;
    std::unique_lock lock(state_->mutex);
    state_->waiting.push_back(std::move(operation));
    state_->startReady(lock);
}

void OperationQueue::addOperationWithBlock(Block block) {
    addOperation(std::make_shared<BlockOperation>(std::move(block)));
}

size_t OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + static_cast<size_t>(state_->running);
}

void OperationQueue::cancelAllOperations() {
    std::vector<std::shared_ptr<Operation>> dropped;
    {
        std::lock_guard lock(state_->mutex);
        dropped.swap(state_->waiting);
        // With nothing running, no run() will follow to wake the waiters.
        if (state_->running == 0) state_->idle.notify_all();
    }
    // Released outside the lock: an operation may own what owns this queue.
    for (const auto &operation : dropped) operation->cancel();
}

// Calling this from one of the queue's own operations never returns, as that operation still
// counts as running.
void OperationQueue::waitUntilAllOperationsAreFinished() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->running == 0 && state_->waiting.empty(); });
}

}  // namespace platform::dispatch
