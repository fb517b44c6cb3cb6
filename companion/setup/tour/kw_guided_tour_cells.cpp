/*
 * Supplies the rows' titles, image names and exercise class names, and builds, sizes and draws the
 * list's row and header cells. Both cells create their subviews with empty frames and position
 * them in layoutSubviews from the current bounds, image and text. The static height functions work
 * from the same fonts and spacing without needing a cell, so a change to a layout must be matched
 * in its height function. Progress set on a header goes to one ring shared by all headers, while
 * the title and check mark change at full progress. The check marks are drawn in code, and their
 * image views are made when first needed.
 */
#include "companion/setup/tour/kw_guided_tour_cells.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/views/shared_views.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

// Rounds up to a whole device pixel, so a measured text size is never cut short by a fraction. At
// scale 2, 10.1 becomes 20.2, then 21, then 10.5. A scale of zero or less counts as 1, which
// avoids dividing by zero.
CGFloat ceilToScale(CGFloat v) {
    const CGFloat s = UIScreen::mainScreen()->scale() > 0 ? UIScreen::mainScreen()->scale() : 1;
    return std::ceil(v * s) / s;
}

// The text's size at the width, wrapped, with no height limit.
CGSize measure(const std::string &text, const std::shared_ptr<UIFont> &font, CGFloat width) {
    QFAttributedString s(text, {{QFFontAttributeName, font}});
    return s.boundingRectWithSizeOptionsContext(CGSizeMake(width, 0), 1, nullptr).size;
}

std::shared_ptr<UIColor> checkGreen() { return UIColor::colorWithRedGreenBlueAlpha(5 / 255.f, 1, 1 / 255.f, 1); }

// Strokes one open line through the points, in order, on a transparent square of the given side.
// The points are in that square's coordinates, so changing the side means moving the points too. A
// scale of 0 makes UIKit use the main screen's scale.
std::shared_ptr<UIImage> drawCheck(CGFloat side, std::initializer_list<CGPoint> points, CGFloat width, CGFloat scale) {
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(side, side), false, scale);
    auto path = UIBezierPath::bezierPath();
    bool first = true;
    for (CGPoint p : points) {
        if (first) path->moveToPoint(p);
        else
            path->addLineToPoint(p);
        first = false;
    }
    path->setLineWidth(width);
    path->setLineCapStyle(1);  // round
    checkGreen()->setStroke();
    path->stroke();
    // The image must be taken before the context ends, and each begin needs its matching end or
    // later drawing would land in this context.
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    return image;
}

}  // namespace

std::shared_ptr<KWGuidedTourExerciseCellData> KWGuidedTourExerciseCellData::newExerciseCellDataWithImageNamedLocalizedName(
    const std::string &imageName, const std::string &localizedName) {
    auto d = std::make_shared<KWGuidedTourExerciseCellData>();
    d->imageName_ = imageName;
    d->localizedName_ = localizedName;
    return d;
}

// Builds the list on the first call, under call_once so that concurrent first calls make one list.
// The vector is never deleted, so the returned reference stays valid until the process exits.
// Titles are looked up at that moment and kept. The rows run touch, crown, button, the same order
// as exerciseControllerClasses, so a new exercise belongs at the same position in both.
const std::vector<std::shared_ptr<KWGuidedTourExerciseCellData>> &KWGuidedTourDataSoure::exerciseCellData() {
    static std::once_flag once;
    static std::vector<std::shared_ptr<KWGuidedTourExerciseCellData>> *list = nullptr;
    std::call_once(once, [] {
        list = new std::vector<std::shared_ptr<KWGuidedTourExerciseCellData>>{
            KWGuidedTourExerciseCellData::newExerciseCellDataWithImageNamedLocalizedName("TouchExercise", KWLocalizedString("TOUCH_ROW_TITLE")),
            KWGuidedTourExerciseCellData::newExerciseCellDataWithImageNamedLocalizedName("CrownExercise", KWLocalizedString("CROWN_ROW_TITLE")),
            KWGuidedTourExerciseCellData::newExerciseCellDataWithImageNamedLocalizedName("ButtonExercise", KWLocalizedString("BUTTON_ROW_TITLE"))};
    });
    return *list;
}

