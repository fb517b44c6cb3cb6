/*
 * Keeps one pending state behind a mutex and uses a dispatch source purely as a wake-up. A raise
 * records the state and then merges into the source; the handler later takes the state, sets it
 * back to nothing pending and calls the delegate outside the lock. Several raises before the
 * handler runs therefore end in one call.
 */
#include "companion/agents/appregistry/tar_sync_signal_source.h"

namespace companion {

std::shared_ptr<TARSyncSignalSource> TARSyncSignalSource::initWithQueue(std::shared_ptr<platform::dispatch::Queue> queue) {
    auto source = std::make_shared<TARSyncSignalSource>(Private{}, std::move(queue));
    // Weak, because the handler is kept by source_, which this object owns: a strong reference
    // would form a cycle and keep the destructor from running.
    std::weak_ptr<TARSyncSignalSource> weak = source;
    source->source_ = platform::dispatch::DataOrSource::create(source->queue_, [weak](uintptr_t) {
        if (auto s = weak.lock()) s->sendChangesIfNeeded();
    });
    return source;
}

TARSyncSignalSource::TARSyncSignalSource(Private, std::shared_ptr<platform::dispatch::Queue> queue)
    : queue_(std::move(queue)) {}

TARSyncSignalSource::~TARSyncSignalSource() {
    if (source_) source_->cancel();
}

void TARSyncSignalSource::setDelegate(std::weak_ptr<TARSyncSignalSourceDelegate> delegate) {
    std::lock_guard lock(lock_);
    delegate_ = std::move(delegate);
}

void TARSyncSignalSource::setHasChanges() {
    {
        std::lock_guard lock(lock_);
        if (state_ != kResetPending) state_ = kChangesPending;
    }
    source_->mergeData(1);
}

void TARSyncSignalSource::setNeedsReset() {
    {
        std::lock_guard lock(lock_);
        state_ = kResetPending;
    }
    source_->mergeData(1);
}

void TARSyncSignalSource::clear() {
    std::lock_guard lock(lock_);
    state_ = kNothingPending;
}

void TARSyncSignalSource::suspend() { source_->suspend(); }

void TARSyncSignalSource::resume() { source_->resume(); }

uint64_t TARSyncSignalSource::state() const {
    std::lock_guard lock(lock_);
    return state_;
}

void TARSyncSignalSource::sendChangesIfNeeded() {
    uint64_t taken;
    std::shared_ptr<TARSyncSignalSourceDelegate> delegate;
    {
        // Taken and cleared under one lock, so a raise that comes later sets the state anew and
        // its own merge brings another run.
        std::lock_guard lock(lock_);
        taken = state_;
        state_ = kNothingPending;
        delegate = delegate_.lock();
    }
    if (!delegate) return;
    auto self = shared_from_this();
    // A wake-up can outlive clear(); nothing is pending then and neither call is made.
    if (taken == kResetPending)
        delegate->syncSignalSourceNeedsReset(self);
    else if (taken == kChangesPending)
        delegate->syncSignalSourceHasChanges(self);
}

}  // namespace companion
