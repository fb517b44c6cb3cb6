/*
 * Checks the graph face as a whole: where the graph, the big time and the label column stand with
 * and without laps, and which texts they show. Laps are made by moving the test clock and calling
 * the shared model, and the face follows once the pending work has run. Some tests show the face
 * first to watch it change, others record laps first so that it appears in its final layout.
 */
#include <gtest/gtest.h>

#include "apps/clock/stopwatch/graph_face.h"
#include "apps/clock/stopwatch/tests/face_fixture.h"

using namespace stopwatch_testing;

namespace {

// Adds the graph face and a way to record laps of a chosen length to the common fixture.
class GraphFaceTest : public FaceTestCase {
  protected:
    std::shared_ptr<LapTimerAppGraphViewController> showGraphFace() {
        return show(make<LapTimerAppGraphViewController>(LapTimerAppGraphViewController::runtimeClass(), "init"_sel));
    }
    // The clock moves first, so the lap just ending gets at least this many seconds. The stopwatch
    // has to be running already.
    void lap(double after) {
        moveClock(after);
        model()->lap();
        input::settle();
    }
};

// Follows the face from no laps to nine and back. The graph's left edge starts 64 points from the
// right, moves left with the laps and stops at 0.
TEST_F(GraphFaceTest, EachLapMovesTheGraphLeftUntilItReachesTheEdge) {
    auto face = showGraphFace();
    CGFloat W = face->view()->frame().size.width;
    auto graph = face->graphView();
    EXPECT_EQ(graph->frame().origin.x, W - 64);
    EXPECT_FALSE(face->inLapsView());
    EXPECT_TRUE(face->labelBGView()->isHidden());
    EXPECT_EQ(face->kuic_applicationStatusBarItem()->title(), "Graph");
    model()->start();
    input::settle();
    lap(10);
    // Lets the move to the laps layout finish; the positions below are its end values.
    advance(0.25);
    input::settle();
    // The first lap: the label column's width and one lap's spacing.
    EXPECT_EQ(graph->frame().origin.x, W - 64 - 31 - graph->lapSpacing());
    EXPECT_TRUE(face->inLapsView());
    EXPECT_FALSE(face->labelBGView()->isHidden());
    EXPECT_TRUE(face->statusBarAssertion());
    // The big time is scaled to half, and its frame, which includes the scale, has to touch the
    // top left corner.
    EXPECT_EQ(face->elapsedTimeLabel()->transform(), CGAffineTransformMakeScale(0.5f, 0.5f));
    EXPECT_EQ(face->elapsedTimeLabel()->frame().origin, (CGPoint{0, 0}));
    // Eight more laps make nine, enough to bring the graph to the edge.
    for (int i = 0; i < 8; ++i) lap(1);
    advance(0.25);
    input::settle();
    EXPECT_EQ(graph->frame().origin.x, 0);
    EXPECT_EQ(graph->lapCount(), 9u);

    // A reset returns the big time and lets the status bar go.
    model()->stop();
    model()->reset();
    input::settle();
    // The way back is animated as well, so the frames are compared after it has ended.
    advance(0.25);
    input::settle();
    EXPECT_FALSE(face->inLapsView());
    EXPECT_FALSE(face->statusBarAssertion());
    // Counts the assertions held anywhere, so one that the face forgot without releasing would
    // show up here.
    EXPECT_EQ(KUICStatusBarAppContextViewAssertion::_heldCount(), 0u);
    EXPECT_TRUE(face->labelBGView()->isHidden());
    EXPECT_EQ(face->elapsedTimeLabel()->transform(), CGAffineTransformIdentity);
    EXPECT_EQ(face->elapsedTimeLabel()->frame().origin.x, 10);
    EXPECT_EQ(graph->frame().origin.x, W - 64);
    EXPECT_EQ(face->kuic_applicationStatusBarItem()->title(), "Graph");
}

// The lap is recorded before the face is shown, so the face comes up in its laps layout and no
// animation has to be waited for.
TEST_F(GraphFaceTest, RightToLeftTheHalfSizeTimeEndsAtTheRightEdge) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    model()->start();
    lap(5);
    auto face = showGraphFace();
    EXPECT_TRUE(face->inLapsView());
    EXPECT_NEAR(CGRectGetMaxX(face->elapsedTimeLabel()->frame()), face->view()->bounds().size.width, 0.01);
    // The direction belongs to the whole application and would carry over to other tests. The
    // checks above do not end the test when they fail, so this line is still reached.
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
}

