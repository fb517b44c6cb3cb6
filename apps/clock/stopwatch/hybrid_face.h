/*
 * Declares a face that is driven along two paths: tick moves the hands and the running lap,
 * digitalTimeTick the digits. The views are created in viewDidLoad; until then their getters
 * return null and the time setters have no effect.
 */
#pragma once
// The hybrid face (style 3): three small dials (minutes, seconds, tenths)
// in a row, the digital time under them, and the lap graph with the
// average lap in orange at its right.

#include <memory>

#include "apps/clock/stopwatch/base_face.h"
#include "apps/clock/stopwatch/elapsed_time_view.h"
#include "apps/clock/stopwatch/graph_view.h"
#include "platform/locale/date_components_formatter.h"

namespace apps {

class LapTimerAppHybridViewController : public LapTimerAppBaseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppHybridViewController, LapTimerAppBaseViewController)
    LapTimerAppHybridViewController();
    ~LapTimerAppHybridViewController() override;

    // Sizes in points, filled by position in measures(), so adding or moving a field means
    // changing both lists there.
    struct Measures {
        CGFloat dialTop, labelHeight, timeFont, avgFont, graphHeight, lapBand, lapFont;
    };
    static Measures measures();

    void viewDidLoad();
    void tick();
    void digitalTimeTick();
    void lapAdded();
    void stateChanged();
    void reload();
    void localeChanged();
    void setElapsedTime(double t);
    void setDigitalElapsedTime(double t);
    void setAnalogElapsedTime(double t);
    // Needs the graph and the average label; also refreshes the graph's laps.
    void _updateLapSubviews();
    void _reload();
    std::shared_ptr<UIImageView> _makeMinutesBackgroundView();
    std::shared_ptr<UIImageView> _makeSecondsBackgroundView();
    std::shared_ptr<UIImageView> _makeTenthsBackgroundView();
    // Moves oldView's subviews, frame and place in the parent to newView. The caller has to store
    // the result in its own member.
    std::shared_ptr<UIView> _replaceViewWithView(const std::shared_ptr<UIView> &oldView,
                                                 const std::shared_ptr<UIView> &newView);
    void _rebuildLocalizedUI();

    std::shared_ptr<LapTimerAppCenteringLabel> elapsedTimeLabel() const { return elapsedTimeLabel_; }
    std::shared_ptr<LapTimerAppGraphView> graphView() const { return graphView_; }
    std::shared_ptr<UILabel> avgTimeLabel() const { return avgTimeLabel_; }
    std::shared_ptr<UIImageView> minutesBackgroundView() const { return minutesBackgroundView_; }
    std::shared_ptr<UIImageView> secondsBackgroundView() const { return secondsBackgroundView_; }
    std::shared_ptr<UIImageView> tenthsBackgroundView() const { return tenthsBackgroundView_; }
    std::shared_ptr<UIImageView> minutesHandView() const { return minutesHandView_; }
    std::shared_ptr<UIImageView> secondsHandView() const { return secondsHandView_; }
    std::shared_ptr<UIImageView> tenthsHandView() const { return tenthsHandView_; }

  private:
    std::shared_ptr<LapTimerAppCenteringLabel> elapsedTimeLabel_;
    std::shared_ptr<LapTimerAppGraphView> graphView_;
    std::shared_ptr<UILabel> avgTimeLabel_;
    std::shared_ptr<UIImageView> minutesBackgroundView_, secondsBackgroundView_, tenthsBackgroundView_;
    // Siblings of the dials rather than their children, so replacing a dial leaves the hand and
    // its rotation alone.
    std::shared_ptr<UIImageView> minutesHandView_, secondsHandView_, tenthsHandView_;
    // Configured once in the constructor and used only for the average label.
    platform::locale::QFDateComponentsFormatter avgTimeFormatter_;
};

}  // namespace apps
