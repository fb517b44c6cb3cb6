/*
 * Draws bar charts of a single day, along with the dashed grids that can lie behind them. The
 * chart view keeps the settings and draws the hour labels, while a transparent plot view over it
 * draws the bars. No data is copied on reload: the plot view asks the data source for its series
 * and points each time it draws, then scales them and hands each bar to its series. Labels, bars
 * and background take their geometry from the same plot rectangle, so a change there moves them
 * together. The chart must be initialised before it is reloaded or laid out, since the initialiser
 * creates the plot view.
 */
#include "platform/fitness/charts.h"

#include <cmath>

#include "platform/base/format.h"
#include "platform/runtime/calendar.h"

namespace platform::fitness {

using namespace runtime::literals;
using namespace ui;
using runtime::send;

namespace {

// Room under the plot for the hour labels.
constexpr CGFloat kAxisLabelHeight = 11;

// Strokes one line with dashes and gaps of 1.5 each. The save and restore pair keeps the dash
// pattern, width and colour from leaking into whatever is drawn next on the same context.
void dashedLine(cairo_t *cr, double x0, double y0, double x1, double y1, double width, const UIColor &color) {
    const double dash[] = {1.5, 1.5};
    cairo_save(cr);
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, width);
    cairo_set_source_rgba(cr, color.red(), color.green(), color.blue(), color.alpha());
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
    cairo_restore(cr);
}

}  // namespace

PLATFORM_RUNTIME_REGISTER(VUZOChartPointNumeric) {
    c.property<&VUZOChartPointNumeric::xValue, &VUZOChartPointNumeric::setXValue>("xValue");
    c.property<&VUZOChartPointNumeric::yValue, &VUZOChartPointNumeric::setYValue>("yValue");
}

std::string VUZOChartPointNumeric::description() const {
    return platform::format("<VUZOChartPointNumeric %@, %@>", x_, y_);
}

PLATFORM_RUNTIME_REGISTER(VUZOChartBarSeries) {
    c.property<&VUZOChartBarSeries::barWidth, &VUZOChartBarSeries::setBarWidth>("barWidth");
    c.property<&VUZOChartBarSeries::roundedCornerRadius, &VUZOChartBarSeries::setRoundedCornerRadius>("roundedCornerRadius");
    c.property<&VUZOChartBarSeries::barGradient, &VUZOChartBarSeries::setBarGradient>("barGradient");
    c.property<&VUZOChartBarSeries::fadedBarColor, &VUZOChartBarSeries::setFadedBarColor>("fadedBarColor");
    c.property<&VUZOChartBarSeries::fadeZeroBars, &VUZOChartBarSeries::setFadeZeroBars>("fadeZeroBars");
}

// Here x is the bar's centre, `bottom` its baseline and h its height upwards, while y grows
// downwards. With width 4, x 10, bottom 50 and h 20, the rectangle starts at (8, 30) and measures
// 4 by 20.
void VUZOChartBarSeries::drawBar(cairo_t *cr, double x, double bottom, double h) const {
    double w = barWidth_;
    // Drops any path left on the context, which the fill would otherwise paint along with the bar.
    cairo_new_path(cr);
    if (h <= 0) {
        // An empty bar shows only when fading is switched on and a faded colour is set; otherwise
        // nothing is painted for it.
        if (!fadeZero_ || !faded_) return;
        // A zero bar: a dot of the faded colour where it would stand.
        cairo_set_source_rgba(cr, faded_->red(), faded_->green(), faded_->blue(), faded_->alpha());
        // As high as it is wide and resting on the baseline, so its size depends on the bar width
        // and not on the value.
        UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRectMake(CGFloat(x - w / 2), CGFloat(bottom - w), CGFloat(w), CGFloat(w)), radius_)
            ->appendTo(cr);
        cairo_fill(cr);
        return;
    }
    auto g = runtime::cast<VUZOGradient>(gradient_);
    cairo_pattern_t *pattern = nullptr;
    // Without a gradient that has both colours, the bar is filled with opaque white.
    if (g && g->startColor() && g->endColor()) {
        // The gradient runs over this bar's own height, from the start colour at the baseline to
        // the end colour at the top. A short bar therefore shows the full range of colours, not
        // just the lower part of a tall one's.
        pattern = cairo_pattern_create_linear(0, bottom, 0, bottom - h);
        auto s = g->startColor(), e = g->endColor();
        cairo_pattern_add_color_stop_rgba(pattern, 0, s->red(), s->green(), s->blue(), s->alpha());
        cairo_pattern_add_color_stop_rgba(pattern, 1, e->red(), e->green(), e->blue(), e->alpha());
        cairo_set_source(cr, pattern);
    } else {
        cairo_set_source_rgb(cr, 1, 1, 1);
    }
    UIBezierPath::bezierPathWithRoundedRectCornerRadius(CGRectMake(CGFloat(x - w / 2), CGFloat(bottom - h), CGFloat(w), CGFloat(h)), radius_)
        ->appendTo(cr);
    cairo_fill(cr);
    // The context holds its own reference to the pattern, so this releases only the one from its
    // creation; leaving it out would leak a pattern for each gradient bar.
    if (pattern) cairo_pattern_destroy(pattern);
}

