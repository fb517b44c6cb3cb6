#pragma once
// The controller every stopwatch face is built on: it keeps the face in
// step with the shared stopwatch model, owns the two buttons and turns the
// model's state into their titles, colours and enabled state, turns
// presses into model commands, serves the lap table (newest first, the
// best lap dotted green and the worst red), and subscribes the face to the
// ticks while it is on screen. Faces extend its hooks, which are always
// reached by dynamic send.

#include <cstdint>
#include <memory>
#include <string>

#include "apps/clock/stopwatch/button_container.h"
#include "apps/clock/stopwatch/lap_cell.h"
#include "platform/timeapps/stopwatch_model.h"
#include "platform/ui/ui.h"

namespace apps {

using namespace platform::ui;
using platform::timeapps::TKSStopwatchModel;
using platform::timeapps::TKSStopwatchTimer;

inline constexpr const char *kStopwatchLapCellIdentifier = "StopwatchLapCell";

class LapTimerAppBaseViewController : public UIViewController, public LapTimerAppButtonContainerViewDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(LapTimerAppBaseViewController, UIViewController)
    ~LapTimerAppBaseViewController() override;

    void viewDidLoad();
    void viewWillAppear(bool animated);
    void viewWillDisappear(bool animated);

    // Hooks.
    uint64_t initialButtonContainerStyle() const { return 0; }
    void bringButtonsToFront();
    void localeChanged();
    void showSmallButtons(bool small);
    void showButtonGradient(bool show);
    void reloadTick();
    void tick() {}
    void digitalTimeTick() {}
    CGFloat newLapScrollPosition() const { return 0; }
    void lapAdded();
    void reload();
    void prepareForPPT();
    void stateChanged();
    void handleLeftContainerButtonEvent() override;
    void handleRightContainerButtonEvent() override;
    void updateLapDot(const Id &cell);
    double adjustedDigitalTimeForTime(double time) const;

    // The lap table's source and delegate.
    int64_t numberOfSectionsInTableView(const Id &) const { return 1; }
    int64_t tableViewNumberOfRowsInSection(const Id &tableView, int64_t section) const;
    CGFloat tableViewHeightForRowAtIndexPath(const Id &tableView, const Id &indexPath) const;
    Id tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath);

    std::shared_ptr<KUICTableView> tableView() const { return tableView_; }
    void setTableView(const std::shared_ptr<KUICTableView> &t) { tableView_ = t; }
    std::shared_ptr<LapTimerAppButtonContainerView> buttonContainer() const { return buttonContainer_; }
    void setButtonContainer(const std::shared_ptr<LapTimerAppButtonContainerView> &b) { buttonContainer_ = b; }
    Id stopwatchToken() const { return stopwatchToken_; }
    Id digitalTimeToken() const { return digitalTimeToken_; }

  protected:
    // Runs the hook by dynamic send, so a face's own version runs.
    void hook(const char *selector);
    void updateVisibleLapDots();
    std::shared_ptr<KUICTableView> tableView_;
    std::shared_ptr<LapTimerAppButtonContainerView> buttonContainer_;
    Id stopwatchToken_, digitalTimeToken_;
};

// The face colours.
std::shared_ptr<UIColor> LapTimerAppStartColor();
std::shared_ptr<UIColor> LapTimerAppStopColor();
std::shared_ptr<UIColor> LapTimerAppLeftButtonColor();

}  // namespace apps
