/*
 * Checks the analog face from its hand arithmetic up to its two layouts, the single dial with the
 * elapsed time and the multi-dial one with the lap table. Most tests show a real face through the
 * fixture, drive it with taps, swipes or direct transitions, and then read frames, transforms and
 * text back. Layout changes are animated, so finishAnimations() has to run before the end state is
 * checked. Expected positions depend on the fixture's device variant and artwork.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "apps/clock/shared/localized_images.h"
#include "apps/clock/stopwatch/analog_face.h"
#include "apps/clock/stopwatch/tests/face_fixture.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"

using namespace stopwatch_testing;

namespace {

class AnalogFaceTest : public FaceTestCase {};

TEST(AnalogHandsTest, EachHandTurnsAtItsOwnRate) {
    // The minutes hand turns once in 1800 s, the seconds and lap hands once in 60 s, the tenths
    // hand once a second. So 90 s gives 90/1800 = 1/20 of a turn for minutes and a half turn for
    // seconds, and 1800 s brings every hand back to zero. The 80/75 case has different times,
    // showing that the lap hand follows the lap alone: 15/60 = 0.25.
    struct Case {
        double seconds, lap;
        float minutes, large, lapHand, tenths;  // turns
    } cases[] = {
        {0, 0, 0, 0, 0, 0},
        {90, 90, 1.0f / 20, 0.5f, 0.5f, 0},
        {1800, 0, 0, 0, 0, 0},
        {2700, 0, 0.5f, 0, 0, 0},
        {80, 75, 80.0f / 1800, 20.0f / 60, 0.25f, 0},
        {12.25, 12.25, 12.25f / 1800, 12.25f / 60, 12.25f / 60, 0.25f},
    };
    for (const Case &c : cases) {
        auto f = LapTimerAppHandFractionsForTime(c.seconds, c.lap);
        SCOPED_TRACE(c.seconds);
        EXPECT_FLOAT_EQ(f.minutes, c.minutes);
        EXPECT_FLOAT_EQ(f.seconds, c.large);
        EXPECT_FLOAT_EQ(f.lap, c.lapHand);
        EXPECT_FLOAT_EQ(f.tenths, c.tenths);
    }
    // A half turn points straight down, a quarter to the right (clockwise).
    EXPECT_FLOAT_EQ(LapTimerAppHandAngle(0.5f), float(M_PI));
    EXPECT_FLOAT_EQ(LapTimerAppHandAngle(0.25f), float(M_PI / 2));
    // The b entry of a rotation matrix is the sine of the angle, here sin(90°) = 1. Being
    // positive, it turns clockwise on a screen whose y axis points down.
    EXPECT_GT(CGAffineTransformMakeRotation(LapTimerAppHandAngle(0.25f)).b, 0.99f);
}

TEST_F(AnalogFaceTest, TheHandsShowTheModelsTimes) {
    auto face = showAnalogFace();
    // Creates the small seconds hand now; otherwise it would not exist until the first switch to
    // the multi-dial layout.
    face->_lazyLoadSecondarySubviews();
    for (auto hand : {face->minutesHandView(), face->secondsLargeHandView(), face->secondsLargeLapHandView()})
        EXPECT_EQ(rotationOf(hand), 0);
    // Taken before start(), so the measured span covers all the real time the model can add to the
    // 90 s.
    const auto started = std::chrono::steady_clock::now();
    model()->start();
    moveClock(90);
    model()->stop();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    // 90 s of the test's clock and what really passed meanwhile.
    const double elapsed = model()->currentTime();
    ASSERT_GE(elapsed, 90);
    ASSERT_LE(elapsed, 90 + took.count());
    face->tick();
    // The expected angles come from the model's own time, not from a flat 90 s, so a slow run does
    // not fail. At exactly 90 s this is 2π · 30/60 = π.
    const double seconds = 2 * M_PI * std::fmod(elapsed, 60) / 60;
    EXPECT_LT(angleDistance(rotationOf(face->secondsLargeHandView()), seconds), 0.01);
    EXPECT_LT(angleDistance(rotationOf(face->secondsLargeLapHandView()), seconds), 0.01);
    // No wrap is needed here, as about 90 s is far below the 1800 s of a full turn.
    EXPECT_LT(angleDistance(rotationOf(face->minutesHandView()), 2 * M_PI * elapsed / 1800), 0.01);
    // The small seconds hand turns with the large one, at the dials' ratio.
    EXPECT_LT(angleDistance(rotationOf(face->secondsHandView()), seconds), 0.01);
    // The transform joins a rotation with an even scale, so a = s·cos and b = s·sin, and their
    // hypotenuse is the scale s.
    CGAffineTransform t = face->secondsHandView()->transform();
    EXPECT_NEAR(std::hypot(t.a, t.b), face->scaleRatio(), 1e-4);
}

TEST_F(AnalogFaceTest, TheLayoutTableFollowsTheDevice) {
    for (int64_t variant : {0, 1}) {
        setDeviceVariant(variant);
        // Both resets come after the variant is set and before the face is built, so nothing
        // remembered from the previous round decides the layout.
        KUICResetDeviceIsCompactForTesting();
        LapTimerAppAnalogViewController::_resetLayoutForTesting();
        auto face = showAnalogFace();
        bool compact = variant == 0;
        SCOPED_TRACE(variant);
        EXPECT_EQ(face->largeContainerView()->frame().origin.y, compact ? 19.5 : 22);
        EXPECT_EQ(face->minutesBackgroundView()->frame().origin.y, compact ? 43 : 49);
        auto label = face->elapsedTimeLabel();
        // Compares the baseline, the frame's top plus the font's ascender, rather than the frame
        // itself.
        EXPECT_NEAR(label->frame().origin.y + label->font()->ascender(), compact ? 84.5 : 97.5, 0.5);
        EXPECT_EQ(face->kuic_applicationStatusBarItem()->title(), "Analog");
        EXPECT_EQ(face->buttonContainer()->style(), 1u);
        window_.reset();
    }
}

TEST_F(AnalogFaceTest, AHiddenTimeIsWrittenOnlyWhenForced) {
    auto face = showAnalogFace();
    auto label = face->elapsedTimeLabel();
    std::string shown = label->text();
    label->setAlpha(0);
    // With alpha 0 the plain setter leaves the old text in place; only the forced call writes
    // through.
    face->setElapsedTime(61);
    EXPECT_EQ(label->text(), shown);
    face->setElapsedTimeForced(61, true);
    EXPECT_EQ(label->text(), TSWFormatStopwatchTime(61));
}

TEST_F(AnalogFaceTest, TheLaunchImageHasDialsWithoutHandsOrTime) {
    // Set before the face is shown, because the face decides while building its views whether to
    // add hands and time.
    UIApplication::sharedApplication()->_setShouldMakeUIForDefaultPNG(true);
    auto face = showAnalogFace();
    EXPECT_TRUE(face->secondsLargeBackgroundView()->superview());
    EXPECT_TRUE(face->minutesBackgroundView()->superview());
    // The hands and the label are still created, only not added to a superview, so their getters
    // can be followed here.
    EXPECT_FALSE(face->secondsLargeHandView()->superview());
    EXPECT_FALSE(face->secondsLargeLapHandView()->superview());
    EXPECT_FALSE(face->minutesHandView()->superview());
    EXPECT_FALSE(face->elapsedTimeLabel()->superview());
}

TEST_F(AnalogFaceTest, ATapSwitchesToTheMultiDialLayoutAndBack) {
    auto face = showAnalogFace();
    CGFloat H = face->view()->frame().size.height, W = face->view()->frame().size.width;
    int posts = 0;
    bool endedBeforePost = false;
    platform::notify::Center::defaultCenter().addObserver(
        std::string(TSWAnalogLayoutDidChange), nullptr, nullptr,
        [&](const platform::notify::Notification &) {
            ++posts;
            // The post must come while showingTableView() still has its old value: false at the
            // first post, true at the second. Then both sides agree and the flag stays false.
            endedBeforePost = face->showingTableView() != (posts % 2 == 0);
        },
        this);
    EXPECT_FALSE(face->secondsBackgroundView());
    ASSERT_TRUE(input::tapView(face->secondsLargeBackgroundView()));
    // Created at the first tap, hidden ones parked below the screen.
    ASSERT_TRUE(face->secondsBackgroundView());
    auto table = face->tableView();
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(face->showingTableView());
    // The tap gesture is off while the animation runs, which is why the next tap leaves the post
    // count at 1.
    EXPECT_FALSE(face->tapGesture()->isEnabled());
    // A tap during the animation does nothing.
    input::tapView(face->minutesBackgroundView());
    EXPECT_EQ(posts, 1);
    finishAnimations();
    EXPECT_TRUE(face->showingTableView());
    EXPECT_TRUE(table->isFirstResponder());
    EXPECT_EQ(face->scaleRatio(), 3.0f);
    // The container shrinks by the inverse of scaleRatio(), here to a third.
    EXPECT_EQ(face->largeContainerView()->transform(), CGAffineTransformMakeScale(1.0f / 3, 1.0f / 3));
    EXPECT_EQ(face->largeContainerView()->frame().origin.y, 22);
    EXPECT_EQ(table->frame().origin.y, 80);
    EXPECT_EQ(table->frame().size.height, H - 80);
    // The rule sits 1.5 points above the table in both layouts: 80 - 1.5 here, and H - 1.5 when
    // the table is parked at H.
    EXPECT_EQ(face->separatorView()->frame().origin.y, 78.5);
    EXPECT_EQ(face->minutesBackgroundView()->center(), (CGPoint{25, 47}));
    EXPECT_EQ(face->tenthsBackgroundView()->center(), (CGPoint{W - 25, 47}));
    EXPECT_EQ(face->elapsedTimeLabel()->alpha(), 0);
    EXPECT_EQ(face->buttonContainer()->style(), 0u);

    // Back: the hidden time is brought up to date as it fades in.
    model()->start();
    moveClock(42);
    model()->stop();
    // Kept to show that the way back reuses the small dial instead of building another.
    auto seconds = face->secondsBackgroundView();
    ASSERT_TRUE(input::tapView(face->largeContainerView()));
    // Read before the animations finish, since the text has to be right from the start of the
    // fade.
    EXPECT_EQ(face->elapsedTimeLabel()->text(), TSWFormatStopwatchTime(model()->adjustedDigitalTime()));
    finishAnimations();
    EXPECT_EQ(posts, 2);
    EXPECT_FALSE(endedBeforePost);
    EXPECT_FALSE(face->showingTableView());
    EXPECT_FALSE(table->isFirstResponder());
    EXPECT_EQ(face->secondsBackgroundView(), seconds);
    EXPECT_EQ(table->frame().origin.y, H);
    EXPECT_EQ(face->separatorView()->frame().origin.y, H - 1.5);
    EXPECT_EQ(face->buttonContainer()->style(), 1u);
    // The observer captures this test's locals by reference, so it has to go before they do.
    platform::notify::Center::defaultCenter().removeObservers(this);
}

TEST_F(AnalogFaceTest, AnUpwardSwipeSwitchesBothWaysAndAButtonTouchNeither) {
    auto face = showAnalogFace();
    CGRect f = face->view()->frame();
    // y grows downwards, so moving from half the height to a fifth of it is an upward swipe.
    CGPoint low{f.size.width / 2, f.size.height * 0.5f}, high{f.size.width / 2, f.size.height * 0.2f};
    // Downwards is not this swipe.
    ASSERT_TRUE(input::swipe(high, low));
    // The small dial is created by the first switch, so its absence shows that none was started.
    EXPECT_FALSE(face->secondsBackgroundView());
    ASSERT_TRUE(input::swipe(low, high));
    finishAnimations();
    EXPECT_TRUE(face->showingTableView());
    ASSERT_TRUE(input::swipe(low, high));
    finishAnimations();
    EXPECT_FALSE(face->showingTableView());

    // The touch must reach the button, which starts the stopwatch, without also counting as a tap
    // on the face.
    ASSERT_TRUE(input::tapView(face->buttonContainer()->_smallRight()));
    finishAnimations();
    EXPECT_EQ(model()->state(), platform::timeapps::kStopwatchRunning);
    EXPECT_FALSE(face->showingTableView());
}

TEST_F(AnalogFaceTest, TheLapListTakesTheCrownOnlyInTheMultiDialLayout) {
    auto face = showAnalogFace();
    face->transitionToMultiDialLayout();
    finishAnimations();
    // One round of disappearing and appearing again. The table gives up first responder when the
    // face goes and takes it back only if the multi-dial layout is showing.
    face->_appearanceWill(false, false);
    face->_appearanceDid(false, false);
    EXPECT_FALSE(face->tableView()->isFirstResponder());
    face->_appearanceWill(true, false);
    face->_appearanceDid(true, false);
    EXPECT_TRUE(face->tableView()->isFirstResponder());
    face->transitionToSingleDialLayout();
    finishAnimations();
    face->_appearanceWill(false, false);
    face->_appearanceDid(false, false);
    face->_appearanceWill(true, false);
    face->_appearanceDid(true, false);
    EXPECT_FALSE(face->tableView()->isFirstResponder());
}

TEST_F(AnalogFaceTest, ALocaleRebuildReplacesDialsInPlaceAsTheLayoutShowsThem) {
    auto face = showAnalogFace();
    face->transitionToMultiDialLayout();
    finishAnimations();
    auto large = face->secondsLargeBackgroundView(), minutes = face->minutesBackgroundView();
    // Holding the old dials keeps their memory in use, so a new dial cannot get the same address
    // and pass for the old one.
    auto small = face->secondsBackgroundView(), tenths = face->tenthsBackgroundView();
    auto container = face->largeContainerView();
    auto indexIn = [](const std::shared_ptr<UIView> &v) {
        auto &subs = v->superview()->subviewList();
        return std::find(subs.begin(), subs.end(), v) - subs.begin();
    };
    // Read before the rebuild, because indexIn follows the superview and a replaced dial no longer
    // has one.
    auto smallIndex = indexIn(small), minutesIndex = indexIn(minutes);
    CGRect minutesFrame = minutes->frame(), smallFrame = small->frame();
    platform::notify::Center::defaultCenter().post(TTARebuildLocalizedUI);
    input::settle();
    ASSERT_NE(face->secondsLargeBackgroundView(), large);
    ASSERT_NE(face->secondsBackgroundView(), small);
    EXPECT_NE(face->minutesBackgroundView(), minutes);
    EXPECT_NE(face->tenthsBackgroundView(), tenths);
    EXPECT_FALSE(large->superview());
    EXPECT_EQ(indexIn(face->secondsBackgroundView()), smallIndex);
    EXPECT_EQ(indexIn(face->minutesBackgroundView()), minutesIndex);
    EXPECT_EQ(face->minutesBackgroundView()->frame(), minutesFrame);
    EXPECT_EQ(face->secondsBackgroundView()->frame(), smallFrame);
    // The multi-dial layout hides the large dial and scales the small one.
    EXPECT_EQ(face->secondsLargeBackgroundView()->alpha(), 0);
    EXPECT_EQ(face->secondsBackgroundView()->alpha(), 1);
    // The new dial must get the layout's scale at once, as no transition runs after a rebuild to
    // apply it.
    EXPECT_EQ(face->secondsBackgroundView()->transform(), CGAffineTransformMakeScale(3, 3));
    EXPECT_EQ(face->largeContainerView(), container);
}

TEST_F(AnalogFaceTest, WithoutSecondsDialArtworkTheDialsKeepTheirSize) {
    auto art = defaultArtwork();
    // Without this image there is no small dial size to compare with the large one, so the ratio
    // falls back to 1 and the container keeps the identity transform.
    art.erase("Hybrid_dial_seconds");
    writeBundle(art);
    // Installed before the face is built to catch its messages. The count of one also shows that
    // the transition does not log the missing artwork again.
    platform::log::MemorySink sink;
    auto face = showAnalogFace();
    face->transitionToMultiDialLayout();
    finishAnimations();
    EXPECT_EQ(face->scaleRatio(), 1.0f);
    EXPECT_EQ(face->largeContainerView()->transform(), CGAffineTransformIdentity);
    EXPECT_EQ(sink.count("No seconds dial artwork; the dials keep their size"), 1u);
}

}  // namespace
