/*
 * Draws a keypad key as a title and glyph over a rounded background that brightens and grows while
 * pressed. A press goes through setHighlightedAnimated, which stores the state in UIButton and
 * asks for layout; layoutSubviews then reads that state to scale the three views, and
 * _updateBackgroundAlpha reads it for the brightness. The background grows about subAnchor, and
 * title and glyph are then centred on it again. Visibility is kept apart from highlighting: it
 * shrinks the whole key and also disables it.
 */
#include "apps/phone/app/keypad_button.h"

#include <cfloat>
#include <cmath>

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::send;
using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(TPHKeypadButton) {
    using B = TPHKeypadButton;
    c.method<&B::initWithFrame>("initWithFrame:");
    c.property<&B::isVisible>("visible", "isVisible");
    c.method<&B::setVisibleDurationDelay>("setVisible:duration:delay:");
    c.method<&B::setHighlighted>("setHighlighted:");
    c.method<&B::setHighlightedAnimated>("setHighlighted:animated:");
    c.method<&B::setEnabled>("setEnabled:");
    c.property<&B::isNumber, &B::setIsNumber>("isNumber");
    c.property<&B::subAnchor, &B::setSubAnchor>("subAnchor");
    c.property<&B::backgroundInsetX, &B::setBackgroundInsetX>("backgroundInsetX");
    c.property<&B::backgroundInsetY, &B::setBackgroundInsetY>("backgroundInsetY");
    c.method<&B::_updateBackgroundAlpha>("_updateBackgroundAlpha");
    c.method<&B::layoutSubviews>("layoutSubviews");
    c.method<&B::titleRectForContentRect>("titleRectForContentRect:");
    c.ivar<&B::backgroundView_>("_backgroundView");
    c.ivar<&B::isCompact_>("_isCompact");
}

std::shared_ptr<UIFont> TPHKeypadButton::titleFont() {
    const bool compact = UIDevice::currentDevice()->kuic_deviceVariant() == 0;
    return UIFont::systemFontOfSizeWeight(compact ? 24 : 28, UIFontWeightSemibold);
}

Id TPHKeypadButton::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIButton::runtimeClass(), this, "initWithFrame:"_sel, frame);
    backgroundView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    backgroundView_->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.38f, 1));
    backgroundView_->setAlpha(0);
    // The background fills nearly the whole key; with interaction off, touches pass to the key
    // itself.
    backgroundView_->setUserInteractionEnabled(false);
    insertSubviewAtIndex(backgroundView_, 0);
    setTitleColorForState(UIColor::whiteColor(), UIControlStateNormal);
    isCompact_ = UIDevice::currentDevice()->kuic_deviceVariant() == 0;
    visible_ = true;
    backgroundInsetX_ = backgroundInsetY_ = isCompact_ ? 1.0f : 1.25f;
    return self;
}

// Enabling comes before the early return, so the enabled state is set even when visibility does
// not change. The delay counts only with a positive duration; otherwise the change is immediate.
void TPHKeypadButton::setVisibleDurationDelay(bool visible, double duration, double delay) {
    send<void(bool)>(this, "setEnabled:"_sel, visible);
    if (visible == visible_) return;
    auto change = [this, visible] {
        // Almost zero rather than zero, which would leave a transform that cannot be inverted.
        setTransform(visible ? CGAffineTransformIdentity : CGAffineTransformMakeScale(0.001f, 0.001f));
        titleLabel()->setAlpha(visible ? 1 : 0);
    };
    if (duration > 0)
        UIView::animateWithDurationDelayOptionsAnimationsCompletion(duration, delay,
                                                                    UIViewAnimationOptionAllowUserInteraction, change,
                                                                    nullptr);
    else
        change();
    visible_ = visible;
}

void TPHKeypadButton::setHighlighted(bool highlighted) { setHighlightedAnimated(highlighted, false); }

void TPHKeypadButton::setHighlightedAnimated(bool highlighted, bool animated) {
    sendSubviewToBack(backgroundView_);
    layer()->setZPosition(highlighted ? 100 : 0);
    // Must go to UIButton's version: this class's own setHighlighted: calls back into this method
    // and would recurse without end. It must also precede the alpha update, which reads
    // isHighlighted().
    sendSuper<void(bool)>(UIButton::runtimeClass(), this, "setHighlighted:"_sel, highlighted);
    setNeedsLayout();
    if (!animated) {
        _updateBackgroundAlpha();
        return;
    }
    // The block runs now; the closure holds the key until it has.
    auto self = std::static_pointer_cast<TPHKeypadButton>(shared_from_this());
    // Running the pending layout inside the block makes the scaling animate along with the alpha.
    // Starting from the current state lets a quick release turn back from wherever the press had
    // got to.
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        kHighlightDuration, 0, UIViewAnimationOptionAllowUserInteraction | UIViewAnimationOptionBeginFromCurrentState,
        [self] {
            UIView::setAnimationPreventsAdditive(true);
            self->layoutIfNeeded();
            self->_updateBackgroundAlpha();
        },
        nullptr);
}