std::vector<std::string> KWGuidedTourDataSoure::exerciseControllerClasses() {
    return {"KWTouchExerciseViewController", "KWCrownExerciseViewController", "KWButtonExerciseViewController"};
}

// The suffix follows the screen variant: "TouchExercise" becomes "TouchExercise-regular" when
// KWDeviceVariant() is nonzero, otherwise "TouchExercise-compact". Image assets must exist under
// both names.
std::string KWGuidedTourDataSoure::imageNameForRow(const KWGuidedTourExerciseCellData &data) {
    return data.imageName() + (KWDeviceVariant() ? "-regular" : "-compact");
}

// --- Row cell ---

PLATFORM_RUNTIME_REGISTER(KWGuidedTourCollectionViewCell) {
    c.method<&KWGuidedTourCollectionViewCell::initWithFrame>("initWithFrame:");
    c.method<&KWGuidedTourCollectionViewCell::layoutSubviews>("layoutSubviews");
    c.method<&KWGuidedTourCollectionViewCell::prepareForReuse>("prepareForReuse");
}

Id KWGuidedTourCollectionViewCell::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UICollectionViewCell::runtimeClass(), this, "initWithFrame:"_sel, frame);
    textLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // Matches the two-line cap in textLabelFrameForCellWithWidthImageTextIsRTL; raising one
    // without the other would clip the text or leave a gap.
    textLabel_->setNumberOfLines(2);
    textLabel_->setFont(textLabelFont());
    textLabel_->setTextColor(UIColor::whiteColor());
    textLabel_->setBackgroundColor(UIColor::clearColor());
    imageView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    completeIndicator_ = make<KWExerciseCompleteIndicatorView>(KWExerciseCompleteIndicatorView::runtimeClass(),
                                                               "initWithFrame:"_sel, CGRectZero);
    // Later subviews draw on top, so the check mark stays above the image and the text.
    for (const std::shared_ptr<UIView> &v : {std::static_pointer_cast<UIView>(imageView_), std::static_pointer_cast<UIView>(textLabel_),
                                             std::static_pointer_cast<UIView>(completeIndicator_)})
        contentView()->addSubview(v);
    contentView()->setBackgroundColor(defaultBackgroundColor());
    contentView()->layer()->setCornerRadius(contentCornerRadius());
    return self;
}

std::shared_ptr<UIColor> KWGuidedTourCollectionViewCell::defaultBackgroundColor() {
    return UIColor::colorWithWhiteAlpha(60 / 255.f, 1);
}
std::shared_ptr<UIColor> KWGuidedTourCollectionViewCell::selectedBackgroundColor() {
    return UIColor::colorWithWhiteAlpha(70 / 255.f, 1);
}

void KWGuidedTourCollectionViewCell::setSelected(bool selected) {
    selected_ = selected;
    contentView()->setBackgroundColor(selected ? selectedBackgroundColor() : defaultBackgroundColor());
}

void KWGuidedTourCollectionViewCell::setIsComplete(bool complete) {
    isComplete_ = complete;
    if (completeIndicator_) completeIndicator_->setIsComplete(complete);
}

// Reuse keeps the completion flag and shows it again, so whoever configures a reused cell must
// call setIsComplete for its new row, with false as well as true.
void KWGuidedTourCollectionViewCell::prepareForReuse() {
    if (completeIndicator_) completeIndicator_->setIsComplete(isComplete_);
}

// Right-to-left layouts mirror the cell: the check mark moves to the left edge and the image to
// the right. With no image set, its size counts as zero and the text moves towards the edge, so
// the image and text must be in place before this runs.
void KWGuidedTourCollectionViewCell::layoutSubviews() {
    const CGFloat w = bounds().size.width;
    contentView()->setFrame(bounds());
    const bool rtl = _shouldReverseLayoutDirection();
    const CGSize indicator = KWExerciseCompleteIndicatorView::size();
    completeIndicator_->setFrame(CGRectMake(rtl ? checkSidePadding() : w - indicator.width - checkSidePadding(), indicatorY(),
                                            indicator.width, indicator.height));
    const CGSize image = imageView_->image() ? imageView_->image()->size() : CGSizeZero;
    imageView_->setFrame(CGRectMake(rtl ? w - sidePadding() - image.width : sidePadding(), topBottomPadding(), image.width,
                                    image.height));
    textLabel_->setFrame(textLabelFrameForCellWithWidthImageTextIsRTL(w, image, textLabel_->text(), rtl));
}