// The laps of about 1, 1 and 40 s average about 14 s, well below the middle of the graph, yet the
// label may not overlap the one for the shortest lap. Since y grows downwards, the top label's
// lower edge has the smaller value.
TEST_F(GraphFaceTest, TheAverageLabelStaysBetweenTheOthers) {
    model()->start();
    for (double l : {1.0, 1.0, 40.0}) lap(l);
    auto face = showGraphFace();
    auto avg = face->avgTimeLabel(), top = face->maxTimeLabel(), bottom = face->minTimeLabel();
    EXPECT_GE(avg->frame().origin.y, CGRectGetMaxY(top->frame()));
    EXPECT_LE(CGRectGetMaxY(avg->frame()), bottom->frame().origin.y);
    // The top label shows the upper end of the graph's range, not a lap time looked up separately.
    EXPECT_EQ(top->text(), face->formatTimeInterval(face->graphView()->graphRange()));
    // The shortest lap: a second of the test's clock and what really passed.
    const double shortest = model()->minLapTime();
    EXPECT_GE(shortest, 1.0);
    EXPECT_LT(shortest, 40.0);
    EXPECT_EQ(bottom->text(), face->formatTimeInterval(shortest));
}

// The unit grows with the time: below a second two decimals without a leading zero, below ten one
// decimal, then whole seconds, minutes and hours, with the rest dropped, so 75 s is "1m" and 3725
// s is "1h". A negative time is shown as zero, and one that is not a number gives no text.
TEST_F(GraphFaceTest, ShortIntervalsHaveTheirOwnTexts) {
    auto face = showGraphFace();
    struct Case {
        double t;
        const char *text;
    } cases[] = {{0.25, ".25"}, {0.999, ".100"}, {-3, ".00"},   {5.5, "5.5s"}, {10, "10s"},
                 {75, "1m"},    {3725, "1h"},     {NAN, ""}};
    for (const Case &c : cases) EXPECT_EQ(face->formatTimeInterval(c.t), c.text) << c.t;
    // A format with another conversion is not filled in.
    EXPECT_FALSE(LapTimerAppFormatUnsigned("%s", 3));
    EXPECT_FALSE(LapTimerAppFormatUnsigned("%u %u", 3));
    EXPECT_FALSE(LapTimerAppFormatDouble("%n", 3));
    // The doubled percent sign is no conversion, so this format has one: "%%" gives "%" and "%02u"
    // gives "03".
    EXPECT_EQ(LapTimerAppFormatUnsigned("%%%02u", 3), std::optional<std::string>("%03"));
}

// The tick is called directly, so exactly one update happens between two looks at the label.
TEST_F(GraphFaceTest, TheTimeIsMeasuredAgainOnlyWhenItsLengthChanges) {
    auto face = showGraphFace();
    auto label = face->elapsedTimeLabel();
    model()->start();
    moveClock(1);
    face->digitalTimeTick();
    CGRect before = label->frame();
    // Makes the label 7 points wider than its text needs. The extra width serves as a mark: it
    // survives as long as the face does not measure again.
    label->setFrame({before.origin, {before.size.width + 7, before.size.height}});
    moveClock(1);
    face->digitalTimeTick();
    EXPECT_EQ(label->frame().size.width, before.size.width + 7) << "same length: kept";
    // Takes the time past ten minutes, where its text becomes longer and the marked width has to
    // go.
    moveClock(600);
    face->digitalTimeTick();
    EXPECT_NE(label->frame().size.width, before.size.width + 7) << "longer: measured";
}

// The flag is set before the face is built, because it decides which views are added at all. The
// views left out still exist, they just have no superview. The label column stays hidden even
// though a lap has been recorded.
TEST_F(GraphFaceTest, TheLaunchImageHasOnlyTheHiddenColumn) {
    UIApplication::sharedApplication()->_setShouldMakeUIForDefaultPNG(true);
    model()->start();
    lap(3);
    auto face = showGraphFace();
    EXPECT_FALSE(face->graphView()->superview());
    EXPECT_FALSE(face->elapsedTimeLabel()->superview());
    EXPECT_FALSE(face->lapLabel()->superview());
    EXPECT_FALSE(face->maxTimeLabel()->superview());
    EXPECT_TRUE(face->labelBGView()->superview());
    EXPECT_TRUE(face->labelBGView()->isHidden());
}

}  // namespace
