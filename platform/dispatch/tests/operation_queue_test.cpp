/*
 * Checks the order, cancellation and concurrency limit of OperationQueue. With the limit at one,
 * an operation parked in a Gate occupies the queue, so what is added behind it surely waits until
 * the test calls release. The results are read after waitUntilAllOperationsAreFinished, when no
 * operation is left to write them.
 */
#include "platform/dispatch/operation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::dispatch {
namespace {

// Holds the operation that waits on it until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
    // Announces that the operation is running, then blocks its thread. Both flags stay set, so
    // neither side misses the other if it arrives late.
    void pass() {
        std::unique_lock lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    void waitEntered() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return entered; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct Order {
    std::mutex mutex;
    std::vector<int> seen;
    void add(int v) {
        std::lock_guard lock(mutex);
        seen.push_back(v);
    }
};

// The operation holds a reference to order, which must therefore outlive it.
std::shared_ptr<BlockOperation> operation(Order &order, int tag, OperationQueuePriority priority) {
    auto op = std::make_shared<BlockOperation>([&order, tag] { order.add(tag); });
    op->setQueuePriority(priority);
    return op;
}

TEST(OperationQueueTest, SerialQueueStartsWaitingOperationsByPriorityThenArrival) {
    OperationQueue queue("test.operations");
    queue.setMaxConcurrentOperationCount(1);
    Gate gate;
    Order order;
    queue.addOperationWithBlock([&] { gate.pass(); });
    gate.waitEntered();
    queue.addOperation(operation(order, 1, OperationQueuePriority::VeryLow));
    queue.addOperation(operation(order, 2, OperationQueuePriority::Normal));
    queue.addOperation(operation(order, 3, OperationQueuePriority::High));
    queue.addOperation(operation(order, 4, OperationQueuePriority::Normal));
    // The count includes the running operation: one in the gate plus four waiting.
    EXPECT_EQ(queue.operationCount(), 5u);
    gate.release();
    queue.waitUntilAllOperationsAreFinished();
    // High goes first, the two Normal ones follow in the order they were added, and VeryLow comes
    // last although it arrived first.
    EXPECT_EQ(order.seen, (std::vector<int>{3, 2, 4, 1}));
    EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, CancelAllDropsWaitingOperationsAndLetsTheRunningOneFinish) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    Gate gate;
    Order order;
    std::atomic<bool> runningFinished{false};
    queue.addOperationWithBlock([&] {
        gate.pass();
        runningFinished = true;
    });
    gate.waitEntered();
    auto waiting = operation(order, 1, OperationQueuePriority::Normal);
    queue.addOperation(waiting);
    queue.cancelAllOperations();
    EXPECT_TRUE(waiting->isCancelled());
    // The cancelled operation has already left the count; the one remaining is still held in the
    // gate.
    EXPECT_EQ(queue.operationCount(), 1u);
    gate.release();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(runningFinished);
    EXPECT_TRUE(order.seen.empty());
    // A cancelled operation started by hand skips its work too.
    waiting->start();
    EXPECT_TRUE(waiting->isFinished());
    EXPECT_TRUE(order.seen.empty());
}

TEST(OperationQueueTest, NeverRunsMoreThanTheMaximumAtOnce) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(2);
    std::atomic<int> now{0}, most{0};
    for (int i = 0; i < 20; ++i)
        queue.addOperationWithBlock([&] {
            const int n = ++now;
            int seen = most.load();
            // Raises the maximum to n unless another thread has stored a higher one. A failed
            // exchange reloads seen, so the loop ends as soon as n is no longer greater.
            while (n > seen && !most.compare_exchange_weak(seen, n)) {
            }
            std::this_thread::yield();
            --now;
        });
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_LE(most.load(), 2);
    // Only one is certain: the scheduler may never let two operations overlap.
    EXPECT_GE(most.load(), 1);
}

}  // namespace
}  // namespace platform::dispatch
