#pragma once
// The graph face (style 2): the elapsed time large until the first lap,
// then at half size in the corner over the lap graph, with a column of
// axis labels for the top of the scale, the average and the shortest lap.

#include <memory>
#include <string>

#include "apps/clock/stopwatch/base_face.h"
#include "apps/clock/stopwatch/graph_view.h"
#include "platform/locale/date_components_formatter.h"
#include "platform/ui/status_bar.h"

namespace apps {

class LapTimerAppGraphViewController : public LapTimerAppBaseViewController {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppGraphViewController, LapTimerAppBaseViewController)
    LapTimerAppGraphViewController();

    void viewDidLoad();
    void viewWillAppear(bool animated);
    void tick();
    void digitalTimeTick();
    void lapAdded();
    void reload();
    void stateChanged();
    void localeChanged();

    float graphHeight() const;
    float graphViewXPosition() const;
    std::string formatTimeInterval(double t) const;
    void updateAxisLabels();
    void switchToLapsViewAnimated(bool animated);
    void _reloadLaps();

    std::shared_ptr<UILabel> elapsedTimeLabel() const { return elapsedTimeLabel_; }
    std::shared_ptr<UILabel> lapLabel() const { return lapLabel_; }
    std::shared_ptr<UIView> labelBGView() const { return labelBGView_; }
    std::shared_ptr<UILabel> maxTimeLabel() const { return maxTimeLabel_; }
    std::shared_ptr<UILabel> avgTimeLabel() const { return avgTimeLabel_; }
    std::shared_ptr<UILabel> minTimeLabel() const { return minTimeLabel_; }
    std::shared_ptr<LapTimerAppGraphView> graphView() const { return graphView_; }
    std::shared_ptr<KUICStatusBarAppContextViewAssertion> statusBarAssertion() const { return statusBarAssertion_; }
    bool inLapsView() const { return inLapsView_; }

  private:
    Id modelLaps() const;
    std::shared_ptr<UILabel> elapsedTimeLabel_, lapLabel_, maxTimeLabel_, avgTimeLabel_, minTimeLabel_;
    std::shared_ptr<UIView> labelBGView_;
    std::shared_ptr<LapTimerAppGraphView> graphView_;
    std::shared_ptr<KUICStatusBarAppContextViewAssertion> statusBarAssertion_;
    bool inLapsView_ = false;
    platform::locale::QFDateComponentsFormatter dateComponentsFormatter_;
};

// A localized format of one conversion filled in: "%u"-like for an
// unsigned value, "%f"-like for a double. A format with any other
// conversion, or not exactly one, gives none.
std::optional<std::string> LapTimerAppFormatUnsigned(const std::string &format, unsigned value);
std::optional<std::string> LapTimerAppFormatDouble(const std::string &format, double value);

}  // namespace apps
