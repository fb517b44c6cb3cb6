#include "software/assets/delayed_serial_queue.h"

namespace software {

ASDelayedSerialQueue::ASDelayedSerialQueue(std::shared_ptr<Queue> queue)
    : _queue(std::move(queue)), _sourceQueue(Queue::createSerial("com.ovrin.FetchAsset.ASDelayedSerialQueue")) {}

ASDelayedSerialQueue::~ASDelayedSerialQueue() {
    // The cancel handler opens the gate; it holds the queue, not this object.
    if (_timer) _timer->cancel();
}

void ASDelayedSerialQueue::suspend() {
    _sourceQueue->sync([this] {
        if (_draining || _timer) return;
        std::weak_ptr<ASDelayedSerialQueue> owner = weak_from_this();
        auto timer = platform::dispatch::TimerSource::create(_sourceQueue, [owner] {
            if (auto self = owner.lock(); self && self->_timer) self->_timer->cancel();
        });
        // Firing cancels; the cancel handler is the one place the gate opens.
        std::weak_ptr<ASDelayedSerialQueue> weak = weak_from_this();
        auto gated = _queue;
        timer->setCancelHandler([weak, gated] {
            gated->resume();
            if (auto self = weak.lock()) self->_timer.reset();
        });
        _timer = timer;
        _queue->suspend();
        // Delivering, but with no time set it does not fire until resumeAfterDelay.
        timer->resume();
    });
}

void ASDelayedSerialQueue::resumeAfterDelay(std::chrono::nanoseconds delay) {
    _sourceQueue->sync([this, delay] {
        if (!_timer) return;
        // A later call moves the firing time again.
        _timer->schedule(delay);
    });
}

void ASDelayedSerialQueue::drainAndExecuteOnQueueBlock(std::shared_ptr<Queue> target, platform::dispatch::Block block) {
    _sourceQueue->sync([this, target, block] {
        if (_timer) _timer->cancel();
        _draining = true;
        _queue->async([this, target, block] {
            _sourceQueue->sync([this] { _draining = false; });
            target->async(block);
        });
    });
}

bool ASDelayedSerialQueue::isClosed() const {
    bool closed = false;
    _sourceQueue->sync([&] { closed = _timer != nullptr; });
    return closed;
}

bool ASDelayedSerialQueue::isDraining() const {
    bool draining = false;
    _sourceQueue->sync([&] { draining = _draining; });
    return draining;
}

}  // namespace software
