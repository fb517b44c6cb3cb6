/*
 * Holds the screen's state as a mode number beside the dates, firing objects, views and backlight
 * assertion that go with it, and hands these out through const getters. Work is split into change
 * handlers, update methods for the single parts, and actions such as snooze, repeat and dismiss.
 * NightstandFace creates the controller and asks its own delegate to show or hide it, so nothing
 * declared here decides when the screen comes up.
 */
#pragma once
// The nightstand screen, shown by the shell while the device charges on its
// stand: the time, the date, the battery, the next alarm within a day, a
// snoozing alarm's countdown, or the firing alarm or timer with its actions
// (buttons and taps), its sound and the backlight kept on.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/facekit/facekit.h"
#include "platform/runtime/calendar.h"
#include "platform/shell/shell.h"
#include "platform/timeapps/alarms.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using platform::facekit::TFKColoringLabel;
using platform::facekit::TFKDigitalTimeLabel;
using platform::timeapps::QZAlarm;
using platform::timeapps::QZAlarmManager;
using platform::timeapps::QZTimer;
using platform::timeapps::QZTimerManager;

// The calendar day began anew.
inline constexpr const char *QFCalendarDayChangedNotification = "QFCalendarDayChangedNotification";

// An alarm has separate modes for set, firing and snoozing, but a timer only has one for firing,
// so a timer that is still running has no mode of its own. The enum is unscoped, so its values
// convert to the plain uint32_t in mode_ without a cast; going back needs one.
enum BedclockMode : uint32_t {
    BedclockModeUndecided = 0,
    BedclockModeClock = 1,
    BedclockModeAlarmSet = 2,
    BedclockModeAlarmFiring = 3,
    BedclockModeAlarmSnoozing = 4,
    BedclockModeTimerFiring = 5,
};

// One instance can serve many showings: NightstandFace keeps its pointer after asking for
// deactivation and passes the same object the next time. Fields therefore still hold what the last
// showing left in them unless code resets them.
class BedclockViewController : public platform::shell::WUISAlertViewController {
  public:
    // NightstandFace builds the object through runtimeClass() and the "init" selector. The field
    // initialisers at the end of the class have already run when init() starts.
    PLATFORM_RUNTIME_CLASS(BedclockViewController, platform::shell::WUISAlertViewController)
    Id init();
    ~BedclockViewController() override;

    // The model.
    uint32_t mode() const { return mode_; }
    Id alarmDate() const { return alarmDate_; }
    Id timerDate() const { return timerDate_; }
    // Null while no alarm has been stored, so test it before use. The caller gets its own shared
    // reference, which keeps the alarm object alive even if the controller drops it.
    std::shared_ptr<QZAlarm> firingAlarm() const { return firingAlarm_; }
    std::shared_ptr<QZTimer> firingTimer() const { return firingTimer_; }
    bool alarmSnoozable() const { return alarmSnoozable_; }
    bool alarmSnoozing() const { return alarmSnoozing_; }
    Id snoozeToken() const { return snoozeToken_; }
    // Also a shared reference: a caller that holds on to it keeps the assertion object alive after
    // the controller has let go.
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion() const { return backlightAssertion_; }

    // Colours and fonts.
    static std::shared_ptr<UIColor> defaultColor();
    static std::shared_ptr<UIColor> doneColor();
    static std::shared_ptr<UIColor> alarmColor();
    static std::shared_ptr<UIColor> chargingColor();
    static std::shared_ptr<UIFont> timeFont();
    static std::shared_ptr<UIFont> alarmButtonFont();
    static std::shared_ptr<UIFont> eventFont();
    static std::shared_ptr<UIFont> monospaceEventFont();
    static std::shared_ptr<UIFont> doneFont();
    static std::shared_ptr<UIFont> timerButtonFont();
    // Forgets the fonts, for a test that changes size or text settings.
    static void _resetFontsForTesting();

    // The views.
    std::shared_ptr<UIView> containerView() const { return containerView_; }
    // The one getter whose field has a different name: it returns time_.
    std::shared_ptr<TFKDigitalTimeLabel> timeLabel() const { return time_; }
    std::shared_ptr<UIView> statusView() const { return statusView_; }
    std::shared_ptr<UIView> battery() const { return battery_; }
    std::shared_ptr<UIImageView> chargingRing() const { return chargingRing_; }
    std::shared_ptr<UIView> alarmView() const { return alarmView_; }
    std::shared_ptr<UILabel> offLabel() const { return offLabel_; }
    std::shared_ptr<UILabel> snoozeLabel() const { return snoozeLabel_; }
    std::shared_ptr<TFKColoringLabel> dateLabel() const { return dateLabel_; }
    std::shared_ptr<UILabel> eventLabel() const { return eventLabel_; }
    std::shared_ptr<UIView> timerView() const { return timerView_; }
    std::shared_ptr<UILabel> doneLabel() const { return doneLabel_; }
    std::shared_ptr<UILabel> dismissLabel() const { return dismissLabel_; }
    std::shared_ptr<UILabel> repeatLabel() const { return repeatLabel_; }
    uint32_t actionBaselineLevel() const { return actionBaselineLevel_; }

