/*
 * Draws a day's activity as bars, either sample amounts gathered into equal time buckets or one
 * bar per stand hour, and shows the charts inside tiles. A chart is its own data source: new data
 * is first turned into a list of points, and then the inner chart view is told to reload and asks
 * for them back by index. Tiles pass data to their chart, then swap the live chart for a still
 * picture on a later turn of the main queue. Calls that a subclass replaces go through selectors,
 * so the names registered for a class decide which version runs.
 */
#include "apps/activity/UI/hourly_charts.h"

#include <cmath>

namespace apps {

using platform::runtime::send;
using platform::runtime::sendSuper;

namespace {

// Anything that is not a date becomes NaN. Comparisons with NaN are false, so such an item lands
// in no bucket.
double secondsOf(const Id &date) {
    auto d = platform::runtime::cast<QFDate>(date);
    return d ? d->timeIntervalSinceReferenceDate() : std::nan("");
}

// The end of bucket i is computed as the start of bucket i + 1, so neighbours meet without a gap
// or an overlap.
double bucketStart(double dayStart, uint32_t index) {
    return dayStart + static_cast<double>(static_cast<float>(index) * kFLChartBucketSeconds);
}

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0; }

// One step of the carried remainder; answers the bar for the value.
double carry(double value, bool accumulate, double *remainder) {
    // With accumulate, the fraction cut from one value is kept for later ones: 1.4 three times
    // gives bars 1, 1 and 2, with the remainder going 0.4, 0.8, 0.2. Without it the remainder
    // stays at the caller's 0 and the bar is just the floor. NaN and infinities count as 0, so
    // they can't spoil the remainder for the values after them.
    double v = finiteOrZero(value);
    double f = std::floor(v);
    double t = accumulate ? *remainder + (v - f) : *remainder;
    // A sum within 0.01 of one counts as one, so rounding error in added fractions does not lose a
    // unit. A sum of 0.995 raises the bar, and the max below then leaves 0 rather than -0.005.
    if (t >= 1.0 || 1.0 - t < 0.01) {
        f += 1;
        *remainder = std::max(t - 1.0, 0.0);
    } else {
        *remainder = t;
    }
    return f;
}

bool wholeAtLeastOne(double y) { return std::isfinite(y) && std::trunc(y) >= 1; }

double today() { return QFCalendar::startOfDay(platform::dispatch::currentDateSinceReferenceDate()); }

}  // namespace

// Items are taken in the order given, and that order matters: the remainder passes from one to the
// next, and a later item in the same bucket replaces the earlier bar instead of adding to it. The
// list always has numBuckets entries, with 0 where no item fell. _generateGraphDataFromSamples
// follows the same rules on chart points, so a change to one belongs in both.
std::vector<double> FLChartBucketValues(double dayStart, uint32_t numBuckets,
                                        const std::vector<std::pair<double, double>> &items, bool accumulate) {
    std::vector<double> bars(numBuckets, 0.0);
    double remainder = 0;
    for (auto [start, value] : items) {
        // Carried before the bucket is looked up, so an item outside the day still passes its
        // fraction on.
        double f = carry(value, accumulate, &remainder);
        for (uint32_t i = 0; i < numBuckets; ++i)
            if (start >= bucketStart(dayStart, i) && start < bucketStart(dayStart, i + 1)) {
                bars[i] = f;
                break;
            }
    }
    // A large leftover is rounded up into the last bar that already shows at least one. A single
    // 2.8 gives 2 with 0.8 left, so the bar becomes 3; a single 0.8 gives a bar of 0, and with no
    // bar to raise the leftover is dropped.
    if (remainder > 0.7 && accumulate)
        for (auto it = bars.rbegin(); it != bars.rend(); ++it)
            if (wholeAtLeastOne(*it)) {
                *it += 1.0;
                break;
            }
    return bars;
}

// ---- the chart ----

