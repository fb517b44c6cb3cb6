/*
 * Builds a left and a right press button at the foot of a container and turns their presses into
 * delegate calls. setStyle makes each layout on first use, keeps it, and afterwards switches
 * between the two by hiding. The setters store their value first and then hand it to whichever
 * buttons exist, while the make methods read the stored values as they build. Presses from both
 * layouts meet in _handleLeftButtonEvent and _handleRightButtonEvent, which do nothing once the
 * weakly held delegate is gone.
 */
#include "apps/clock/stopwatch/button_container.h"

#include "apps/clock/shared/support.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

// The button is a square of side size, kept margin away from the container's edges. By the usual
// inset rule a negative touchInset reaches outwards, so a 26-point button takes touches over 26 +
// 2 * 20 = 66 points each way.
struct SmallMetrics {
    CGFloat size, margin, touchInset;
};

// Follows the compact check, which is made once per process.
SmallMetrics smallMetrics() { return {KUICDeviceIsCompact() ? 26.0f : 31.0f, 3.0f, -20.0f}; }

// A press target that forwards to the container, held weakly.
class ButtonContainerTarget : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(ButtonContainerTarget, QFObject)
    void left(const Id &) {
        // A press that arrives after the container is gone finds an empty pointer and is dropped.
        if (auto c = container.lock()) c->_handleLeftButtonEvent();
    }
    void right(const Id &) {
        if (auto c = container.lock()) c->_handleRightButtonEvent();
    }
    // Must stay weak: the container owns this target through targets_, and a strong pointer back
    // would keep both alive for ever.
    std::weak_ptr<LapTimerAppButtonContainerView> container;
};

}  // namespace

PLATFORM_RUNTIME_REGISTER(ButtonContainerTarget) {
    // These names are the action strings that makeSmallButtons gives its buttons, so both places
    // must change together.
    c.method<&ButtonContainerTarget::left>("left:");
    c.method<&ButtonContainerTarget::right>("right:");
}

PLATFORM_RUNTIME_REGISTER(LapTimerAppButtonContainerView) {
    c.method<&LapTimerAppButtonContainerView::initWithFrameAndStyle>("initWithFrame:andStyle:");
    c.method<&LapTimerAppButtonContainerView::initWithFrame>("initWithFrame:");
    c.property<&LapTimerAppButtonContainerView::style, &LapTimerAppButtonContainerView::setStyle>("style");
    c.property<&LapTimerAppButtonContainerView::leftButtonEnabled, &LapTimerAppButtonContainerView::setLeftButtonEnabled>(
        "leftButtonEnabled");
    c.property<&LapTimerAppButtonContainerView::leftButtonTitle, &LapTimerAppButtonContainerView::setLeftButtonTitle>(
        "leftButtonTitle");
    c.property<&LapTimerAppButtonContainerView::rightButtonTitle, &LapTimerAppButtonContainerView::setRightButtonTitle>(
        "rightButtonTitle");
    c.property<&LapTimerAppButtonContainerView::leftButtonColor, &LapTimerAppButtonContainerView::setLeftButtonColor>(
        "leftButtonColor");
    c.property<&LapTimerAppButtonContainerView::rightButtonColor, &LapTimerAppButtonContainerView::setRightButtonColor>(
        "rightButtonColor");
    c.method<&LapTimerAppButtonContainerView::showGradient>("showGradient:");
    c.method<&LapTimerAppButtonContainerView::viewIsButtonSubview>("viewIsButtonSubview:");
    c.property<&LapTimerAppButtonContainerView::buttonsVerticalInset>("buttonsVerticalInset");
    c.method<&LapTimerAppButtonContainerView::_handleLeftButtonEvent>("_handleLeftButtonEvent");
    c.method<&LapTimerAppButtonContainerView::_handleRightButtonEvent>("_handleRightButtonEvent");
    c.ivar<&LapTimerAppButtonContainerView::_buttons>("_buttons");
    c.ivar<&LapTimerAppButtonContainerView::_smallLeftButton>("_smallLeftButton");
    c.ivar<&LapTimerAppButtonContainerView::_smallRightButton>("_smallRightButton");
    c.ivar<&LapTimerAppButtonContainerView::_gradientView>("_gradientView");
}

