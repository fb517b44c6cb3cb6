#pragma once
// The day's hourly charts: a chart that cuts the current day into
// half-hour buckets and turns statistics items into one bar per bucket
// (optionally carrying fractional parts from item to item), a stand-hours
// chart with one bar per recorded hour, and the tiles that show them as a
// static snapshot, the Stand tile with a pulsing bar for the current hour
// while that hour has no record yet.

#include <cstdint>
#include <memory>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

inline constexpr float kFLChartBucketSeconds = 1800.0f;
inline constexpr int32_t kFLChartNoBucket = 2147483647;

// The bucketing of FLChart on its own, over plain numbers: buckets start at
// dayStart + i × 1800 s; each item (its start, its value) sets (never adds
// to) the bar of the bucket it starts in, its value rounded down after the
// fractional parts carried so far (with accumulate) are added; a carried
// remainder above 0.7 at the end raises the last bar of 1 or more by one. A
// value that is not a finite number counts as 0.
std::vector<double> FLChartBucketValues(double dayStart, uint32_t numBuckets,
                                        const std::vector<std::pair<double, double>> &items, bool accumulate);

class FLChart : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(FLChart, UIView)
    ~FLChart() override;
    Id initWithBarSeriesClassEnableAxisLabels(Class *seriesClass, bool enableAxisLabels);
    Id initWithBarSeriesClass(Class *seriesClass);
    Id initWithFrame(CGRect frame);
    static Id backgroundView();

    std::shared_ptr<VUZOChartView> chart() const { return chart_; }
    std::shared_ptr<VUZOChartBarSeries> barSeries() const { return barSeries_; }
    Id graphData() const { return graphData_; }
    void setGraphData(const Id &data);
    std::shared_ptr<VKUnit> chartUnit() const { return chartUnit_; }
    void setChartUnit(const std::shared_ptr<VKUnit> &u) { chartUnit_ = u; }
    float defaultMinimumYValue() const { return minY_; }
    void setDefaultMinimumYValue(float v) { minY_ = v; }
    float defaultMaximumYValue() const { return maxY_; }
    void setDefaultMaximumYValue(float v) { maxY_ = v; }
    bool accumulateFracationalValues() const { return accumulate_; }
    void setAccumulateFracationalValues(bool a) { accumulate_ = a; }
    uint32_t numBuckets();
    void setBarGradientStartColorEndColor(const std::shared_ptr<UIColor> &start, const std::shared_ptr<UIColor> &end);
    void setFadedBarColor(const std::shared_ptr<UIColor> &color);
    void setBarWidth(float width);
    void layoutSubviews();

    // The chart view's data source.
    int64_t numberOfSeriesInChart(const Id &) const { return 1; }
    Id chartSeriesAtIndex(const Id &, int64_t) const { return barSeries_; }
    int64_t chartNumberOfDataPointsForSeriesAtIndex(const Id &chart, int64_t index);
    Id chartDataPointAtIndexForSeriesAtIndex(const Id &chart, int64_t index, int64_t series) const;
    float defaultOverrideMinYValueInChart(const Id &) const { return minY_; }
    float defaultOverrideMaxYValueInChart(const Id &) const { return maxY_; }

    void _computeNumBuckets();
    Id _bucketDateForIndex(uint32_t index);
    int32_t _bucketIndexForDate(const Id &date);
    bool _dateFallsBetweenDateAndDate(const Id &date, const Id &start, const Id &end) const;
    void _generateGraphDataFromSamples();
    void _registerForNotifications();
    void _currentLocaleChangeOccurred();
    void _significantTimeChangeOccurred();
    const std::vector<Id> &_dataPointList() const { return dataPoints_; }

  protected:
    std::shared_ptr<VUZOChartView> chart_;
    std::shared_ptr<VUZOChartBarSeries> barSeries_;
    Id graphData_;
    std::shared_ptr<VKUnit> chartUnit_;
    float minY_ = 0, maxY_ = 0;
    bool accumulate_ = false;
    uint32_t numBuckets_ = 0;
    std::vector<Id> bucketDates_;
    std::vector<Id> dataPoints_;
    std::vector<Id> observers_;
};

class FLActiveHoursChart : public FLChart {
  public:
    PLATFORM_RUNTIME_CLASS(FLActiveHoursChart, FLChart)
    Id initWithFrame(CGRect frame);
    static Id backgroundView();
    void updateWithActiveHours(const Id &infos);
    int64_t chartNumberOfDataPointsForSeriesAtIndex(const Id &chart, int64_t index) const;
    Id chartDataPointAtIndexForSeriesAtIndex(const Id &chart, int64_t index, int64_t series) const;
    void layoutSubviews();
    Id activeHours() const { return arrayOf(activeHours_); }

  private:
    std::vector<Id> activeHours_, hourPoints_;
};

class FLDetailChartView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLDetailChartView, VUZOTileView)
    static Class *chartClass();
    Id initWithFrame(CGRect frame);
    std::shared_ptr<FLChart> chart() const { return chart_; }
    std::shared_ptr<UIView> chartSnapshot() const { return snapshot_; }
    void setChartSnapshot(const std::shared_ptr<UIView> &s) { snapshot_ = s; }
    void updateGraphData(const Id &data);
    void layoutSubviews();

  protected:
    std::shared_ptr<FLChart> chart_;
    std::shared_ptr<UIView> snapshot_;
};

class FLDetailActiveHoursChartView : public FLDetailChartView {
  public:
    PLATFORM_RUNTIME_CLASS(FLDetailActiveHoursChartView, FLDetailChartView)
    static Class *chartClass();
    void updateGraphData(const Id &infos);
    void updateOverlayGraphWithInfoObjects(const Id &infos);
    void _animateOverlayWithDelay(double delay);
    void setEasing(float easing);
    void layoutSubviews();
    std::shared_ptr<FLActiveHoursChart> overlay() const { return overlay_; }
    bool isOverlayArmed() const { return armed_; }

  private:
    std::shared_ptr<FLActiveHoursChart> overlay_;
    bool armed_ = false, pulsing_ = false;
};

}  // namespace apps
