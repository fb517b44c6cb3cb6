#pragma once
// One key of the number pad: a digit or a glyph over a rounded grey square
// that is faint at rest on character keys, solid and grown by 35 % while
// pressed (about its sub-anchor, so edge keys grow inwards), with the
// pressed key drawn above its neighbours. A key can shrink away and come
// back (the call key). Inside the pad a key takes no touches itself.

#include <memory>

#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;

class TPHKeypadButton : public UIButton {
  public:
    PLATFORM_RUNTIME_CLASS(TPHKeypadButton, UIButton)
    static constexpr CGFloat kPressedScale = 1.35f;
    static constexpr double kHighlightDuration = 0.25;

    Id initWithFrame(CGRect frame);

    bool isVisible() const { return visible_; }
    void setVisibleDurationDelay(bool visible, double duration, double delay);
    void setHighlighted(bool highlighted);
    void setHighlightedAnimated(bool highlighted, bool animated);
    void setEnabled(bool enabled);
    bool isNumber() const { return isNumber_; }
    void setIsNumber(bool number);
    CGPoint subAnchor() const { return subAnchor_; }
    void setSubAnchor(CGPoint anchor);
    CGFloat backgroundInsetX() const { return backgroundInsetX_; }
    void setBackgroundInsetX(CGFloat inset) { backgroundInsetX_ = inset; }
    CGFloat backgroundInsetY() const { return backgroundInsetY_; }
    void setBackgroundInsetY(CGFloat inset) { backgroundInsetY_ = inset; }
    bool _isCompact() const { return isCompact_; }
    const std::shared_ptr<UIView> &_backgroundView() const { return backgroundView_; }

    void _updateBackgroundAlpha();
    void layoutSubviews();
    CGRect titleRectForContentRect(CGRect contentRect) const;

    // The key title's font: semibold, 24 points on the compact screen, else 28.
    static std::shared_ptr<UIFont> titleFont();

  private:
    std::shared_ptr<UIView> backgroundView_;
    CGPoint subAnchor_{0.5f, 0.5f};
    CGFloat backgroundInsetX_ = 1, backgroundInsetY_ = 1;
    bool visible_ = true, isCompact_ = false, isNumber_ = false;
    // The title font this key last gave its label, and for which device.
    std::shared_ptr<UIFont> titleFont_;
    bool titleFontCompact_ = false;
};

}  // namespace apps