PLATFORM_RUNTIME_REGISTER(FLChart) {
    // These strings are what the send calls below look up, so a selector renamed here must be
    // renamed at its callers too.
    c.method<&FLChart::initWithBarSeriesClassEnableAxisLabels>("initWithBarSeriesClass:enableAxisLabels:");
    c.method<&FLChart::initWithBarSeriesClass>("initWithBarSeriesClass:");
    c.method<&FLChart::initWithFrame>("initWithFrame:");
    c.classMethod<&FLChart::backgroundView>("backgroundView");
    c.property<&FLChart::chart>("chart");
    c.property<&FLChart::barSeries>("barSeries");
    c.property<&FLChart::graphData, &FLChart::setGraphData>("graphData");
    c.property<&FLChart::chartUnit, &FLChart::setChartUnit>("chartUnit");
    c.property<&FLChart::defaultMinimumYValue, &FLChart::setDefaultMinimumYValue>("defaultMinimumYValue");
    c.property<&FLChart::defaultMaximumYValue, &FLChart::setDefaultMaximumYValue>("defaultMaximumYValue");
    c.property<&FLChart::accumulateFracationalValues, &FLChart::setAccumulateFracationalValues>("accumulateFracationalValues");
    c.property<&FLChart::numBuckets>("numBuckets");
    c.method<&FLChart::setBarGradientStartColorEndColor>("setBarGradientStartColor:endColor:");
    c.method<&FLChart::setFadedBarColor>("setFadedBarColor:");
    c.method<&FLChart::setBarWidth>("setBarWidth:");
    c.method<&FLChart::layoutSubviews>("layoutSubviews");
    c.method<&FLChart::numberOfSeriesInChart>("numberOfSeriesInChart:");
    c.method<&FLChart::chartSeriesAtIndex>("chart:seriesAtIndex:");
    c.method<&FLChart::chartNumberOfDataPointsForSeriesAtIndex>("chart:numberOfDataPointsForSeriesAtIndex:");
    c.method<&FLChart::chartDataPointAtIndexForSeriesAtIndex>("chart:dataPointAtIndex:forSeriesAtIndex:");
    c.method<&FLChart::defaultOverrideMinYValueInChart>("defaultOverrideMinYValueInChart:");
    c.method<&FLChart::defaultOverrideMaxYValueInChart>("defaultOverrideMaxYValueInChart:");
    c.method<&FLChart::_computeNumBuckets>("_computeNumBuckets");
    c.method<&FLChart::_bucketDateForIndex>("_bucketDateForIndex:");
    c.method<&FLChart::_bucketIndexForDate>("_bucketIndexForDate:");
    c.method<&FLChart::_dateFallsBetweenDateAndDate>("_date:fallsBetweenDate:andDate:");
    c.method<&FLChart::_generateGraphDataFromSamples>("_generateGraphDataFromSamples");
    c.method<&FLChart::_registerForNotifications>("_registerForNotifications");
    c.method<&FLChart::_currentLocaleChangeOccurred>("_currentLocaleChangeOccurred");
    c.ivar<&FLChart::chart_>("_chart");
    c.ivar<&FLChart::barSeries_>("_barSeries");
    c.ivar<&FLChart::graphData_>("_graphData");
    c.ivar<&FLChart::chartUnit_>("_chartUnit");
    c.ivar<&FLChart::minY_>("_defaultMinimumYValue");
    c.ivar<&FLChart::maxY_>("_defaultMaximumYValue");
    c.ivar<&FLChart::accumulate_>("_accumulateFracationalValues");
    c.ivar<&FLChart::numBuckets_>("_numBuckets");
    c.conformsTo("VUZOChartDataSource");
}

// The centre holds the observer blocks apart from the chart, so they are taken out by token when
// the chart goes.
FLChart::~FLChart() {
    for (const Id &token : observers_) QFNotificationCenter::defaultCenter()->removeObserver(token);
}

// The frame is ignored: the view starts at zero size and layoutSubviews fits the inner chart once
// there are bounds.
Id FLChart::initWithFrame(CGRect) {
    return send<Id(Class *, bool)>(this, "initWithBarSeriesClass:enableAxisLabels:"_sel, VUZOChartBarSeries::runtimeClass(), true);
}

Id FLChart::initWithBarSeriesClass(Class *seriesClass) {
    return send<Id(Class *, bool)>(this, "initWithBarSeriesClass:enableAxisLabels:"_sel, seriesClass, true);
}