    // The change handlers.
    void _timeOffsetChange();
    void _invertChange();
    void _localeChange();
    void _significantTimeChange();
    void _batteryLevelChange();
    void _calendarDayChange();
    void _alarmsChange();
    void _timersChange();
    // The two backlight handlers receive the notification itself. The handlers above get no
    // argument, so they must look up what changed.
    void _backlightWillTurnOn(const Id &notification);
    void _backlightDidTurnOff(const Id &notification);

    void _updateAll();
    void _updateBatteryLevel(bool layout);
    // The caller chooses with updateMode whether the mode is dealt with in the same call;
    // _updateMode() is also available as a step of its own.
    void _updateDate(bool updateMode);
    void _updateAlarm(bool updateMode);
    void _updateTimer(bool updateMode);
    void _updateMode();
    void _snoozeTick();
    void _updateEventLabelWithFontSize(CGFloat size);

    // The shell alert.
    void viewDidLoad();
    void viewDidLayoutSubviews();
    void viewWillAppear(bool animated);
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    // The four inline answers here are constants and ignore mode_, so a plain clock and a firing
    // alarm get the same treatment from whoever asks.
    bool canBecomeFirstResponder() const { return true; }
    bool allowsCrownButtonDismissal() const { return false; }
    bool allowAutoDismissAfterBacklightOff() const { return false; }
    bool optsOutOfOverlayOverride() const { return true; }
    bool isPlayingContinuousAudioFeedback() const;
    bool handleButtonEventType(uint64_t buttonMask, uint64_t eventType);
    void _screenTapped(const Id &recognizer);
    // A tap at x in the container (the recogniser's part).
    void _tapAtContainerX(CGFloat x);

    // The actions.
    void _snoozeAlert();
    void _repeatAlert();
    void _dismissAlert();
    // One flag covers both snooze and repeat, so which of the two was meant has to come from other
    // state.
    void _clearAlert(bool snoozeOrRepeat);
    void _takeAlarmBacklightAssertion();
    void _takeTimerBacklightAssertion();
    void _takeBacklightAssertionWithReason(const std::string &reason);
    void _releaseBacklightAssertion();
    void _startAlarmFiringAnimationIfNecessary();
    void _stopAlarmFiringAnimations();
    void _showAlarmViewAnimated();

  private:
    // Gives a strong, typed pointer to this object. It needs a living shared owner, so it can't be
    // used in the constructor or destructor, and a block stored by the controller that captures it
    // would keep the controller alive for good.
    std::shared_ptr<BedclockViewController> self() {
        return std::static_pointer_cast<BedclockViewController>(shared_from_this());
    }
    // Left and right matter to more than looks: _tapAtContainerX() is given only a horizontal
    // position, so swapping the labels must agree with how taps are read.
    void layoutActionPair(const std::shared_ptr<UILabel> &left, const std::shared_ptr<UILabel> &right,
                          const std::shared_ptr<UIView> &within);
    bool dateShown() const;

    uint32_t mode_ = BedclockModeUndecided;
    std::shared_ptr<platform::runtime::QFCalendar> calendar_;
    std::shared_ptr<platform::runtime::QFDateComponents> todayComponents_;
    Id alarmDate_, timerDate_;
    std::shared_ptr<QFAttributedString> alarmSetText_;
    bool alarmSnoozable_ = false, alarmSnoozing_ = false;
    // The types allow an alarm and a timer to be set at once, while mode_ can name only one of
    // them as firing.
    std::shared_ptr<QZAlarm> firingAlarm_;
    std::shared_ptr<QZTimer> firingTimer_;
    std::shared_ptr<QZAlarmManager> alarmManager_;
    std::shared_ptr<QZTimerManager> timerManager_;
    Id snoozeToken_;
    // A single slot for both alarm and timer reasons. Storing a new assertion drops this reference
    // to the earlier one.
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion_;
    std::vector<Id> listeners_;
    std::shared_ptr<UIViewController> statusViewController_;

    std::shared_ptr<UIView> containerView_, statusView_, battery_, alarmView_, timerView_;
    std::shared_ptr<TFKDigitalTimeLabel> time_;
    std::shared_ptr<UIImageView> chargingRing_, chargingGlyph_;
    std::shared_ptr<UILabel> offLabel_, snoozeLabel_, eventLabel_, doneLabel_, dismissLabel_, repeatLabel_;
    std::shared_ptr<TFKColoringLabel> dateLabel_;
    std::shared_ptr<UITapGestureRecognizer> tapGesture_;
    uint32_t actionBaselineLevel_ = 0;
    // True once per object, not per showing: a reused controller does not get it back by itself.
    bool firstLayout_ = true;
};

}  // namespace apps