CGFloat KWGuidedTourCollectionViewCell::sidePadding() { return KWVariant(11, 10); }
CGFloat KWGuidedTourCollectionViewCell::topBottomPadding() { return KWVariant(11, 10); }
// How far the text's baseline sits above the image's bottom edge when the text is beside the
// image.
CGFloat KWGuidedTourCollectionViewCell::imageBottomBaselineOffset() { return KWVariant(3, 2); }
// How far the first baseline sits below the image's bottom edge when the text has moved under it.
CGFloat KWGuidedTourCollectionViewCell::expandedTextBaselineOffset() { return KWVariant(22.5f, 18); }
CGFloat KWGuidedTourCollectionViewCell::checkSidePadding() { return KWVariant(7, 6); }
CGFloat KWGuidedTourCollectionViewCell::indicatorY() { return KWVariant(9, 8); }
CGFloat KWGuidedTourCollectionViewCell::contentCornerRadius() { return KWVariant(18, 16); }

std::shared_ptr<UIFont> KWGuidedTourCollectionViewCell::textLabelFont() {
    // Made once for each screen variant.
    static std::shared_ptr<UIFont> large = UIFont::systemFontOfSizeWeight(16, UIFontWeightMedium);
    static std::shared_ptr<UIFont> other = UIFont::systemFontOfSizeWeight(15, UIFontWeightSemibold);
    return KWDeviceVariant() ? large : other;
}

// The height that decides whether a text took one line or two. It takes the larger of the font's
// own value and a measured sample, because a measured line taller than lineHeight() would
// otherwise be counted as two. The width of 10000 keeps the sample from wrapping.
CGFloat KWGuidedTourCollectionViewCell::textLineHeight() {
    auto font = textLabelFont();
    return std::max(font->lineHeight(), measure("Ag", font, 10000).height);
}

// Tries three placements and takes the first that fits, measuring the text again at each one's
// width. Example for one line: w 150, a 30 by 30 image, s 11, t 11, b 3 and ascender 15 allow 150
// - 30 - 33 = 87 points of text, placed at x 52 and y 11 + 30 - 3 - 15 = 23. In right-to-left, a
// text 60 wide starts at 150 - 30 - 22 - 60 = 38 and ends one padding short of the image.
CGRect KWGuidedTourCollectionViewCell::textLabelFrameForCellWithWidthImageTextIsRTL(CGFloat w, CGSize image,
                                                                                   const std::string &text, bool isRTL) {
    auto font = textLabelFont();
    const CGFloat L = textLineHeight(), A = UIRoundToScale(font->ascender(), 0);
    const CGFloat s = sidePadding(), t = topBottomPadding(), b = imageBottomBaselineOffset();
    const CGFloat iw = image.width, ih = image.height;
    // One line beside the image.
    CGSize m = measure(text, font, w - iw - 3 * s);
    if (m.height <= L) {
        const CGFloat width = ceilToScale(m.width);
        return CGRectMake(isRTL ? w - iw - 2 * s - width : iw + 2 * s, t + ih - b - A, width, ceilToScale(m.height));
    }
    // Two lines beside the image and the check mark.
    m = measure(text, font, w - iw - 2 * s - KWExerciseCompleteIndicatorView::size().width - checkSidePadding());
    if (m.height <= 2 * L) {
        const CGFloat width = ceilToScale(m.width);
        // Raised by one line height, so the second line's baseline lands where a single line's
        // would.
        return CGRectMake(isRTL ? w - iw - 2 * s - width : iw + 2 * s, t + ih - b - A - UIRoundToScale(L, 0), width,
                          ceilToScale(m.height));
    }
    // Below the image, cut to two lines.
    m = measure(text, font, w - 2 * s);
    // The label spans the full width between the paddings, so its frame is the same in both
    // directions.
    return CGRectMake(s, UIRoundToScale(t + ih + expandedTextBaselineOffset() - font->ascender(), 0), w - 2 * s,
                      ceilToScale(std::min(m.height, 2 * L)));
}

