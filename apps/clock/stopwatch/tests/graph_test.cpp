/*
 * Checks the lap graph view by itself, without the face around it: the scale, dot positions,
 * colours, connecting lines and lap numbers. Each test calls showGraph() once and then feeds it
 * with setLaps() and setCurrentLapTime(). The graph always has one column more than there are
 * finished laps, the last being the running lap, and column() fetches a cell by its index from 0.
 * Expected positions are worked out from the fixed height and label band.
 */
#include <gtest/gtest.h>

#include "apps/clock/stopwatch/graph_view.h"
#include "apps/clock/stopwatch/tests/face_fixture.h"

using namespace stopwatch_testing;

namespace {

// The dots have 100 − 8 − 16 = 76 points of height to move in, starting 4 points from the top.
constexpr CGFloat kHeight = 100, kLabelBand = 16;

// Holds the graph under test; setLaps() and column() work on it and must not be called before
// showGraph().
class LapGraphTest : public FaceTestCase {
  protected:
    // The graph is given no inset, so column i starts at i times the lap spacing. It is put into a
    // shown window because cells are made when the view is laid out.
    std::shared_ptr<LapTimerAppGraphView> showGraph() {
        graph_ = make<LapTimerAppGraphView>(LapTimerAppGraphView::runtimeClass(), "initWithFrame:sectionInset:"_sel,
                                            CGRect{{0, 0}, {150, kHeight}}, UIEdgeInsets{});
        graph_->setLapLabelHeight(kLabelBand);
        graph_->setLapLabelFont(UIFont::systemFontOfSize(15));
        auto holder = make<UIViewController>(UIViewController::runtimeClass(), "init"_sel);
        show(holder);
        holder->view()->addSubview(graph_);
        input::settle();
        return graph_;
    }
    // Replaces the whole list, so it can be called again with other laps. The pending work is run
    // before returning, as column() needs the new cells in place.
    void setLaps(const std::vector<double> &laps) {
        std::vector<Id> numbers;
        for (double l : laps) numbers.push_back(std::make_shared<platform::runtime::QFNumber>(l));
        graph_->setLaps(arrayOf(std::move(numbers)));
        input::settle();
    }
    // Finished laps come first, so with three laps column 3 is the running one. A column far
    // outside the visible part may have no cell and has to be scrolled near first.
    std::shared_ptr<LapTimerAppGraphCell> column(int64_t i) {
        return platform::runtime::cast<LapTimerAppGraphCell>(
            graph_->collectionView()->cellForItemAtIndexPath(std::make_shared<QFIndexPath>(0, i)));
    }
    std::shared_ptr<LapTimerAppGraphView> graph_;
};

// The middle of the plotting height: 76 · 0.5 + 4 = 42.
constexpr float kMid = float((kHeight - 8 - kLabelBand) * 0.5 + 4);

// A dot stands at 76 · (1 − time / range) + 4. One lap of 10 s gets a range of 20, which puts it
// in the middle at 42. With 10, 30 and 30 the range is the longest lap, and the first dot is at 76
// · 2/3 + 4, about 54.7. Of two equal longest laps the earlier one, index 1, counts as the
// slowest.
TEST_F(LapGraphTest, TheRangeAndExtremesFollowTheLaps) {
    showGraph();
    struct Case {
        std::vector<double> laps;
        double range;
        uint32_t minLap, maxLap;
        float firstDotY;
    } cases[] = {
        {{}, 0, 0, 0, kMid},
        {{10}, 20, 0, 0, kMid},
        {{10, 30, 30}, 30, 0, 1, float((kHeight - 8 - kLabelBand) * (1 - 10.0 / 30) + 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.laps.size());
        setLaps(c.laps);
        EXPECT_EQ(graph_->graphRange(), c.range);
        EXPECT_EQ(graph_->collectionView()->numberOfItemsInSection(0), int64_t(c.laps.size() + 1));
        // Without laps there is no shortest or longest one, so the indices are not compared.
        if (!c.laps.empty()) {
            EXPECT_EQ(graph_->minLap(), c.minLap);
            EXPECT_EQ(graph_->maxLap(), c.maxLap);
        }
        ASSERT_TRUE(column(0));
        EXPECT_FLOAT_EQ(column(0)->dotView()->center().y, c.firstDotY);
        // Without laps column 0 belongs to the running lap; its dot is placed in the middle but
        // hidden.
        EXPECT_EQ(column(0)->dotView()->isHidden(), c.laps.empty());
        EXPECT_TRUE(column(0)->lineView()->isHidden());
    }
    // The three laps of the last row are still set. Index 3 is therefore the running lap, while −1
    // and 4 lie outside and give 0.
    EXPECT_EQ(graph_->lapTimeForIndex(-1), 0);
    graph_->setCurrentLapTime(7);
    EXPECT_EQ(graph_->lapTimeForIndex(3), 7);
    EXPECT_EQ(graph_->lapTimeForIndex(4), 0);
    // An empty list clears the range and hides the running lap's time.
    graph_->setShouldDisplayCurrentLapTime(true);
    // The label is first brought up with laps present, so that finding it hidden afterwards shows
    // that the empty list hid it.
    graph_->setCurrentLapTime(8);
    EXPECT_FALSE(graph_->currentLapLabel()->isHidden());
    setLaps({});
    EXPECT_EQ(graph_->graphRange(), 0);
    EXPECT_TRUE(graph_->currentLapLabel()->isHidden());
    // No laps: the running lap shows no time.
    graph_->setCurrentLapTime(9);
    EXPECT_TRUE(graph_->currentLapLabel()->isHidden());
}

// The running lap never stretches the scale. At 45 s with a range of 30 its dot would be at 76 ·
// (1 − 1.5) + 4 = −34, so it is held at 4.
TEST_F(LapGraphTest, ARunningLapBeyondTheRangeIsPinnedAtTheTopAndRedOnceSlowest) {
    showGraph();
    graph_->setShouldDisplayCurrentLapTime(true);
    setLaps({10, 30, 30});
    EXPECT_EQ(column(1)->dotView()->backgroundColor(), UIColor::systemRedColor());
    // 25 s lies between the best lap of 10 and the worst of 30, so the running dot has no special
    // colour yet.
    graph_->setCurrentLapTime(25);
    EXPECT_EQ(column(3)->dotView()->backgroundColor(), UIColor::whiteColor());
    graph_->setCurrentLapTime(45);
    EXPECT_FLOAT_EQ(column(3)->dotView()->center().y, 4);
    EXPECT_EQ(graph_->graphRange(), 30);
    EXPECT_EQ(column(3)->dotView()->backgroundColor(), UIColor::systemRedColor());
    // There is one slowest dot at a time: when the running lap takes over the red, the finished
    // lap that had it turns white.
    EXPECT_EQ(column(1)->dotView()->backgroundColor(), UIColor::whiteColor());
    // Near the top the label stops at the edge; it ends 4 points left of the column's right edge.
    auto label = graph_->currentLapLabel();
    EXPECT_EQ(label->frame().origin.y, 0);
    // The running lap is column 3 and there is no inset, so its right edge is at four times the
    // spacing.
    EXPECT_NEAR(CGRectGetMaxX(label->frame()), 4 * graph_->lapSpacing() - 4, 0.5);
    EXPECT_EQ(label->superview(), graph_->collectionView());
}

// A single lap is neither best nor worst and stays white. When all laps are equal each is both,
// and green wins over red.
TEST_F(LapGraphTest, DotsMarkTheBestAndWorstFromTwoLapsAndEqualLapsAreGreen) {
    showGraph();
    struct Case {
        std::vector<double> laps;
        std::vector<std::shared_ptr<UIColor>> colours;
    } cases[] = {
        {{12}, {UIColor::whiteColor()}},
        {{12, 9, 15}, {UIColor::whiteColor(), UIColor::systemGreenColor(), UIColor::systemRedColor()}},
        {{10, 10}, {UIColor::systemGreenColor(), UIColor::systemGreenColor()}},
    };
    for (const Case &c : cases) {
        setLaps(c.laps);
        for (size_t i = 0; i < c.laps.size(); ++i)
            EXPECT_EQ(column(int64_t(i))->dotView()->backgroundColor(), c.colours[i]) << c.laps.size() << " " << i;
        // The dashed average line from two laps on, never in the first column.
        if (c.laps.size() >= 2) {
            ASSERT_TRUE(column(1)->avgLineView());
            EXPECT_FALSE(column(1)->avgLineView()->isHidden());
            EXPECT_EQ(column(1)->avgLineView()->frame().size.height, UIScreen::mainScreen()->scale());
        }
        // The first column may have no average line at all or a hidden one; both are accepted.
        if (auto avg = column(0)->avgLineView()) {
            EXPECT_TRUE(avg->isHidden());
        }
    }
}

// The running lap can still beat the best of 10 s until it reaches that time, so the pulse runs at
// 3 and 4 and is gone at exactly 10.
TEST_F(LapGraphTest, TheRunningDotPulsesWhileFasterThanTheBestLap) {
    showGraph();
    setLaps({10, 12});
    auto running = column(2);
    graph_->setCurrentLapTime(3);
    auto layer = running->dotView()->layer();
    ASSERT_EQ(layer->animationList().size(), 1u);
    auto pulse = layer->animationList().front().second;
    // The animation runs back and forth without end, so half a second each way makes a full pulse
    // of one second.
    EXPECT_TRUE(pulse->autoreverses());
    EXPECT_TRUE(pulse->repeatsForever());
    EXPECT_EQ(pulse->duration(), 0.5);
    // Ticks do not restart it.
    graph_->setCurrentLapTime(4);
    // Comparing the animation object itself shows that the later time left it alone; a restarted
    // one would look the same by its properties.
    EXPECT_EQ(layer->animationList().front().second, pulse);
    graph_->setCurrentLapTime(10);
    EXPECT_TRUE(layer->animationList().empty());
    // 10 s equals the best lap and is below the worst of 12, so the dot goes back to plain white.
    EXPECT_EQ(running->dotView()->backgroundColor(), UIColor::whiteColor());
}

// The column counts from 0 and the lap number is one more. Past 100, whole hundreds are written
// out and the others keep their last two digits: column 109 is lap 110 and shows "10", column 199
// shows "200".
TEST_F(LapGraphTest, LapNumbersKeepTwoDigitsPastAHundredAndShowHundredsSmaller) {
    struct Case {
        int32_t column;
        const char *text;
    } cases[] = {{0, "1"}, {98, "99"}, {99, "100"}, {100, "01"}, {109, "10"}, {199, "200"}, {200, "01"}};
    for (const Case &c : cases) EXPECT_EQ(LapTimerAppGraphLapNumberText(c.column), c.text) << c.column;

    showGraph();
    // 120 laps give 121 columns, enough for the columns around the hundredth to be scrolled into
    // view.
    std::vector<double> laps(120, 5.0);
    setLaps(laps);
    // The strip scrolled to the running lap; columns 99 to 101 are near it.
    auto cv = graph_->collectionView();
    cv->setContentOffset({99 * graph_->lapSpacing(), 0});
    input::settle();
    ASSERT_TRUE(column(99));
    ASSERT_TRUE(column(100));
    // "100" has three digits and gets 15 · 0.84 = 12.6 points, while "01" in the next column is
    // back at full size.
    EXPECT_FLOAT_EQ(column(99)->lapLabel()->font()->pointSize(), 15 * 0.84f);
    EXPECT_FLOAT_EQ(column(100)->lapLabel()->font()->pointSize(), 15);
    EXPECT_EQ(column(100)->lapLabel()->text(), "01");
    // The running lap's number is white, the others grey.
    EXPECT_EQ(column(100)->lapLabel()->textColor(), UIColor::grayColor());
}

// The direction is set before the graph is built. The loop compares each column with its right
// neighbour, up to the running lap in column 3.
TEST_F(LapGraphTest, ColumnsRunLeftToRightUnderARightToLeftLanguage) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    showGraph();
    setLaps({5, 6, 7});
    EXPECT_EQ(graph_->collectionView()->semanticContentAttribute(), 3);
    for (int64_t i = 0; i < 3; ++i) EXPECT_LT(column(i)->frame().origin.x, column(i + 1)->frame().origin.x);
    EXPECT_EQ(column(3)->lapLabel()->textColor(), UIColor::whiteColor());
    // Lower columns lie above higher ones.
    auto &subs = graph_->collectionView()->subviewList();
    // Gives a view's place in the list of subviews; a later place means it is drawn above the
    // earlier ones.
    auto at = [&](const std::shared_ptr<UIView> &v) { return std::find(subs.begin(), subs.end(), v) - subs.begin(); };
    EXPECT_GT(at(column(0)), at(column(1)));
    EXPECT_GT(at(column(1)), at(column(3)));
    // The direction is shared by the whole application, so it is put back for the tests that
    // follow.
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
}

// Laps of 10, 20 and 5 s make one line rise and the next fall, so both slopes are covered. The
// loop starts at 1 because the first column has no dot before it, and ends with the running lap in
// column 3.
TEST_F(LapGraphTest, EachLineRunsFromItsDotToThePreviousOne) {
    showGraph();
    setLaps({10, 20, 5});
    for (int64_t i = 1; i <= 3; ++i) {
        auto cell = column(i), previous = column(i - 1);
        auto line = cell->lineView();
        ASSERT_FALSE(line->isHidden());
        // The line's far end, in the strip's coordinates, is the previous dot.
        CGPoint start = cell->convertPointToView(line->center(), graph_->collectionView());
        CGAffineTransform t = line->transform();
        CGFloat len = line->bounds().size.width;
        // The transform's a and b are the direction of the line's own x axis, so going the line's
        // length that way from its start gives its far end. This works because the line is just
        // turned, not scaled.
        CGPoint end{start.x + t.a * len, start.y + t.b * len};
        CGPoint dot = cell->convertPointToView(cell->dotView()->center(), graph_->collectionView());
        CGPoint before = previous->convertPointToView(previous->dotView()->center(), graph_->collectionView());
        EXPECT_NEAR(start.x, dot.x, 0.01) << i;
        EXPECT_NEAR(start.y, dot.y, 0.01) << i;
        EXPECT_NEAR(end.x, before.x, 0.01) << i;
        EXPECT_NEAR(end.y, before.y, 0.01) << i;
    }
}

}  // namespace
