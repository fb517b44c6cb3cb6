/*
 * Shows progress as a whole-number percentage in a label near the bottom edge of the view. The
 * initializer makes the label and then sets progress to 0, so the text reads "0%" from the start.
 * Later changes go through setCurrentProgress, while layoutSubviews alone moves the label to fit
 * new bounds.
 */
#include "platform/setuplink/trestlo_progress_view.h"

#include <algorithm>
#include <cmath>

namespace platform::setuplink {

using namespace platform::ui;
using namespace platform::runtime::literals;

PLATFORM_RUNTIME_REGISTER(KWTrestloProgressView) {
    c.method<&KWTrestloProgressView::initWithStyleFrame>("initWithStyle:frame:");
    c.property<&KWTrestloProgressView::currentProgress, &KWTrestloProgressView::setCurrentProgress>("currentProgress");
    c.method<&KWTrestloProgressView::layoutSubviews>("layoutSubviews");
    c.method<&KWTrestloProgressView::sizeThatFits>("sizeThatFits:");
}

runtime::Id KWTrestloProgressView::initWithStyleFrame(int64_t style, CGRect frame) {
    runtime::Id self = send<runtime::Id(CGRect)>(this, "initWithFrame:"_sel, frame);
    style_ = style;
    label_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, frame.size.width, 30));
    label_->setTextColor(UIColor::whiteColor());
    label_->setTextAlignment(1);
    addSubview(label_);
    setCurrentProgress(0);
    return self;
}

void KWTrestloProgressView::setCurrentProgress(float progress) {
    // NaN is caught first because clamp would hand it on and lround has no valid result for it.
    // 1.7 is held at 1 and shows "100%"; 0.456 shows "46%".
    progress_ = std::isnan(progress) ? 0.f : std::clamp(progress, 0.f, 1.f);
    if (label_) label_->setText(std::to_string(int(std::lround(progress_ * 100))) + "%");
}

CGSize KWTrestloProgressView::sizeThatFits(CGSize) const {
    if (style_ == 2) return CGSizeMake(44, 44);
    return bounds().size;
}

void KWTrestloProgressView::layoutSubviews() {
    if (!label_) return;
    const CGRect b = bounds();
    // With a height of 200 the label spans 160 to 190, leaving 10 below it.
    label_->setFrame(CGRectMake(0, b.size.height - 40, b.size.width, 30));
}

}  // namespace platform::setuplink
