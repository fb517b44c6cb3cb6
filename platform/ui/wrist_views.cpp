/*
 * Builds small label-based views and registers them with the runtime. Each initialiser runs the
 * UIView one first and then adds its own set-up. Text setters change a label and ask for layout,
 * and layoutSubviews later places the labels from the current bounds. The setters use labels made
 * in initWithFrame, so a view must be initialised before its text is read or set.
 */
#include "platform/ui/wrist_views.h"

#include <algorithm>
#include <cmath>

namespace platform::ui {

using namespace runtime::literals;
using runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(KUICHyphenatedLabel) {}

PLATFORM_RUNTIME_REGISTER(KUICContentUnavailableView) {
    c.method<&KUICContentUnavailableView::initWithFrame>("initWithFrame:");
    c.property<&KUICContentUnavailableView::title, &KUICContentUnavailableView::setTitle>("title");
    c.property<&KUICContentUnavailableView::message, &KUICContentUnavailableView::setMessage>("message");
    c.method<&KUICContentUnavailableView::layoutSubviews>("layoutSubviews");
}

Id KUICContentUnavailableView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    title_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    title_->setFont(UIFont::systemFontOfSizeWeight(17, UIFontWeightSemibold));
    title_->setTextColor(UIColor::whiteColor());
    title_->setTextAlignment(QFTextAlignmentCenter);
    // Zero means no limit on lines, so a long title wraps and the height measured in
    // layoutSubviews grows with it.
    title_->setNumberOfLines(0);
    message_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    message_->setFont(UIFont::systemFontOfSize(15));
    message_->setTextColor(UIColor::lightGrayColor());
    message_->setTextAlignment(QFTextAlignmentCenter);
    message_->setNumberOfLines(0);
    addSubview(title_);
    addSubview(message_);
    setBackgroundColor(UIColor::blackColor());
    return self;
}

// Changing the title can change its height, which moves both labels because the pair is centred as
// one block, so a new layout is requested.
void KUICContentUnavailableView::setTitle(const std::string &t) {
    title_->setText(t);
    setNeedsLayout();
}

void KUICContentUnavailableView::setMessage(const std::string &m) {
    message_->setText(m);
    setNeedsLayout();
}

// Centres title, gap and message as one block. With bounds of 200 by 200, a title 20 high and a
// message 36 high, the width is 184, the top is (200 - 20 - 6 - 36) / 2 = 69, and the message
// starts at 69 + 20 + 6 = 95.
void KUICContentUnavailableView::layoutSubviews() {
    CGRect b = bounds();
    // Bounds narrower than both margins would give a negative width, so it stops at zero.
    const CGFloat margin = 8, gap = 6, width = std::max<CGFloat>(0, b.size.width - 2 * margin);
    // The very large height leaves the width as the one real constraint on the measurement.
    CGSize t = title_->sizeThatFits({width, 1e6f}), m = message_->sizeThatFits({width, 1e6f});
    // When the text is taller than the view, the block starts at the top edge and runs over at the
    // bottom, so the title's start stays in view.
    CGFloat top = std::max<CGFloat>(0, (b.size.height - t.height - gap - m.height) / 2);
    title_->setFrame({{margin, top}, {width, t.height}});
    message_->setFrame({{margin, top + t.height + gap}, {width, m.height}});
}

PLATFORM_RUNTIME_REGISTER(KUICVignetteView) {
    c.method<&KUICVignetteView::init>("init");
    c.method<&KUICVignetteView::initWithFrame>("initWithFrame:");
    c.property<&KUICVignetteView::vignetteInsets, &KUICVignetteView::setVignetteInsets>("vignetteInsets");
    c.property<&KUICVignetteView::isVignetteVisible, &KUICVignetteView::setVignetteVisible>("vignetteVisible",
                                                                                           "isVignetteVisible");
}

// Goes through initWithFrame so that clipping is switched on whichever initialiser is used.
Id KUICVignetteView::init() { return initWithFrame(CGRectZero); }

Id KUICVignetteView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setClipsToBounds(true);
    return self;
}

PLATFORM_RUNTIME_REGISTER(KUICStatusBarCubicTitleView) {
    c.method<&KUICStatusBarCubicTitleView::initWithFrame>("initWithFrame:");
    c.property<&KUICStatusBarCubicTitleView::title, &KUICStatusBarCubicTitleView::setTitle>("title");
    c.method<&KUICStatusBarCubicTitleView::setTitleAnimated>("setTitle:animated:");
    c.method<&KUICStatusBarCubicTitleView::setIncomingTitleCurrentTitleProgress>(
        "setIncomingTitle:currentTitle:progress:");
    c.method<&KUICStatusBarCubicTitleView::layoutSubviews>("layoutSubviews");
}

Id KUICStatusBarCubicTitleView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    label_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    label_->setFont(UIFont::systemFontOfSizeWeight(15, UIFontWeightMedium));
    label_->setTextColor(UIColor::whiteColor());
    label_->setLineBreakMode(QFLineBreakByTruncatingTail);
    addSubview(label_);
    setOpaque(false);
    return self;
}

// Setting the text already shown returns early, so repeated progress updates on one side of the
// midpoint cause no further layout.
void KUICStatusBarCubicTitleView::setTitleAnimated(const std::string &t, bool) {
    // Headless: the turn is not drawn, only its result.
    if (label_->text() == t) return;
    label_->setText(t);
    setNeedsLayout();
}

void KUICStatusBarCubicTitleView::setIncomingTitleCurrentTitleProgress(const std::string &incoming,
                                                                       const std::string &current, double progress) {
    incoming_ = incoming;
    current_ = current;
    // A NaN would pass through clamp unchanged, so non-finite values are taken as a finished turn.
    // Finite ones are limited: 1.7 becomes 1 and -0.2 becomes 0.
    progress_ = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 1.0;
    // The midpoint belongs to the incoming title: 0.5 shows it, 0.49 still shows the current one.
    setTitleAnimated(progress_ >= 0.5 ? incoming_ : current_, false);
}

void KUICStatusBarCubicTitleView::layoutSubviews() { label_->setFrame(bounds()); }

}  // namespace platform::ui
