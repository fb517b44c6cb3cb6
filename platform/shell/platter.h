#pragma once
// The shell's rounded alert platter (a plate of one colour whose chosen
// corners are rounded) and the long-look layout figures bulletins and the
// views hosted in them share.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
    // Below a long look's text, the action menu's offset; the distance
    // content moves up into a long look; how far it is pulled down to
    // dismiss; the chevron's resting alpha; the header's height.
    ui::CGFloat actionMenuOffset() const { return 10; }
    ui::CGFloat longLookContentAnimationOffset() const { return 20; }
    ui::CGFloat swipeToDismissThreshold() const { return 40; }
    ui::CGFloat defaultChevronAlpha() const { return 0.5; }
    ui::CGFloat idealLongLookHeaderHeight() const { return 36; }
};

// The chevron above a long look: flat at rest, pointed while pulled far
// enough to dismiss.
// The notification UI services' text for a key of one of their tables
// ("Alert", …); the default for a key they have none for.
std::string WUISLocalizedString(std::string_view key, std::string_view table, std::string_view defaultValue = "");

class WUISAlertChevronView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WUISAlertChevronView, ui::UIView)
    bool isPointed() const { return pointed_; }
    void setPointed(bool p) { pointed_ = p; }
    int64_t direction() const { return direction_; }
    void setDirection(int64_t d) { direction_ = d; }
    ui::CGSize chevronSize() const { return {26, 8}; }

  private:
    bool pointed_ = false;
    int64_t direction_ = 0;
};

// A notification's header: the app's icon, a title and a subtitle; layout
// style 0 is the quick look's, 1 the long look's. With a data source (weak)
// it asks it for its texts, colours and icons by dynamic send
// (titleForHeaderView:, subtitleForHeaderView:, their …ColorForHeaderView:,
// iconForHeaderView:, and the longLook… forms once in the long look); a tap
// on the icon tells the delegate (weak) didTapIconInHeaderView:.
class WUISAlertHeaderView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(WUISAlertHeaderView, ui::UIView)
    Id initWithFrame(ui::CGRect frame);
    void setTitleSubtitle(const std::string &title, const std::string &subtitle);
    int64_t layoutStyle() const { return style_; }
    void setLayoutStyle(int64_t s) { style_ = s; }
    std::shared_ptr<ui::UILabel> titleLabel() const { return title_; }
    std::shared_ptr<ui::UILabel> subtitleLabel() const { return subtitle_; }

    static ui::CGFloat idealLongLookHeight() { return 36; }
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<ui::UIImageView> iconView() const { return icon_; }
    // The long look's platter colour its data source gave, or null.
    std::shared_ptr<ui::UIColor> longLookPlatterColor() const { return platterColor_; }
    // The view (weak) that is the long look's platter: it takes the long
    // look's platter colour as the header turns into the long look's. Not
    // tracked: a later change of the colour shows at the next turn.
    void setLongLookPlatterSourceView(const std::shared_ptr<ui::UIView> &view) { platterSource_ = view; }
    void reloadData();
    // Turns into the long look's header, with the caller's animations in
    // the same block; the completion runs when it is done.
    void animateToLongLookWithAdditionalAnimationsCompletion(const std::function<void()> &animations,
                                                             const std::function<void(bool)> &completion);
    // The same over the given seconds (the long look's own entry).
    void animateInLongLookWithDurationAdditionalAnimationsCompletion(double seconds,
                                                                     const std::function<void()> &animations,
                                                                     const std::function<void(bool)> &completion);
    // The quick look's entry: the header fades in over the given seconds.
    void animateInQuickLookWithDurationCompletion(double seconds, const std::function<void(bool)> &completion);
    // The wearer's tap on the icon.
    void _tapIcon();
    void _iconTapped(const Id &) { _tapIcon(); }

  private:
    std::shared_ptr<ui::UILabel> title_, subtitle_;
    std::shared_ptr<ui::UIImageView> icon_;
    std::shared_ptr<ui::UIColor> platterColor_;
    std::weak_ptr<ui::UIView> platterSource_;
    std::weak_ptr<runtime::QFObject> dataSource_, delegate_;
    void takeLongLookStyle();
    int64_t style_ = 0;
};

// Seconds of an animation a caller asked for, as the animators take them:
// not a number or below 0 is 0, and no animation lasts over 10 s.
double animationSeconds(double seconds);

// The long look's way out: the action menu, the header and the content
// views fade out while rising by the long look's content animation offset;
// the completion runs when all of them are done. Absent views are skipped.
class WUISBulletinDismissalAnimator {
  public:
    static constexpr double kDuration = 0.25;
    static void animateDismissalWithActionMenuHeaderViewContentViewsCompletion(
        const std::shared_ptr<ui::UIView> &actionMenu, const std::shared_ptr<ui::UIView> &header,
        const std::vector<std::shared_ptr<ui::UIView>> &contentViews, const std::function<void(bool)> &completion);
};

// A long look pulled down: the scroll view's content slides down out of
// sight while the fading view fades out.
class WUISSlideDownDismissalAnimator {
  public:
    static constexpr double kDuration = 0.3;
    static void animateWithScrollViewFadingViewCompletion(const std::shared_ptr<ui::UIScrollView> &scrollView,
                                                          const std::shared_ptr<ui::UIView> &fadingView,
                                                          const std::function<void(bool)> &completion);
};

}  // namespace platform::shell
