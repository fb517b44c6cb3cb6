/*
 * Builds and lays out the screen of a ringing alarm and passes the user's answer on. initWithAlarm
 * picks the metrics for the device size, alertContentView builds the views from them once, and
 * _updateViewLayout places the two labels after each layout pass. A button tap first plays its
 * animation, then dismisses or snoozes through the controller delegate, which BellAlertSource sets
 * when it creates the controller. The metrics must be set before the content is built, because the
 * fonts shared by the whole process are made from them.
 */
#include "apps/clock/alerts/alarm_alert.h"

#include <cmath>
#include <mutex>

#include "apps/clock/shared/logging.h"
#include "apps/clock/shared/support.h"
#include "platform/bundle/bundle.h"

namespace apps {

using namespace platform::runtime::literals;
using platform::runtime::sendSuper;

namespace {

const platform::log::Handle &logger() { return TTALogForCategory(TTALoggingCategoryBellAlertSource); }

struct Styles {
    std::shared_ptr<UIFont> label, time, button, buttonSingle;
    std::shared_ptr<QFParagraphStyle> paragraph;
};

// Made once per process, from the sizes of the first alert.
const Styles &styles(const WakeAlarmsAppAlertViewController &vc) {
    static Styles *s = nullptr;
    static std::once_flag once;
    // The sizes are read from vc here, so vc must have been through initWithAlarm: before that
    // they are all zero. The object is never freed, so references to it stay valid for the life of
    // the process.
    std::call_once(once, [&] {
        s = new Styles;
        s->label = UIFont::systemFontOfSize(vc._labelFontSize);
        s->time = UIFont::systemFontOfSize(vc._timeFontSize);
        s->button = UIFont::systemFontOfSize(vc._buttonFontSize);
        s->buttonSingle = UIFont::systemFontOfSize(vc._buttonFontSizeSingle);
        s->paragraph = std::make_shared<QFParagraphStyle>();
        s->paragraph->setAlignment(QFTextAlignmentCenter);
        s->paragraph->setLineBreakMode(QFLineBreakByTruncatingTail);
    });
    return *s;
}

std::shared_ptr<UIColor> dismissBackground() {
    // Held through a pointer that is never deleted, so no destructor runs for it at process exit.
    static auto *c = new std::shared_ptr<UIColor>(
        UIColor::colorWithRedGreenBlueAlpha(245 / 255.0f, 58 / 255.0f, 78 / 255.0f, 0.24f));
    return *c;
}

std::shared_ptr<UIColor> smallPlatterColor() {
    static auto *c = new std::shared_ptr<UIColor>(UIColor::colorWithRedGreenBlueAlpha(0.13f, 0.13f, 0.14f, 1));
    return *c;
}

// The title's font: the same font for the scripts this font draws.
std::shared_ptr<UIFont> adjustedFontForScripts(const std::string &, const std::shared_ptr<UIFont> &font, int64_t) {
    return font;
}

// The font and paragraph style travel with the text as attributes, and _updateViewLayout later
// measures this same attributed string.
std::shared_ptr<QFAttributedString> titleText(const std::string &title, const Styles &st) {
    return std::make_shared<QFAttributedString>(
        title, std::map<std::string, Id>{{QFFontAttributeName, st.label}, {QFParagraphStyleAttributeName, st.paragraph}});
}

}  // namespace

std::string BellAlertSourceLocalizedString(const std::string &key) {
    // Looked up through the controller's class, so the strings come from the bundle that holds
    // this code, which need not be the main bundle of the process.
    auto bundle = platform::bundle::Bundle::bundleForClass(WakeAlarmsAppAlertViewController::runtimeClass());
    return bundle ? bundle->localizedStringForKeyValueTable(key, "", "Localizable") : std::string();
}

// The selector strings are the contract here: alertContentView names the two tap actions by
// string, and BellAlertSource creates the controller through "initWithAlarm:". Renaming one means
// changing it in both places.
PLATFORM_RUNTIME_REGISTER(WakeAlarmsAppAlertViewController) {
    c.method<&WakeAlarmsAppAlertViewController::initWithAlarm>("initWithAlarm:");
    c.property<&WakeAlarmsAppAlertViewController::alarm>("alarm");
    c.method<&WakeAlarmsAppAlertViewController::viewDidLayoutSubviews>("viewDidLayoutSubviews");
    c.method<&WakeAlarmsAppAlertViewController::_dismissButtonTapped>("_dismissButtonTapped:");
    c.method<&WakeAlarmsAppAlertViewController::_snoozeButtonTapped>("_snoozeButtonTapped:");
    c.method<&WakeAlarmsAppAlertViewController::performSnoozeAction>("performSnoozeAction");
    c.ivar<&WakeAlarmsAppAlertViewController::contentView_>("contentView");
    c.ivar<&WakeAlarmsAppAlertViewController::alarmTime_>("alarmTime");
    c.ivar<&WakeAlarmsAppAlertViewController::alarmLabel_>("alarmLabel");
    c.ivar<&WakeAlarmsAppAlertViewController::dismissButton_>("dismissButton");
    c.ivar<&WakeAlarmsAppAlertViewController::snoozeButton_>("snoozeButton");
}

Id WakeAlarmsAppAlertViewController::initWithAlarm(const std::shared_ptr<QZAlarm> &alarm) {
    Id self = sendSuper<Id(const std::string &)>(TikoClockAlertViewController::runtimeClass(), this,
                                                 "initWithServiceName:"_sel, std::string("com.ovrin.WakeAlarmsApp.alert"));
    alarm_ = alarm;
    const bool compact = KUICDeviceIsCompact();
    // Two buttons sit side by side from these numbers. Compact: the second starts at 3 + 52 + 26 =
    // 81 and ends at 133; otherwise it starts at 3 + 60 + 29 = 92 and ends at 152.
    _buttonSize = compact ? 52 : 60;
    _buttonYOffset = compact ? 104.5f : 120;
    _buttonSideOffset = 3;
    _buttonMidSpacing = compact ? 26 : 29;
    _buttonFontSize = compact ? 11 : 12;
    _buttonFontSizeSingle = compact ? 18 : 19;
    _textSideOffset = 3;
    _timeBaselineMultiLineOffset = compact ? 48 : 55;
    _timeBaselineSingleLineOffset = compact ? 57.5f : 66;
    _timeFontSize = compact ? 30 : 34;
    _labelFontSize = compact ? 15 : 17;
    _labelMultiLineLastLineBaselineOffset = compact ? 84.5f : 95;
    _labelSingleLineBaselineOffset = compact ? 77.5f : 88;
    _labelLineHeight = compact ? 16.5f : 17.5f;
    auto timeFont = UIFont::systemFontOfSize(_timeFontSize);
    // The descender is negative, so subtracting it adds the part below the baseline to the part
    // above.
    _timeHeight = timeFont->ascender() - timeFont->descender();
    return self;
}

std::shared_ptr<UIView> WakeAlarmsAppAlertViewController::alertContentView() {
    // Built on the first call and then reused, so the buttons and labels handed out by the
    // accessors stay the same objects.
    if (contentView_) return contentView_;
    bellTrace(kBellTraceContentStart);
    const Styles &st = styles(*this);
    const CGRect bounds = view()->bounds();
    contentView_ = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, bounds);
    contentView_->setBackgroundColor(UIColor::blackColor());
    // Without an alarm there is no snooze button, and the dismiss button takes the full width.
    const bool snooze = alarm_ && alarm_->allowsSnooze();
    // Negative insets reach outward from the button's frame. With a 52 point button that is
    // trunc(52 / 2) = 26 points above and below, and 20 on each side.
    const UIEdgeInsets insets{static_cast<CGFloat>(-std::trunc(_buttonSize / 2)), -20,
                              static_cast<CGFloat>(-std::trunc(_buttonSize / 2)), -20};

