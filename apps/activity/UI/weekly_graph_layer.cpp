/*
 * Draws a week of daily totals as vertical bars against a horizontal goal line, with a weekday
 * letter under each column. The initializer stores totals and goal and has _computeRange fix the
 * value scale; at drawing time _drawingPlan turns these and the current bounds into coordinates,
 * and drawLayerInContext paints them with cairo. Geometry is worked out anew for each drawing,
 * while the range is computed once, so code that changes the totals or the goal must call
 * _computeRange again.
 */
#include "apps/activity/UI/weekly_graph_layer.h"

#include <cmath>
#include <limits>

#include "platform/health/fitness_week.h"
#include "platform/ui/date_formatter.h"

namespace apps {

using platform::runtime::sendSuper;

PLATFORM_RUNTIME_REGISTER(FLWeeklyGoalGraphLayer) {
    c.method<&FLWeeklyGoalGraphLayer::initWithDailyTotalsDailyGoalColors>("initWithDailyTotals:dailyGoal:colors:");
    c.method<&FLWeeklyGoalGraphLayer::_computeRange>("_computeRange");
    c.ivar<&FLWeeklyGoalGraphLayer::dailyTotals_>("_dailyTotals", "QFArray");
    c.ivar<&FLWeeklyGoalGraphLayer::dailyGoal_>("_dailyGoal");
    c.ivar<&FLWeeklyGoalGraphLayer::minRange_>("_minRange");
    c.ivar<&FLWeeklyGoalGraphLayer::maxRange_>("_maxRange");
    c.ivar<&FLWeeklyGoalGraphLayer::metColor_>("_metColor", "UIColor");
    c.ivar<&FLWeeklyGoalGraphLayer::goalColor_>("_goalColor", "UIColor");
    c.ivar<&FLWeeklyGoalGraphLayer::bottomMargin_>("_bottomMargin");
    c.conformsTo("CALayerDelegate");
}

Id FLWeeklyGoalGraphLayer::initWithDailyTotalsDailyGoalColors(const Id &totals, double goal,
                                                              const std::shared_ptr<VUZOMetricColors> &colors) {
    Id self = shared_from_this();
    // The layer is its own delegate, so drawing through the delegate call and through
    // drawInContext reaches the same code.
    setDelegate(self);
    platform::ui::QFDateFormatter formatter;
    days_ = formatter.veryShortWeekdaySymbols();
    dayAttributes_ = {{QFFontAttributeName, UIFont::systemFontOfSize(12)}, {QFForegroundColorAttributeName, UIColor::whiteColor()}};
    dimmedDayAttributes_ = {{QFFontAttributeName, UIFont::systemFontOfSize(12)},
                            {QFForegroundColorAttributeName, UIColor::colorWithWhiteAlpha(0.3f, 1)}};
    metColor_ = colors ? colors->nonGradientTextColor() : UIColor::whiteColor();
    goalColor_ = UIColor::colorWithWhiteAlpha(1, 0.4f);
    bottomMargin_ = 18;
    // Anything other than a QFArray becomes null, which later yields an empty plan and no drawing.
    dailyTotals_ = platform::runtime::cast<QFArray>(totals) ? totals : nullptr;
    dailyGoal_ = goal;
    _computeRange();
    setNeedsDisplay();
    return self;
}

std::vector<double> FLWeeklyGoalGraphLayer::totals() const {
    std::vector<double> out;
    if (auto array = platform::runtime::cast<QFArray>(dailyTotals_))
        for (const Id &o : array->objects()) {
            auto n = platform::runtime::cast<QFNumber>(o);
            // An entry that is not a number becomes 0 instead of being skipped, because a position
            // in the array stands for a day and the later days must not shift.
            out.push_back(n ? n->doubleValue() : 0);
        }
    return out;
}

// The goal takes part in the range so that its line fits the scale. With a goal of 500 and totals
// of 300 and 450 the range is 270 to 550; with 300 and 620 it is 270 to 620.
void FLWeeklyGoalGraphLayer::_computeRange() {
    double minimum = 10000, maximum = 0;
    for (double t : totals()) {
        // A total that is not a number has no place on the scale.
        if (!(t > 0) || !std::isfinite(t)) continue;
        if (t < minimum) minimum = t;
        if (t > maximum) maximum = t;
    }
    if (std::isfinite(dailyGoal_)) {
        if (dailyGoal_ < minimum) minimum = dailyGoal_;
        if (dailyGoal_ > maximum) maximum = dailyGoal_;
    }
    minimum = std::ceil(minimum * 0.9);
    // When no total exceeds the goal, a tenth is added on top so that the goal line does not sit
    // at the very edge.
    if (maximum == dailyGoal_) maximum = std::floor(maximum * 1.1);
    minRange_ = minimum;
    maxRange_ = maximum;
}

FLWeeklyGoalGraphLayer::Plan FLWeeklyGoalGraphLayer::_drawingPlan() const {
    Plan plan;
    // The negated comparison also rejects a goal that is not a number, along with zero and
    // negative ones.
    if (!dailyTotals_ || !(dailyGoal_ >= std::numeric_limits<double>::epsilon()) || !std::isfinite(dailyGoal_)) return plan;
    plan.empty = false;
    std::vector<double> t = totals();
    CGRect b = bounds();
    double W = b.size.width, H = b.size.height;
    double baseline = H - bottomMargin_;
    // An empty value range (only below about 10 kcal) puts every value on the baseline.
    double span = maxRange_ - minRange_;
    // The largest value lands at y = 3, leaving room for the round cap of the 6-point bar, which
    // reaches 3 points further up. With a height of 78 the baseline is 60, and for the range 270
    // to 550 the scale is 57 / 280, so a goal of 500 is drawn at y = 13.
    float scale = span > 0 && std::isfinite(span) ? static_cast<float>((baseline - 3) / span) : 0.0f;
    auto y = [&](double v) { return baseline - scale * (v - minRange_); };
    plan.baseline = static_cast<CGFloat>(baseline);
    plan.goalLineY = static_cast<CGFloat>(std::floor(y(dailyGoal_)));
    int64_t n = platform::health::VKDaysInAWeek();
    int64_t first = platform::health::VKFirstDayOfWeekForWeeklyGoalCalculations();
    double c = W / static_cast<double>(n);
    bool rtl = UIApplication::userInterfaceLayoutDirectionIsRightToLeft();
    for (int64_t i = 0; i < n; ++i) {
        Column col;
        // Turns a weekday counted from 1 into an index from 0, wrapping at the end of the week:
        // with first = 2 and n = 7, i = 0 gives 1 and i = 6 gives 0.
        size_t day = static_cast<size_t>((((first + i) % n) + n - 1) % n);
        col.label = day < days_.size() ? days_[day] : "";
        QFAttributedString text(col.label, dayAttributes_);
        CGRect box = text.boundingRectWithSizeOptionsContext(CGSizeMake(50, 50), 1, nullptr);
        // The half point centres strokes between pixel edges. At a width of 140 the first column
        // is at 10.5, or at 129.5 when mirrored for right-to-left layouts.
        double centre = std::floor(c * 0.5 + c * static_cast<double>(i)) + 0.5;
        if (rtl) centre = W - centre;
        col.centre = static_cast<CGFloat>(centre);
        double x = std::floor(centre - box.size.width * 0.5);
        double ly = H - std::floor(box.size.height);
        col.labelOrigin = CGPointMake(static_cast<CGFloat>(x + 0.5), static_cast<CGFloat>(ly));
        bool has = static_cast<size_t>(i) < t.size();
        // A day beyond the supplied totals is dimmed, whereas a day with a total of 0 keeps its
        // bright label and merely has no bar.
        col.dimmed = !has;
        if (has && t[static_cast<size_t>(i)] != 0 && std::isfinite(t[static_cast<size_t>(i)])) {
            col.bar = true;
            // Reaching the goal exactly counts as met.
            col.met = !(t[static_cast<size_t>(i)] < dailyGoal_);
            // The single-precision scale leaves the maximum a hair below 3,
            // which must not round it a whole point down.
            col.barTop = static_cast<CGFloat>(std::ceil(y(t[static_cast<size_t>(i)]) - 1e-3));
        }
        plan.columns.push_back(col);
    }
    return plan;
}

void FLWeeklyGoalGraphLayer::drawInContext(CGContextRef context) { drawLayerInContext(platform::runtime::cast<CALayer>(shared_from_this()), context); }

void FLWeeklyGoalGraphLayer::drawLayerInContext(const std::shared_ptr<CALayer> &, CGContextRef context) {
    Plan plan = _drawingPlan();
    // Leaves before the push below, so that each push is matched by the pop at the end.
    if (plan.empty || !context || !context->cr) return;
    UIGraphicsPushContext(context);
    cairo_t *cr = context->cr;
    CGRect b = bounds();
    auto setColour = [cr](const std::shared_ptr<UIColor> &c) {
        cairo_set_source_rgba(cr, c->red(), c->green(), c->blue(), c->alpha());
    };
    cairo_save(cr);
    setColour(goalColor_);
    cairo_set_line_width(cr, 1);
    cairo_move_to(cr, 0, plan.goalLineY);
    cairo_line_to(cr, b.size.width, plan.goalLineY);
    cairo_stroke(cr);
    cairo_restore(cr);
    // Set after the goal line's state is restored, so the thin line is unaffected and the bars
    // share this cap and width.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 6);
    for (const Column &col : plan.columns) {
        QFAttributedString text(col.label, col.dimmed ? dimmedDayAttributes_ : dayAttributes_);
        TextLayoutOptions options;
        options.numberOfLines = 0;
        drawText(cr, text, options, CGRectMake(col.labelOrigin.x, col.labelOrigin.y, 50, 50));
        if (!col.bar) continue;
        cairo_save(cr);
        setColour(col.met ? metColor_ : goalColor_);
        cairo_move_to(cr, col.centre, plan.baseline);
        cairo_line_to(cr, col.centre, col.barTop);
        cairo_stroke(cr);
        cairo_restore(cr);
    }
    UIGraphicsPopContext();
}

}  // namespace apps
