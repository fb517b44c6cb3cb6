#pragma once
// The full-screen alert of a finished timer: the timer-done text and, at the
// foot, dismiss (red) and repeat side by side. Presses and the
// do-not-disturb dismissal are counted in the analytics counters.

#include "apps/clock/alerts/clock_alert.h"
#include "platform/timeapps/alarms.h"

namespace apps {

using platform::timeapps::QZTimer;

inline constexpr const char *AD_KEY_DISMISS_BUTTON_PRESSED = "com.ovrin.TikoTimer.StopButtonPressed";
inline constexpr const char *AD_KEY_REPEAT_BUTTON_PRESSED = "com.ovrin.TikoTimer.RepeatButtonPressed";
inline constexpr const char *AD_KEY_DISMISSED_WITH_DND_GESTURE = "com.ovrin.TikoTimer.DismissedWithDNDGesture";

class TikoTimerAlertViewController : public TikoClockAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TikoTimerAlertViewController, TikoClockAlertViewController)
    Id initWithTimer(const std::shared_ptr<QZTimer> &timer);
    std::shared_ptr<QZTimer> timer() const { return timer_; }
    std::shared_ptr<UIView> alertContentView() override;
    void viewWillLayoutSubviews();
    void _dismissButtonTapped();
    void _repeatButtonTapped();
    void performRepeatAction();
    void playSound() override;
    void stopSound() override;
    void doNotDisturbGestureActivated() override;
    // The locale's identifier begins with "th" or "hi".
    static bool _currentLocaleHasAlternateLayout();

    std::shared_ptr<UILabel> timerLabel() const { return timerLabel_; }
    std::shared_ptr<KUICSideBySideButtonsView> buttonView() const { return _buttonView; }

    float _labelFirstBaselineOffset = 0, _labelLastBaselineOffset = 0, _labelFontSize = 0, _labelSideOffset = 0;

  private:
    void placeLabel();
    std::shared_ptr<QZTimer> timer_;
    std::shared_ptr<UIView> contentView_;
    std::shared_ptr<UILabel> timerLabel_;
    std::shared_ptr<KUICSideBySideButtonsView> _buttonView;
};

}  // namespace apps
