#pragma once
// The full-screen alert of a firing alarm: the time it rang, its title in
// orange, and a dismiss button, with a snooze button beside it when the
// alarm allows snooze.

#include "apps/clock/alerts/clock_alert.h"
#include "platform/complication/complication.h"
#include "platform/timeapps/alarms.h"

namespace apps {

using platform::complication::DSTUITimeLabel;
using platform::timeapps::QZAlarm;

// The plug-in's own text for key (empty when it has none).
std::string BellAlertSourceLocalizedString(const std::string &key);

class WakeAlarmsAppAlertViewController : public TikoClockAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppAlertViewController, TikoClockAlertViewController)
    Id initWithAlarm(const std::shared_ptr<QZAlarm> &alarm);
    std::shared_ptr<QZAlarm> alarm() const { return alarm_; }
    std::shared_ptr<UIView> alertContentView() override;
    void viewDidLayoutSubviews();
    void _dismissButtonTapped(const Id &sender);
    void _snoozeButtonTapped(const Id &sender);
    void performSnoozeAction();
    void playSound() override;
    void stopSound() override;
    void _updateViewLayout();

    std::shared_ptr<DSTUITimeLabel> alarmTime() const { return alarmTime_; }
    std::shared_ptr<UILabel> alarmLabel() const { return alarmLabel_; }
    std::shared_ptr<UIButton> dismissButton() const { return dismissButton_; }
    std::shared_ptr<UIButton> snoozeButton() const { return snoozeButton_; }

    float _buttonSize = 0, _buttonYOffset = 0, _buttonSideOffset = 0, _buttonMidSpacing = 0, _buttonFontSize = 0,
          _buttonFontSizeSingle = 0, _textSideOffset = 0, _timeBaselineMultiLineOffset = 0,
          _timeBaselineSingleLineOffset = 0, _timeFontSize = 0, _labelFontSize = 0,
          _labelMultiLineLastLineBaselineOffset = 0, _labelSingleLineBaselineOffset = 0, _labelLineHeight = 0,
          _timeHeight = 0;

  private:
    std::shared_ptr<QZAlarm> alarm_;
    std::shared_ptr<UIView> contentView_;
    std::shared_ptr<DSTUITimeLabel> alarmTime_;
    std::shared_ptr<UILabel> alarmLabel_;
    std::shared_ptr<UIButton> dismissButton_, snoozeButton_;
};

}  // namespace apps
