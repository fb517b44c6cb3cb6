#include "platform/ui/progress_view.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

using namespace runtime::literals;
using runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(UIProgressView) {
    c.method<&UIProgressView::initWithFrame>("initWithFrame:");
    c.method<&UIProgressView::layoutSubviews>("layoutSubviews");
    c.property<&UIProgressView::progress, &UIProgressView::setProgress>("progress");
}

Id UIProgressView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::colorWithWhiteAlpha(1, 0.3f));
    fill_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    tint_ = UIColor::systemBlueColor();
    fill_->setBackgroundColor(tint_);
    addSubview(fill_);
    return self;
}

void UIProgressView::setProgress(float progress) {
    progress_ = progress;
    setNeedsLayout();
}

void UIProgressView::setProgressTintColor(const std::shared_ptr<UIColor> &tint) {
    tint_ = tint;
    if (fill_) fill_->setBackgroundColor(tint);
}

void UIProgressView::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    if (!fill_) return;
    const CGRect b = bounds();
    const float shown = std::isfinite(progress_) ? std::clamp(progress_, 0.0f, 1.0f) : 0.0f;
    fill_->setFrame(CGRectMake(0, 0, b.size.width * shown, b.size.height));
}

}  // namespace platform::ui