// The other initializers, including the stand-hour chart's, end up here, so set-up common to all
// charts belongs in this one.
Id FLChart::initWithBarSeriesClassEnableAxisLabels(Class *seriesClass, bool enableAxisLabels) {
    Id self = sendSuper<Id(CGRect)>(UIView::runtimeClass(), this, "initWithFrame:"_sel, CGRectZero);
    send<void>(this, "_registerForNotifications"_sel);
    // Any one day will do: the chart places points by their time of day.
    auto reference = std::make_shared<QFDateComponents>();
    reference->setYear(2010);
    reference->setMonth(1);
    reference->setDay(12);
    auto start = platform::runtime::cast<QFDate>(QFCalendar::currentCalendar()->dateFromComponents(reference));
    double s = start ? start->timeIntervalSinceReferenceDate() : 0;
    // The second argument is a length, not an end: on a 24-hour day it is 86399 seconds, stopping
    // one second short of the next midnight so that the next day is not part of the range.
    auto interval = std::make_shared<platform::runtime::QFDateInterval>(s, QFCalendar::startOfDayByAddingDays(1, s) - 1 - s);
    chart_ = make<VUZOChartView>(VUZOChartView::runtimeClass(), "initWithDateInterval:"_sel, Id(interval));
    chart_->setDataSource(self);
    chart_->setYAxisEdgeInset(FLByVariant(8.0f, 6.0f));
    chart_->setLabelsInsetChartBackground(false);
    // Asked of the object's own class, so FLActiveHoursChart gets its multi-dashed view here
    // without an initializer step of its own.
    auto background = platform::runtime::cast<UIView>(send<Id>(objectClass(), "backgroundView"_sel));
    if (background) send<void(UIEdgeInsets)>(background, "setLineInsets:"_sel, UIEdgeInsetsMake(0, 0, 2, 0));
    chart_->setBackgroundView(background);
    // With no class, or one whose instances are not bar series, a plain series is used, so
    // barSeries_ is set from here on and the setters need no null check.
    barSeries_ = platform::runtime::cast<VUZOChartBarSeries>(seriesClass ? seriesClass->createInstance() : nullptr);
    if (!barSeries_) barSeries_ = std::make_shared<VUZOChartBarSeries>();
    float width = FLByVariant(1.5f, 2.0f);
    barSeries_->setBarWidth(width);
    barSeries_->setRoundedCornerRadius(width * 0.5f);
    // Not every series class has this setter, so it is sent only to one that answers it.
    if (platform::runtime::respondsToSelector(barSeries_, "setFadeZeroBars:"_sel))
        send<void(bool)>(barSeries_, "setFadeZeroBars:"_sel, true);
    addSubview(chart_);
    // Without labels no time axis is set, which is why the locale handler checks for one.
    if (enableAxisLabels) {
        auto axis = std::make_shared<VUZOChartTimeAxisDescriptor>();
        axis->setLabelColor(UIColor::lightGrayColor());
        axis->setHighlightedLabelColor(UIColor::lightGrayColor());
        axis->setTextStyle(2);
        axis->setLabelFont(platform::fitness::fu_fontWithStraightSidedNumbers(UIFont::systemFontOfSize(9)));
        auto spacing = std::make_shared<QFDateComponents>();
        spacing->setHour(6);
        axis->setAxisSpacingDateComponents(spacing);
        axis->setAxisDescriptorPadding(FLByVariant(1.5f, 2.0f));
        chart_->setXAxisDescriptor(axis);
    }
    return self;
}

Id FLChart::backgroundView() {
    auto view = make<VUZOChartDashedBackgroundView>(VUZOChartDashedBackgroundView::runtimeClass(),
                                                   "initWithNumberOfLines:direction:color:"_sel, int64_t{5}, int64_t{1},
                                                   UIColor::colorWithWhiteAlpha(1.0f, 0.15f));
    return view;
}

void FLChart::_registerForNotifications() {
    // A strong pointer in the blocks would keep the chart alive for as long as they are
    // registered, and the destructor that unregisters them would never run.
    std::weak_ptr<FLChart> weak = selfOf(this);
    auto center = QFNotificationCenter::defaultCenter();
    observers_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        UIApplicationSignificantTimeChangeNotification, nullptr, nullptr, [weak](const auto &) {
            // Called directly because this handler has no registered selector, unlike the locale
            // one.
            if (auto self = weak.lock()) self->_significantTimeChangeOccurred();
        }));
    observers_.push_back(center->addObserverForNameObjectQueueUsingBlock(
        QFCurrentLocaleDidChangeNotification, nullptr, nullptr, [weak](const auto &) {
            if (auto self = weak.lock()) send<void>(self, "_currentLocaleChangeOccurred"_sel);
        }));
}