PLATFORM_RUNTIME_REGISTER(VUZOChartUniformBarSeries) {}

PLATFORM_RUNTIME_REGISTER(VUZOChartTimeAxisDescriptor) {
    c.property<&VUZOChartTimeAxisDescriptor::labelColor, &VUZOChartTimeAxisDescriptor::setLabelColor>("labelColor");
    c.property<&VUZOChartTimeAxisDescriptor::highlightedLabelColor, &VUZOChartTimeAxisDescriptor::setHighlightedLabelColor>(
        "highlightedLabelColor");
    c.property<&VUZOChartTimeAxisDescriptor::textStyle, &VUZOChartTimeAxisDescriptor::setTextStyle>("textStyle");
    c.property<&VUZOChartTimeAxisDescriptor::labelFont, &VUZOChartTimeAxisDescriptor::setLabelFont>("labelFont");
    c.property<&VUZOChartTimeAxisDescriptor::axisSpacingDateComponents,
               &VUZOChartTimeAxisDescriptor::setAxisSpacingDateComponents>("axisSpacingDateComponents");
    c.property<&VUZOChartTimeAxisDescriptor::axisDescriptorPadding, &VUZOChartTimeAxisDescriptor::setAxisDescriptorPadding>(
        "axisDescriptorPadding");
    c.method<&VUZOChartTimeAxisDescriptor::invalidateCaches>("invalidateCaches");
}

std::string VUZOChartTimeAxisDescriptor::labelForHour(int64_t hour) {
    // Wraps any hour into 0 to 23, negative ones included, because % keeps the sign in C++: -1
    // becomes 23 and reads "11PM". Hours 0 and 24 read "12AM", and 12 reads "12PM".
    hour = ((hour % 24) + 24) % 24;
    int64_t twelve = hour % 12 == 0 ? 12 : hour % 12;
    return std::to_string(twelve) + (hour < 12 ? "AM" : "PM");
}

PLATFORM_RUNTIME_REGISTER(VUZOChartDashedBackgroundView) {
    c.method<&VUZOChartDashedBackgroundView::initWithNumberOfLinesDirectionColor>("initWithNumberOfLines:direction:color:");
    c.property<&VUZOChartDashedBackgroundView::lineInsets, &VUZOChartDashedBackgroundView::setLineInsets>("lineInsets");
    c.method<&VUZOChartDashedBackgroundView::drawRect>("drawRect:");
}

Id VUZOChartDashedBackgroundView::initWithNumberOfLinesDirectionColor(int64_t lines, int64_t direction,
                                                                      const std::shared_ptr<UIColor> &color) {
    // Sent as a message rather than called directly, so a subclass with its own initWithFrame:
    // gets its turn.
    Id self = send<Id(CGRect)>(this, "initWithFrame:"_sel, CGRectZero);
    // The count is held between 0 and 100, which bounds the drawing loop; 0 draws nothing.
    lines_ = std::clamp<int64_t>(lines, 0, 100);
    direction_ = direction;
    // A null colour leaves the default in place, since drawRect dereferences color_ without a
    // check.
    if (color) color_ = color;
    setOpaque(false);
    // The lines are decoration, so touches pass to the views beneath.
    setUserInteractionEnabled(false);
    return self;
}

