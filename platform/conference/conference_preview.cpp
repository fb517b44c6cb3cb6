/*
 * Simulates a camera preview as a running flag and a count of starts, and posts the delegate's
 * calls to one queue rather than making them inline. Start and stop change the state and copy the
 * weak delegate under the mutex, then post once it is released, so a delegate may call back into
 * the preview without deadlocking on it.
 */
#include "platform/conference/conference_preview.h"

namespace platform::conference {

std::shared_ptr<AVConferencePreview> AVConferencePreview::create(std::shared_ptr<dispatch::Queue> delegateQueue) {
    return std::make_shared<AVConferencePreview>(delegateQueue ? std::move(delegateQueue) : dispatch::Queue::main());
}

AVConferencePreview::AVConferencePreview(std::shared_ptr<dispatch::Queue> delegateQueue)
    : queue_(std::move(delegateQueue)) {}

void AVConferencePreview::setDelegate(std::weak_ptr<AVConferencePreviewClientDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void AVConferencePreview::startPreview() {
    std::weak_ptr<AVConferencePreviewClientDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
        ++starts_;
        delegate = delegate_;
    }
    // The block holds the delegate weakly: one destroyed before the block runs is skipped, and one
    // replaced after the start still gets this start's calls.
    queue_->async([delegate] {
        if (auto d = delegate.lock()) d->didStartPreview();
    });
    // The camera's first frame follows the start.
    queue_->async([delegate] {
        if (auto d = delegate.lock()) d->didReceiveFirstPreviewFrameFromCamera(0);
    });
}

void AVConferencePreview::stopPreview() {
    std::weak_ptr<AVConferencePreviewClientDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        delegate = delegate_;
    }
    queue_->async([delegate] {
        if (auto d = delegate.lock()) d->didStopPreview();
    });
}

bool AVConferencePreview::isPreviewRunning() const {
    std::lock_guard lock(mutex_);
    return running_;
}

uint64_t AVConferencePreview::startCount() const {
    std::lock_guard lock(mutex_);
    return starts_;
}

}  // namespace platform::conference
