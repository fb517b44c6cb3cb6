#pragma once
// The fitness UI framework's charts: a chart view over one day's time axis
// that asks its data source for series and points, bar series, numeric
// points, dashed backgrounds and the time-axis labels.
//
// The x value of a point is a date (QFDate): the chart places it by its
// time of day within the day the chart spans, so a chart made over any one
// day plots any day's points. The y value is a number; bars rise from the
// bottom in proportion to it against the larger of the data source's
// maximum and the largest value. Points that are not numbers, and values
// that are not finite, are not drawn.

#include <memory>
#include <string>

#include "platform/fitness/appearance.h"

namespace platform::fitness {

class VUZOChartPointNumeric : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartPointNumeric, runtime::QFObject)
    VUZOChartPointNumeric() = default;
    VUZOChartPointNumeric(Id x, Id y) : x_(std::move(x)), y_(std::move(y)) {}
    Id xValue() const { return x_; }
    void setXValue(const Id &x) { x_ = x; }
    Id yValue() const { return y_; }
    void setYValue(const Id &y) { y_ = y; }
    std::string description() const override;

  private:
    Id x_, y_;
};

class VUZOChartBarSeries : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartBarSeries, runtime::QFObject)
    CGFloat barWidth() const { return barWidth_; }
    void setBarWidth(CGFloat w) { barWidth_ = w; }
    CGFloat roundedCornerRadius() const { return radius_; }
    void setRoundedCornerRadius(CGFloat r) { radius_ = r; }
    Id barGradient() const { return gradient_; }
    void setBarGradient(const Id &g) { gradient_ = g; }
    std::shared_ptr<UIColor> fadedBarColor() const { return faded_; }
    void setFadedBarColor(const std::shared_ptr<UIColor> &c) { faded_ = c; }
    bool fadeZeroBars() const { return fadeZero_; }
    void setFadeZeroBars(bool f) { fadeZero_ = f; }
    // Draws one bar, its bottom centre at (x, bottom), height h (points).
    void drawBar(cairo_t *cr, double x, double bottom, double h) const;

  private:
    CGFloat barWidth_ = 2, radius_ = 1;
    Id gradient_;
    std::shared_ptr<UIColor> faded_;
    bool fadeZero_ = false;
};

// Bars of one height: a value above zero fills the plot's height.
class VUZOChartUniformBarSeries : public VUZOChartBarSeries {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartUniformBarSeries, VUZOChartBarSeries)
};

class VUZOChartTimeAxisDescriptor : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartTimeAxisDescriptor, runtime::QFObject)
    std::shared_ptr<UIColor> labelColor() const { return color_; }
    void setLabelColor(const std::shared_ptr<UIColor> &c) { color_ = c; }
    std::shared_ptr<UIColor> highlightedLabelColor() const { return highlighted_; }
    void setHighlightedLabelColor(const std::shared_ptr<UIColor> &c) { highlighted_ = c; }
    int64_t textStyle() const { return textStyle_; }
    void setTextStyle(int64_t s) { textStyle_ = s; }
    std::shared_ptr<UIFont> labelFont() const { return font_; }
    void setLabelFont(const std::shared_ptr<UIFont> &f) { font_ = f; }
    Id axisSpacingDateComponents() const { return spacing_; }
    void setAxisSpacingDateComponents(const Id &c) { spacing_ = c; }
    CGFloat axisDescriptorPadding() const { return padding_; }
    void setAxisDescriptorPadding(CGFloat p) { padding_ = p; }
    void invalidateCaches() { ++generation_; }
    int64_t _generation() const { return generation_; }
    // The label of an hour of the day: "12AM", "6AM", "12PM", "6PM".
    static std::string labelForHour(int64_t hour);

  private:
    std::shared_ptr<UIColor> color_, highlighted_;
    int64_t textStyle_ = 0;
    std::shared_ptr<UIFont> font_;
    Id spacing_;
    CGFloat padding_ = 2;
    int64_t generation_ = 0;
};