void VUZOChartDashedBackgroundView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || lines_ <= 0) return;
    CGRect r = UIEdgeInsetsInsetRect(bounds(), insets_);
    for (int64_t i = 0; i < lines_; ++i) {
        // Spreads the lines evenly with the first and last on the edges: five lines over a width
        // of 100 stand at 0, 25, 50, 75 and 100. A single line goes to the starting edge, which
        // also avoids a division by zero.
        double f = lines_ == 1 ? 0 : double(i) / double(lines_ - 1);
        // Direction 1 gives vertical lines spread across the width; every other value gives
        // horizontal ones spread down the height.
        if (direction_ == 1) {
            double x = r.origin.x + f * r.size.width;
            dashedLine(c->cr, x, r.origin.y, x, r.origin.y + r.size.height, 0.5, *color_);
        } else {
            double y = r.origin.y + f * r.size.height;
            dashedLine(c->cr, r.origin.x, y, r.origin.x + r.size.width, y, 0.5, *color_);
        }
    }
}

PLATFORM_RUNTIME_REGISTER(VUZOChartMultiDashedBackgroundView) {
    c.method<&VUZOChartMultiDashedBackgroundView::initWithFrame>("initWithFrame:");
    c.property<&VUZOChartMultiDashedBackgroundView::lineWidth, &VUZOChartMultiDashedBackgroundView::setLineWidth>("lineWidth");
    c.property<&VUZOChartMultiDashedBackgroundView::lineInsets, &VUZOChartMultiDashedBackgroundView::setLineInsets>("lineInsets");
    c.property<&VUZOChartMultiDashedBackgroundView::numberOfLines, &VUZOChartMultiDashedBackgroundView::setNumberOfLines>(
        "numberOfLines");
    c.property<&VUZOChartMultiDashedBackgroundView::sublineInterval, &VUZOChartMultiDashedBackgroundView::setSublineInterval>(
        "sublineInterval");
    c.property<&VUZOChartMultiDashedBackgroundView::transparentBackground,
               &VUZOChartMultiDashedBackgroundView::setTransparentBackground>("transparentBackground");
    c.method<&VUZOChartMultiDashedBackgroundView::drawRect>("drawRect:");
}

Id VUZOChartMultiDashedBackgroundView::initWithFrame(CGRect frame) {
    // Goes to UIView's initialiser explicitly, because sending initWithFrame: to the object itself
    // would arrive back in this method.
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    setUserInteractionEnabled(false);
    return self;
}

// Opacity and background change together: a view that declares itself opaque has to cover what is
// behind it, hence the black, and a transparent one must paint no background.
void VUZOChartMultiDashedBackgroundView::setTransparentBackground(bool t) {
    transparent_ = t;
    setOpaque(!t);
    setBackgroundColor(t ? nullptr : UIColor::blackColor());
}

void VUZOChartMultiDashedBackgroundView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!c || lines_ <= 0) return;
    CGRect r = UIEdgeInsetsInsetRect(bounds(), insets_);
    auto main = UIColor::colorWithWhiteAlpha(1, 0.15f), sub = UIColor::colorWithWhiteAlpha(1, 0.07f);
    int64_t spans = std::max<int64_t>(lines_ - 1, 1);
    // Divides the width into the spans between main lines times the intervals within each span.
    // Five lines with a subline interval of 3 give 4 * 3 = 12 steps and 13 positions; those at 0,
    // 3, 6, 9 and 12 are main lines.
    int64_t steps = spans * std::max<int64_t>(sublines_, 1);
    for (int64_t i = 0; i <= steps; ++i) {
        double x = r.origin.x + r.size.width * double(i) / double(steps);
        // With no subline interval each position is a main line, and the first test also guards
        // the % against a zero divisor. Sublines are drawn fainter and at half the width.
        bool isMain = sublines_ <= 0 || i % sublines_ == 0;
        dashedLine(c->cr, x, r.origin.y, x, r.origin.y + r.size.height, isMain ? lineWidth_ : lineWidth_ / 2, isMain ? *main : *sub);
    }
}

// ---- the chart ----

PLATFORM_RUNTIME_REGISTER(VUZOChartView) {
    c.method<&VUZOChartView::initWithDateInterval>("initWithDateInterval:");
    c.property<&VUZOChartView::dataSource, &VUZOChartView::setDataSource>("dataSource");
    c.method<&VUZOChartView::reloadData>("reloadData");
    c.property<&VUZOChartView::yAxisEdgeInset, &VUZOChartView::setYAxisEdgeInset>("yAxisEdgeInset");
    c.property<&VUZOChartView::labelsInsetChartBackground, &VUZOChartView::setLabelsInsetChartBackground>(
        "labelsInsetChartBackground");
    c.property<&VUZOChartView::seriesEdgeInsets, &VUZOChartView::setSeriesEdgeInsets>("seriesEdgeInsets");
    c.property<&VUZOChartView::backgroundView, &VUZOChartView::setBackgroundView>("backgroundView");
    c.property<&VUZOChartView::xAxisDescriptor, &VUZOChartView::setXAxisDescriptor>("xAxisDescriptor");
    c.method<&VUZOChartView::layoutSubviews>("layoutSubviews");
    c.method<&VUZOChartView::drawRect>("drawRect:");
    c.ivar<&VUZOChartView::dataSource_>("_dataSource", "VUZOChartDataSource");
}

