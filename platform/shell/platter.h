#pragma once
// The shell's rounded alert platter (a plate of one colour whose chosen
// corners are rounded) and the long-look layout figures bulletins and the
// views hosted in them share.

#include <cstdint>
#include <memory>

#include "platform/ui/ui.h"

namespace platform::shell {

using runtime::Id;

// Corner bits of a platter: top-left 1, top-right 2, bottom-left 4, bottom-right 8.
inline constexpr uint64_t kWUISPlatterCornerAll = ~uint64_t{0};

class WUISAlertPlatterView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WUISAlertPlatterView, ui::UIView)
    static constexpr ui::CGFloat kCornerRadius = 10;
    Id initWithFrameRoundedCornersColor(ui::CGRect frame, uint64_t corners, const std::shared_ptr<ui::UIColor> &color);
    uint64_t roundedCorners() const { return corners_; }
    void setRoundedCorners(uint64_t c);
    std::shared_ptr<ui::UIColor> color() const { return color_; }
    void setColor(const std::shared_ptr<ui::UIColor> &c);
    void drawRect(ui::CGRect rect);

  private:
    uint64_t corners_ = 0;
    std::shared_ptr<ui::UIColor> color_;
};

class WUISBulletinLongLookLayoutAttributes : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISBulletinLongLookLayoutAttributes, runtime::QFObject)
    static std::shared_ptr<WUISBulletinLongLookLayoutAttributes> sharedInstance();
    // The gap between a platter and the screen's left and right edges.
    ui::CGFloat platterLeftRightInset() const { return 2; }
    // The insets of content on a long look's platter, and the height of the
    // platter's header strip.
    ui::UIEdgeInsets contentInsets() const { return {4, 8, 8, 8}; }
    ui::CGFloat headerPlatterHeight() const { return 24; }
};

}  // namespace platform::shell
