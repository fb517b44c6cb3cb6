#pragma once
// The week's Move graph of the weekly summary: one rounded bar per day of
// the fitness week from a common baseline up to the day's Move total, a
// thin line at the daily Move goal and the weekday's initial under each
// bar. Bars of days that met the goal take the Move colour, the others the
// goal line's faint white.

#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

class FLWeeklyGoalGraphLayer : public CALayer {
  public:
    PLATFORM_RUNTIME_CLASS(FLWeeklyGoalGraphLayer, CALayer)
    Id initWithDailyTotalsDailyGoalColors(const Id &totals, double goal, const std::shared_ptr<VUZOMetricColors> &colors);
    void _computeRange();
    void drawLayerInContext(const std::shared_ptr<CALayer> &layer, CGContextRef context);
    void drawInContext(CGContextRef context) override;

    // What a draw puts where, in the layer's points.
    struct Column {
        std::string label;
        CGPoint labelOrigin;
        bool dimmed = false;
        CGFloat centre = 0;
        bool bar = false;
        CGFloat barTop = 0;
        bool met = false;
    };
    struct Plan {
        bool empty = true;  // nothing is drawn
        CGFloat baseline = 0, goalLineY = 0;
        std::vector<Column> columns;
    };
    Plan _drawingPlan() const;

    double minRange() const { return minRange_; }
    double maxRange() const { return maxRange_; }
    double dailyGoal() const { return dailyGoal_; }
    std::shared_ptr<UIColor> metColor() const { return metColor_; }
    std::shared_ptr<UIColor> goalColor() const { return goalColor_; }
    const std::vector<std::string> &days() const { return days_; }

  private:
    std::vector<double> totals() const;

    Id dailyTotals_;
    double dailyGoal_ = 0;
    double minRange_ = 0, maxRange_ = 0;
    std::vector<std::string> days_;
    std::map<std::string, Id> dayAttributes_, dimmedDayAttributes_;
    std::shared_ptr<UIColor> metColor_, goalColor_;
    float bottomMargin_ = 18;
};

}  // namespace apps
