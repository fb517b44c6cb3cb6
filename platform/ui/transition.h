#pragma once
// View transitions: the change is made at once and the view's content is
// dissolved from its old look to its new one over the duration (headless:
// nothing is drawn in between); the completion runs on the main queue when
// the duration has passed on the animation clock, at the next turn when
// animations are off or the duration is not positive.

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/ui/view.h"

namespace platform::ui {

inline constexpr uint64_t UIViewAnimationOptionTransitionCrossDissolve = uint64_t{5} << 20;

void transitionWithViewDurationOptionsAnimationsCompletion(const std::shared_ptr<UIView> &view, double duration,
                                                           uint64_t options, const std::function<void()> &animations,
                                                           const std::function<void(bool)> &completion);

// Transitions begun and not yet completed, for tests.
size_t _runningTransitionCount();

}  // namespace platform::ui
