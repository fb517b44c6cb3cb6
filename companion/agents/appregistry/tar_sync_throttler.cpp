/*
 * Counts failed sessions and plans retries on one serial timer queue, which owns the count, the
 * timer and the delegate. Control over delivery rests on balanced suspensions of the signal
 * source: one for a running session, one while a retry is being planned, and one for a back-off
 * timer. The last is given back by the timer's cancel handler, which runs both when the timer
 * fires and when a new session cancels it.
 */
#include "companion/agents/appregistry/tar_sync_throttler.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/base/assert.h"
#include "platform/dispatch/clock.h"

namespace companion {

bool TARThrottlingPolicy::canRetryAfterErrorCount(uint32_t) const { return false; }
double TARThrottlingPolicy::timeoutForErrorCount(uint32_t) const { return 0.0; }

bool TARExponentialThrottlingPolicy::canRetryAfterErrorCount(uint32_t count) const {
    // The limit itself still passes: with a limit of 3, counts 0 to 3 may retry and 4 may not.
    return maximumRetryCount_ >= count;
}

double TARExponentialThrottlingPolicy::timeoutForErrorCount(uint32_t count) const {
    // With the defaults, one failure gives 2^1 × 30 = 60 seconds; from nine failures on the figure
    // stays at 2^9 × 30 = 15360.
    return std::pow(2.0, static_cast<double>(std::min(count, maximumBackoffSteps_))) * initialThrottlingTime_;
}

// A null policy is replaced by the base policy, so such a throttler counts failures but plans no
// retry.
std::shared_ptr<TARSyncThrottler> TARSyncThrottler::initWithSyncSignalSourceThrottlingPolicy(
    std::shared_ptr<TARSyncSignalSource> source, std::shared_ptr<TARThrottlingPolicy> policy) {
    return std::make_shared<TARSyncThrottler>(Private{}, std::move(source), std::move(policy));
}

TARSyncThrottler::TARSyncThrottler(Private, std::shared_ptr<TARSyncSignalSource> source,
                                   std::shared_ptr<TARThrottlingPolicy> policy)
    : source_(std::move(source)),
      throttlingPolicy_(policy ? std::move(policy) : std::make_shared<TARThrottlingPolicy>()),
      timerQueue_(platform::dispatch::Queue::createSerial("TARSyncThrottler.timerQueue")) {}

void TARSyncThrottler::setDelegate(std::weak_ptr<TARSyncThrottlerDelegate> delegate) {
    auto self = shared_from_this();
    timerQueue_->sync([&] { self->delegate_ = std::move(delegate); });
}

void TARSyncThrottler::cancelTimer() {
    if (!timer_) return;
    timer_->cancel();
    // A timer whose last reference goes skips its cancel handler, which holds
    // it only weakly: keep it until that handler has run.
    timerQueue_->async([keep = timer_] {});
}

void TARSyncThrottler::syncDidBegin() {
    auto self = shared_from_this();
    timerQueue_->async([self] {
        // Held for the whole session and given back by syncDidComplete, so the two calls must come
        // in pairs. A pending timer has its own suspension, which its cancel handler gives back.
        self->source_->suspend();
        self->source_->clear();
        self->cancelTimer();
    });
}

void TARSyncThrottler::syncDidComplete(bool success) {
    auto self = shared_from_this();
    timerQueue_->async([self, success] {
        if (success)
            self->failureCount_ = 0;
        else if (self->failureCount_ < UINT32_MAX)
            ++self->failureCount_;
        self->source_->resume();
    });
}

void TARSyncThrottler::scheduleRetry(bool needsReset) {
    PLATFORM_ASSERT(!timerQueue_->isCurrent());
    auto self = shared_from_this();
    timerQueue_->sync([self, needsReset] {
        // Closes the source during planning, so that the signal raised below cannot be delivered
        // before the timer's own suspension is in place. The resume at the end balances this one
        // whether or not a retry is planned.
        self->source_->suspend();
        if (self->throttlingPolicy_->canRetryAfterErrorCount(self->failureCount_)) {
            if (needsReset)
                self->source_->setNeedsReset();
            else
                self->source_->setHasChanges();
            self->cancelTimer();
            // The fire handler holds its timer weakly, through a slot filled once it exists.
            auto slot = std::make_shared<std::weak_ptr<platform::dispatch::TimerSource>>();
            auto timer = platform::dispatch::TimerSource::create(self->timerQueue_, [slot] {
                if (auto t = slot->lock()) t->cancel();
            });
            *slot = timer;
            self->timer_ = timer;
            const double t = self->throttlingPolicy_->timeoutForErrorCount(self->failureCount_);
            std::weak_ptr<platform::dispatch::TimerSource> weakTimer = timer;
            std::weak_ptr<TARSyncThrottler> weakSelf = self;
            timer->setCancelHandler([weakSelf, weakTimer] {
                auto s = weakSelf.lock();
                auto t = weakTimer.lock();
                if (s && t) s->cleanupTimer(t);
            });
            self->source_->suspend();  // held until the timer is cancelled
            // A policy's figure of ages (a setting) must not wrap into the past.
            timer->schedule(platform::dispatch::waitOfSeconds(t), std::nullopt, std::chrono::seconds(1));
            timer->resume();
            if (auto d = self->delegate_.lock()) d->syncThrottlerDidScheduleRetryWithTimeout(self, t);
        }
        self->source_->resume();
    });
}

void TARSyncThrottler::cleanupTimer(const std::shared_ptr<platform::dispatch::TimerSource> &timer) {
    PLATFORM_ASSERT(timerQueue_->isCurrent());
    source_->resume();
    // When a newer timer has replaced this one, timer_ already points to the successor and must be
    // left alone.
    if (timer_ == timer) timer_.reset();
}

uint32_t TARSyncThrottler::failureCount() const { return failureCount_; }
bool TARSyncThrottler::hasPendingTimer() const { return timer_ != nullptr; }

}  // namespace companion
