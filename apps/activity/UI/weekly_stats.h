#pragma once
// The weekly summary's totals block: a dark panel headed "Totals" with one
// row per statistic (active energy, its average per day, steps or pushes,
// distance, flights, active time), each a small upper-case title above a
// large value, with a hairline above each row. It takes every figure as an
// argument and reads no health data itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"
#include "platform/shell/platter.h"

namespace apps {

using platform::shell::WUISAlertPlatterView;

// A figure of a weekly summary dictionary: a number under the key, else 0;
// one that is not finite reads as 0.
double FLWeeklySummaryDouble(const Id &info, const char *key);
// A count of the dictionary: whole, 0 or more, within 32 bits.
int32_t FLWeeklySummaryCount(const Id &info, const char *key);
// Brisk minutes as whole hours and the minutes left (0 for what is not a
// finite positive number; the hours held within 32 bits).
std::pair<int64_t, int64_t> FLHoursAndMinutes(double minutes);

class FLWeeklyGoalStatsItemView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklyGoalStatsItemView, UIView)
    Id initWithTitle(const std::string &title);
    void setTitle(const std::string &title);
    std::string stringValue() const { return valueLabel_->text(); }
    void setStringValue(const std::string &value) { valueLabel_->setText(value); }
    std::shared_ptr<QFAttributedString> attributedStringValue() const { return valueLabel_->attributedText(); }
    void setAttributedStringValue(const std::shared_ptr<QFAttributedString> &value) { valueLabel_->setAttributedText(value); }
    void layoutSubviews();
    CGSize sizeThatFits(CGSize size) const;
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<UILabel> valueLabel() const { return valueLabel_; }

  private:
    std::shared_ptr<UILabel> titleLabel_, valueLabel_;
};

class FLWeeklyGoalStatsView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklyGoalStatsView, UIView)
    ~FLWeeklyGoalStatsView() override;
    Id initWithTotalEnergyBurnTotalBriskMinutesTotalStepsIsWheelchairUserTotalPushCountTotalFlightsTotalDistanceTotalDaysFormattingManager(
        double energy, double briskMinutes, int32_t steps, bool wheelchairUser, int32_t pushes, int32_t flights, double distance,
        int32_t days, const std::shared_ptr<VUZOFormattingManager> &manager);
    CGSize sizeThatFits(CGSize size) const;
    void layoutSubviews();
    void _updateTotalEnergyBurn(double kilocalories);
    void _updateAverageEnergyBurn(double kilocalories);
    void _updateTotalBriskMinutes(double minutes);
    void _updateTotalSteps(double steps);
    void _updateTotalDistance(double meters);
    void _updateTotalFlights(int32_t flights);
    void _setupLabels();
    void _setupSeparatorLines();
    void _unitPreferencesDidChange();

    // The rows shown, top to bottom.
    std::vector<std::shared_ptr<FLWeeklyGoalStatsItemView>> shownRows() const;
    const std::vector<std::shared_ptr<CALayer>> &separators() const { return separators_; }
    std::shared_ptr<UILabel> totalsLabel() const { return totalsLabel_; }
    std::shared_ptr<FLWeeklyGoalStatsItemView> energyItemView() const { return energyItemView_; }
    std::shared_ptr<FLWeeklyGoalStatsItemView> averageCaloriesItemView() const { return averageCaloriesItemView_; }
    std::shared_ptr<FLWeeklyGoalStatsItemView> stepsItemView() const { return stepsItemView_; }
    std::shared_ptr<FLWeeklyGoalStatsItemView> distanceItemView() const { return distanceItemView_; }
    std::shared_ptr<FLWeeklyGoalStatsItemView> flightsItemView() const { return flightsItemView_; }
    std::shared_ptr<FLWeeklyGoalStatsItemView> activeTimeItemView() const { return activeTimeItemView_; }
    std::shared_ptr<WUISAlertPlatterView> statsPlatterView() const { return statsPlatterView_; }

  private:
    bool showsFlights() const;
    std::shared_ptr<WUISAlertPlatterView> statsPlatterView_;
    std::shared_ptr<UILabel> totalsLabel_;
    std::shared_ptr<FLWeeklyGoalStatsItemView> energyItemView_, averageCaloriesItemView_, stepsItemView_, distanceItemView_,
        flightsItemView_, activeTimeItemView_;
    std::vector<std::shared_ptr<CALayer>> separators_;
    double totalEnergyBurnInCalories_ = 0, averageEnergyBurnInCalories_ = 0, totalDistanceInMeters_ = 0;
    bool isWheelchairUser_ = false;
    std::shared_ptr<VUZOFormattingManager> formattingManager_;
    Id unitObserver_;
};

}  // namespace apps
