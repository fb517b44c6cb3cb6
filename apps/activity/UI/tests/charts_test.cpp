// The hourly charts: half-hour buckets of the current day, bars from
// statistics items with and without carried fractions, days of 23 and 25
// hours, a time change that moves to a day of another length, and the
// current-hour bar of the Stand tile.

#include <gtest/gtest.h>

#include <cmath>

#include "apps/activity/UI/hourly_charts.h"
#include "apps/activity/UI/tests/app_fixture.h"

using namespace apps;
using namespace apps::testing;

namespace {

// Width of one bucket in seconds. The expected counts follow from it: 24 hours is 86400 / 1800 =
// 48 buckets, 23 hours is 46 and 25 hours is 50.
constexpr double kHalfHour = 1800;

// With carrying on, whole units become bars and the rest moves on to the next item: 0.4, 0.8, then
// 1.2 gives a bar of 1 in the third bucket. What is left at the end is rounded into an earlier bar
// if it is large enough, so 2.0 followed by 0.8 ends as 3 in the first bucket and 0 in the second.
TEST(ChartBuckets, ItemsSetTheBarOfTheBucketTheyStartIn) {
    // An arbitrary start of day. Offsets in the table are added to it, so the cases test bucket
    // arithmetic without a calendar or a time zone.
    const double day = 1000000;
    struct Case {
        const char *what;
        bool accumulate;
        std::vector<std::pair<double, double>> items;  // offset into the day, value
        std::vector<double> bars;                      // of the first buckets
    } cases[] = {
        {"the later item of a bucket wins, never summed", false, {{60, 5}, {120, 3}}, {3, 0}},
        {"fractions carried: 0.4 three times", true, {{0, 0.4}, {kHalfHour, 0.4}, {2 * kHalfHour, 0.4}}, {0, 0, 1}},
        {"0.995 is close enough to 1", true, {{0, 0.995}}, {1, 0}},
        {"a remainder above 0.7 raises the last bar of 1 or more", true, {{0, 2.0}, {kHalfHour, 0.8}}, {3, 0}},
        {"without carrying, 1.9 is 1", false, {{0, 1.9}}, {1}},
        {"the bucket's start belongs to it", false, {{kHalfHour, 4}}, {0, 4}},
        {"not a number counts as 0", true, {{0, NAN}, {kHalfHour, INFINITY}, {2 * kHalfHour, 2}}, {0, 0, 2}},
        {"a remainder with no bar of 1 or more changes nothing", true, {{0, 0.8}}, {0}},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<double, double>> items;
        for (auto [offset, value] : c.items) items.push_back({day + offset, value});
        auto bars = FLChartBucketValues(day, 48, items, c.accumulate);
        ASSERT_EQ(bars.size(), 48u) << c.what;
        // Only the buckets a case lists are compared. The size check before this loop keeps the
        // index in range.
        for (size_t i = 0; i < c.bars.size(); ++i) EXPECT_EQ(bars[i], c.bars[i]) << c.what << ", bucket " << i;
    }
    // Before the first bucket and at the end of the last: no bar, but the
    // fraction still carries.
    auto edges = FLChartBucketValues(day, 48, {{day - 1, 0.5}, {day + 48 * kHalfHour, 7}, {day, 0.6}}, true);
    // The 7 starts exactly where the last bucket ends, so it must not show up in any bucket. A bar
    // above 1 would mean that it was pulled into the day.
    for (double bar : edges) EXPECT_LE(bar, 1);
    EXPECT_EQ(edges[0], 1) << "0.5 before the day and 0.6 make one";
    // A day with no buckets gives an empty result even though an item is present.
    EXPECT_TRUE(FLChartBucketValues(day, 0, {{day, 1}}, true).empty());
}

class Charts : public FitRingsTest {
  protected:
    // Returns a chart that belongs to a real detail tile. Its unit is set to kilocalories to match
    // the quantities built by items(), so the bars can be compared with the raw numbers.
    std::shared_ptr<FLChart> makeChart(bool accumulate) {
        auto tile = make<FLDetailChartView>(FLDetailChartView::runtimeClass(), "init"_sel);
        // The caller gets only the chart, so the fixture keeps the tile alive until the test ends.
        tiles_.push_back(tile);
        auto chart = tile->chart();
        chart->setChartUnit(VKUnit::kilocalorieUnit());
        chart->setAccumulateFracationalValues(accumulate);
        return chart;
    }
    // Each item lasts 60 seconds from its start. Only the start matters for choosing the bucket.
    static Id items(const std::vector<std::pair<double, double>> &startAndValue) {
        std::vector<Id> out;
        for (auto [start, value] : startAndValue)
            out.push_back(std::make_shared<platform::health::VKActivityStatisticsQuantityInfo>(
                start, start + 60, VKQuantity::quantityWithUnitDoubleValue(VKUnit::kilocalorieUnit(), value)));
        return arrayOf(out);
    }
    static double bar(const std::shared_ptr<FLChart> &chart, int64_t index) {
        auto p = platform::runtime::cast<VUZOChartPointNumeric>(chart->chartDataPointAtIndexForSeriesAtIndex(nullptr, index, 0));
        // Answers -1 when the chart has no point at the index, which keeps a missing point apart
        // from a point whose value is 0.
        return p ? platform::runtime::cast<QFNumber>(p->yValue())->doubleValue() : -1;
    }
    std::vector<std::shared_ptr<FLDetailChartView>> tiles_;
};

TEST_F(Charts, ADayHasFortyEightBucketsAndClockChangeDaysFortySixOrFifty) {
    corvel::testing::ScopedTimeZone london("Europe/London");
    struct Case {
        double noon;  // since the reference date
        uint32_t buckets;
    } cases[] = {
        {kAfternoon, 48},
        {765028800, 46},  // 2025-03-30 12:00 UTC, clocks go forward
        {783172800, 50},  // 2025-10-26 12:00 UTC, clocks go back
    };
    for (const Case &c : cases) {
        // The clock is moved before the chart is made, so the count is right from the start and no
        // time-change notification is involved.
        setDate(c.noon);
        auto chart = makeChart(false);
        EXPECT_EQ(chart->numBuckets(), c.buckets) << c.noon;
        // Even with no items, the number of points must equal the number of buckets, because empty
        // buckets are still plotted.
        chart->setGraphData(items({}));
        EXPECT_EQ(chart->chartNumberOfDataPointsForSeriesAtIndex(nullptr, 0), int64_t(c.buckets));
    }
}

TEST_F(Charts, ATimeChangeToADayOfAnotherLengthRebuildsThePoints) {
    corvel::testing::ScopedTimeZone london("Europe/London");
    setDate(783172800 - 86400);  // the day before the clocks go back
    auto chart = makeChart(true);
    double dayStart = QFCalendar::startOfDay(783172800 - 86400);
    // 600 seconds after the start of the day lies in bucket 0, which covers seconds 0 to 1799.
    chart->setGraphData(items({{dayStart + 600, 12}}));
    ASSERT_EQ(chart->_dataPointList().size(), 48u);
    EXPECT_EQ(bar(chart, 0), 12);
    setDate(783172800);
    // The chart already exists when the clock moves. This notification is what the test uses to
    // tell it that the day has changed.
    QFNotificationCenter::defaultCenter()->postNotificationNameObject(UIApplicationSignificantTimeChangeNotification, nullptr);
    EXPECT_EQ(chart->numBuckets(), 50u);
    EXPECT_EQ(chart->_dataPointList().size(), 50u) << "every counted bucket has a point";
    // Index 49 exists only in the 50-bucket day. A result of 0 shows that a point was built there,
    // since bar() would give -1 without one.
    EXPECT_EQ(bar(chart, 49), 0);
    EXPECT_EQ(bar(chart, 0), 0) << "yesterday's item is not in today's buckets";
}

TEST_F(Charts, BeforeAnyDataEveryBucketIsAskedForAndAnswersNothing) {
    auto chart = makeChart(false);
    EXPECT_EQ(chart->chartNumberOfDataPointsForSeriesAtIndex(nullptr, 0), 48);
    EXPECT_EQ(chart->chartDataPointAtIndexForSeriesAtIndex(nullptr, 47, 0), nullptr);
    // Index 48 is one past the last bucket and must be answered with null as well.
    EXPECT_EQ(chart->chartDataPointAtIndexForSeriesAtIndex(nullptr, 48, 0), nullptr);
}

TEST_F(Charts, TheStandTilePulsesABarForTheCurrentHourUntilItIsRecorded) {
    auto stand = make<FLDetailActiveHoursChartView>(FLDetailActiveHoursChartView::runtimeClass(), "init"_sel);
    // Rounds the fixture's time down to the full hour, the stamp that the overlay's single item is
    // expected to carry.
    double hour = std::floor(kAfternoon / 3600) * 3600;
    auto info = [](double stamp, int64_t state) {
        return make<VKActivityStatisticsStandHourInfo>(VKActivityStatisticsStandHourInfo::runtimeClass(),
                                                       "initWithTimeStamp:state:"_sel, stamp, state);
    };
    // The items run from newest to oldest and leave out the current hour. That gap is what arms
    // the overlay.
    stand->updateGraphData(arrayOf({info(hour - 3600, 0), info(hour - 7200, 1)}));
    ASSERT_NE(stand->overlay(), nullptr);
    EXPECT_TRUE(stand->isOverlayArmed());
    auto overlayHours = objectsOf(stand->overlay()->activeHours());
    ASSERT_EQ(overlayHours.size(), 1u);
    EXPECT_EQ(platform::runtime::cast<VKActivityStatisticsStandHourInfo>(overlayHours[0])->timeStamp(), hour);
    auto chart = platform::runtime::cast<FLActiveHoursChart>(stand->chart());
    ASSERT_NE(chart, nullptr);
    ASSERT_EQ(chart->chartNumberOfDataPointsForSeriesAtIndex(nullptr, 0), 2);
    auto y = [&](int64_t i) {
        return platform::runtime::cast<QFNumber>(
            platform::runtime::cast<VUZOChartPointNumeric>(chart->chartDataPointAtIndexForSeriesAtIndex(nullptr, i, 0))->yValue())
            ->doubleValue();
    };
    // The points keep the order of the items passed in: index 0 is the previous hour with state 0,
    // drawn as 1, and index 1 is the hour before with state 1, drawn as 0.
    EXPECT_EQ(y(0), 1) << "stood";
    EXPECT_EQ(y(1), 0) << "idle";
    // The snapshot step starts the pulse 0.75 s later.
    advance(0.1);
    EXPECT_FALSE(objectsOf(stand->overlay()->layer()->animationKeys()).empty()) << "pulsing";

    // Once the current hour is among the items, the overlay must be disarmed, emptied and free of
    // animations within this same call. No time is advanced before the checks.
    stand->updateGraphData(arrayOf({info(hour, 0)}));
    EXPECT_FALSE(stand->isOverlayArmed());
    EXPECT_TRUE(objectsOf(stand->overlay()->activeHours()).empty());
    EXPECT_TRUE(objectsOf(stand->overlay()->layer()->animationKeys()).empty());
}

TEST_F(Charts, TwoUpdatesInOneTurnLeaveTheTileOnePictureOfItsChart) {
    double dayStart = QFCalendar::startOfDay(kAfternoon), hour = std::floor(kAfternoon / 3600) * 3600;
    auto stood = [](double stamp) {
        return arrayOf({make<VKActivityStatisticsStandHourInfo>(VKActivityStatisticsStandHourInfo::runtimeClass(),
                                                                "initWithTimeStamp:state:"_sel, stamp, int64_t{0})});
    };
    struct Case {
        const char *what;
        std::shared_ptr<FLDetailChartView> tile;
        std::vector<Id> data;
    } cases[] = {
        {"Move", make<FLDetailChartView>(FLDetailChartView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 60)),
         {items({{dayStart + 600, 12}}), items({{dayStart + 600, 30}}), items({{dayStart + 600, 40}})}},
        {"Stand",
         make<FLDetailActiveHoursChartView>(FLDetailActiveHoursChartView::runtimeClass(), "initWithFrame:"_sel,
                                            CGRectMake(0, 0, 156, 60)),
         {stood(hour - 7200), stood(hour - 3600), stood(hour)}},
    };
    for (const Case &c : cases) {
        c.tile->chart()->setChartUnit(VKUnit::kilocalorieUnit());
        c.tile->layoutSubviews();
        // Pictures are every view of the tile but its chart, the stand
        // overlay and the darkening view.
        auto pictures = [&] {
            std::vector<std::shared_ptr<UIView>> out;
            // The cast gives null for the Move tile, so the overlay is left out of the count only
            // where a tile has one.
            auto stand = platform::runtime::cast<FLDetailActiveHoursChartView>(c.tile);
            for (const auto &v : c.tile->subviewList())
                if (v != c.tile->chart() && v != c.tile->darkeningView() && !(stand && v == stand->overlay())) out.push_back(v);
            return out;
        };
        // Both before the main queue's next turn, as when two answers of the
        // store come in together.
        c.tile->updateGraphData(c.data[0]);
        c.tile->updateGraphData(c.data[1]);
        advance(0.1);
        // After the main queue has run, one picture must be left although two updates asked for
        // one. It must also be the picture the tile reports as its snapshot, with the live chart
        // hidden beneath it.
        auto shown = pictures();
        EXPECT_EQ(shown.size(), 1u) << c.what;
        EXPECT_TRUE(!shown.empty() && shown.back() == c.tile->chartSnapshot()) << c.what;
        EXPECT_TRUE(c.tile->chart()->isHidden()) << c.what;
        // The next update shows the live chart with no older picture over it.
        c.tile->updateGraphData(c.data[2]);
        EXPECT_TRUE(pictures().empty()) << c.what;
        EXPECT_FALSE(c.tile->chart()->isHidden()) << c.what;
        // The third update must end the same way as the first two: a single new picture, with none
        // left over from before.
        advance(0.1);
        EXPECT_EQ(pictures().size(), 1u) << c.what;
    }
}

}  // namespace