void TPHKeypadButton::setEnabled(bool enabled) {
    sendSuper<void(bool)>(UIButton::runtimeClass(), this, "setEnabled:"_sel, enabled);
    setAlpha(enabled ? 1.0f : 0.5f);
}

void TPHKeypadButton::setIsNumber(bool number) {
    isNumber_ = number;
    _updateBackgroundAlpha();
}

void TPHKeypadButton::setSubAnchor(CGPoint anchor) {
    subAnchor_ = anchor;
    backgroundView_->layer()->setAnchorPoint(anchor);
}

void TPHKeypadButton::_updateBackgroundAlpha() {
    // Highlight wins over the resting look: a pressed key is at 1, a number key at rest at 0.5,
    // another key at 0.
    backgroundView_->setAlpha(isHighlighted() ? 1.0f : isNumber_ ? 0.5f : 0.0f);
    // Each press comes here twice: a label still showing the font this key
    // made for the same device keeps it rather than taking a new one.
    auto title = titleLabel();
    const bool compact = UIDevice::currentDevice()->kuic_deviceVariant() == 0;
    // The null test matters on the first call: a label with no font would otherwise match the
    // empty titleFont_ and never be given one.
    if (title->font() == titleFont_ && titleFont_ && compact == titleFontCompact_) return;
    titleFont_ = titleFont();
    titleFontCompact_ = compact;
    title->setFont(titleFont_);
}

CGRect TPHKeypadButton::titleRectForContentRect(CGRect contentRect) const {
    CGRect rect = contentRect;
    if (isCompact_) return rect;
    // Keys placed off the pixel grid draw their digit a little off centre
    // otherwise.
    const CGFloat scale = mainScreenScale();
    const CGRect f = frame();
    // A position is off the grid when its pixel value has a fraction: at scale 2, 10.25 gives 20.5
    // and counts, while 10.5 gives 21 and does not.
    auto offGrid = [scale](CGFloat v) { return std::fabs(v * scale - std::floor(v * scale)) > FLT_EPSILON; };
    if (offGrid(f.origin.x)) rect.origin.x -= 0.25f;
    if (offGrid(f.origin.y)) rect.origin.y -= 0.75f;
    return rect;
}

void TPHKeypadButton::layoutSubviews() {
    const CGRect b = bounds();
    auto title = titleLabel();
    auto image = imageView();
    // A frame is not reliable under a scale, so both views return to identity before they are
    // measured and placed.
    title->setTransform(CGAffineTransformIdentity);
    image->setTransform(CGAffineTransformIdentity);
    // The button's own layout centres title and glyph and this one moves
    // them on: those steps are not animated. Title and glyph go from where
    // they were to where they end, once, so a release that moves nothing
    // animates nothing of theirs.
    const CGRect titleWasBounds = title->bounds(), imageWasBounds = image->bounds();
    const CGPoint titleWasCenter = title->center(), imageWasCenter = image->center();
    CGRect titleBounds, imageBounds;
    UIView::performWithoutAnimation([&] {
        sendSuper<void()>(UIButton::runtimeClass(), this, "layoutSubviews"_sel);
        title->setFrame(send<CGRect(CGRect)>(this, "titleRectForContentRect:"_sel, title->frame()));
        titleBounds = title->bounds();
        imageBounds = image->bounds();
        // Puts the old geometry back after measuring the new, so that the assignments after this
        // block are a single step from old to new that a surrounding animation can pick up.
        title->setBounds(titleWasBounds);
        title->setCenter(titleWasCenter);
        image->setBounds(imageWasBounds);
        image->setCenter(imageWasCenter);
    });
    title->setBounds(titleBounds);
    image->setBounds(imageBounds);

    sendSubviewToBack(backgroundView_);
    backgroundView_->setTransform(CGAffineTransformIdentity);
    // The inset is taken from both sides: a compact key of 100 by 60 with insets of 1 gets a
    // background of 98 by 58.
    backgroundView_->setFrame(CGRectMake(b.origin.x + backgroundInsetX_, b.origin.y + backgroundInsetY_,
                                         b.size.width - 2 * backgroundInsetX_, b.size.height - 2 * backgroundInsetY_));
    backgroundView_->layer()->setCornerRadius(6);

    UIView::setAnimationPreventsAdditive(true);
    const CGAffineTransform t =
        isHighlighted() ? CGAffineTransformMakeScale(kPressedScale, kPressedScale) : CGAffineTransformIdentity;
    backgroundView_->setTransform(t);
    title->setTransform(t);
    image->setTransform(t);
    UIView::setAnimationPreventsAdditive(false);

    // Title and glyph move with the background as it grows about its anchor.
    const CGRect grown = backgroundView_->frame();
    // The frame includes the scaling. If an 80-point-high background grew by 1.5 about its bottom
    // edge, its top would rise by 40 and its middle by 20, and the digit would follow.
    const CGPoint middle{CGRectGetMidX(grown), CGRectGetMidY(grown)};
    title->setCenter(middle);
    image->setCenter(middle);
}

}  // namespace apps
