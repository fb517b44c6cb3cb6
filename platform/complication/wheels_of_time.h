#pragma once
// The complication kit's hour-and-minute wheels: two wheels turned by the
// crown (the selected one turns; a tap on a wheel selects it), in 12-hour
// form with its designator (style 1) or in 24-hour form (style 3), with a
// cancel button on the left and a set button on the right. The delegate
// hears hoursDidChange, minutesDidChange, leftButtonWOTAction and
// rightButtonWOTAction.

#include <memory>

#include "platform/ui/ui.h"

namespace platform::complication {

inline constexpr int64_t kDSTUIWheelsOfTimeStyle12Hour = 1;
inline constexpr int64_t kDSTUIWheelsOfTimeStyle24Hour = 3;
// Crown points that turn a wheel by one step.
inline constexpr ui::CGFloat kDSTUIWheelsOfTimeCrownStep = 10;

class DSTUIWheelsOfTimeView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(DSTUIWheelsOfTimeView, ui::UIView)
    ui::Id initWithFrameStyle(ui::CGRect frame, int64_t style);
    int64_t style() const { return style_; }
    bool is24Hour() const { return style_ == kDSTUIWheelsOfTimeStyle24Hour; }
    ui::Id delegate() const { return delegate_.lock(); }
    void setDelegate(const ui::Id &d) { delegate_ = d; }
    // Out-of-range values are brought into 0-23 and 0-59.
    void setHourAndMinute(int64_t hour, int64_t minute);
    int64_t hour() const { return hour_; }
    int64_t minute() const { return minute_; }
    bool hoursSelected() const { return hoursSelected_; }
    void setHoursSelected(bool h);

    bool canBecomeFirstResponder() const { return true; }
    ui::Id crownInputSequencer() const { return sequencer_; }
    void crownInputSequencerOffsetDidChange(const ui::Id &sequencer);
    void layoutSubviews();
    std::shared_ptr<ui::UIButton> leftButton() const { return left_; }
    std::shared_ptr<ui::UIButton> rightButton() const { return right_; }
    void _leftPressed(const ui::Id &sender);
    void _rightPressed(const ui::Id &sender);
    void _wheelTapped(const ui::Id &recognizer);

  private:
    void refresh();
    void tell(const char *selector);
    int64_t style_ = kDSTUIWheelsOfTimeStyle12Hour, hour_ = 0, minute_ = 0;
    bool hoursSelected_ = true;
    double consumed_ = 0;
    std::weak_ptr<runtime::QFObject> delegate_;
    std::shared_ptr<ui::KUICCrownInputSequencer> sequencer_;
    std::shared_ptr<ui::UILabel> hourLabel_, minuteLabel_, separator_, designator_;
    std::shared_ptr<ui::UIButton> left_, right_;
};

}  // namespace platform::complication