Id LapTimerAppButtonContainerView::initWithFrameAndStyle(CGRect frame, uint64_t style) {
    // The superclass takes the frame first, because setStyle places the buttons from it.
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    leftButtonEnabled_ = true;
    setStyle(style);
    return self;
}

CGFloat LapTimerAppButtonContainerView::buttonsVerticalInset() const { return KUICDeviceIsCompact() ? 31.0f : 32.5f; }

void LapTimerAppButtonContainerView::centreSideBySide() {
    CGRect f = _buttons->frame();
    // Puts the row's bottom edge on the container's: a row 40 high in a container 200 high gets
    // its centre at 180 and spans 160 to 200. The x is half the row's own width, so its left edge
    // lies at 0. _buttons must already exist.
    _buttons->setCenter({f.size.width / 2, frame().size.height - f.size.height / 2});
}

void LapTimerAppButtonContainerView::makeSideBySide() {
    _buttons = make<KUICSideBySideButtonsView>(KUICSideBySideButtonsView::runtimeClass(),
                                               "initWithFrame:controlEvents:style:"_sel, CGRect{},
                                               uint64_t{UIControlEventTouchDown}, int64_t{0});
    _buttons->setBackgroundColor(UIColor::blackColor());
    centreSideBySide();
    // In this row the right button is the primary one and the left the secondary, for titles,
    // colour and actions alike. The left colour is not used here.
    _buttons->setSecondaryButtonEnabled(leftButtonEnabled_);
    _buttons->setSecondaryButtonTitle(leftButtonTitle_);
    _buttons->setPrimaryButtonTitle(rightButtonTitle_);
    if (rightButtonColor_) _buttons->setPrimaryButtonColor(rightButtonColor_);
    addSubview(_buttons);
    // The container owns the row and the row holds these actions, so capturing a strong pointer
    // would form a cycle that frees neither.
    std::weak_ptr<LapTimerAppButtonContainerView> weak = selfOf(this);
    _buttons->setPrimaryAction([weak] {
        if (auto c = weak.lock()) c->_handleRightButtonEvent();
    });
    _buttons->setSecondaryAction([weak] {
        if (auto c = weak.lock()) c->_handleLeftButtonEvent();
    });
}

void LapTimerAppButtonContainerView::makeSmallButtons() {
    const SmallMetrics m = smallMetrics();
    CGFloat w = frame().size.width, h = frame().size.height;
    auto target = std::make_shared<ButtonContainerTarget>();
    target->container = selfOf(this);
    auto small = [&](CGRect f, const char *action) {
        auto b = make<DSTUIChronoButton>(DSTUIChronoButton::runtimeClass(), "initWithFrame:"_sel, f);
        b->setTouchEdgeInsets({m.touchInset, m.touchInset, m.touchInset, m.touchInset});
        b->setHidden(true);
        b->setBackgroundColor(UIColor::clearColor());
        b->addTargetActionForControlEvents(target, action, UIControlEventTouchDown);
        return b;
    };
    // In a container 200 by 200 with the 31-point size, both tops lie at 200 - 31 - 3 = 166; the
    // left button starts at x 3 and the right one at x 166.
    _smallLeftButton = small({{m.margin, h - m.size - m.margin}, {m.size, m.size}}, "left:");
    _smallRightButton = small({{w - m.size - m.margin, h - m.size - m.margin}, {m.size, m.size}}, "right:");
    // The buttons hold their target weakly; the container keeps it.
    targets_.push_back(target);
    _smallLeftButton->setEnabled(leftButtonEnabled_);
    if (leftButtonColor_) _smallLeftButton->setColor(leftButtonColor_);
    if (rightButtonColor_) _smallRightButton->setColor(rightButtonColor_);
    addSubview(_smallLeftButton);
    addSubview(_smallRightButton);
}

