/*
 * Two views that lie over the setup screens: a reminder that fades in and later hides itself, and
 * a black cover with a spinner. The reminder starts transparent; each showing restarts one timer,
 * whose end runs the fade-out. The timer pointer doubles as the sign that a showing is in
 * progress, which the end of the fade-out checks before it hides the backdrop.
 */
#include "companion/setup/views/overlay_views.h"

#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/views/shared_views.h"

namespace companion {

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

PLATFORM_RUNTIME_REGISTER(KWContinueOnCompanionView) {
    c.method<&KWContinueOnCompanionView::initWithFrame>("initWithFrame:");
    c.method<&KWContinueOnCompanionView::layoutSubviews>("layoutSubviews");
    c.method<&KWContinueOnCompanionView::showViewAnimated>("showViewAnimated:");
    c.method<&KWContinueOnCompanionView::_autoHide>("_autoHide:");
}

Id KWContinueOnCompanionView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setAlpha(0);
    // The overlay stays in place while transparent, so it must not take touches meant for the
    // screens beneath it.
    setUserInteractionEnabled(false);
    backdropView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds());
    backdropView_->setBackgroundColor(UIColor::blackColor());
    backdropView_->setHidden(true);
    explanation_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, bounds());
    explanation_->setTextColor(KWMaterialKeyColor());
    explanation_->setFont(UIFont::systemFontOfSize(KWVariant(16, 15)));
    explanation_->setNumberOfLines(0);
    explanation_->setTextAlignment(1);
    explanation_->setText(KWLocalizedString("CONTINUE_ON_COMPANION"));
    // The backdrop goes in first so that the text lies above it.
    addSubview(backdropView_);
    addSubview(explanation_);
    return self;
}

void KWContinueOnCompanionView::layoutSubviews() {
    backdropView_->setFrame(bounds());
    explanation_->setFrame(bounds());
}

void KWContinueOnCompanionView::showViewAnimated(bool animated) {
    backdropView_->setHidden(false);
    // Drops the earlier timer so that it can't cut the new showing short: shown at 0 s and again
    // at 2 s, the reminder starts to fade at 4.5 s.
    if (autoHideTimer_) autoHideTimer_->invalidate();
    // The timer and the animation blocks hold the view weakly, so a pending one doesn't keep a
    // removed overlay alive.
    std::weak_ptr<KWContinueOnCompanionView> weak = std::static_pointer_cast<KWContinueOnCompanionView>(shared_from_this());
    autoHideTimer_ = dispatch::RunLoop::current().addTimer(std::chrono::milliseconds(2500), std::nullopt, [weak] {
        if (auto self = weak.lock()) self->_autoHide(nullptr);
    });
    AnimationTiming timing;
    timing.duration = animated ? 0.25 : 0;
    runAnimationBlock(timing, [weak] {
        if (auto self = weak.lock()) self->setAlpha(1);
    }, nullptr);
}

void KWContinueOnCompanionView::_autoHide(const Id &) {
    // Has to be cleared before the fade starts, because the completion below takes a set timer to
    // mean that a new showing has begun.
    autoHideTimer_.reset();
    std::weak_ptr<KWContinueOnCompanionView> weak = std::static_pointer_cast<KWContinueOnCompanionView>(shared_from_this());
    AnimationTiming timing;
    timing.duration = 0.25;
    runAnimationBlock(timing, [weak] {
        if (auto self = weak.lock()) self->setAlpha(0);
    }, [weak](bool) {
        // If the reminder was shown again during the fade, a new timer is set and the backdrop has
        // to stay visible.
        if (auto self = weak.lock(); self && !self->autoHideTimer_) self->backdropView_->setHidden(true);
    });
}

PLATFORM_RUNTIME_REGISTER(KWResetDeviceSpinnerView) {
    c.method<&KWResetDeviceSpinnerView::initWithFrame>("initWithFrame:");
    c.method<&KWResetDeviceSpinnerView::layoutSubviews>("layoutSubviews");
}

Id KWResetDeviceSpinnerView::initWithFrame(CGRect frame) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setBackgroundColor(UIColor::blackColor());
    activityIndicator_ = make<UIActivityIndicatorView>(UIActivityIndicatorView::runtimeClass(),
                                                       "initWithActivityIndicatorStyle:"_sel, int64_t(0));
    addSubview(activityIndicator_);
    // Spins from creation on; nothing in this class stops it, so it runs as long as the view is
    // used.
    activityIndicator_->startAnimating();
    return self;
}

void KWResetDeviceSpinnerView::layoutSubviews() { activityIndicator_->setFrame(bounds()); }

}  // namespace companion
