#include "platform/dispatch/persistent_timer.h"

namespace platform::dispatch {

PersistentTimer::PersistentTimer(double interval, std::string serviceIdentifier, std::function<void()> handler)
    : interval_(interval < 0 ? 0 : interval), service_(std::move(serviceIdentifier)), handler_(std::move(handler)) {
    fireDate_ = currentDate() + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(interval_));
}

PersistentTimer::~PersistentTimer() { invalidate(); }

void PersistentTimer::scheduleInRunLoop(RunLoop &loop) {
    if (!valid_ || timer_) return;
    auto handler = handler_;
    bool *valid = &valid_;
    timer_ = loop.addTimer(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval_)),
                           std::nullopt, [handler, valid] {
                               // A one-shot: no longer valid once fired. The handler may
                               // destroy this timer, so nothing of it is touched after.
                               *valid = false;
                               if (handler) handler();
                           });
}

void PersistentTimer::invalidate() {
    valid_ = false;
    if (timer_) timer_->invalidate();
    timer_.reset();
}

}  // namespace platform::dispatch