void FLChart::_significantTimeChangeOccurred() {
    // A new day may be of another length: the count, and then the points it
    // counts, are made again, so the chart never reads past its points.
    numBuckets_ = 0;
    send<void>(this, "_computeNumBuckets"_sel);
    // The count has to be fresh by now, since the points are made to match it; the reload comes
    // last because it reads those points.
    if (graphData_) {
        send<void>(this, "_generateGraphDataFromSamples"_sel);
        chart_->reloadData();
    }
}

void FLChart::_currentLocaleChangeOccurred() {
    // Caches go before layout is requested, so the next pass can't reuse what was made under the
    // old locale.
    if (auto axis = chart_->xAxisDescriptor()) axis->invalidateCaches();
    chart_->setNeedsLayout();
}

// The points are built before the reload, which would otherwise fetch the previous ones.
void FLChart::setGraphData(const Id &data) {
    graphData_ = data;
    send<void>(this, "_generateGraphDataFromSamples"_sel);
    chart_->reloadData();
}

// Measures from today's midnight to tomorrow's instead of assuming 24 hours, so a 23-hour or
// 25-hour day at a clock change gets fewer or more buckets.
void FLChart::_computeNumBuckets() {
    double start = today();
    double tomorrow = QFCalendar::startOfDayByAddingDays(1, start);
    double count = std::trunc((tomorrow - start) / kFLChartBucketSeconds);
    // Counts outside 1 to 999, and NaN, fall back to 48. The result is therefore never 0, which
    // leaves 0 free to mean "not counted yet" in numBuckets().
    numBuckets_ = count > 0 && count < 1000 ? static_cast<uint32_t>(count) : 48;
}

// Counts on first use and then keeps the answer until a significant time change sets it back to 0.
uint32_t FLChart::numBuckets() {
    if (numBuckets_ == 0) send<void>(this, "_computeNumBuckets"_sel);
    return numBuckets_;
}

Id FLChart::_bucketDateForIndex(uint32_t index) { return std::make_shared<QFDate>(bucketStart(today(), index)); }

bool FLChart::_dateFallsBetweenDateAndDate(const Id &date, const Id &start, const Id &end) const {
    double d = secondsOf(date), s = secondsOf(start), e = secondsOf(end);
    // The start belongs to the bucket and the end does not, so a sample exactly on a boundary goes
    // to the later bucket alone.
    return d >= s && d < e;
}

int32_t FLChart::_bucketIndexForDate(const Id &date) {
    uint32_t n = numBuckets();
    if (n == 0) return kFLChartNoBucket;
    for (uint32_t i = 0; i < n; ++i) {
        // Prefers the dates stored with the points, so samples are matched against the buckets
        // being drawn. The last bucket's end is not stored: with 48 buckets, number 47 ends at
        // index 48, which is worked out on the spot.
        Id start = i < bucketDates_.size() ? bucketDates_[i] : _bucketDateForIndex(i);
        Id end = i + 1 < bucketDates_.size() ? bucketDates_[i + 1] : _bucketDateForIndex(i + 1);
        if (_dateFallsBetweenDateAndDate(date, start, end)) return static_cast<int32_t>(i);
    }
    return kFLChartNoBucket;
}

