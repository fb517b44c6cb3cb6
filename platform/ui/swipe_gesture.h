#pragma once
// The swipe recogniser: a touch that travels far enough in one of its
// directions, mostly along that axis, before it ends; and the test input
// that makes one.

#include <cstdint>

#include "platform/ui/gesture.h"

namespace platform::ui {

enum UISwipeGestureRecognizerDirection : uint64_t {
    UISwipeGestureRecognizerDirectionRight = 1,
    UISwipeGestureRecognizerDirectionLeft = 2,
    UISwipeGestureRecognizerDirectionUp = 4,
    UISwipeGestureRecognizerDirectionDown = 8,
};

class UISwipeGestureRecognizer : public UIGestureRecognizer {
  public:
    PLATFORM_RUNTIME_CLASS(UISwipeGestureRecognizer, UIGestureRecognizer)
    // The points a swipe must travel.
    static constexpr CGFloat kMinimumTravel = 30;
    uint64_t direction() const { return direction_; }
    void setDirection(uint64_t d) { direction_ = d; }
    // Whether a touch that went from start to end is this swipe.
    bool _isSwipe(CGPoint start, CGPoint end) const;

  private:
    uint64_t direction_ = UISwipeGestureRecognizerDirectionRight;
};

namespace input {
// A finger moving from one point to the other and lifting: offered to the
// gesture recognisers under the start, as a tap is (scroll views do not
// take it; drag() is theirs). False when no window takes it.
bool swipe(CGPoint from, CGPoint to);
}  // namespace input

}  // namespace platform::ui
