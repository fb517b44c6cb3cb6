/*
 * Checks the hybrid stopwatch face: its three hands, the kerning of long times, the average label
 * beside the lap graph, the device measures, the launch image and the rebuild after a locale
 * change. The tests show a face through the shared fixture, drive it by its own setters, by the
 * shared model with a moved clock or by a notification, and then read the views back.
 */
#include <gtest/gtest.h>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/stopwatch/hybrid_face.h"
#include "apps/clock/stopwatch/tests/face_fixture.h"
#include "platform/notify/center.h"

using namespace stopwatch_testing;

namespace {

class HybridFaceTest : public FaceTestCase {
  protected:
    std::shared_ptr<LapTimerAppHybridViewController> showHybridFace() {
        return show(make<LapTimerAppHybridViewController>(LapTimerAppHybridViewController::runtimeClass(), "init"_sel));
    }
};

TEST_F(HybridFaceTest, TheThreeHandsTurnAtTheirRates) {
    auto face = showHybridFace();
    // Expected rotations in turns, whole turns dropped: the minutes hand goes round once in 1800
    // seconds, the seconds hand in 60 and the tenths hand in 1. So 4500 seconds is 2.5 turns of
    // the minutes hand, listed as 0.5.
    struct Case {
        double t;
        double minutes, seconds, tenths;  // turns
    } cases[] = {
        {4500, 0.5, 0, 0},
        {30.25, 30.25 / 60 / 30, 30.25 / 60, 0.25},
        {1800, 0, 0, 0},
        {0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        face->setAnalogElapsedTime(c.t);
        EXPECT_LT(angleDistance(rotationOf(face->minutesHandView()), c.minutes * 2 * M_PI), 1e-4) << c.t;
        EXPECT_LT(angleDistance(rotationOf(face->secondsHandView()), c.seconds * 2 * M_PI), 1e-4) << c.t;
        EXPECT_LT(angleDistance(rotationOf(face->tenthsHandView()), c.tenths * 2 * M_PI), 1e-4) << c.t;
    }
}

TEST_F(HybridFaceTest, TimesOverAHundredHoursAreKernedIn) {
    auto face = showHybridFace();
    auto label = face->elapsedTimeLabel();
    // Exactly 100 hours is still unkerned; one second more brings a kern of -1. No attributed text
    // at all also counts as unkerned.
    face->setDigitalElapsedTime(360000);
    EXPECT_FALSE(label->attributedText() && !label->attributedText()->runs().empty() &&
                 label->attributedText()->attributesAtIndex(0).count(QFKernAttributeName));
    face->setDigitalElapsedTime(360001);
    ASSERT_TRUE(label->attributedText());
    auto kern = platform::runtime::cast<platform::runtime::QFNumber>(
        label->attributedText()->attributesAtIndex(0)[QFKernAttributeName]);
    ASSERT_TRUE(kern);
    EXPECT_EQ(kern->doubleValue(), -1);
    EXPECT_EQ(label->text(), TSWFormatStopwatchTime(360001));
}

TEST_F(HybridFaceTest, TheAverageShowsFromTheFirstLapAndTheStripMakesRoomForIt) {
    auto face = showHybridFace();
    CGFloat W = face->view()->frame().size.width;
    auto graph = face->graphView();
    EXPECT_TRUE(face->avgTimeLabel()->isHidden());
    EXPECT_EQ(graph->collectionView()->frame().size.width, W - 6);
    model()->start();
    moveClock(12);
    model()->lap();
    input::settle();
    auto avg = face->avgTimeLabel();
    EXPECT_FALSE(avg->isHidden());
    EXPECT_EQ(avg->text(), "12s");
    EXPECT_NEAR(CGRectGetMaxX(avg->frame()), W - 4, 0.01);
    // The strip gives up width to the label: from W - 6 without an average to the label's left
    // edge less 11 points.
    EXPECT_NEAR(graph->collectionView()->frame().size.width, avg->frame().origin.x - 11, 0.01);
    EXPECT_EQ(graph->lapCount(), 1u);
    model()->stop();
    model()->reset();
    input::settle();
    EXPECT_TRUE(face->avgTimeLabel()->isHidden());
    EXPECT_EQ(graph->lapCount(), 0u);
    EXPECT_EQ(graph->graphRange(), 0);
}

TEST_F(HybridFaceTest, TheMeasuresFollowTheDeviceAndTheLaunchImageHasOnlyDials) {
    for (int64_t variant : {0, 1}) {
        // The variant goes in before the compact flag is reset, and both before the face is made,
        // since its measures are checked as built.
        setDeviceVariant(variant);
        KUICResetDeviceIsCompactForTesting();
        auto face = showHybridFace();
        EXPECT_EQ(face->minutesBackgroundView()->frame().origin.y, variant == 0 ? 21.5 : 24) << variant;
        EXPECT_EQ(face->graphView()->frame().size.height, variant == 0 ? 40 : 46) << variant;
        EXPECT_EQ(face->kuic_applicationStatusBarItem()->title(), "Hybrid");
        window_.reset();
    }
    // Set before the face is made, because the launch image leaves the live views out of the
    // hierarchy while still creating them.
    UIApplication::sharedApplication()->_setShouldMakeUIForDefaultPNG(true);
    auto face = showHybridFace();
    for (auto dial : {face->minutesBackgroundView(), face->secondsBackgroundView(), face->tenthsBackgroundView()})
        EXPECT_TRUE(dial->superview());
    for (auto hand : {face->minutesHandView(), face->secondsHandView(), face->tenthsHandView()})
        EXPECT_FALSE(hand->superview());
    EXPECT_FALSE(face->elapsedTimeLabel()->superview());
    EXPECT_FALSE(face->avgTimeLabel()->superview());
    EXPECT_FALSE(face->graphView()->superview());
}

TEST_F(HybridFaceTest, ALocaleRebuildReplacesTheDialsUnderTheirHands) {
    auto face = showHybridFace();
    // Holding the old dial keeps it alive past the rebuild, so its address cannot be reused and
    // its missing superview can be checked.
    auto old = face->secondsBackgroundView();
    CGRect frame = old->frame();
    platform::notify::Center::defaultCenter().post(TTARebuildLocalizedUI);
    ASSERT_NE(face->secondsBackgroundView(), old);
    EXPECT_FALSE(old->superview());
    EXPECT_EQ(face->secondsBackgroundView()->frame(), frame);
    auto &subs = face->view()->subviewList();
    // Position in the subview list, where later views lie on top. A dial missing from the list
    // gets the end position and fails the checks.
    auto at = [&](const std::shared_ptr<UIView> &v) { return std::find(subs.begin(), subs.end(), v) - subs.begin(); };
    EXPECT_LT(at(face->secondsBackgroundView()), at(face->secondsHandView()));
    EXPECT_LT(at(face->minutesBackgroundView()), at(face->minutesHandView()));
}

}  // namespace
