/*
 * Builds the content of a finished timer's alert, lays it out by hand and passes on the user's
 * choice. initWithTimer has to run first: it picks the measures by device size, and
 * alertContentView reads them when it builds the label and the two buttons. Layout passes then set
 * the content's frame, move the buttons to the foot and place the label again. A button press is
 * counted before it is acted on: dismiss goes to the inherited performDismissAction, repeat goes
 * to the delegate and then stops the sound. Both sound methods hand the timer held here to one
 * shared controller.
 */
#include "apps/clock/alerts/timer_alert.h"

#include <algorithm>
#include <mutex>

#include "apps/clock/alerts/alarm_alert.h"
#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "platform/analytics/analytics.h"
#include "platform/locale/locale.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

const platform::log::Handle &logger() { return TTALogForCategory(TTALoggingCategoryBellAlertSource); }

struct Styles {
    std::shared_ptr<UIFont> label;
    std::shared_ptr<QFParagraphStyle> paragraph;
};

// Made once per process: the first controller to ask fixes the font by its _labelFontSize, so
// initWithTimer must have set that before. The object is not deleted, so the returned reference
// stays good.
const Styles &styles(const TikoTimerAlertViewController &vc) {
    static Styles *s = nullptr;
    static std::once_flag once;
    std::call_once(once, [&] {
        s = new Styles;
        s->label = UIFont::systemFontOfSizeWeight(vc._labelFontSize, UIFontWeightLight);
        s->paragraph = std::make_shared<QFParagraphStyle>();
        s->paragraph->setAlignment(QFTextAlignmentCenter);
        s->paragraph->setLineBreakMode(QFLineBreakByTruncatingTail);
    });
    return *s;
}

}  // namespace

// The strings are what lookups by name use and they stand apart from the C++ names (contentView_
// is found as "contentView"), so renaming a member must not change its string.
PLATFORM_RUNTIME_REGISTER(TikoTimerAlertViewController) {
    c.method<&TikoTimerAlertViewController::initWithTimer>("initWithTimer:");
    c.property<&TikoTimerAlertViewController::timer>("timer");
    c.method<&TikoTimerAlertViewController::viewWillLayoutSubviews>("viewWillLayoutSubviews");
    c.method<&TikoTimerAlertViewController::_dismissButtonTapped>("_dismissButtonTapped");
    c.method<&TikoTimerAlertViewController::_repeatButtonTapped>("_repeatButtonTapped");
    c.method<&TikoTimerAlertViewController::performRepeatAction>("performRepeatAction");
    c.method<&TikoTimerAlertViewController::doNotDisturbGestureActivated>("doNotDisturbGestureActivated");
    c.classMethod<&TikoTimerAlertViewController::_currentLocaleHasAlternateLayout>("_currentLocaleHasAlternateLayout");
    c.ivar<&TikoTimerAlertViewController::contentView_>("contentView");
    c.ivar<&TikoTimerAlertViewController::timerLabel_>("timerLabel");
    c.ivar<&TikoTimerAlertViewController::_buttonView>("_buttonView");
}

bool TikoTimerAlertViewController::_currentLocaleHasAlternateLayout() {
    const std::string id = platform::locale::currentLocaleIdentifier();
    // rfind with position 0 can match only at the very start, so "th_TH" gives true and "en_TH"
    // gives false.
    return id.rfind("th", 0) == 0 || id.rfind("hi", 0) == 0;
}

Id TikoTimerAlertViewController::initWithTimer(const std::shared_ptr<QZTimer> &timer) {
    Id self = sendSuper<Id(const std::string &)>(TikoClockAlertViewController::runtimeClass(), this,
                                                 "initWithServiceName:"_sel, std::string("com.ovrin.TikoTimer.alert"));
    timer_ = timer;
    const bool compact = KUICDeviceIsCompact();
    _labelFirstBaselineOffset = compact ? 63.5f : 70;
    _labelLastBaselineOffset = compact ? 32.5f : 39;
    // Only the larger device tells the two layouts apart, 37 against 36.5 points; a compact one
    // uses 32 for both.
    _labelFontSize = compact ? 32 : (_currentLocaleHasAlternateLayout() ? 37 : 36.5f);
    _labelSideOffset = 3;
    return self;
}

