#pragma once
// The rows of the alarm list: an alarm's row (its time, its label and an
// on/off switch that writes straight to the alarm manager), that switch
// with a touch area larger than itself, and the add row at the end.

#include <memory>
#include <mutex>
#include <string>

#include "platform/complication/complication.h"
#include "platform/timeapps/alarms.h"
#include "platform/ui/ui.h"

namespace apps {

using platform::ui::CGFloat;
using platform::ui::Id;

class WakeAlarmsAppAdjustableHitTestAreaSwitch : public platform::ui::KUICSwitch {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppAdjustableHitTestAreaSwitch, platform::ui::KUICSwitch)
    // Negative insets widen the touch area.
    platform::ui::UIEdgeInsets hitTestEdgeInsets() const;
    void setHitTestEdgeInsets(platform::ui::UIEdgeInsets insets);
    bool pointInsideWithEvent(platform::ui::CGPoint point, const Id &event) const;
    // A touch whose touch-down already turned the switch is one change:
    // its touch-up does not turn it back.
    void touchesBeganWithEvent(const Id &touches, const Id &event);
    void touchesEndedWithEvent(const Id &touches, const Id &event);

  private:
    mutable std::mutex mutex_;
    platform::ui::UIEdgeInsets insets_;
    bool turnedOnTouchDown_ = false;
};

class WakeAlarmsAppMainListCell : public platform::ui::KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppMainListCell, platform::ui::KUICTableViewCell)
    Id initWithAlarmManagerCalendarReuseIdentifier(const Id &alarmManager, const Id &calendar,
                                                   const std::string &reuseIdentifier);
    std::shared_ptr<platform::timeapps::QZAlarm> alarm() const { return alarm_; }
    void setAlarm(const Id &alarm);
    std::shared_ptr<platform::timeapps::QZAlarmManager> alarmManager() const { return alarmManager_; }
    void setAlarmManager(const std::shared_ptr<platform::timeapps::QZAlarmManager> &m) { alarmManager_ = m; }
    std::shared_ptr<WakeAlarmsAppAdjustableHitTestAreaSwitch> enableSwitch() const { return switch_; }
    std::shared_ptr<platform::complication::DSTUITimeLabel> timeLabel() const { return timeLabel_; }
    std::shared_ptr<platform::ui::UILabel> titleLabel() const { return titleLabel_; }

    Id _alarmDate() const;
    void _refreshCell();
    void _handleSwitchValueChanged();
    void _handleSwitchTouchDown();
    void layoutSubviews();

    std::shared_ptr<platform::ui::UIFont> _timeFont() const;
    std::shared_ptr<platform::ui::UIFont> _designatorFont() const;
    std::shared_ptr<platform::ui::UIFont> _alarmLabelFont() const;
    std::shared_ptr<platform::ui::UIColor> _disabledColor() const;
    CGFloat _textInset() const;
    static CGFloat cellHeight();
    // The per-process measures are made again (tests that change the size).
    static void _resetMeasuresForTesting();

  private:
    std::shared_ptr<platform::complication::DSTUITimeLabel> timeLabel_;
    std::shared_ptr<platform::ui::UILabel> titleLabel_;
    CGFloat timeBaseline_ = 23.5f;
    std::shared_ptr<platform::runtime::QFCalendar> calendar_;
    std::shared_ptr<platform::timeapps::QZAlarm> alarm_;
    std::shared_ptr<platform::timeapps::QZAlarmManager> alarmManager_;
    std::shared_ptr<WakeAlarmsAppAdjustableHitTestAreaSwitch> switch_;
};

class WakeAlarmsAppAddCell : public platform::ui::KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(WakeAlarmsAppAddCell, platform::ui::KUICTableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &reuseIdentifier);
    std::shared_ptr<platform::ui::UILabel> addLabel() const { return addLabel_; }
    void setAddLabel(const std::shared_ptr<platform::ui::UILabel> &l) { addLabel_ = l; }
    std::shared_ptr<platform::ui::UIView> platterView() const { return platterView_; }
    void setPlatterView(const std::shared_ptr<platform::ui::UIView> &v) { platterView_ = v; }
    void prepareForReuse();
    void layoutSubviews();
    static CGFloat cellHeight();

  private:
    std::shared_ptr<platform::ui::UILabel> addLabel_;
    std::shared_ptr<platform::ui::UIView> platterView_;
};

}  // namespace apps
