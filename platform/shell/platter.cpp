/*
 * Draws the rounded platter, fills an alert header from its data source and runs the animations
 * that bring a long look in and out. The header's layout style decides which selectors a reload
 * sends, so the entry methods set the style first, reload, and only then start animating. The two
 * dismissal animators hold no state and work only on the views they are given.
 */
#include "platform/shell/platter.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace platform::shell {

using namespace runtime::literals;
using runtime::sendSuper;
using namespace platform::ui;

PLATFORM_RUNTIME_REGISTER(WUISAlertPlatterView) {
    c.method<&WUISAlertPlatterView::initWithFrameRoundedCornersColor>("initWithFrame:roundedCorners:color:");
    c.property<&WUISAlertPlatterView::roundedCorners, &WUISAlertPlatterView::setRoundedCorners>("roundedCorners");
    c.property<&WUISAlertPlatterView::color, &WUISAlertPlatterView::setColor>("color");
    c.method<&WUISAlertPlatterView::drawRect>("drawRect:");
}

Id WUISAlertPlatterView::initWithFrameRoundedCornersColor(CGRect frame, uint64_t corners, const std::shared_ptr<UIColor> &color) {
    // Runs UIView's own initialiser on this object; the platter's fields are set after it.
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    corners_ = corners;
    color_ = color;
    return self;
}

void WUISAlertPlatterView::setRoundedCorners(uint64_t c) {
    corners_ = c;
    // The corners are read only in drawRect, so a change shows only once the view is drawn again.
    setNeedsDisplay();
}

void WUISAlertPlatterView::setColor(const std::shared_ptr<UIColor> &c) {
    color_ = c;
    setNeedsDisplay();
}

void WUISAlertPlatterView::drawRect(CGRect) {
    CGContextRef context = UIGraphicsGetCurrentContext();
    if (!context || !context->cr || !color_) return;
    CGRect b = bounds();
    double w = b.size.width, h = b.size.height;
    // Written as negated comparisons so that a NaN size also draws nothing.
    if (!(w > 0) || !(h > 0)) return;
    // Half the shorter side caps the radius so that neighbouring arcs cannot overlap: a 30 by 12
    // platter gets min(10, 15, 6) = 6.
    double r = std::min<double>({kCornerRadius, w / 2, h / 2});
    double x = b.origin.x, y = b.origin.y;
    // A corner whose bit is clear gets radius 0. With corners 3, the top two are rounded and the
    // bottom two stay square.
    auto radius = [&](uint64_t bit) { return (corners_ & bit) ? r : 0.0; };
    cairo_t *cr = context->cr;
    cairo_new_path(cr);
    double tl = radius(1), tr = radius(2), bl = radius(4), br = radius(8);
    // The path runs clockwise from the top edge, y growing downwards. Each line stops one radius
    // short of its corner, where the quarter arc takes over; at radius 0 the arc is skipped and
    // the two edges meet in a point.
    cairo_move_to(cr, x + tl, y);
    cairo_line_to(cr, x + w - tr, y);
    if (tr > 0) cairo_arc(cr, x + w - tr, y + tr, tr, -M_PI / 2, 0);
    cairo_line_to(cr, x + w, y + h - br);
    if (br > 0) cairo_arc(cr, x + w - br, y + h - br, br, 0, M_PI / 2);
    cairo_line_to(cr, x + bl, y + h);
    if (bl > 0) cairo_arc(cr, x + bl, y + h - bl, bl, M_PI / 2, M_PI);
    cairo_line_to(cr, x, y + tl);
    if (tl > 0) cairo_arc(cr, x + tl, y + tl, tl, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgba(cr, color_->red(), color_->green(), color_->blue(), color_->alpha());
    cairo_fill(cr);
}

PLATFORM_RUNTIME_REGISTER(WUISBulletinLongLookLayoutAttributes) {
    c.classMethod<&WUISBulletinLongLookLayoutAttributes::sharedInstance>("sharedInstance");
    c.property<&WUISBulletinLongLookLayoutAttributes::platterLeftRightInset>("platterLeftRightInset");
}

std::shared_ptr<WUISBulletinLongLookLayoutAttributes> WUISBulletinLongLookLayoutAttributes::sharedInstance() {
    static auto one = std::make_shared<WUISBulletinLongLookLayoutAttributes>();
    return one;
}

PLATFORM_RUNTIME_REGISTER(WUISAlertChevronView) {}

PLATFORM_RUNTIME_REGISTER(WUISAlertHeaderView) {
    c.method<&WUISAlertHeaderView::initWithFrame>("initWithFrame:");
    c.property<&WUISAlertHeaderView::dataSource, &WUISAlertHeaderView::setDataSource>("dataSource");
    c.property<&WUISAlertHeaderView::delegate, &WUISAlertHeaderView::setDelegate>("delegate");
    c.method<&WUISAlertHeaderView::reloadData>("reloadData");
    // The icon's tap recogniser sends this selector by name, so the name here and the string in
    // initWithFrame must stay the same.
    c.method<&WUISAlertHeaderView::_iconTapped>("_iconTapped:");
}

std::string WUISLocalizedString(std::string_view key, std::string_view table, std::string_view defaultValue) {
    static const auto *strings = new std::map<std::pair<std::string, std::string>, std::string, std::less<>>{
        {{"Alert", "ALERT_CHEVRON_DISMISS_LABEL"}, "Dismiss"},
    };
    // Entries are keyed by table first and key second, the reverse of the parameter order. The
    // dismiss label's key under any table but "Alert" gives the default.
    auto it = strings->find(std::pair{std::string(table), std::string(key)});
    return std::string(it != strings->end() ? std::string_view(it->second) : defaultValue);
}

Id WUISAlertHeaderView::initWithFrame(ui::CGRect frame) {
    using namespace runtime::literals;
    Id self = runtime::sendSuper<Id(ui::CGRect)>(ui::UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // Both labels leave 8 points at each side: a 160 wide frame gives labels 144 wide. The title
    // covers y 4 to 20 and the subtitle 20 to 34.
    title_ = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRectMake(8, 4, frame.size.width - 16, 16));
    subtitle_ = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRectMake(8, 20, frame.size.width - 16, 14));
    title_->setTextColor(ui::UIColor::whiteColor());
    // Starts with no size; reloadData fits it to the image it gets.
    icon_ = ui::make<ui::UIImageView>(ui::UIImageView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectMake(0, 0, 0, 0));
    icon_->setUserInteractionEnabled(true);
    icon_->addGestureRecognizer(ui::make<ui::UITapGestureRecognizer>(ui::UITapGestureRecognizer::runtimeClass(),
                                                                     "initWithTarget:action:"_sel, self,
                                                                     std::string("_iconTapped:")));
    addSubview(icon_);
    addSubview(title_);
    addSubview(subtitle_);
    return self;
}