void FLChart::_generateGraphDataFromSamples() {
    std::vector<Id> points, dates;
    // Every bucket starts with a zero point, so a stretch of the day without samples still has
    // one.
    for (uint32_t i = 0; i < numBuckets(); ++i) {
        Id date = _bucketDateForIndex(i);
        points.push_back(std::make_shared<VUZOChartPointNumeric>(date, FLNumber(0.0)));
        dates.push_back(date);
    }
    // Stored before the samples are read, because _bucketIndexForDate compares against these
    // dates.
    bucketDates_ = dates;
    double remainder = 0;
    for (const Id &item : objectsOf(graphData_)) {
        auto quantity = platform::runtime::cast<VKQuantity>(send<Id>(item, "quantityValue"_sel));
        // A missing quantity or unit counts as 0, so chartUnit_ has to be in place before this
        // runs or the bars come out empty.
        double v = quantity && chartUnit_ ? quantity->doubleValueForUnit(chartUnit_) : 0;
        // As in FLChartBucketValues, the fraction is carried even when the sample then finds no
        // bucket, and a second sample in a bucket overwrites the first.
        double f = carry(v, accumulate_, &remainder);
        int32_t bucket = _bucketIndexForDate(send<Id>(item, "startDate"_sel));
        if (bucket != kFLChartNoBucket && bucket >= 0 && static_cast<size_t>(bucket) < points.size())
            platform::runtime::cast<VUZOChartPointNumeric>(points[bucket])->setYValue(FLNumber(f));
    }
    // Same closing step as in FLChartBucketValues: a leftover above 0.7 raises the latest bar of
    // at least one.
    if (remainder > 0.7 && accumulate_)
        for (auto it = points.rbegin(); it != points.rend(); ++it) {
            auto p = platform::runtime::cast<VUZOChartPointNumeric>(*it);
            double y = platform::runtime::cast<QFNumber>(p->yValue())->doubleValue();
            if (wholeAtLeastOne(y)) {
                p->setYValue(FLNumber(y + 1.0));
                break;
            }
        }
    // Replaced in one move at the end, so dataPoints_ never holds a half-filled day.
    dataPoints_ = std::move(points);
}

// This is the bucket count, not the number of points held, so it can be above zero before data
// arrives; the lookup below then answers null.
int64_t FLChart::chartNumberOfDataPointsForSeriesAtIndex(const Id &, int64_t) { return numBuckets(); }

Id FLChart::chartDataPointAtIndexForSeriesAtIndex(const Id &, int64_t index, int64_t) const {
    // Never past the points held: no point, not a read beyond them.
    if (index < 0 || static_cast<size_t>(index) >= dataPoints_.size()) return nullptr;
    return dataPoints_[static_cast<size_t>(index)];
}

void FLChart::setBarGradientStartColorEndColor(const std::shared_ptr<UIColor> &start, const std::shared_ptr<UIColor> &end) {
    barSeries_->setBarGradient(VUZOMetricColors::newGradientForStartColorEndColor(start, end));
}

void FLChart::setFadedBarColor(const std::shared_ptr<UIColor> &color) { barSeries_->setFadedBarColor(color); }

void FLChart::setBarWidth(float width) {
    barSeries_->setBarWidth(width);
    // Half the width keeps the bar ends fully round, so the radius has to follow whenever the
    // width changes.
    barSeries_->setRoundedCornerRadius(width * 0.5f);
}

void FLChart::layoutSubviews() {
    sendSuper<void()>(UIView::runtimeClass(), this, "layoutSubviews"_sel);
    send<void(CGRect)>(chart_, "setFrame:"_sel, bounds());
}

// ---- stand hours ----

PLATFORM_RUNTIME_REGISTER(FLActiveHoursChart) {
    // Selectors not listed here, such as setBarWidth:, keep FLChart's version.
    c.method<&FLActiveHoursChart::initWithFrame>("initWithFrame:");
    c.classMethod<&FLActiveHoursChart::backgroundView>("backgroundView");
    c.method<&FLActiveHoursChart::updateWithActiveHours>("updateWithActiveHours:");
    c.method<&FLActiveHoursChart::chartNumberOfDataPointsForSeriesAtIndex>("chart:numberOfDataPointsForSeriesAtIndex:");
    c.method<&FLActiveHoursChart::chartDataPointAtIndexForSeriesAtIndex>("chart:dataPointAtIndex:forSeriesAtIndex:");
    c.method<&FLActiveHoursChart::layoutSubviews>("layoutSubviews");
    c.property<&FLActiveHoursChart::activeHours>("activeHours");
}

