#pragma once
// Retry throttling of failed sync sessions: a policy says whether and after
// how long to retry; the throttler counts failed sessions in a row and,
// after a retryable failure, raises a signal on its source but keeps the
// source suspended until the back-off timer has run out.

#include <cstdint>
#include <memory>

#include "companion/agents/appregistry/tar_sync_signal_source.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"

namespace companion {

// A policy that never retries.
class TARThrottlingPolicy {
  public:
    virtual ~TARThrottlingPolicy() = default;
    virtual bool canRetryAfterErrorCount(uint32_t count) const;
    virtual double timeoutForErrorCount(uint32_t count) const;
};

// initialThrottlingTime × 2^min(count, maximumBackoffSteps).
class TARExponentialThrottlingPolicy : public TARThrottlingPolicy {
  public:
    bool canRetryAfterErrorCount(uint32_t count) const override;
    double timeoutForErrorCount(uint32_t count) const override;

    uint32_t maximumRetryCount() const { return maximumRetryCount_; }
    void setMaximumRetryCount(uint32_t v) { maximumRetryCount_ = v; }
    uint32_t maximumBackoffSteps() const { return maximumBackoffSteps_; }
    void setMaximumBackoffSteps(uint32_t v) { maximumBackoffSteps_ = v; }
    double initialThrottlingTime() const { return initialThrottlingTime_; }
    void setInitialThrottlingTime(double v) { initialThrottlingTime_ = v; }

  private:
    uint32_t maximumRetryCount_ = UINT32_MAX;
    uint32_t maximumBackoffSteps_ = 9;
    double initialThrottlingTime_ = 30.0;
};

class TARSyncThrottler;

class TARSyncThrottlerDelegate {
  public:
    virtual ~TARSyncThrottlerDelegate() = default;
    // On the throttler's timer queue.
    virtual void syncThrottlerDidScheduleRetryWithTimeout(const std::shared_ptr<TARSyncThrottler> &throttler,
                                                          double seconds) = 0;
};

class TARSyncThrottler : public std::enable_shared_from_this<TARSyncThrottler> {
  public:
    static std::shared_ptr<TARSyncThrottler> initWithSyncSignalSourceThrottlingPolicy(
        std::shared_ptr<TARSyncSignalSource> source, std::shared_ptr<TARThrottlingPolicy> policy);

    void setDelegate(std::weak_ptr<TARSyncThrottlerDelegate> delegate);
    const std::shared_ptr<TARSyncSignalSource> &source() const { return source_; }
    const std::shared_ptr<TARThrottlingPolicy> &throttlingPolicy() const { return throttlingPolicy_; }

    // Return at once; applied in order on the timer queue.
    void syncDidBegin();
    void syncDidComplete(bool success);
    // Waits for the planning; never call it from the timer queue.
    void scheduleRetry(bool needsReset);
    // On the timer queue, from a timer's cancel handler.
    void cleanupTimer(const std::shared_ptr<platform::dispatch::TimerSource> &timer);

    // Read on the timer queue (tests).
    uint32_t failureCount() const;
    bool hasPendingTimer() const;
    const std::shared_ptr<platform::dispatch::Queue> &timerQueue() const { return timerQueue_; }

    struct Private {};
    TARSyncThrottler(Private, std::shared_ptr<TARSyncSignalSource> source, std::shared_ptr<TARThrottlingPolicy> policy);

  private:
    void cancelTimer();

    std::shared_ptr<TARSyncSignalSource> source_;
    std::shared_ptr<TARThrottlingPolicy> throttlingPolicy_;
    std::shared_ptr<platform::dispatch::Queue> timerQueue_;
    // Owned by timerQueue_.
    std::weak_ptr<TARSyncThrottlerDelegate> delegate_;
    std::shared_ptr<platform::dispatch::TimerSource> timer_;
    uint32_t failureCount_ = 0;
};

}  // namespace companion