// Direction changes just the label's x, so measuring left to right suits both. The descender is
// negative, which makes the bottom padding count from the last baseline and not from the label's
// edge. With t 11, image height 30, descender -4 and a label from y 23 to 43, the text needs 11 +
// 43 - 4 = 50 and the padded image 52, so the result is 52.
CGFloat KWGuidedTourCollectionViewCell::heightForCellWithWidthImageText(CGFloat w, CGSize image, const std::string &text) {
    const CGFloat t = topBottomPadding();
    const CGRect f = textLabelFrameForCellWithWidthImageTextIsRTL(w, image, text, false);
    return std::max(2 * t + image.height, ceilToScale(t + (f.origin.y + f.size.height) + textLabelFont()->descender()));
}

// At e = 0 the factor and alpha are both 1. Alpha is 1.7 - 1.6|e| before clamping, so it stays at
// 1 until |e| passes about 0.44, then falls to 0.1 at |e| = 1 and stays there. For e = 0.5 and h =
// 40 the result is {0.8, -20, 0.9}; for e = -0.5 the middle value is +20. Zero takes the positive
// half height.
KWGuidedTourCollectionViewCell::CurvedEffect KWGuidedTourCollectionViewCell::curvedEffectForEasingHeight(CGFloat e, CGFloat h) {
    const CGFloat a = e > 0 ? -h / 2 : h / 2;
    const CGFloat k = 1 - 0.4f * std::fabs(e);
    const CGFloat alpha = std::clamp<CGFloat>(0.1f * std::fabs(e) + 1.7f * (1 - std::fabs(e)), 0.1f, 1);
    return {k, a, alpha};
}

// --- Header ---

PLATFORM_RUNTIME_REGISTER(KWGuidedTourCollectionViewHeaderCell) {
    c.method<&KWGuidedTourCollectionViewHeaderCell::initWithFrame>("initWithFrame:");
    c.method<&KWGuidedTourCollectionViewHeaderCell::layoutSubviews>("layoutSubviews");
}

Id KWGuidedTourCollectionViewHeaderCell::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UICollectionViewCell::runtimeClass(), this, "initWithFrame:"_sel, frame);
    headerLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    headerLabel_->setFont(headerFont());
    headerLabel_->setTextColor(UIColor::whiteColor());
    headerLabel_->setBackgroundColor(UIColor::clearColor());
    headerLabel_->setNumberOfLines(0);
    headerLabel_->setText(titleForProgress(0));
    contentView()->addSubview(headerLabel_);
    auto ring = sharedProgressView();
    contentView()->addSubview(ring);
    checkmarkView_ = make<KWGuidedTourCheckmarkView>(KWGuidedTourCheckmarkView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    ring->addSubview(checkmarkView_);
    return self;
}

// Below 1 this moves just the ring. Once 1 has been reached, a lower value leaves the finished
// title and the check mark in place.
void KWGuidedTourCollectionViewHeaderCell::setProgress(float progress) {
    sharedProgressView()->setCurrentProgress(progress);
    if (progress < 1) return;
    headerLabel_->setText(titleForProgress(progress));
    checkmarkView_->setChecked(true);
}

void KWGuidedTourCollectionViewHeaderCell::layoutSubviews() {
    const CGFloat w = bounds().size.width;
    contentView()->setFrame(bounds());
    auto ring = sharedProgressView();
    // Every header shows the one ring: it sits in the header laid out last.
    if (ring->superview() != contentView()) contentView()->addSubview(ring);
    if (checkmarkView_->superview() != ring) ring->addSubview(checkmarkView_);
    const CGSize r = ring->sizeThatFits(CGSizeZero);
    ring->setFrame(CGRectMake(_shouldReverseLayoutDirection() ? w - 1 - r.width : 1, 1, r.width, r.height));
    // Centres the 28-point check mark on whole points, then lowers it by one: a 75-point ring
    // gives x = floor(23.5) = 23 and y = 24. The 28 matches the canvas of checkmarkImage.
    checkmarkView_->setFrame(CGRectMake(std::floor((r.width - 28) * 0.5f), std::floor((r.height - 28) * 0.5f) + 1, 28, 28));
    const CGFloat y = 1 + r.height + 6;
    const CGFloat h = headerLabel_->sizeThatFits(CGSizeMake(w - 2, 0)).height;
    headerLabel_->setFrame(CGRectMake(1, y, w - 2, h));
}