Id FLActiveHoursChart::initWithFrame(CGRect) {
    // Runs FLChart's full set-up with uniform bars in place of the default series; the gradient
    // comes after it because it needs barSeries_ to exist.
    Id self = send<Id(Class *, bool)>(this, "initWithBarSeriesClass:enableAxisLabels:"_sel,
                                      VUZOChartUniformBarSeries::runtimeClass(), true);
    auto colors = VUZOMetricColors::sedentaryColors();
    send<void(std::shared_ptr<UIColor>, std::shared_ptr<UIColor>)>(this, "setBarGradientStartColor:endColor:"_sel,
                                                                   colors->gradientDarkColor(), colors->gradientLightColor());
    return self;
}

Id FLActiveHoursChart::backgroundView() {
    auto view = make<VUZOChartMultiDashedBackgroundView>(VUZOChartMultiDashedBackgroundView::runtimeClass(), "initWithFrame:"_sel,
                                                        CGRectMake(0, 0, FLByVariant(30.0f, 33.0f), 1));
    view->setLineWidth(0.5f);
    view->setLineInsets(UIEdgeInsetsMake(0, 0, 2, 0));
    view->setNumberOfLines(5);
    view->setSublineInterval(6);
    view->setTransparentBackground(true);
    return view;
}

// Takes stand-hour records straight to points, without buckets or remainder. graphData_ is left
// alone, so while it is null a time change does not rebuild these points.
void FLActiveHoursChart::updateWithActiveHours(const Id &infos) {
    activeHours_ = objectsOf(infos);
    hourPoints_.clear();
    for (const Id &item : activeHours_) {
        auto info = platform::runtime::cast<VKActivityStatisticsStandHourInfo>(item);
        if (!info) continue;
        // State 0 gives a bar of 1 and other states give 0: hours with states 0, 1, 0 draw as 1,
        // 0, 1.
        hourPoints_.push_back(std::make_shared<VUZOChartPointNumeric>(std::make_shared<QFDate>(info->timeStamp()),
                                                                     std::make_shared<QFNumber>(info->state() == 0)));
    }
    chart_->reloadData();
}

int64_t FLActiveHoursChart::chartNumberOfDataPointsForSeriesAtIndex(const Id &, int64_t) const {
    // Counts entries as received, including ones skipped for being another type, so it may exceed
    // the points held; the lookup answers null for the excess.
    return static_cast<int64_t>(activeHours_.size());
}

Id FLActiveHoursChart::chartDataPointAtIndexForSeriesAtIndex(const Id &, int64_t index, int64_t) const {
    if (index < 0 || static_cast<size_t>(index) >= hourPoints_.size()) return nullptr;
    return hourPoints_[static_cast<size_t>(index)];
}

void FLActiveHoursChart::layoutSubviews() {
    sendSuper<void()>(FLChart::runtimeClass(), this, "layoutSubviews"_sel);
    // Sent through FLChart's setter so the corner radius changes along with the width.
    send<void(float)>(this, "setBarWidth:"_sel, FLByVariant(4.4791665f, 5.4791665f));
    chart_->setSeriesEdgeInsets(UIEdgeInsetsMake(10, 0, 10, 0));
}

// ---- the tiles ----

PLATFORM_RUNTIME_REGISTER(FLDetailChartView) {
    c.classMethod<&FLDetailChartView::chartClass>("chartClass");
    c.method<&FLDetailChartView::initWithFrame>("initWithFrame:");
    c.property<&FLDetailChartView::chart>("chart");
    c.property<&FLDetailChartView::chartSnapshot, &FLDetailChartView::setChartSnapshot>("chartSnapshot");
    c.method<&FLDetailChartView::updateGraphData>("updateGraphData:");
    c.method<&FLDetailChartView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLDetailChartView::chart_>("_chart");
    c.ivar<&FLDetailChartView::snapshot_>("_chartSnapshot");
}

// The hook that decides which chart a tile builds; a subclass replaces it and keeps the rest of
// the initializer.
Class *FLDetailChartView::chartClass() { return FLChart::runtimeClass(); }

Id FLDetailChartView::initWithFrame(CGRect frame) {
    Id self = sendSuper<Id(CGRect)>(VUZOTileView::runtimeClass(), this, "initWithFrame:"_sel, frame);
    // The same dark grey for all three states, so the tile's fill does not change between them.
    for (int64_t state : {0, 1, 2})
        send<void(std::shared_ptr<UIColor>, int64_t)>(this, "setBackgroundColor:forState:"_sel,
                                                      UIColor::colorWithWhiteAlpha(29 / 255.0f, 1.0f), state);
    chart_ = make<FLChart>(send<Class *>(objectClass(), "chartClass"_sel), "init"_sel);
    if (chart_) addSubview(chart_);
    return self;
}