void LapTimerAppButtonContainerView::setStyle(uint64_t style) {
    style_ = style;
    if (style == 0) {
        if (!_buttons) makeSideBySide();
        centreSideBySide();
    } else if (style == 1) {
        if (!_smallLeftButton || !_smallRightButton) makeSmallButtons();
        const SmallMetrics m = smallMetrics();
        CGFloat w = bounds().size.width, h = bounds().size.height;
        // Both buttons keep their present height and the left one its x; the rest is worked out
        // again from the bounds, so a container resized since the buttons were made has them back
        // at its corners.
        CGRect l = _smallLeftButton->frame();
        _smallLeftButton->setFrame({{l.origin.x, h - m.size - m.margin}, {m.size, l.size.height}});
        _smallLeftButton->layoutIfNeeded();
        CGRect r = _smallRightButton->frame();
        _smallRightButton->setFrame({{w - m.size - m.margin, h - m.size - m.margin}, {m.size, r.size.height}});
        _smallRightButton->layoutIfNeeded();
    }
    // Runs for every value: a style other than 0 or 1 builds nothing, hides the small buttons and
    // shows the row if it was made earlier. The checks are needed because a layout not yet used
    // does not exist.
    if (_buttons) _buttons->setHidden(style == 1);
    if (_smallLeftButton) _smallLeftButton->setHidden(style != 1);
    if (_smallRightButton) _smallRightButton->setHidden(style != 1);
}

void LapTimerAppButtonContainerView::setLeftButtonEnabled(bool enabled) {
    leftButtonEnabled_ = enabled;
    if (_buttons) _buttons->setSecondaryButtonEnabled(enabled);
    if (_smallLeftButton) _smallLeftButton->setEnabled(enabled);
}

void LapTimerAppButtonContainerView::setLeftButtonTitle(const std::string &title) {
    leftButtonTitle_ = title;
    if (_buttons) _buttons->setSecondaryButtonTitle(title);
}

void LapTimerAppButtonContainerView::setRightButtonTitle(const std::string &title) {
    rightButtonTitle_ = title;
    if (_buttons) _buttons->setPrimaryButtonTitle(title);
}

void LapTimerAppButtonContainerView::setLeftButtonColor(const std::shared_ptr<UIColor> &color) {
    leftButtonColor_ = color;
    if (_smallLeftButton) _smallLeftButton->setColor(color);
}

void LapTimerAppButtonContainerView::setRightButtonColor(const std::shared_ptr<UIColor> &color) {
    rightButtonColor_ = color;
    // A null colour is not passed to the row, which keeps the one it has.
    if (_buttons && color) _buttons->setPrimaryButtonColor(color);
    if (_smallRightButton) _smallRightButton->setColor(color);
}

void LapTimerAppButtonContainerView::showGradient(bool show) {
    if (show && !_gradientView) {
        CGRect b = bounds();
        _gradientView = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, b);
        _gradientView->setHidden(true);
        _gradientView->setUserInteractionEnabled(false);
        auto gradient = CAGradientLayer::layer();
        gradient->setFrame({{0, 0}, b.size});
        // The gradient runs from the bottom (y 1) to the top (y 0), so black lies at the foot and
        // fades upwards. Its end colour is black with zero alpha, which keeps the fade from
        // passing through a lighter shade.
        gradient->setStartPoint({0.5f, 1.0f});
        gradient->setEndPoint({0.5f, 0.0f});
        gradient->setColors(arrayOf({UIColor::blackColor(), UIColor::colorWithWhiteAlpha(0, 0)}));
        _gradientView->layer()->addSublayer(gradient);
        // Index 0 puts the gradient beneath the buttons even when they were added first.
        insertSubviewAtIndex(_gradientView, 0);
    }
    if (_gradientView) _gradientView->setHidden(!show);
}

bool LapTimerAppButtonContainerView::viewIsButtonSubview(const std::shared_ptr<UIView> &view) const {
    // Needed before the comparisons: a null view would equal a small button that has not been made
    // and count as a match.
    if (!view) return false;
    if (view == _smallLeftButton || view == _smallRightButton) return true;
    return _buttons && _buttons->viewIsButtonSubview(view);
}

void LapTimerAppButtonContainerView::_handleLeftButtonEvent() {
    if (auto d = delegate_.lock()) d->handleLeftContainerButtonEvent();
}

void LapTimerAppButtonContainerView::_handleRightButtonEvent() {
    if (auto d = delegate_.lock()) d->handleRightContainerButtonEvent();
}

}  // namespace apps