std::shared_ptr<UIFont> KWGuidedTourCollectionViewHeaderCell::headerFont() {
    static std::shared_ptr<UIFont> font = UIFont::systemFontOfSizeWeight(20, UIFontWeightMedium);
    return font;
}

// Made on first use and kept for the life of the process. Sizing it here gives heightForProgress a
// real ring height before any header has been laid out.
std::shared_ptr<setuplink::KWTrestloProgressView> KWGuidedTourCollectionViewHeaderCell::sharedProgressView() {
    static std::shared_ptr<setuplink::KWTrestloProgressView> ring = [] {
        auto r = make<setuplink::KWTrestloProgressView>(setuplink::KWTrestloProgressView::runtimeClass(),
                                                        "initWithStyle:frame:"_sel, int64_t(2), CGRectZero);
        r->setRingStyle(2);
        r->setVersion(1);
        r->sizeToFit();
        return r;
    }();
    return ring;
}

std::string KWGuidedTourCollectionViewHeaderCell::titleForProgress(float p) {
    return KWLocalizedString(p >= 1 ? "GUIDED_TOUR_TITLE_COMPLETE" : "GUIDED_TOUR_TITLE");
}

// Assumes a header as wide as the screen, with the same 2-point inset and 6-point gap as
// layoutSubviews. A ring of 75 and a title of 24 give 75 + 6 + 24 + 8.5 = 113.5 before rounding,
// above the minimum of 110. At full progress the minimum is 155, so the header's size must be
// asked for again when progress reaches 1.
CGFloat KWGuidedTourCollectionViewHeaderCell::heightForProgress(float p) {
    const CGFloat W = UIScreen::mainScreen()->bounds().size.width;
    const CGSize text = measure(titleForProgress(p), headerFont(), W - 2);
    const CGFloat ring = sharedProgressView()->frame().size.height;
    const CGFloat height = UIRoundToScale(ring + 6 + text.height + 8.5f, 0);
    return std::max<CGFloat>(height, p >= 1 ? 155 : 110);
}

// --- Check marks ---

PLATFORM_RUNTIME_REGISTER(KWGuidedTourCheckmarkView) {
    c.method<&KWGuidedTourCheckmarkView::intrinsicContentSize>("intrinsicContentSize");
}

std::shared_ptr<UIImage> KWGuidedTourCheckmarkView::checkmarkImage() {
    return drawCheck(28, {CGPointMake(9, 13), CGPointMake(12.5f, 16.5f), CGPointMake(20.5f, 8.5f)}, 2.5f, 0);
}

// The image view is made on the first check and afterwards just hidden or shown. Unchecking a mark
// that was never checked creates nothing.
void KWGuidedTourCheckmarkView::setChecked(bool checked) {
    if (checked && !checkmarkImageView_) {
        checkmarkImageView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, checkmarkImage());
        addSubview(checkmarkImageView_);
    }
    if (checkmarkImageView_) checkmarkImageView_->setHidden(!checked);
}

PLATFORM_RUNTIME_REGISTER(KWExerciseCompleteIndicatorView) {
    c.method<&KWExerciseCompleteIndicatorView::intrinsicContentSize>("intrinsicContentSize");
}

// Drawn once, at the screen scale of the first call, and shared by every row's indicator.
std::shared_ptr<UIImage> KWExerciseCompleteIndicatorView::checkImage() {
    static std::shared_ptr<UIImage> image =
        drawCheck(24, {CGPointMake(7, 12), CGPointMake(10, 15), CGPointMake(16.5f, 8)}, 3, UIScreen::mainScreen()->scale());
    return image;
}

// Works like KWGuidedTourCheckmarkView::setChecked, so repeated calls with true never stack a
// second image view.
void KWExerciseCompleteIndicatorView::setIsComplete(bool complete) {
    complete_ = complete;
    if (complete && !imageView_) {
        imageView_ = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, checkImage());
        addSubview(imageView_);
    }
    if (imageView_) imageView_->setHidden(!complete);
}

}  // namespace companion