void FLDetailChartView::updateGraphData(const Id &data) {
    // The last update left the chart hidden behind its picture, so it is shown again until the new
    // picture takes over.
    chart_->setHidden(false);
    send<void(Id)>(chart_, "setGraphData:"_sel, data);
    if (snapshot_) snapshot_->removeFromSuperview();
    // Held strongly by the block, so the tile still exists when the queue gets to it.
    auto self = selfOf(this);
    // After the new bars are laid out: the tile scrolls a plain picture.
    platform::dispatch::Queue::main()->async([self] {
        // Two updates in one turn take two pictures: the earlier one goes.
        if (self->snapshot_) self->snapshot_->removeFromSuperview();
        self->snapshot_ = self->chart_->snapshotViewAfterScreenUpdates(false);
        // With no picture the live chart simply stays visible, as hiding it comes later.
        if (!self->snapshot_) return;
        self->addSubview(self->snapshot_);
        self->chart_->setHidden(true);
        send<void(CGRect)>(self->snapshot_, "setFrame:"_sel, self->chart_->frame());
        // The newly added picture sits on top, so the darkening view has to be raised again to
        // cover it.
        self->bringSubviewToFront(self->darkeningView());
    });
}

void FLDetailChartView::layoutSubviews() {
    sendSuper<void()>(VUZOTileView::runtimeClass(), this, "layoutSubviews"_sel);
    CGRect b = bounds();
    if (chart_)
        send<void(CGRect)>(chart_, "setFrame:"_sel,
                           CGRectMake(0, 2, b.size.width, UIRoundToViewScale(b.size.height - 2, selfOf(this))));
}

PLATFORM_RUNTIME_REGISTER(FLDetailActiveHoursChartView) {
    c.classMethod<&FLDetailActiveHoursChartView::chartClass>("chartClass");
    c.method<&FLDetailActiveHoursChartView::updateGraphData>("updateGraphData:");
    c.method<&FLDetailActiveHoursChartView::updateOverlayGraphWithInfoObjects>("updateOverlayGraphWithInfoObjects:");
    c.method<&FLDetailActiveHoursChartView::_animateOverlayWithDelay>("_animateOverlayWithDelay:");
    c.method<&FLDetailActiveHoursChartView::setEasing>("setEasing:");
    c.method<&FLDetailActiveHoursChartView::layoutSubviews>("layoutSubviews");
    c.ivar<&FLDetailActiveHoursChartView::overlay_>("_activeHoursOverlayChart");
    c.ivar<&FLDetailActiveHoursChartView::armed_>("_shouldAnimateOverlay");
    c.ivar<&FLDetailActiveHoursChartView::pulsing_>("_isAnimating");
}

Class *FLDetailActiveHoursChartView::chartClass() { return FLActiveHoursChart::runtimeClass(); }

// Works like the base tile's update but adds an overlay chart for the current hour. armed_ means
// the overlay holds a bar that should pulse, and pulsing_ means the repeating animation has been
// started.
void FLDetailActiveHoursChartView::updateGraphData(const Id &infos) {
    chart_->setHidden(false);
    send<void(Id)>(chart_, "updateWithActiveHours:"_sel, infos);
    if (!overlay_) {
        overlay_ = make<FLActiveHoursChart>(FLActiveHoursChart::runtimeClass(), "init"_sel);
        overlay_->setAlpha(1);
        armed_ = pulsing_ = false;
        addSubview(overlay_);
    }
    // Must come before the queued block, which reads armed_ to decide whether to start the pulse.
    send<void(Id)>(this, "updateOverlayGraphWithInfoObjects:"_sel, infos);
    if (snapshot_) snapshot_->removeFromSuperview();
    auto self = std::static_pointer_cast<FLDetailActiveHoursChartView>(shared_from_this());
    platform::dispatch::Queue::main()->async([self] {
        if (self->snapshot_) self->snapshot_->removeFromSuperview();
        self->setChartSnapshot(self->chart_->snapshotViewAfterScreenUpdates(false));
        if (self->snapshot_) {
            self->addSubview(self->snapshot_);
            self->chart_->setHidden(true);
            send<void(CGRect)>(self->snapshot_, "setFrame:"_sel, self->chart_->frame());
            // Order sets the stacking: picture at the bottom, overlay above it, darkening view
            // over both.
            self->bringSubviewToFront(self->overlay_);
            self->bringSubviewToFront(self->darkeningView());
        }
        // Outside the picture check, so the pulse starts even when no picture could be taken.
        if (self->armed_) send<void(double)>(self, "_animateOverlayWithDelay:"_sel, 0.75);
    });
}