    // Adds the button to contentView_, which must therefore exist already, and targets this
    // controller; action must be one of the selectors registered above.
    auto makeButton = [&](CGRect frame, const std::string &title, const std::shared_ptr<UIColor> &background,
                          const std::shared_ptr<UIColor> &titleColor, const char *action) {
        auto b = make<TikoClockAlertButton>(TikoClockAlertButton::runtimeClass(), "initWithFrame:"_sel, frame);
        b->setTouchEdgeInsets(insets);
        b->setBackgroundColor(background);
        b->setTitleColorForState(titleColor, UIControlStateNormal);
        b->setTitleForState(title, UIControlStateNormal);
        b->addTargetActionForControlEvents(shared_from_this(), action, UIControlEventTouchUpInside);
        contentView_->addSubview(b);
        return b;
    };
    const std::string dismissTitle = BellAlertSourceLocalizedString("DISMISS_BUTTON");
    // A square when it shares the row with snooze, otherwise the full width less both margins: 156
    // points in a 162 point wide view.
    const CGRect dismissFrame =
        snooze ? CGRect{{_buttonSideOffset, _buttonYOffset}, {_buttonSize, _buttonSize}}
               : CGRect{{_buttonSideOffset, _buttonYOffset}, {bounds.size.width - 2 * _buttonSideOffset, _buttonSize}};
    dismissButton_ = makeButton(dismissFrame, dismissTitle, dismissBackground(), UIColor::systemRedColor(),
                                "_dismissButtonTapped:");
    // The dismiss title alone gets the larger single-button font; side by side, both titles use
    // the smaller one.
    auto titleFont = snooze ? adjustedFontForScripts(dismissTitle, st.button, 1) : st.buttonSingle;
    dismissButton_->titleLabel()->setFont(titleFont);
    if (snooze) {
        snoozeButton_ = makeButton({{_buttonSideOffset + _buttonSize + _buttonMidSpacing, _buttonYOffset}, {_buttonSize, _buttonSize}},
                                   BellAlertSourceLocalizedString("SNOOZE_BUTTON"), smallPlatterColor(),
                                   UIColor::whiteColor(), "_snoozeButtonTapped:");
        snoozeButton_->titleLabel()->setFont(titleFont);
    }

