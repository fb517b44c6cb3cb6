#pragma once
// The tile of the day's three rings, and the small view for a ring's
// centre: a rolling number over a total.

#include <memory>
#include <string>

#include "apps/activity/UI/odometer.h"

namespace apps {

// The extended launch test's end: the first time any ring tile of the
// process shows all three rings.
inline constexpr uint32_t kFLRingsDisplayedTracePoint = 0x2BBD0008;

class FLThreeRingView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLThreeRingView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    void setEnergyBurnedRingPercentageBriskMinutesRingPrecentageActiveHoursRingPercentageAnimated(double energy, double brisk,
                                                                                              double hours, bool animated);
    void setEnergyBurnedRingPercentageAnimated(double value, bool animated);
    void setBriskMinutesRingPrecentageAnimated(double value, bool animated);
    void setActiveHoursRingPercentageAnimated(double value, bool animated);
    std::shared_ptr<VKRingsView> ringsView() const { return ringsView_; }
    void layoutSubviews();
    // The tile takes no easing from its layout.
    void setEasing(float) {}
    void _updateRingsToCurrentValuesIfFullyLoadedAnimated(bool animated);
    void _reportExtendedLaunchTestFinish();
    // Whether the launch-test end has been reported in this process; tests
    // clear it to see it happen again.
    static bool _hasReportedLaunchTestFinish();
    static void _clearLaunchTestReportForTesting();

    double percentageActiveEnergy() const { return energy_; }
    double percentageBriskMinutes() const { return brisk_; }
    double percentageActiveHours() const { return hours_; }

  private:
    void set(double *stored, double value, bool animated);
    double energy_ = -1, brisk_ = -1, hours_ = -1;
    std::shared_ptr<VKRingsView> ringsView_;
};

class FLRingContentView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLRingContentView, UIView)
    Id initWithFrame(CGRect frame);
    std::string total() const;
    void setTotal(const std::string &total);
    std::shared_ptr<FLOdometerNumberView> valueLabel() const { return valueLabel_; }
    void setValueLabel(const std::shared_ptr<FLOdometerNumberView> &v) { valueLabel_ = v; }
    std::shared_ptr<UILabel> totalLabel() const { return totalLabel_; }
    void layoutSubviews();

  private:
    std::shared_ptr<UILabel> totalLabel_;
    std::shared_ptr<FLOdometerNumberView> valueLabel_;
};

}  // namespace apps