class VUZOChartDashedBackgroundView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartDashedBackgroundView, ui::UIView)
    // Direction 1 draws its lines upright, evenly across; 0 lying, evenly down.
    Id initWithNumberOfLinesDirectionColor(int64_t lines, int64_t direction, const std::shared_ptr<UIColor> &color);
    ui::UIEdgeInsets lineInsets() const { return insets_; }
    void setLineInsets(ui::UIEdgeInsets i) { insets_ = i; setNeedsDisplay(); }
    int64_t numberOfLines() const { return lines_; }
    void drawRect(CGRect rect);

  protected:
    ui::UIEdgeInsets insets_;
    int64_t lines_ = 5, direction_ = 1;
    std::shared_ptr<UIColor> color_ = UIColor::colorWithWhiteAlpha(1, 0.15f);
};

// Upright dashed lines with finer sublines between them.
class VUZOChartMultiDashedBackgroundView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartMultiDashedBackgroundView, ui::UIView)
    Id initWithFrame(CGRect frame);
    CGFloat lineWidth() const { return lineWidth_; }
    void setLineWidth(CGFloat w) { lineWidth_ = w; }
    ui::UIEdgeInsets lineInsets() const { return insets_; }
    void setLineInsets(ui::UIEdgeInsets i) { insets_ = i; }
    int64_t numberOfLines() const { return lines_; }
    void setNumberOfLines(int64_t n) { lines_ = n; }
    int64_t sublineInterval() const { return sublines_; }
    void setSublineInterval(int64_t n) { sublines_ = n; }
    bool transparentBackground() const { return transparent_; }
    void setTransparentBackground(bool t);
    void drawRect(CGRect rect);

  private:
    CGFloat lineWidth_ = 1;
    ui::UIEdgeInsets insets_;
    int64_t lines_ = 5, sublines_ = 0;
    bool transparent_ = false;
};

// The data source (weak) answers numberOfSeriesInChart:,
// chart:seriesAtIndex:, chart:numberOfDataPointsForSeriesAtIndex:,
// chart:dataPointAtIndex:forSeriesAtIndex: and, optionally,
// defaultOverrideMinYValueInChart: and defaultOverrideMaxYValueInChart:.
class VUZOChartView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartView, ui::UIView)
    Id initWithDateInterval(const Id &interval);
    Id dataSource() const { return dataSource_.lock(); }
    void setDataSource(const Id &d) { dataSource_ = d; setNeedsDisplay(); }
    void reloadData();
    CGFloat yAxisEdgeInset() const { return yInset_; }
    void setYAxisEdgeInset(CGFloat i) { yInset_ = i; }
    bool labelsInsetChartBackground() const { return labelsInset_; }
    void setLabelsInsetChartBackground(bool l) { labelsInset_ = l; }
    ui::UIEdgeInsets seriesEdgeInsets() const { return seriesInsets_; }
    void setSeriesEdgeInsets(ui::UIEdgeInsets i) { seriesInsets_ = i; setNeedsDisplay(); }
    std::shared_ptr<ui::UIView> backgroundView() const { return background_; }
    void setBackgroundView(const std::shared_ptr<ui::UIView> &view);
    std::shared_ptr<VUZOChartTimeAxisDescriptor> xAxisDescriptor() const { return axis_; }
    void setXAxisDescriptor(const std::shared_ptr<VUZOChartTimeAxisDescriptor> &d) { axis_ = d; setNeedsDisplay(); }
    void layoutSubviews();
    void drawRect(CGRect rect);
    int64_t _reloadCount() const { return reloads_; }
    // The area bars stand in, in the view's coordinates.
    CGRect _plotRect() const;

  private:
    std::weak_ptr<runtime::QFObject> dataSource_;
    double dayLength_ = 86400;
    CGFloat yInset_ = 0;
    bool labelsInset_ = true;
    ui::UIEdgeInsets seriesInsets_;
    std::shared_ptr<ui::UIView> background_, plot_;
    std::shared_ptr<VUZOChartTimeAxisDescriptor> axis_;
    int64_t reloads_ = 0;
    friend class VUZOChartPlotView;
};

// Where a chart draws its bars: above its background view.
class VUZOChartPlotView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(VUZOChartPlotView, ui::UIView)
    void drawRect(CGRect rect);
    std::weak_ptr<VUZOChartView> chart;
};

}  // namespace platform::fitness