    alarmTime_ = DSTUITimeLabel::labelWithOptions(2);
    auto formatter = alarmTime_->timeFormatter();
    formatter->setSuppressesDesignatorWhitespaces(true);
    // The label shows when the alarm fired, not the current time, so the formatter gets that date
    // and the label is paused below.
    formatter->setOverrideDate(alarm_ ? alarm_->firedDate() : nullptr);
    formatter->setUseNarrowDesignatorTextForGerman(true);
    alarmTime_->setTextColor(UIColor::whiteColor());
    alarmTime_->setFont(st.time);
    alarmTime_->setDesignatorFont(platform::complication::DSTFontWithLocalizedSmallCaps(st.time));
    alarmTime_->setPaused(true);
    contentView_->addSubview(alarmTime_);

    // The empty frame is a placeholder; _updateViewLayout sets the real one once the title has
    // been measured.
    alarmLabel_ = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRect{});
    alarmLabel_->setTextAlignment(QFTextAlignmentCenter);
    alarmLabel_->setTextColor(UIColor::systemOrangeColor());
    alarmLabel_->setLineBreakMode(QFLineBreakByTruncatingTail);
    // _updateViewLayout reads this limit back when it works out the label's height, so it is set
    // in this one place.
    alarmLabel_->setNumberOfLines(2);
    alarmLabel_->setFont(st.label);
    alarmLabel_->setAttributedText(titleText(alarm_ ? alarm_->displayTitle() : std::string(), st));
    contentView_->addSubview(alarmLabel_);
    bellTrace(kBellTraceContentEnd);
    return contentView_;
}

void WakeAlarmsAppAlertViewController::viewDidLayoutSubviews() {
    sendSuper<void()>(TikoClockAlertViewController::runtimeClass(), this, "viewDidLayoutSubviews"_sel);
    _updateViewLayout();
}

