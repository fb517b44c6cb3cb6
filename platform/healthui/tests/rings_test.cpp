/*
 * Checks the rings view from two sides: the pixels it paints and the animation records it leaves.
 * The fixture puts a three-ring view in the corner of a full-screen window and hands it back, so a
 * test can set fractions and reach the ring group behind them. Drawing is judged by sampling
 * single points of a rendered screen, and animation by the recorded key and end value and by a
 * clock the test moves itself.
 */
#include <gtest/gtest.h>

#include "platform/healthui/rings.h"
#include "platform/ui/tests/ui_fixture.h"

using namespace platform::ui;
using platform::healthui::VKRingGroupController;
using platform::healthui::VKRingsView;
using namespace platform::runtime::literals;

namespace {

struct Pixel {
    int r, g, b;
};

// Scales the point to device pixels, cuts it to whole numbers and reads one native 32-bit word
// with red in bits 16 to 23, as cairo's ARGB32 and RGB24 formats lay it out. The point must lie on
// the surface.
Pixel pixelAt(cairo_surface_t *s, double x, double y) {
    int stride = cairo_image_surface_get_stride(s);
    const uint8_t *data = cairo_image_surface_get_data(s);
    int px = static_cast<int>(x * kScreenScale), py = static_cast<int>(y * kScreenScale);
    uint32_t v = *reinterpret_cast<const uint32_t *>(data + py * stride + px * 4);
    return {int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
}

class Rings : public UITestCase {
  protected:
    std::shared_ptr<VKRingsView> show() {
        window_ = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window_->setBackgroundColor(UIColor::blackColor());
        auto rings = VKRingsView::ringsViewConfiguredForThreeRingsOnZidiz();
        rings->setFrame(CGRectMake(0, 0, 156, 176));
        window_->addSubview(rings);
        window_->makeKeyAndVisible();
        return rings;
    }
    // Held by the fixture so that the window outlives show() and lasts for the whole test.
    std::shared_ptr<UIWindow> window_;
};

TEST_F(Rings, AFractionFillsClockwiseFromTheTopOverItsTrack) {
    auto rings = show();
    auto group = rings->ringGroupList().front();
    rings->setActiveEnergyPercentageAnimated(0.25f, false);
    rings->setBriskPercentageAnimated(-1, false);
    rings->setMovingHoursPercentageAnimated(1.7f, false);
    input::settle();
    cairo_surface_t *s = renderScreen();
    // The Move ring: centre (78, 88), middle of its band 73 - 8.5 out.
    double r = 146 / 2.0 - 17 / 2.0;
    // With r = 64.5 the samples are (81, 23.5), (142.5, 91) and (13.5, 88). The second lies 3
    // points past three o'clock, so the end of a quarter fill has to reach a little beyond its
    // exact angle.
    Pixel top = pixelAt(s, 78 + 3, 88 - r), right = pixelAt(s, 78 + r, 88 + 3), left = pixelAt(s, 78 - r, 88);
    EXPECT_GT(top.r, 200) << "filled from the top";
    EXPECT_GT(right.r, 180) << "a quarter reaches three o'clock";
    EXPECT_LT(left.r, 120) << "the rest is the faint track";
    EXPECT_GT(left.r, 20);
    // The Stand ring (the innermost) is more than full: no gap anywhere.
    double inner = r - 2 * (17 + 1.5);
    // Two rings further in, each step 17 thick plus 1.5 apart: 64.5 - 37 = 27.5, which puts the
    // sample at (50.5, 88).
    Pixel standLeft = pixelAt(s, 78 - inner, 88);
    EXPECT_GT(standLeft.b, 150);
    cairo_surface_destroy(s);
    EXPECT_FLOAT_EQ(group->percentageOfRingAtIndex(2), 1.7f) << "kept as given";
    EXPECT_FLOAT_EQ(group->percentageOfRingAtIndex(1), -1.0f);
}

TEST_F(Rings, AnAnimatedFillIsRecordedAndCompletesOnTheClock) {
    auto rings = show();
    auto group = rings->ringGroupList().front();
    bool done = false;
    group->setPercentageOfRingAtIndexAnimatedDurationTimingFunctionCompletion(0.6f, 1, true, 0.5,
                                                                             VKRingGroupController::animationTimingFunction(),
                                                                             [&](bool finished) { done = finished; });
    EXPECT_FLOAT_EQ(group->percentageOfRingAtIndex(1), 0.6f) << "the final value at once";
    auto records = animationRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].key, "ringGroups.0.rings.1.percentage");
    EXPECT_EQ(records[0].to, "0.6");
    // 0.6 seconds passes the end of the 0.5 second animation.
    advance(0.6);
    EXPECT_TRUE(done);
    // Emptied first, so that the check below sees only what the unanimated set leaves.
    clearAnimationRecords();
    rings->setMovingHoursPercentageAnimated(0.5f, false);
    EXPECT_TRUE(animationRecords().empty());

    auto one = VKRingsView::ringsViewConfiguredForOneRingOnZidizOfTypeWithIcon(2, false);
    ASSERT_EQ(one->ringGroupList().size(), 1u);
    EXPECT_EQ(one->ringGroupList().front()->numberOfRings(), 1);
}

}  // namespace
