/*
 * Supplies layout and touch helpers for phone views, along with a scroll view's touch-cancel rule
 * and kernel trace points. The edge-distance functions feed a calculation that turns the gaps
 * beside two views into hit-test insets, which the extend functions then write to the views.
 * Frames are read at call time, so layout must be done first and the insets recomputed after it
 * changes.
 */
#include "apps/phone/app/utilities.h"

#include <algorithm>

#include "platform/kdebug/kdebug.h"
#include "platform/phoneui/services.h"
#include "platform/phoneui/theme.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::cast;

CGFloat tph_left(const UIView &view) { return CGRectGetMinX(view.frame()); }

CGFloat tph_top(const UIView &view) { return CGRectGetMinY(view.frame()); }

// Measures inward from the parent's right edge; with no superview the parent edge counts as 0,
// giving the negated right edge of the frame.
CGFloat tph_right(const UIView &view) {
    auto parent = view.superview();
    return (parent ? CGRectGetMaxX(parent->bounds()) : 0) - CGRectGetMaxX(view.frame());
}

CGFloat tph_bottom(const UIView &view) {
    auto parent = view.superview();
    return (parent ? CGRectGetMaxY(parent->bounds()) : 0) - CGRectGetMaxY(view.frame());
}

// Insets are ordered top, left, bottom, right, and negative values grow the touch area. With flag
// true, a right gap of 12 for a and a left gap of 20 for b give {0, 0, -12, -12} and {0, -20, -20,
// 0}; false uses the opposite sides.
std::pair<UIEdgeInsets, UIEdgeInsets> TPHHitTestInsetsFor(const UIView &a, const UIView &b, bool flag) {
    CGFloat leftA = 0, rightA = 0, leftB = 0, rightB = 0;
    if (flag) {
        rightA = tph_right(a);
        leftB = tph_left(b);
    } else {
        leftA = tph_left(a);
        rightB = tph_right(b);
    }
    return {UIEdgeInsets{0, -leftA, -std::max(leftA, rightA), -rightA},
            UIEdgeInsets{0, -leftB, -std::max(leftB, rightB), -rightB}};
}

namespace {

void apply(UIView &view, UIEdgeInsets insets) {
    // Views that don't implement TPHHitTestInsetting are skipped silently.
    if (auto *target = dynamic_cast<TPHHitTestInsetting *>(&view)) target->setHitTestInsets(insets);
}

}  // namespace

void TPHExtendHitTestInsets(UIView &a, UIView &b, bool flag) {
    auto [ia, ib] = TPHHitTestInsetsFor(a, b, flag);
    apply(a, ia);
    apply(b, ib);
}

void TPHExtendHitTestInsetsWithBottomInset(UIView &a, UIView &b, bool flag, CGFloat bottom) {
    auto [ia, ib] = TPHHitTestInsetsFor(a, b, flag);
    // Replaces the computed bottom as is, without negating it, so a caller passes a negative value
    // to extend downward.
    ia.bottom = bottom;
    ib.bottom = bottom;
    apply(a, ia);
    apply(b, ib);
}

std::shared_ptr<UILayoutConstraint> tph_constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstantPriority(
    const Id &item1, int64_t attribute1, int64_t relation, const Id &item2, int64_t attribute2, CGFloat multiplier,
    CGFloat constant, float priority) {
    auto c = UILayoutConstraint::constraintWithItemAttributeRelatedByToItemAttributeMultiplierConstant(
        item1, attribute1, relation, item2, attribute2, multiplier, constant);
    // Priority is set before the caller can activate the constraint; a null result is passed
    // through.
    if (c) c->setPriority(priority);
    return c;
}

CGFloat TPHStandardButtonHeight() { return platform::phoneui::TPHDeviceSizeDouble(37.5, 43.0); }

std::shared_ptr<UIButton> TPHButtonWithStandardLayout() {
    auto button = UIButton::buttonWithType(0);
    // Width stays zero until the caller or layout sets it.
    button->setFrame(CGRectMake(0, 0, 0, TPHStandardButtonHeight()));
    return button;
}

std::shared_ptr<UIButton> TPHButtonWithRevealImage() {
    auto button = UIButton::buttonWithType(0);
    button->setImageForState(platform::phoneui::TPHTheme::grabberImage(), 0);
    button->setAlpha(0.3f);
    return button;
}

PLATFORM_RUNTIME_REGISTER(TPHScrollView) {
    c.property<&TPHScrollView::canCancelContentTouchesOnButtons, &TPHScrollView::setCanCancelContentTouchesOnButtons>(
        "canCancelContentTouchesOnButtons");
    c.method<&TPHScrollView::touchesShouldCancelInContentView>("touchesShouldCancelInContentView:");
}

bool TPHScrollView::touchesShouldCancelInContentView(const Id &view) const {
    // Subclasses of UIButton match too.
    if (platform::runtime::isKindOfClass(view, UIButton::runtimeClass())) return _canCancelContentTouchesOnButtons;
    // What a scroll view does for any other view: the scroll wins.
    return true;
}

// Packs class, subclass and a 14-bit code, leaving the low two bits clear for the function
// qualifier. Code 1 gives 0x2bc70004; 0x4000 wraps to the same identifier as 0.
uint32_t TPHSignposts::debugIdentifier(uint32_t code) { return (0x2bu << 24) | (0xc7u << 16) | ((code & 0x3fffu) << 2); }

void TPHSignposts::trace(uint32_t code) { platform::kdebug::kdebug_trace(debugIdentifier(code), 0, 0, 0, 0); }

}  // namespace apps
