/*
 * Lets one thread block until another answers or a dispatch timer fires, whichever is first, and
 * puts a version into a localized format. start arms the timer, answer and the timer race under
 * one mutex, and wait reports which won; at most one of the two flags is ever set.
 */
#include "companion/agents/usage/tus_wait.h"

#include "platform/dispatch/queue.h"

namespace companion {

std::shared_ptr<TUSBoundedWait> TUSBoundedWait::start(std::chrono::nanoseconds timeout) {
    auto w = std::make_shared<TUSBoundedWait>();
    // The timer holds the object, so it lives until the timer fires even when the waiter is gone.
    platform::dispatch::Queue::global()->after(timeout, [w] {
        std::lock_guard lock(w->mutex_);
        if (!w->answered_) w->timedOut_ = true;
        w->cv_.notify_all();
    });
    return w;
}

bool TUSBoundedWait::answer(const std::function<void()> &keep) {
    std::lock_guard lock(mutex_);
    if (timedOut_ || answered_) return false;
    // Runs before answered_ is set, so the waiter finds the result stored; it must not call back
    // into this object, whose mutex is held.
    if (keep) keep();
    answered_ = true;
    cv_.notify_all();
    return true;
}

bool TUSBoundedWait::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return answered_ || timedOut_; });
    return answered_;
}

std::string TUSFormatVersion(const std::string &format, const std::string &version) {
    std::string out;
    int arguments = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            out.push_back(format[i]);
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == '%') {
            out.push_back('%');
            ++i;
        } else if (i + 1 < format.size() && format[i + 1] == '@') {
            out += version;
            ++arguments;
            ++i;
        } else {
            return version;  // a conversion this formatter does not take
        }
    }
    return arguments == 1 ? out : version;
}

}  // namespace companion
