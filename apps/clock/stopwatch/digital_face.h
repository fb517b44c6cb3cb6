#pragma once
// The digital face (style 1): the elapsed time in large digits over the
// lap list; scrolling the list up shrinks the time to make room for laps.

#include <memory>

#include "apps/clock/stopwatch/base_face.h"
#include "apps/clock/stopwatch/elapsed_time_view.h"

namespace apps {

class LapTimerAppDigitalViewController : public LapTimerAppBaseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppDigitalViewController, LapTimerAppBaseViewController)

    struct Sizes {
        CGFloat tableTop, maxHeight, minHeight, timeTop;
    };
    // The measures of this device (compact or not).
    static Sizes sizes();

    void viewDidLoad();
    void viewDidAppear(bool animated);
    void viewWillDisappear(bool animated);
    void digitalTimeTick();
    void localeChanged();
    void stateChanged();
    void reload();
    void _reload();
    void scrollViewDidScroll(const Id &scrollView);

    std::shared_ptr<LapTimerAppElapsedTimeView> elapsedTimeView() const { return elapsedTimeView_; }
    void setElapsedTimeView(const std::shared_ptr<LapTimerAppElapsedTimeView> &v) { elapsedTimeView_ = v; }

  private:
    std::shared_ptr<LapTimerAppElapsedTimeView> elapsedTimeView_;
};

}  // namespace apps
