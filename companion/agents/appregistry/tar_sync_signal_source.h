#pragma once
// The sync signal source: "there are changes" and "a full reset is needed",
// raised from any thread and handed, coalesced, to the delegate on one
// queue. A reset outranks changes. Delivery can be suspended (while a
// session runs); suspensions nest.

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/dispatch/data_source.h"
#include "platform/dispatch/queue.h"

namespace companion {

class TARSyncSignalSource;

class TARSyncSignalSourceDelegate {
  public:
    virtual ~TARSyncSignalSourceDelegate() = default;
    virtual void syncSignalSourceHasChanges(const std::shared_ptr<TARSyncSignalSource> &source) = 0;
    virtual void syncSignalSourceNeedsReset(const std::shared_ptr<TARSyncSignalSource> &source) = 0;
};

class TARSyncSignalSource : public std::enable_shared_from_this<TARSyncSignalSource> {
  public:
    enum State : uint64_t { kNothingPending = 0, kChangesPending = 1, kResetPending = 2 };

    // Created suspended: the owner's first resume starts delivery.
    static std::shared_ptr<TARSyncSignalSource> initWithQueue(std::shared_ptr<platform::dispatch::Queue> queue);
    ~TARSyncSignalSource();

    void setDelegate(std::weak_ptr<TARSyncSignalSourceDelegate> delegate);
    const std::shared_ptr<platform::dispatch::Queue> &queue() const { return queue_; }

    // Any thread.
    void setHasChanges();
    void setNeedsReset();
    void clear();
    void suspend();
    void resume();

    uint64_t state() const;

    struct Private {};
    TARSyncSignalSource(Private, std::shared_ptr<platform::dispatch::Queue> queue);

  private:
    void sendChangesIfNeeded();

    std::shared_ptr<platform::dispatch::Queue> queue_;
    std::weak_ptr<TARSyncSignalSourceDelegate> delegate_;  // set before the first resume
    mutable std::mutex lock_;
    uint64_t state_ = kNothingPending;  // guarded by lock_
    std::shared_ptr<platform::dispatch::DataOrSource> source_;
};

}  // namespace companion