void WUISAlertHeaderView::setDataSource(const Id &d) {
    dataSource_ = d;
    reloadData();
}

// Asks the data source for everything again, choosing selectors by style_. The labels and icon
// must exist, so initWithFrame has to run first. Without a live source the header keeps what it
// shows.
void WUISAlertHeaderView::reloadData() {
    using namespace runtime::literals;
    Id source = dataSource();
    if (!source) return;
    Id self = shared_from_this();
    const bool longLook = style_ == 1;
    // A selector the source doesn't answer counts as an empty text here, or as null in the next
    // helper. A missing text or icon therefore clears the old one, while a missing colour leaves
    // the label's present colour.
    auto text = [&](runtime::Sel sel) {
        return runtime::respondsToSelector(source, sel) ? runtime::send<std::string(Id)>(source, sel, self) : std::string();
    };
    auto object = [&](runtime::Sel sel) {
        return runtime::respondsToSelector(source, sel) ? runtime::send<Id(Id)>(source, sel, self) : Id();
    };
    title_->setText(text(longLook ? "longLookTitleForHeaderView:"_sel : "titleForHeaderView:"_sel));
    subtitle_->setText(longLook ? std::string() : text("subtitleForHeaderView:"_sel));
    if (auto c = runtime::cast<ui::UIColor>(
            object(longLook ? "longLookTitleColorForHeaderView:"_sel : "titleColorForHeaderView:"_sel)))
        title_->setTextColor(c);
    if (auto c = runtime::cast<ui::UIColor>(object("subtitleColorForHeaderView:"_sel))) subtitle_->setTextColor(c);
    icon_->setImage(
        runtime::cast<ui::UIImage>(object(longLook ? "longLookIconForHeaderView:"_sel : "iconForHeaderView:"_sel)));
    icon_->sizeToFit();
    // Asked for in either style, and set to null when the source gives none.
    platterColor_ = runtime::cast<ui::UIColor>(object("longLookPlatterColorForHeaderView:"_sel));
}

// The order matters: reloadData reads style_ to choose the long look's selectors, and it sets
// platterColor_, which the platter view then takes. With no colour the platter keeps its own.
void WUISAlertHeaderView::takeLongLookStyle() {
    style_ = 1;
    reloadData();
    if (auto source = platterSource_.lock(); source && platterColor_) source->setBackgroundColor(platterColor_);
}

