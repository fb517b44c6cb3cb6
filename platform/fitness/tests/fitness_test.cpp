/*
 * Exercises the fitness framework through its public classes: formatting, unit choices, live
 * queries, workouts, personal settings, tiles, the date picker, text fitting and charts. The
 * Fitness fixture sets the clock to one afternoon in UTC and gives the shared application a fresh
 * health store, so figures and day boundaries do not depend on when or where the tests run.
 * Several tests start from seedSampleDay and assert on its totals. Query and workout handlers
 * arrive on the store's queue, so those tests wait for a condition, share variables through a
 * mutex or atomics, and drain the queue before their locals go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "platform/fitness/application.h"
#include "platform/fitness/charts.h"
#include "platform/fitness/controls.h"
#include "platform/fitness/model.h"
#include "platform/fitness/settings.h"
#include "platform/health/sample_day.h"
#include "platform/runtime/calendar.h"
#include "platform/ui/tests/ui_fixture.h"
#include "tests/support/test_support.h"
#include "tests/support/time_zone.h"

namespace fit = platform::fitness;
namespace health = platform::health;
using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::QFCalendar;

namespace {

// 2025-06-14 15:20:00 UTC, a Saturday afternoon.
constexpr double kAfternoon = 771607200;

std::shared_ptr<platform::runtime::QFNumber> num(double v) { return std::make_shared<platform::runtime::QFNumber>(v); }

class Fitness : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // kAfternoon counts from the start of 2001, the system clock from 1970; 978307200 is the
        // number of seconds between the two.
        clock_->setCurrentDate(platform::dispatch::Date(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(kAfternoon + 978307200.0))));
        store_ = std::make_shared<health::VKHealthStore>();
        fit::VUZOSharedApplication::sharedApplication()->setHealthStore(store_);
    }
    void TearDown() override {
        // The application object is shared across tests, so the store is taken away again before
        // the next one starts.
        fit::VUZOSharedApplication::sharedApplication()->setHealthStore(nullptr);
        UITestCase::TearDown();
    }
    corvel::testing::TempRoot root_;
    // Day starts are computed in local time; in another zone the sample day's boundaries would
    // shift and the counts below with them.
    corvel::testing::ScopedTimeZone zone_{"UTC"};
    std::shared_ptr<health::VKHealthStore> store_;
};

TEST_F(Fitness, FormatsPercentagesNumbersDistancesAndWorkoutGoals) {
    auto fm = fit::VUZOSharedApplication::sharedApplication()->formattingManager();
    EXPECT_EQ(fit::VUZOFormattingManager::percentStringWithNumber(num(1.0)), "100%");
    // Rounded, not cut off: 54.58 becomes 55.
    EXPECT_EQ(fit::VUZOFormattingManager::percentStringWithNumber(num(0.5458)), "55%");
    EXPECT_EQ(fit::VUZOFormattingManager::percentStringWithNumber(num(NAN)), "0%");
    // The precision is an upper limit: 299 shows no decimal, while 1234.56 is rounded to one.
    EXPECT_EQ(fit::VUZOFormattingManager::stringWithNumberDecimalPrecision(num(299), 1), "299");
    EXPECT_EQ(fit::VUZOFormattingManager::stringWithNumberDecimalPrecision(num(1234.56), 1), "1,234.6");
    // The number of decimals depends on the size: 8120 m keeps two, 12345 m just one.
    EXPECT_EQ(fm->localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(8120, 1, 2, nullptr), "8.12 km");
    EXPECT_EQ(fm->localizedNaturalScaleStringWithDistanceInMetersDistanceTypeUnitStyleUsedUnit(12345, 1, 2, nullptr), "12.3 km");
    EXPECT_EQ(fm->localizationKeyForEnergyBaseKey("%@"), "%@_KCAL");

    ASSERT_TRUE(health::seedSampleDay(kAfternoon));
    // The range ends at the test's current time, so both seeded workouts lie between midnight and
    // 15:20.
    auto workouts = store_->_workoutsFromTo(QFCalendar::startOfDay(kAfternoon), kAfternoon);
    ASSERT_EQ(workouts.size(), 2u);
    std::string value;
    // The out parameter receives the bare number, while the returned text has the unit appended.
    EXPECT_EQ(fm->localizedGoalDescriptionForWorkoutWithValueAppendActivityType(workouts[0], &value, false), "5.02KM");
    EXPECT_EQ(value, "5.02");
    EXPECT_EQ(fm->localizedGoalDescriptionForWorkoutWithValueAppendActivityType(workouts[1], &value, false), "40CAL");
    EXPECT_EQ(value, "40");
    EXPECT_EQ(fit::VUZOLocalizedNameForActivityType(workouts[1]->workoutActivityType(), 0, true), "Indoor Walk");
}

// A workout's times come from the store and from peers' archives: a time
// goal over a span past any clock reads as the longest span, not as a
// number wrapped into the negative.
TEST_F(Fitness, ATimeGoalOfAnImpossibleSpanIsHeldAndNeverNegative) {
    auto fm = fit::VUZOSharedApplication::sharedApplication()->formattingManager();
    struct Case {
        double start, end;
        const char *shown;
    } cases[] = {
        {0, 3725.9, "1:02:05"},
        {100, 50, "0:00:00"},
        {0, NAN, "0:00:00"},
        {-1e300, 1e300, "876600:00:00"},
        {0, INFINITY, "876600:00:00"},
    };
    for (const auto &c : cases) {
        health::Workout record;
        record.start = c.start;
        record.end = c.end;
        // Selects the time goal, whose value is taken from the record's start and end.
        record.goalType = 2;
        std::string value;
        EXPECT_EQ(fm->localizedGoalDescriptionForWorkoutWithValueAppendActivityType(
                      health::VKWorkout::workoutWithRecord(record), &value, false),
                  c.shown)
            << c.start << " to " << c.end;
    }
}

TEST_F(Fitness, AUnitChoiceIsKeptAndToldToTheProcess) {
    int told = 0;
    auto token = QFNotificationCenter::defaultCenter()->addObserverForNameObjectQueueUsingBlock(
        fit::kVUZOFitnessUnitPreferencesDidChangeNotification, nullptr, nullptr, [&](const auto &) { ++told; });
    auto units = fit::VUZOSharedApplication::sharedApplication()->unitManager();
    // This compares pointers, so it also relies on the unit functions returning the same object on
    // each call.
    EXPECT_EQ(units->userActiveEnergyBurnedUnit(), health::VKUnit::kilocalorieUnit());
    units->setUserActiveEnergyBurnedUnit(health::VKUnit::kilojouleUnit());
    // Checked straight after the setter with no wait, so the notification has to be delivered
    // before the setter returns.
    EXPECT_EQ(told, 1);
    EXPECT_EQ(units->userActiveEnergyBurnedUnit(), health::VKUnit::kilojouleUnit());
    EXPECT_EQ(health::setting(health::kSettingActiveEnergyUnit).stringValue(), "kJ");
    // Drops what the manager remembers. Without this the next check could pass on the remembered
    // unit alone, even if nothing had been stored.
    units->_invalidate();
    EXPECT_EQ(units->userActiveEnergyBurnedUnit(), health::VKUnit::kilojouleUnit()) << "read back from the store";
    EXPECT_EQ(fit::VUZOSharedApplication::sharedApplication()->formattingManager()->localizationKeyForEnergyBaseKey("%@"),
              "%@_KJ");
    // A length cannot measure energy, so the setter must refuse it without posting a second
    // notification.
    units->setUserActiveEnergyBurnedUnit(health::VKUnit::meterUnit());
    EXPECT_EQ(told, 1) << "not an energy unit";
    // The block holds a reference to the local counter, so it has to be unregistered before the
    // test returns.
    QFNotificationCenter::defaultCenter()->removeObserver(token);
}

TEST_F(Fitness, QueriesAnswerLoadingThenTheDayAndAgainAfterEveryChangeOffTheMainThread) {
    ASSERT_TRUE(health::seedSampleDay(kAfternoon));
    auto model = make<fit::VUZOModel>(fit::VUZOModel::runtimeClass(), "initWithHealthStore:"_sel, store_);
    std::mutex mutex;
    std::vector<std::shared_ptr<health::VKActivitySummary>> got;
    // Written on the store's queue and read by the test's thread, hence the atomics; the vector is
    // guarded by the mutex instead.
    std::atomic<bool> onMain{false};
    std::atomic<size_t> caches{0}, moveItems{0};
    Id token = model->startCurrentActivitySummaryQueryWithHandler([&](const Id &s) {
        // Keeps true once set, so a single call on the main thread among many is enough to fail
        // the check later.
        onMain = onMain || platform::dispatch::Queue::main()->isCurrent();
        std::lock_guard lock(mutex);
        got.push_back(platform::runtime::cast<health::VKActivitySummary>(s));
    });
    Id cacheToken = model->startCurrentActivityCacheWithChartsQueryWithHandler([&](const Id &, const Id &move, const Id &, const Id &) {
        // Stored before the counter goes up, so a test that has seen caches reach 1 also sees the
        // matching item count.
        moveItems = objectsOf(move).size();
        ++caches;
    });
    auto count = [&] {
        std::lock_guard lock(mutex);
        return got.size();
    };
    // Two summaries are due from the first answer, the loading one and the assembled one, but just
    // one call for the charts.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return count() >= 2 && caches >= 1; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(got[0]->_isDataLoading());
        EXPECT_FALSE(got[1]->_isDataLoading());
        // 272.9 kcal were burned against a goal of 500, which is about 0.5458.
        EXPECT_NEAR(got[1]->_activeEnergyCompletionPercentage(), 272.9 / 500, 1e-9);
    }
    EXPECT_EQ(moveItems.load(), 16u);
    EXPECT_FALSE(onMain);

    // 272.9 + 27.1 makes exactly 300 of 500, and the new sample is the seventeenth item of the
    // Move chart.
    ASSERT_TRUE(health::addSamples({{health::VKQuantityTypeIdentifierActiveEnergyBurned, kAfternoon, kAfternoon, 27.1}}));
    // The two queries are answered one after the other, so the wait asks for both results and not
    // for the first to arrive.
    EXPECT_TRUE(corvel::testing::waitUntil([&] {
        std::lock_guard lock(mutex);
        return std::fabs(got.back()->_activeEnergyCompletionPercentage() - 300.0 / 500) < 1e-9 && moveItems == 17;
    }));

    model->stopCurrentActivitySummaryQueryForClientToken(token);
    model->stopCurrentActivityCacheWithGraphsQueryForClientToken(cacheToken);
    // Both stops must have removed their entry, although the second goes through a differently
    // named method.
    EXPECT_EQ(model->_runningQueries(), 0u);
    // The model copies a handler out before calling it, so one may still be running after its
    // query is stopped. An empty synchronous block returns once the work queued ahead of it is
    // done.
    store_->queue()->sync([] {});  // no handler runs once the test's state is gone
}

TEST_F(Fitness, TheWorkoutProviderFollowsTheStoreAndAnswersByDay) {
    ASSERT_TRUE(health::seedSampleDay(kAfternoon));
    auto provider = make<fit::VUZOWorkoutDataProvider>(fit::VUZOWorkoutDataProvider::runtimeClass(), "initWithHealthStore:"_sel,
                                                       store_);
    std::atomic<int> updates{0};
    provider->addUpdateHandler([&] { ++updates; });
    // Starts at midnight, so the workouts seeded earlier in the day fall inside the fetched
    // window.
    provider->startFetchingFromDate(std::make_shared<platform::runtime::QFDate>(QFCalendar::startOfDay(kAfternoon)));
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return updates >= 1; }));
    auto today = QFCalendar::currentCalendar()->componentsFromDate(std::make_shared<platform::runtime::QFDate>(kAfternoon));
    EXPECT_EQ(objectsOf(provider->workoutsForDay(today)).size(), 2u);
    std::vector<health::Workout> more(1);
    more[0].activityType = 13;
    // Ten minutes long and ending now, so it starts on the same day as the two seeded ones.
    more[0].start = kAfternoon - 600;
    more[0].end = kAfternoon;
    ASSERT_TRUE(health::addWorkouts(more));
    // Waits for the result and not for a count of updates, since the number of fetches a change
    // causes is not what matters here. Nothing asks the provider to fetch again; its store
    // observer does.
    ASSERT_TRUE(corvel::testing::waitUntil([&] { return objectsOf(provider->workoutsForDay(today)).size() == 3; }));
    auto tomorrow = QFCalendar::currentCalendar()->componentsFromDate(
        std::make_shared<platform::runtime::QFDate>(kAfternoon + 86400));
    // Tomorrow lies inside the provider's window, so the empty answer comes from the filter by
    // day.
    EXPECT_TRUE(objectsOf(provider->workoutsForDay(tomorrow)).empty());
    // Released before the queue is drained, so a fetch still waiting finds its weak reference
    // empty and does not touch the local counter.
    provider.reset();
    store_->queue()->sync([] {});
}

TEST_F(Fitness, SettingsStartFromTheStoreAndABadOneCommitsNothing) {
    ASSERT_TRUE(health::setCharacteristic(health::kCharacteristicHeight, 1.8));
    ASSERT_TRUE(health::setCharacteristic(health::kCharacteristicDateOfBirth, "1990-04-02"));
    auto settings = make<fit::FIActivitySettingsController>(fit::FIActivitySettingsController::runtimeClass(),
                                                            "initWithHealthStore:"_sel, store_);
    settings->populateExistingCharacteristics();
    ASSERT_NE(settings->height(), nullptr);
    // Stored as 1.8 in metres and read back in another unit, which shows that the quantity carries
    // its unit with it.
    EXPECT_DOUBLE_EQ(settings->height()->doubleValueForUnit(health::VKUnit::centimeterUnit()), 180);
    EXPECT_EQ(platform::runtime::cast<platform::runtime::QFDateComponents>(settings->dateOfBirth())->year(), 1990);
    // Never stored, so it must be null and not a quantity of zero.
    EXPECT_EQ(settings->weight(), nullptr);

    settings->setWeight(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::kilogramUnit(), 72));
    // The one bad value, next to a weight that is fine by itself.
    settings->setHeight(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::meterUnit(), 0));
    platform::Error error;
    EXPECT_FALSE(settings->commmitWithError(&error));
    EXPECT_EQ(error.code(), health::kErrorInvalidRecord);
    // The weight was valid, so finding it absent proves that the commit checks the whole set
    // before it writes.
    EXPECT_TRUE(health::characteristic(health::kCharacteristicWeight).isNull()) << "nothing written";
    // The same controller is corrected and committed again; the failed attempt must not have lost
    // the weight set earlier.
    settings->setHeight(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::meterUnit(), 1.75));
    settings->setBiologicalSex(1);
    EXPECT_TRUE(settings->commmitWithError(&error)) << error.localizedDescription();
    EXPECT_EQ(health::characteristic(health::kCharacteristicWeight).realValue(), 72);
    EXPECT_EQ(health::characteristic(health::kCharacteristicBiologicalSex).intValue(), 1);

    // With no lean mass the rate comes from weight, height, age and sex, and wheelchair use 1
    // means no, so nothing is taken off. The sum is 720 + 1093.75 - 175 - 161 = 1477.75.
    double bmr = fit::VUZOCalculateBMR(1, settings->weight(), nullptr, settings->height(), settings->dateOfBirth(), 1);
    EXPECT_NEAR(bmr, 10 * 72 + 6.25 * 175 - 5 * 35 - 161, 1e-9);
    auto levels = objectsOf(fit::VUZOActivityLevelsForBMR(bmr, nullptr));
    ASSERT_EQ(levels.size(), 3u);
    for (const Id &l : levels) {
        double goal = platform::runtime::cast<fit::VUZOActivityLevel>(l)->moveGoal();
        // Goals are whole tens here, as 220, 370 and 520 are for this rate.
        EXPECT_EQ(std::fmod(goal, 10), 0);
        EXPECT_GE(goal, 10);
        EXPECT_LE(goal, 9999);
    }
}

// A date of birth is any components a caller or an archive holds: years no
// calendar reaches give no age (and the usual one for the resting burn),
// computed without overflowing.
TEST_F(Fitness, ABirthYearNoCalendarReachesGivesNoAge) {
    auto weight = health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::kilogramUnit(), 72);
    auto height = health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::meterUnit(), 1.75);
    // With no date of birth the rate uses the typical age, which makes this the figure the
    // impossible years have to reproduce.
    const double usual = fit::VUZOCalculateBMR(1, weight, nullptr, height, nullptr, 1);
    // The extremes would overflow a plain integer subtraction from the current year; 100001 on
    // either side is the first year past the range the age function accepts.
    for (int64_t year : {INT64_MIN, INT64_MIN + 1, int64_t{-100001}, int64_t{100001}, INT64_MAX - 1}) {
        auto birth = std::make_shared<platform::runtime::QFDateComponents>();
        birth->setYear(year);
        birth->setMonth(4);
        birth->setDay(2);
        EXPECT_EQ(fit::FIAgeInYearsForDateOfBirth(birth), 0) << year;
        EXPECT_DOUBLE_EQ(fit::VUZOCalculateBMR(1, weight, nullptr, height, birth, 1), usual) << year;
    }
    auto birth = std::make_shared<platform::runtime::QFDateComponents>();
    birth->setYear(1990);
    birth->setMonth(4);
    birth->setDay(2);
    // 2 April has passed by 14 June, so the full 2025 - 1990 counts.
    EXPECT_EQ(fit::FIAgeInYearsForDateOfBirth(birth), 35);
}

TEST_F(Fitness, TilesTakeTheColourOfTheirStateAndDarkenAsTheyEaseOut) {
    auto tile = make<fit::VUZOTileView>(fit::VUZOTileView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 100, 50));
    tile->setBackgroundColorForState(UIColor::yellowColor(), 0);
    tile->setBackgroundColorForState(UIColor::redColor(), 1);
    tile->setBackgroundColorForState(UIColor::blueColor(), 2);
    // No easing has been set yet, and the tile shows the colour given for state 1.
    EXPECT_EQ(tile->backgroundColor()->hexString(), UIColor::redColor()->hexString());
    tile->setEasing(0.5f);
    // Part of the way through, the tile takes the colour of state 2 and the darkening view appears
    // over it.
    EXPECT_EQ(tile->backgroundColor()->hexString(), UIColor::blueColor()->hexString());
    EXPECT_FALSE(tile->darkeningView()->isHidden());
    EXPECT_FLOAT_EQ(tile->darkeningView()->alpha(), 0.3f);
    tile->setEasing(1);
    // At the end of the easing the darkening is gone again, so it belongs to the values in
    // between.
    EXPECT_TRUE(tile->darkeningView()->isHidden());
    auto image = fit::VUZOGenerateRoundedCornerImage(UIColor::colorWithWhiteAlpha(29 / 255.0f, 1), CGSizeMake(154, 54.67f));
    ASSERT_NE(image, nullptr);
    // Compares pointers: asking again with an equal colour and size must return the image already
    // made, not draw a second one.
    EXPECT_EQ(image, fit::VUZOGenerateRoundedCornerImage(UIColor::colorWithWhiteAlpha(29 / 255.0f, 1), CGSizeMake(154, 54.67f)));
    auto bg = make<UIImageView>(UIImageView::runtimeClass(), "initWithImage:"_sel, image);
    tile->setBackgroundView(bg);
    EXPECT_EQ(tile->backgroundColor(), nullptr) << "the background view colours the tile";
    // The first subview is drawn first, so the background view lies behind the tile's other
    // content.
    EXPECT_EQ(tile->subviewList().front(), bg);
}

// The date picker's three wheels on either screen: every title they show,
// the current one in its larger font too, can be read whole.
TEST_F(Fitness, TheDatePickersWheelsShowTheirTitlesWholeOnEitherScreen) {
    for (int64_t variant : {1, 0}) {
        SCOPED_TRACE(variant);
        setDeviceVariant(variant);
        auto picker = make<fit::FUDatePicker>(fit::FUDatePicker::runtimeClass(), "init"_sel);
        // The picker is as wide as the variant's screen and has a height of its own for each: 94
        // for variant 1, 81 for variant 0.
        picker->setFrame(CGRectMake(0, 0, UIScreen::mainScreen()->bounds().size.width, variant ? 94 : 81));
        picker->layoutIfNeeded();
        int shown = 0;
        for (const auto &wheel : {picker->monthWheel(), picker->dateWheel(), picker->yearWheel()}) {
            // The wheels are laid out one by one as well, so that their labels have final bounds
            // before they are measured.
            wheel->layoutIfNeeded();
            for (const auto &sub : wheel->subviewList()) {
                auto label = platform::runtime::cast<UILabel>(Id(sub));
                // Subviews that are not labels, and labels with nothing to show, have no title to
                // cut off.
                if (!label || label->text().empty()) continue;
                ++shown;
                SCOPED_TRACE(label->text());
                const CGFloat needed = label->sizeThatFits(CGSizeZero).width, room = label->bounds().size.width;
                // A label allowed to shrink needs room just for its smallest scale: a title 50
                // wide with a minimum of 0.8 has to find 40.
                const CGFloat smallest = label->adjustsFontSizeToFitWidth() ? label->minimumScaleFactor() : 1;
                EXPECT_LE(needed * smallest, room);
            }
        }
        // Three wheels with at least two titles each. Without this count the test would pass on a
        // picker that shows nothing.
        EXPECT_GE(shown, 6) << "a current title and a neighbour on every wheel";
    }
}

TEST(FitText, AttributesShrinkTheFontUntilEveryStringFitsOneLine) {
    auto font = UIFont::systemFontOfSize(13);
    std::vector<std::string> samples = {"Move100%", "Exercise100%", "Stand100%"};
    // 500 is more than the samples need, so the font must come back at its original size.
    auto wide = fit::VUZOComputeAttributesToFitStringsOnSingleLineWithMaximumWidthAndMinimumFontSize(samples, font, 9, 500);
    EXPECT_EQ(platform::runtime::cast<UIFont>(wide.at(QFFontAttributeName))->pointSize(), 13) << "they fit already";
    auto narrow = fit::VUZOComputeAttributesToFitStringsOnSingleLineWithMaximumWidthAndMinimumFontSize(samples, font, 9, 75);
    auto chosen = platform::runtime::cast<UIFont>(narrow.at(QFFontAttributeName));
    EXPECT_LT(chosen->pointSize(), 13);
    TextLayoutOptions o;
    o.font = chosen;
    // Measured again here with the chosen font, so the result does not rest on the function's own
    // arithmetic.
    for (auto &s : samples) EXPECT_LE(measureText(QFAttributedString(s), o, 0).width, 75) << s;
    // No font of size 9 or more fits these strings into 5, so the search has to stop at the
    // minimum and let them overflow.
    auto floor = fit::VUZOComputeAttributesToFitStringsOnSingleLineWithMaximumWidthAndMinimumFontSize(samples, font, 9, 5);
    EXPECT_EQ(platform::runtime::cast<UIFont>(floor.at(QFFontAttributeName))->pointSize(), 9) << "never under the minimum";
}

// A chart's data source with one point.
class OnePoint : public platform::runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(OnePoint, platform::runtime::QFObject)
    int64_t series(const Id &) const { return 1; }
    Id seriesAt(const Id &, int64_t) const { return bars; }
    // Claims three points although one can be drawn: index 0 is a real value, index 1 is null and
    // index 2 is not a number. The chart has to skip the last two.
    int64_t points(const Id &, int64_t) const { return 3; }
    Id point(const Id &, int64_t i, int64_t) const {
        if (i == 1) return nullptr;  // a point the source does not have
        double y = i == 0 ? 200 : NAN;
        return std::make_shared<fit::VUZOChartPointNumeric>(std::make_shared<platform::runtime::QFDate>(noon), num(y));
    }
    // Equal to the one real value, so its bar should reach the full height of the chart.
    float maxY(const Id &) const { return 200; }
    std::shared_ptr<fit::VUZOChartBarSeries> bars = std::make_shared<fit::VUZOChartBarSeries>();
    // Set by the test before the chart asks for points.
    double noon = 0;
};

TEST_F(Fitness, ChartsPlaceBarsByTimeOfDayAndSkipWhatIsNotANumber) {
    auto source = std::make_shared<OnePoint>();
    // Twelve hours after midnight, which puts the bar at the middle of a chart spanning one day.
    source->noon = QFCalendar::startOfDay(kAfternoon) + 12 * 3600;
    source->bars->setBarWidth(4);
    // White at both ends, so a pixel anywhere in the bar is white and stands out from the black
    // window.
    source->bars->setBarGradient(fit::VUZOMetricColors::newGradientForStartColorEndColor(UIColor::whiteColor(), UIColor::whiteColor()));
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    // Offsets within a day and not a real date: from 0 to the last second before midnight.
    auto interval = std::make_shared<platform::runtime::QFDateInterval>(0.0, 86399.0);
    auto chart = make<fit::VUZOChartView>(fit::VUZOChartView::runtimeClass(), "initWithDateInterval:"_sel, Id(interval));
    chart->setFrame(CGRectMake(0, 0, 156, 60));
    chart->setDataSource(source);
    window->addSubview(chart);
    window->makeKeyAndVisible();
    // The screen is rendered right after this, so pending layout and drawing have to be finished
    // first.
    input::settle();
    cairo_surface_t *s = renderScreen();
    auto white = [&](double x, double y) {
        const uint8_t *d = cairo_image_surface_get_data(s);
        // Coordinates are in points, with two pixels to a point and four bytes to a pixel. One
        // colour channel is enough to tell white from black.
        uint32_t v = *reinterpret_cast<const uint32_t *>(d + int(y * 2) * cairo_image_surface_get_stride(s) + int(x * 2) * 4);
        return ((v >> 16) & 0xFF) > 200;
    };
    // The chart is 156 wide, so noon falls at 78, and two points further on is still within reach
    // of a bar 4 wide. A height of 30 is halfway up.
    EXPECT_TRUE(white(78 + 2, 30)) << "noon is the middle; the largest value fills the height";
    // Well to the left of noon, where a point placed wrongly or a bar drawn for a skipped one
    // could show up.
    EXPECT_FALSE(white(20, 30));
    cairo_surface_destroy(s);
}

}  // namespace

// The chart finds its data source's methods by these selector strings, so they must be spelled
// exactly as it asks for them; the C++ method names are free.
PLATFORM_RUNTIME_REGISTER(OnePoint) {
    c.method<&OnePoint::series>("numberOfSeriesInChart:");
    c.method<&OnePoint::seriesAt>("chart:seriesAtIndex:");
    c.method<&OnePoint::points>("chart:numberOfDataPointsForSeriesAtIndex:");
    c.method<&OnePoint::point>("chart:dataPointAtIndex:forSeriesAtIndex:");
    c.method<&OnePoint::maxY>("defaultOverrideMaxYValueInChart:");
}
