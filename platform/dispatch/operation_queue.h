#pragma once
// Operation queues: operations (objects with one piece of work) run on the
// process's shared worker pool, the waiting ones started in order of queue
// priority, then of arrival, never more at once than the queue's maximum.
// An operation counts towards operationCount() from the moment it is added
// until it has finished; cancelAllOperations() drops the waiting ones, and
// a running one finishes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"

namespace platform::dispatch {

enum class OperationQueuePriority : int {
    VeryLow = -8,
    Low = -4,
    Normal = 0,
    High = 4,
    VeryHigh = 8,
};

// Recorded with the operation; this platform's pool has no thread classes.
enum class QualityOfService : int {
    Default = -1,
    Background = 9,
    Utility = 17,
    UserInitiated = 25,
    UserInteractive = 33,
};

class Operation {
  public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation &) = delete;
    Operation &operator=(const Operation &) = delete;

    OperationQueuePriority queuePriority() const { return priority_; }
    void setQueuePriority(OperationQueuePriority priority) { priority_ = priority; }
    QualityOfService qualityOfService() const { return qos_; }
    void setQualityOfService(QualityOfService qos) { qos_ = qos; }

    // A cancelled operation that has not started never runs its work.
    void cancel();
    bool isCancelled() const;
    bool isFinished() const;

    // Runs the work on the caller's thread unless cancelled.
    void start();

  protected:
    virtual void main() = 0;

  private:
    mutable std::mutex mutex_;
    OperationQueuePriority priority_ = OperationQueuePriority::Normal;
    QualityOfService qos_ = QualityOfService::Default;
    bool cancelled_ = false;
    bool finished_ = false;
};

// An operation whose work is a closure, set when it is made or later (before
// it starts).
class BlockOperation : public Operation {
  public:
    BlockOperation() = default;
    explicit BlockOperation(Block block) : block_(std::move(block)) {}
    void setBlock(Block block) { block_ = std::move(block); }

  protected:
    void main() override {
        if (block_) block_();
    }

  private:
    Block block_;
};

class OperationQueue {
  public:
    static constexpr int kDefaultMaxConcurrentOperationCount = -1;

    explicit OperationQueue(std::string name = {});
    // Waiting operations are dropped; running ones finish on their own.
    ~OperationQueue();
    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    const std::string &name() const;
    // 1 makes the queue serial; the default lets the pool decide.
    void setMaxConcurrentOperationCount(int count);
    int maxConcurrentOperationCount() const;

    void addOperation(std::shared_ptr<Operation> operation);
    void addOperationWithBlock(Block block);
    // Waiting and running operations.
    size_t operationCount() const;
    void cancelAllOperations();
    void waitUntilAllOperationsAreFinished();

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