Id VUZOChartView::initWithDateInterval(const Id &interval) {
    Id self = runtime::sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    // The length is taken as one second more than the interval, so one of 86399 s gives a day of
    // 86400 s. An object that is not an interval, or an empty interval, leaves the default length.
    if (auto i = runtime::cast<runtime::QFDateInterval>(interval); i && i->duration() > 0) dayLength_ = i->duration() + 1;
    setOpaque(false);
    plot_ = make<VUZOChartPlotView>(VUZOChartPlotView::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
    // The plot view refers back to the chart weakly, as the chart already owns it and two strong
    // references would keep both alive for good.
    runtime::cast<VUZOChartPlotView>(plot_)->chart = selfOf(this);
    plot_->setOpaque(false);
    // Touches go through to the chart although the plot view covers it entirely.
    plot_->setUserInteractionEnabled(false);
    addSubview(plot_);
    return self;
}

// Only marks the plot for redrawing and the chart for layout; the data source is asked later, in
// the plot view's drawRect. The data source must therefore still be able to answer after this
// returns.
void VUZOChartView::reloadData() {
    ++reloads_;
    plot_->setNeedsDisplay();
    setNeedsLayout();
}

void VUZOChartView::setBackgroundView(const std::shared_ptr<UIView> &view) {
    // Takes the old view out before its reference is replaced, or it would stay on screen with
    // nothing here to remove it. Null just clears the background.
    if (background_) background_->removeFromSuperview();
    background_ = view;
    // Index 0 puts it beneath the other subviews, the plot among them.
    if (view) insertSubviewAtIndex(view, 0);
    setNeedsLayout();
}

// Applies the series insets, then gives up a strip at the bottom for labels if there is an axis,
// then takes half of the y inset from each side. Bounds of 100 by 60 with no insets, an axis and a
// y inset of 10 leave x 5, width 90 and height 49. Sizes stop at 0, so a tiny chart gets no
// negative rectangle.
CGRect VUZOChartView::_plotRect() const {
    CGRect r = UIEdgeInsetsInsetRect(bounds(), seriesInsets_);
    if (axis_) r.size.height = std::max<CGFloat>(0, r.size.height - kAxisLabelHeight);
    r.origin.x += yInset_ / 2;
    r.size.width = std::max<CGFloat>(0, r.size.width - yInset_);
    return r;
}

void VUZOChartView::layoutSubviews() {
    runtime::sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect plot = _plotRect();
    if (background_) background_->setFrame(labelsInset_ ? plot : CGRectMake(plot.origin.x, 0, plot.size.width, bounds().size.height));
    // The plot view covers the whole bounds instead of just the plot rectangle, so coordinates
    // from _plotRect can be used unchanged when it draws.
    plot_->setFrame(bounds());
    bringSubviewToFront(plot_);
}

void VUZOChartView::drawRect(CGRect) {
    CGContextRef c = UIGraphicsGetCurrentContext();
    // No axis means no labels, in step with _plotRect, which reserves their strip only when there
    // is one.
    if (!c || !axis_) return;
    CGRect plot = _plotRect();
    TextLayoutOptions o;
    o.font = axis_->labelFont() ? axis_->labelFont() : UIFont::systemFontOfSize(9);
    o.color = axis_->labelColor() ? axis_->labelColor() : UIColor::lightGrayColor();
    for (int64_t hour = 0; hour < 24; hour += 6) {
        // Labels for 0, 6, 12 and 18 hours begin at quarters of the plot's width. With the plot at
        // x 5 and 96 wide, that is 5, 29, 53 and 77, plus the padding.
        double x = plot.origin.x + plot.size.width * double(hour) / 24 + axis_->axisDescriptorPadding();
        drawText(c->cr, QFAttributedString(VUZOChartTimeAxisDescriptor::labelForHour(hour)), o,
                 CGRectMake(CGFloat(x), CGRectGetMaxY(plot) + 1, 40, kAxisLabelHeight));
    }
}

PLATFORM_RUNTIME_REGISTER(VUZOChartPlotView) { c.method<&VUZOChartPlotView::drawRect>("drawRect:"); }

void VUZOChartPlotView::drawRect(CGRect) {
    // The chart may already be gone, since the reference is weak; locking it also keeps it alive
    // until drawing ends.
    auto view = chart.lock();
    CGContextRef c = UIGraphicsGetCurrentContext();
    if (!view || !c) return;
    Id ds = view->dataSource();
    if (!ds) return;
    Id self = view;
    CGRect plot = view->_plotRect();
    // The two range methods are optional for a data source, and one it does not implement counts
    // as 0.
    auto asked = [&](Sel sel) {
        return runtime::respondsToSelector(ds, sel) ? double(send<float(Id)>(ds, sel, self)) : 0.0;
    };
    // A starting value and not a cap: any larger value in an ordinary series raises it below.
    double maxY = asked("defaultOverrideMaxYValueInChart:"_sel);
    double minY = asked("defaultOverrideMinYValueInChart:"_sel);
    // Counts from the data source are clamped, here to 16 series and below to 10000 points in
    // each, so a negative or huge answer cannot derail the loops.
    int64_t seriesCount = std::clamp<int64_t>(send<int64_t(Id)>(ds, "numberOfSeriesInChart:"_sel, self), 0, 16);
    struct Bar {
        std::shared_ptr<VUZOChartBarSeries> series;
        double fx, y;
    };
    // Bars are gathered first and drawn in a second pass, because the scale is known only after
    // every point has been seen.
    std::vector<Bar> bars;
    for (int64_t s = 0; s < seriesCount; ++s) {
        auto series = runtime::cast<VUZOChartBarSeries>(send<Id(Id, int64_t)>(ds, "chart:seriesAtIndex:"_sel, self, s));
        if (!series) continue;
        int64_t n = std::clamp<int64_t>(send<int64_t(Id, int64_t)>(ds, "chart:numberOfDataPointsForSeriesAtIndex:"_sel, self, s), 0, 10000);
        for (int64_t i = 0; i < n; ++i) {
            auto p = runtime::cast<VUZOChartPointNumeric>(
                send<Id(Id, int64_t, int64_t)>(ds, "chart:dataPointAtIndex:forSeriesAtIndex:"_sel, self, i, s));
            auto x = p ? runtime::cast<runtime::QFDate>(p->xValue()) : nullptr;
            auto y = p ? runtime::cast<runtime::QFNumber>(p->yValue()) : nullptr;
            // A point needs a date for x and a number for y; others are skipped without shifting
            // their neighbours, since the position comes from the time and not from the index.
            if (!x || !y) continue;
            double t = x->timeIntervalSinceReferenceDate(), v = y->doubleValue();
            if (!std::isfinite(t) || !std::isfinite(v)) continue;
            // Measures from the midnight of the point's own day, so only the time of day counts:
            // 6:00 in a day of 86400 s gives 21600 / 86400 = 0.25. A fraction of 1 or more would
            // lie past the right edge and is dropped.
            double fx = (t - runtime::QFCalendar::startOfDay(t)) / view->dayLength_;
            if (fx < 0 || fx >= 1) continue;
            bars.push_back({series, fx, v});
            // Uniform series are left out of the scale, as their bars ignore the size of the value
            // and would only squash the others.
            if (!runtime::cast<VUZOChartUniformBarSeries>(Id(series))) maxY = std::max(maxY, v);
        }
    }
    double range = maxY - minY;
    for (const Bar &b : bars) {
        double h = 0;
        // A uniform bar takes the full height for any positive value and none otherwise. Others
        // are scaled within the range: with 0 to 10 and a height of 50, a value of 4 gives 20.
        // Values outside it are clamped, and an empty range leaves the height 0, which drawBar
        // treats as a zero bar.
        if (runtime::cast<VUZOChartUniformBarSeries>(Id(b.series))) h = b.y > 0 ? plot.size.height : 0;
        else if (range > 0) h = std::clamp((b.y - minY) / range, 0.0, 1.0) * plot.size.height;
        // drawBar centres on x, so half the width is added to put the bar's left edge at its time,
        // in line with the hour labels before their padding.
        double x = plot.origin.x + b.fx * plot.size.width + b.series->barWidth() / 2;
        b.series->drawBar(c->cr, x, CGRectGetMaxY(plot), h);
    }
}

}  // namespace platform::fitness