void WUISAlertHeaderView::animateToLongLookWithAdditionalAnimationsCompletion(
    const std::function<void()> &animations, const std::function<void(bool)> &completion) {
    // Done before the animation block, so the new texts and colours are not part of what the block
    // animates.
    takeLongLookStyle();
    ui::UIView::animateWithDurationAnimationsCompletion(
        0.3,
        [animations] {
            // Calling an empty std::function throws, so a caller that passes no animations is
            // checked for here.
            if (animations) animations();
        },
        completion);
}

void WUISAlertHeaderView::animateInLongLookWithDurationAdditionalAnimationsCompletion(
    double seconds, const std::function<void()> &animations, const std::function<void(bool)> &completion) {
    takeLongLookStyle();
    ui::UIView::animateWithDurationAnimationsCompletion(
        animationSeconds(seconds),
        [animations] {
            if (animations) animations();
        },
        completion);
}

void WUISAlertHeaderView::animateInQuickLookWithDurationCompletion(double seconds,
                                                                   const std::function<void(bool)> &completion) {
    style_ = 0;
    reloadData();
    // Set outside the block, so the fade starts from fully transparent.
    setAlpha(0);
    // The block holds the header weakly: a pending animation doesn't keep it alive, and does
    // nothing once it is gone.
    std::weak_ptr<ui::UIView> weak = std::static_pointer_cast<ui::UIView>(shared_from_this());
    ui::UIView::animateWithDurationAnimationsCompletion(
        animationSeconds(seconds),
        [weak] {
            if (auto self = weak.lock()) self->setAlpha(1);
        },
        completion);
}

double animationSeconds(double seconds) {
    // The negated test catches NaN as well as zero and negatives. So -1 gives 0, 0.3 stays 0.3 and
    // 12 gives 10.
    if (!(seconds > 0)) return 0;
    return std::min(seconds, 10.0);
}

void WUISBulletinDismissalAnimator::animateDismissalWithActionMenuHeaderViewContentViewsCompletion(
    const std::shared_ptr<ui::UIView> &actionMenu, const std::shared_ptr<ui::UIView> &header,
    const std::vector<std::shared_ptr<ui::UIView>> &contentViews, const std::function<void(bool)> &completion) {
    std::vector<std::shared_ptr<ui::UIView>> views{actionMenu, header};
    views.insert(views.end(), contentViews.begin(), contentViews.end());
    // Nulls are dropped here because the block calls every view without a check.
    std::erase(views, nullptr);
    // Negative y is up, so an offset of 20 gives a shift of -20.
    const ui::CGFloat rise = -WUISBulletinLongLookLayoutAttributes::sharedInstance()->longLookContentAnimationOffset();
    ui::UIView::animateWithDurationAnimationsCompletion(
        kDuration,
        [views, rise] {
            // The block shares ownership of the views. They end at alpha 0 with the shift still
            // set, so a view shown again needs both put back.
            for (const auto &v : views) {
                v->setAlpha(0);
                v->setTransform(ui::CGAffineTransformMakeTranslation(0, rise));
            }
        },
        completion);
}

void WUISSlideDownDismissalAnimator::animateWithScrollViewFadingViewCompletion(
    const std::shared_ptr<ui::UIScrollView> &scrollView, const std::shared_ptr<ui::UIView> &fadingView,
    const std::function<void(bool)> &completion) {
    ui::UIView::animateWithDurationAnimationsCompletion(
        kDuration,
        [scrollView, fadingView] {
            // A negative offset moves content down: for a 200 high scroll view, y becomes -200 and
            // the content's top lands on the bottom edge. The x offset is kept.
            if (scrollView)
                scrollView->setContentOffset(ui::CGPointMake(scrollView->contentOffset().x,
                                                             -scrollView->frame().size.height));
            if (fadingView) fadingView->setAlpha(0);
        },
        completion);
}

void WUISAlertHeaderView::_tapIcon() {
    using namespace runtime::literals;
    // The delegate is locked into d for the whole call, so it can't go away between the check and
    // the send.
    if (Id d = delegate(); d && runtime::respondsToSelector(d, "didTapIconInHeaderView:"_sel))
        runtime::send<void(Id)>(d, "didTapIconInHeaderView:"_sel, shared_from_this());
}

// Sets the labels directly, so with a live data source the next reloadData replaces both texts.
void WUISAlertHeaderView::setTitleSubtitle(const std::string &title, const std::string &subtitle) {
    title_->setText(title);
    subtitle_->setText(subtitle);
}

}  // namespace platform::shell