std::shared_ptr<UIView> TikoTimerAlertViewController::alertContentView() {
    // Later calls return the same view, so the subviews and button actions are set up once.
    if (contentView_) return contentView_;
    bellTrace(kBellTraceContentStart);
    const Styles &st = styles(*this);
    contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, view()->bounds());

    // A zero frame will do here, as placeLabel sets the real one at the end of this method and
    // again on later layout passes.
    timerLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    timerLabel_->setTextAlignment(QFTextAlignmentCenter);
    timerLabel_->setTextColor(UIColor::whiteColor());
    timerLabel_->setFont(st.label);
    timerLabel_->setTranslatesAutoresizingMaskIntoConstraints(false);
    timerLabel_->setNumberOfLines(2);
    timerLabel_->setLineBreakMode(QFLineBreakByWordWrapping);
    timerLabel_->setAdjustsFontSizeToFitWidth(true);
    timerLabel_->setAttributedText(std::make_shared<QFAttributedString>(
        BellAlertSourceLocalizedString("TIMER_DONE"),
        std::map<std::string, Id>{{QFFontAttributeName, st.label}, {QFParagraphStyleAttributeName, st.paragraph}}));
    contentView_->addSubview(timerLabel_);

    _buttonView = make<KUICSideBySideButtonsView>(KUICSideBySideButtonsView::runtimeClass(),
                                                  "initWithFrame:controlEvents:style:"_sel, CGRect{},
                                                  uint64_t{UIControlEventTouchUpInside}, int64_t{1});
    _buttonView->setPrimaryButtonTitle(BellAlertSourceLocalizedString("DISMISS_BUTTON"));
    _buttonView->setPrimaryButtonColor(UIColor::systemRedColor());
    _buttonView->setSecondaryButtonTitle(BellAlertSourceLocalizedString("REPEAT_BUTTON"));
    // The controller owns the button view, so a strong pointer in its actions would form a cycle
    // and keep both alive. With a weak one, a press that comes after the controller is gone does
    // nothing.
    std::weak_ptr<TikoTimerAlertViewController> weak =
        std::static_pointer_cast<TikoTimerAlertViewController>(shared_from_this());
    _buttonView->setPrimaryAction([weak] {
        if (auto self = weak.lock()) self->_dismissButtonTapped();
    });
    _buttonView->setSecondaryAction([weak] {
        if (auto self = weak.lock()) self->_repeatButtonTapped();
    });
    contentView_->addSubview(_buttonView);
    placeLabel();
    bellTrace(kBellTraceContentEnd);
    return contentView_;
}

// Normal locales hold the label between its two baselines and the content's
// sides (the toolkit's constraints have no baseline attributes, so the
// baselines are turned into its frame); the alternate layout gives it a
// fixed frame of the height it needs.
void TikoTimerAlertViewController::placeLabel() {
    if (!contentView_ || !timerLabel_) return;
    const Styles &st = styles(*this);
    // The side offset is kept free on both sides: a content width of 200 leaves 200 - 2 * 3 = 194.
    const CGFloat width = contentView_->bounds().size.width - 2 * _labelSideOffset;
    // The first baseline lies one ascender below the label's top, so the top is found by going up
    // from it: offset 70 with an ascender of 35 gives 35.
    const CGFloat top = _labelFirstBaselineOffset - st.label->ascender();
    if (_currentLocaleHasAlternateLayout()) {
        const CGSize fit = timerLabel_->sizeThatFits({width, 0});
        timerLabel_->setFrame({{_labelSideOffset, top}, {width, fit.height}});
        return;
    }
    // The text engine's lines are taller than the font's metrics say, so the
    // label is never shorter than the lines it holds need: with less, the
    // label draws one line fewer.
    const CGFloat height = std::max(_labelLastBaselineOffset + st.label->ascender() - st.label->descender(),
                                    timerLabel_->sizeThatFits({width, 0}).height);
    // The last offset counts from the first baseline, and the descender is negative. With offsets
    // 70 and 39, ascender 35 and descender -9, the top is 35 and the height 39 + 35 + 9 = 83, so
    // the label ends at 118, 9 below the last baseline at 109.
    timerLabel_->setFrame({{_labelSideOffset, top}, {width, height}});
}

void TikoTimerAlertViewController::viewWillLayoutSubviews() {
    sendSuper<void()>(TikoClockAlertViewController::runtimeClass(), this, "viewWillLayoutSubviews"_sel);
    // Layout can come before alertContentView has built anything. _buttonView is made in the same
    // call as contentView_, so this test covers both.
    if (!contentView_) return;
    contentView_->setFrame(view()->frame());
    // Only y changes: content 200 high with buttons 40 high puts them at 160.
    CGRect f = _buttonView->frame();
    f.origin.y = contentView_->bounds().size.height - f.size.height;
    _buttonView->setFrame(f);
    // Comes after the content's frame is set, because the label's width is taken from it.
    placeLabel();
}

void TikoTimerAlertViewController::_dismissButtonTapped() {
    platform::analytics::addValueForScalarKey(AD_KEY_DISMISS_BUTTON_PRESSED, 1);
    performDismissAction();
}

void TikoTimerAlertViewController::_repeatButtonTapped() {
    platform::analytics::addValueForScalarKey(AD_KEY_REPEAT_BUTTON_PRESSED, 1);
    performRepeatAction();
}

// Registered under its own name, so it can also run without a press; the counting is left to
// _repeatButtonTapped and such a call is not counted.
void TikoTimerAlertViewController::performRepeatAction() {
    bellTrace(kBellTraceRepeatStart);
    // With no delegate nothing is told of the repeat, but the sound is still stopped below.
    if (auto d = controllerDelegate()) d->repeatAlertController(self());
    logger().notice("Timer was repeated.  Make request to stop sound.");
    stopSound();
    bellTrace(kBellTraceRepeatEnd);
}

void TikoTimerAlertViewController::playSound() {
    platform::timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->playSoundForQZTimer(timer_);
}

void TikoTimerAlertViewController::stopSound() {
    platform::timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->stopSoundForQZTimer(timer_);
}

void TikoTimerAlertViewController::doNotDisturbGestureActivated() {
    platform::analytics::addValueForScalarKey(AD_KEY_DISMISSED_WITH_DND_GESTURE, 1);
    // The base class does the rest of the work; without this call the gesture would only be
    // counted.
    TikoClockAlertViewController::doNotDisturbGestureActivated();
}

}  // namespace apps
