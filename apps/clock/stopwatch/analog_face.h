#pragma once
// The analog face (style 0): a chronograph with a large 60-second dial
// carrying the seconds and lap hands and the time text, and a 30-minute
// sub-dial. A tap or an upward swipe switches it to three small dials
// (minutes, seconds, tenths) over the lap list, and back.

#include <memory>

#include "apps/clock/stopwatch/base_face.h"
#include "apps/clock/stopwatch/elapsed_time_view.h"
#include "platform/ui/swipe_gesture.h"

namespace apps {

inline constexpr const char *TSWAnalogLayoutDidChange = "TSWAnalogLayoutDidChange";

class LapTimerAppAnalogViewController : public LapTimerAppBaseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppAnalogViewController, LapTimerAppBaseViewController)
    ~LapTimerAppAnalogViewController() override;

    // The four measures of this device: separator height, the large dial's
    // top, the minutes dial's top, the time's baseline below the large
    // dial's top. Chosen once per process.
    static const float *_layout();
    static void _resetLayoutForTesting();

    uint64_t initialButtonContainerStyle() const { return 1; }
    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void tick();
    void digitalTimeTick();
    void localeChanged();
    void stateChanged();
    void reload();

    void setElapsedTime(double seconds) { setElapsedTimeForced(seconds, false); }
    void setElapsedTimeForced(double seconds, bool forced);
    void handleSwipeUp(const Id &recognizer);
    void handleTap(const Id &recognizer);
    bool gestureRecognizerShouldReceiveTouch(const Id &recognizer, const Id &touch);
    void _rebuildLocalizedUI();
    std::shared_ptr<UIView> _replaceViewWithView(const std::shared_ptr<UIView> &oldView,
                                                 const std::shared_ptr<UIView> &newView);
    std::shared_ptr<UIImageView> _makeSecondsLargeBackgroundView();
    std::shared_ptr<UIImageView> _makeMinutesBackgroundView();
    std::shared_ptr<UIImageView> _makeSecondsBackgroundView();
    std::shared_ptr<UIImageView> _makeTenthsBackgroundView();

    // The two layouts.
    void _lazyLoadSecondarySubviews();
    void transitionToMultiDialLayout();
    void transitionToSingleDialLayout();
    void _doLayoutTransition();

    std::shared_ptr<LapTimerAppCenteringLabel> elapsedTimeLabel() const { return elapsedTimeLabel_; }
    std::shared_ptr<UIView> largeContainerView() const { return largeContainerView_; }
    std::shared_ptr<UIImageView> secondsLargeBackgroundView() const { return secondsLargeBackgroundView_; }
    std::shared_ptr<UIImageView> secondsLargeHandView() const { return secondsLargeHandView_; }
    std::shared_ptr<UIImageView> secondsLargeLapHandView() const { return secondsLargeLapHandView_; }
    std::shared_ptr<UIImageView> minutesBackgroundView() const { return minutesBackgroundView_; }
    std::shared_ptr<UIImageView> minutesHandView() const { return minutesHandView_; }
    std::shared_ptr<UIImageView> secondsBackgroundView() const { return secondsBackgroundView_; }
    std::shared_ptr<UIImageView> secondsHandView() const { return secondsHandView_; }
    std::shared_ptr<UIImageView> tenthsBackgroundView() const { return tenthsBackgroundView_; }
    std::shared_ptr<UIImageView> tenthsHandView() const { return tenthsHandView_; }
    std::shared_ptr<UIView> separatorView() const { return separatorView_; }
    bool showingTableView() const { return showingTableView_; }
    std::shared_ptr<UISwipeGestureRecognizer> swipeGesture() const { return swipeGesture_; }
    std::shared_ptr<UITapGestureRecognizer> tapGesture() const { return tapGesture_; }
    float scaleRatio() const { return scaleRatio_; }

  private:
    void setHands();
    std::shared_ptr<LapTimerAppCenteringLabel> elapsedTimeLabel_;
    std::shared_ptr<UIView> largeContainerView_;
    std::shared_ptr<UIImageView> secondsLargeBackgroundView_, secondsLargeHandView_, secondsLargeLapHandView_;
    std::shared_ptr<UIImageView> minutesBackgroundView_, minutesHandView_;
    std::shared_ptr<UIImageView> secondsBackgroundView_, secondsHandView_, tenthsBackgroundView_, tenthsHandView_;
    std::shared_ptr<UIView> separatorView_;
    bool showingTableView_ = false;
    bool _loadSecondarySubviewsOnceToken = false;
    std::shared_ptr<UISwipeGestureRecognizer> swipeGesture_;
    std::shared_ptr<UITapGestureRecognizer> tapGesture_;
    float scaleRatio_ = 0;
};

// The angle of a hand at fraction f of a turn: (f + f) × π, as a float.
float LapTimerAppHandAngle(float fraction);

// The hands' fractions of a turn for a total time and a lap time, in
// seconds, each worked in single precision.
struct LapTimerAppHandFractions {
    float minutes, seconds, lap, tenths;
};
LapTimerAppHandFractions LapTimerAppHandFractionsForTime(double time, double lapTime);

}  // namespace apps