void FLDetailActiveHoursChartView::updateOverlayGraphWithInfoObjects(const Id &infos) {
    double now = platform::dispatch::currentDateSinceReferenceDate();
    auto calendar = QFCalendar::currentCalendar();
    auto parts = calendar->componentsFromDate(std::make_shared<QFDate>(now));
    // Cuts the present time down to its hour by copying the date parts and leaving out minutes and
    // seconds: 14:37:20 becomes 14:00:00. If the calendar gives nothing back, the uncut time is
    // used.
    double hour = now;
    if (parts) {
        auto c = std::make_shared<QFDateComponents>();
        c->setEra(parts->era());
        c->setYear(parts->year());
        c->setMonth(parts->month());
        c->setDay(parts->day());
        c->setHour(parts->hour());
        if (auto d = platform::runtime::cast<QFDate>(calendar->dateFromComponents(c))) hour = d->timeIntervalSinceReferenceDate();
    }
    bool recorded = false;
    for (const Id &item : objectsOf(infos))
        if (auto info = platform::runtime::cast<VKActivityStatisticsStandHourInfo>(item); info && info->timeStamp() == hour) {
            recorded = true;
            break;
        }
    if (recorded) {
        armed_ = false;
        overlay_->layer()->removeAllAnimations();
        // Cleared together with the animation; left true, it would make _animateOverlayWithDelay
        // return early the next time the overlay is armed.
        pulsing_ = false;
        send<void(Id)>(overlay_, "updateWithActiveHours:"_sel, arrayOf({}));
        return;
    }
    auto bar = std::make_shared<VKActivityStatisticsStandHourInfo>();
    // State 0 is the one updateWithActiveHours draws as a full bar.
    bar->initWithTimeStampState(hour, 0);
    send<void(Id)>(overlay_, "updateWithActiveHours:"_sel, arrayOf({bar}));
    // Opacity is reset only on the change to armed, so a repeated update in the same hour leaves a
    // running pulse alone.
    if (!armed_) {
        armed_ = true;
        overlay_->setAlpha(1);
    }
}

void FLDetailActiveHoursChartView::_animateOverlayWithDelay(double delay) {
    // Both the queued block and setEasing may ask for the pulse; the first one wins and later
    // calls do nothing.
    if (pulsing_ || !overlay_) return;
    pulsing_ = true;
    // Sets the low end of the pulse. It rises to 0.6 in 1.5 seconds and falls back in another 1.5,
    // repeating until the layer's animations are removed.
    overlay_->setAlpha(0.3f);
    auto overlay = overlay_;
    UIView::animateWithDurationDelayOptionsAnimationsCompletion(
        1.5, delay, UIViewAnimationOptionRepeat | UIViewAnimationOptionAutoreverse, [overlay] { overlay->setAlpha(0.6f); },
        [](bool) {});
}

void FLDetailActiveHoursChartView::setEasing(float easing) {
    sendSuper<void(float)>(FLDetailChartView::runtimeClass(), this, "setEasing:"_sel, easing);
    // Easing may be set many times, so pulsing_ is checked to start the animation once.
    if (armed_ && !pulsing_) send<void(double)>(this, "_animateOverlayWithDelay:"_sel, 0.75);
}

void FLDetailActiveHoursChartView::layoutSubviews() {
    sendSuper<void()>(FLDetailChartView::runtimeClass(), this, "layoutSubviews"_sel);
    // Runs after the base layout, which has just given the chart its frame, so the overlay's bar
    // lines up with the hours beneath.
    if (overlay_ && chart_) send<void(CGRect)>(overlay_, "setFrame:"_sel, chart_->frame());
}

}  // namespace apps
