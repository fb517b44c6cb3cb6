/*
 * Runs the view change at once and reports it finished through a delayed block on the main queue,
 * counting the transitions in between.
 */
#include "platform/ui/transition.h"

#include <atomic>
#include <chrono>

#include "platform/dispatch/queue.h"

namespace platform::ui {

namespace {
// Allocated once and not freed, so a block running late during exit still finds the counter.
std::atomic<size_t> &running() {
    static auto *n = new std::atomic<size_t>(0);
    return *n;
}
}  // namespace

void transitionWithViewDurationOptionsAnimationsCompletion(const std::shared_ptr<UIView> &view, double duration,
                                                           uint64_t, const std::function<void()> &animations,
                                                           const std::function<void(bool)> &completion) {
    if (animations) animations();
    if (view) view->setNeedsDisplay();
    ++running();
    const bool animated = UIView::areAnimationsEnabled() && duration > 0;
    const auto delay = animated ? waitOfSeconds(duration) : std::chrono::nanoseconds(0);
    dispatch::Queue::main()->after(delay, [completion] {
        // Counted down first, so a completion that reads the count no longer finds its own
        // transition in it.
        --running();
        if (completion) completion(true);
    });
}

size_t _runningTransitionCount() { return running(); }

}  // namespace platform::ui
