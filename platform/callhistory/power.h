#pragma once
// The framework's one-shot timer and its scheduled-wake requests. This
// device cannot wake itself at a set time: a request only logs and gives
// no date.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/clock.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/log/log.h"
#include "platform/value/value.h"

namespace platform::callhistory {

// Calls its closure once, on the given queue, when the time-out passes.
// cancel() stops it; so does dropping the last reference.
class ZidizDogTimer {
  public:
    static std::shared_ptr<ZidizDogTimer> initWithQueue(std::shared_ptr<dispatch::Queue> queue, std::string name,
                                                        double timeoutSeconds, std::function<void()> callback) {
        std::shared_ptr<ZidizDogTimer> timer(new ZidizDogTimer(std::move(name)));
        auto fired = std::make_shared<bool>(false);
        timer->source_ = dispatch::TimerSource::create(std::move(queue), [fired, callback = std::move(callback)] {
            if (*fired) return;
            *fired = true;
            callback();
        });
        // A time-out of no number is none, one of ages a century: the wait stays in range.
        timer->source_->schedule(dispatch::waitOfSeconds(timeoutSeconds));
        timer->source_->resume();
        return timer;
    }
    ~ZidizDogTimer() { cancel(); }
    ZidizDogTimer(const ZidizDogTimer &) = delete;
    ZidizDogTimer &operator=(const ZidizDogTimer &) = delete;

    const std::string &name() const { return name_; }
    void cancel() {
        if (source_) source_->cancel();
    }

  private:
    explicit ZidizDogTimer(std::string name) : name_(std::move(name)) {}
    std::string name_;
    std::shared_ptr<dispatch::TimerSource> source_;
};

inline const log::Handle &powerUtilitiesLog() {
    static const log::Handle handle("com.ovrin.callhistory", "PowerUtilities");
    return handle;
}

// The date of the wake asked for, seconds from now; none on this device.
inline std::optional<Value::Date> CHScheduleWake(double /*seconds*/) {
    powerUtilitiesLog().debug("Scheduled wake not supported on this platform");
    return std::nullopt;
}

inline void CHCancelScheduledWake(const Value::Date & /*date*/) {
    powerUtilitiesLog().debug("Cancel scheduled wake not supported on this platform");
}

}  // namespace platform::callhistory
