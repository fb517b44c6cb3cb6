#pragma once
// Small helpers of the call screens: a view's gaps to its superview's
// edges, widening the touch areas of two side-by-side controls out to the
// screen's edges, the standard and grabber buttons, a scroll view that may
// refuse to cancel touches on buttons, and the app's trace points.

#include <cstdint>
#include <memory>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

CGFloat tph_left(const UIView &view);
CGFloat tph_top(const UIView &view);
// The superview's bounds' maximum less the frame's (0 less it without one).
CGFloat tph_right(const UIView &view);
CGFloat tph_bottom(const UIView &view);

// A view whose touch area its insets move (negative insets enlarge it).
class TPHHitTestInsetting {
  public:
    virtual ~TPHHitTestInsetting() = default;
    virtual void setHitTestInsets(UIEdgeInsets insets) = 0;
};

// The insets each of two side-by-side views gets; the flag measures A on
// its right and B on its left (a reversed layout).
std::pair<UIEdgeInsets, UIEdgeInsets> TPHHitTestInsetsFor(const UIView &a, const UIView &b, bool flag);
void TPHExtendHitTestInsets(UIView &a, UIView &b, bool flag);
void TPHExtendHitTestInsetsWithBottomInset(UIView &a, UIView &b, bool flag, CGFloat bottom);

// A layout constraint made with its priority, not yet active.
std::shared_ptr<UILayoutConstraint> tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
    const Id &item1, int64_t attribute1, int64_t relation, const Id &item2, int64_t attribute2, CGFloat multiplier,
    CGFloat constant, float priority);
inline constexpr float UILayoutPriorityNearlyRequired = 999;

// The standard button height: 37.5 or 43 points.
CGFloat TPHStandardButtonHeight();
std::shared_ptr<UIButton> TPHButtonWithStandardLayout();
std::shared_ptr<UIButton> TPHButtonWithRevealImage();

class TPHScrollView : public UIScrollView {
  public:
    PLATFORM_RUNTIME_CLASS(TPHScrollView, UIScrollView)
    bool canCancelContentTouchesOnButtons() const { return _canCancelContentTouchesOnButtons; }
    void setCanCancelContentTouchesOnButtons(bool can) { _canCancelContentTouchesOnButtons = can; }
    bool touchesShouldCancelInContentView(const Id &view) const;

  private:
    bool _canCancelContentTouchesOnButtons = false;
};

class TPHSignposts {
  public:
    // One point event: class 0x2b, subclass 0xc7, the code's low 14 bits.
    static void trace(uint32_t code);
    static uint32_t debugIdentifier(uint32_t code);
};

}  // namespace apps