void WakeAlarmsAppAlertViewController::_updateViewLayout() {
    // A layout pass can come before alertContentView has run, and the labels used below are null
    // until then.
    if (!contentView_) return;
    const Styles &st = styles(*this);
    const CGFloat S = _textSideOffset, Wt = contentView_->bounds().size.width - 2 * S;
    TextLayoutOptions measure;
    measure.font = st.label;
    // Zero means no limit, so rect below is the height of the whole title, however many lines it
    // takes.
    measure.numberOfLines = 0;
    measure.lineBreakMode = QFLineBreakByWordWrapping;
    const auto title = alarmLabel_->attributedText();
    const CGSize rect = title ? measureText(*title, measure, Wt) : CGSize{};
    // The text engine's line is a little taller than the font's line height,
    // so a title is multi-line when it takes more than one of its lines; the
    // label shows at most its own number of them, the last on the baseline.
    auto linesHigh = [&](int64_t lines) {
        TextLayoutOptions o = measure;
        o.numberOfLines = lines;
        return title ? measureText(*title, o, Wt).height : 0;
    };
    // Compares one line's height with the whole title's. If one line measures 20 and the title 40,
    // it is multi-line, and the time moves up to make room: on a compact screen its baseline goes
    // from 57.5 to 48, while the label's last baseline goes from 77.5 to 84.5.
    const bool multiLine = linesHigh(1) < rect.height;
    const CGFloat timeBaseline = multiLine ? _timeBaselineMultiLineOffset : _timeBaselineSingleLineOffset;
    const CGFloat labelBaseline = multiLine ? _labelMultiLineLastLineBaselineOffset : _labelSingleLineBaselineOffset;

    alarmTime_->setMaxWidth(Wt);
    CGSize fit = alarmTime_->sizeThatFits({Wt, 0});
    alarmTime_->setBounds({{0, 0}, {std::min(fit.width, Wt), fit.height}});
    // Starting one ascender above the baseline puts the text's baseline at timeBaseline, as
    // _timeHeight is the ascender plus the descent. The label is centred in this rectangle, so a
    // narrower time still sits in the middle.
    const CGRect timeRect{{S, timeBaseline - st.time->ascender()}, {Wt, _timeHeight}};
    alarmTime_->setCenter({timeRect.origin.x + timeRect.size.width / 2, timeRect.origin.y + timeRect.size.height / 2});

    // The label's last baseline lies its font's descent above its bottom.
    const CGFloat height = std::min(rect.height, linesHigh(alarmLabel_->numberOfLines()));
    // The descender is negative here too. With a height of 36 and a descender of -4 the last
    // baseline is at 32, so for a baseline of 84.5 the label's top goes to 52.5.
    const CGFloat lastBaseline = height + st.label->descender();
    const CGFloat scale = UIScreen::mainScreen()->scale();
    // Rounds to whole device pixels so that edges stay sharp: at scale 2, 52.3 becomes
    // round(104.6) / 2 = 52.5.
    auto snap = [scale](CGFloat v) { return std::round(v * scale) / scale; };
    alarmLabel_->setFrame({{snap(S), snap(labelBaseline - lastBaseline)}, {snap(Wt), snap(height)}});
}

void WakeAlarmsAppAlertViewController::_dismissButtonTapped(const Id &) {
    // The completion holds the controller weakly, so a pending animation doesn't keep it alive; if
    // it has gone by then, nothing is dismissed.
    std::weak_ptr<WakeAlarmsAppAlertViewController> weak =
        std::static_pointer_cast<WakeAlarmsAppAlertViewController>(shared_from_this());
    animateButtonCompletion(dismissButton_, [weak](bool) {
        auto self = weak.lock();
        if (!self) return;
        logger().notice("Dismiss button tapped for alarm: %{public}@", self->alarm_ ? self->alarm_->alarmIDString() : "");
        self->performDismissAction();
    });
}

void WakeAlarmsAppAlertViewController::_snoozeButtonTapped(const Id &) {
    std::weak_ptr<WakeAlarmsAppAlertViewController> weak =
        std::static_pointer_cast<WakeAlarmsAppAlertViewController>(shared_from_this());
    animateButtonCompletion(snoozeButton_, [weak](bool) {
        auto self = weak.lock();
        if (!self) return;
        logger().notice("Snooze button tapped for alarm: %{public}@", self->alarm_ ? self->alarm_->alarmIDString() : "");
        self->performSnoozeAction();
    });
}

void WakeAlarmsAppAlertViewController::performSnoozeAction() {
    bellTrace(kBellTraceSnoozeStart);
    // The delegate may drop its own reference to this controller during this call. The tap's
    // completion holds a strong one, so alarm_ can still be used below to log and to stop the
    // sound.
    if (auto d = controllerDelegate()) d->snoozeAlertController(self());
    logger().notice("Snoozed alarm id %{public}@.  Make request to stop sound.", alarm_ ? alarm_->alarmIDString() : "");
    stopSound();
    bellTrace(kBellTraceSnoozeEnd);
}

void WakeAlarmsAppAlertViewController::playSound() {
    platform::timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->playSoundForAlarm(alarm_);
}

void WakeAlarmsAppAlertViewController::stopSound() {
    // Names the same alarm as playSound did, because the sound controller is shared by the
    // process.
    platform::timeapps::TKSAlarmTimerAlertSoundController::sharedAlertSoundController()->stopSoundForAlarm(alarm_);
}

}  // namespace apps
