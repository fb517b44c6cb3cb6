// The odometer number, the ring detail tile and the step tile on their own.

#include <gtest/gtest.h>

#include "apps/activity/UI/metric_tiles.h"
#include "apps/activity/UI/odometer.h"
#include "apps/activity/UI/ring_details_view.h"
#include "apps/activity/UI/tests/app_fixture.h"

using namespace apps;
using namespace apps::testing;

namespace {

using Tiles = FitRingsTest;

// Checks the small number views by giving them values and reading back their labels, fonts and
// frames. The odometer is taken through its font table and then through a roll on the hand-moved
// clock. The ring detail tiles are set up for a ring type first and given values after that; both
// steps decide the text, and several tests turn on what a tile remembers between two calls. The
// device variant and the layout direction are global, so they are set before the view they should
// affect is made.
TEST_F(Tiles, TheOdometerFontShrinksWithTheDigitsAndNeverVanishes) {
    // Up to three digits take the full size. Each further digit takes off 11 points in variant 0
    // and 8 in variant 1, and the size stops at 3: eight digits in variant 0 would give 47 - 55 =
    // -8, and ten in variant 1 would give 52 - 56 = -4.
    struct Case {
        uint32_t digits;
        float variant0, variant1;
    } cases[] = {{1, 47, 52}, {3, 47, 52}, {4, 36, 44}, {5, 25, 36}, {6, 14, 28}, {7, 3, 20}, {8, 3, 12}, {10, 3, 3}};
    for (const Case &c : cases) {
        setDeviceVariant(0);
        EXPECT_EQ(FLOdometerNumberView::fontSizeForOdometerNumberOfDigits(c.digits), c.variant0) << c.digits;
        // The same digit count is asked for again after the switch, so the size must be worked out
        // from the current variant and not kept from an earlier call.
        setDeviceVariant(1);
        EXPECT_EQ(FLOdometerNumberView::fontSizeForOdometerNumberOfDigits(c.digits), c.variant1) << c.digits;
    }
    // Zero still takes one digit, and the largest 32-bit value takes ten, the longest row the
    // odometer can need.
    EXPECT_EQ(FLOdometerNumberView::_numberOfDigitsInNumber(0), 1u);
    EXPECT_EQ(FLOdometerNumberView::_numberOfDigitsInNumber(999), 3u);
    EXPECT_EQ(FLOdometerNumberView::_numberOfDigitsInNumber(1000), 4u);
    EXPECT_EQ(FLOdometerNumberView::_numberOfDigitsInNumber(4294967295u), 10u);
}

TEST_F(Tiles, TheOdometerRollsSmallIncreasesAndRebuildsEverythingElse) {
    auto odometer = make<FLOdometerNumberView>(FLOdometerNumberView::runtimeClass(), "init"_sel);
    // The digit views are stored with the units first, so they are read backwards to give the
    // number as it is seen.
    auto digits = [&] {
        std::string out;
        auto row = odometer->digitViews();
        for (auto it = row.rbegin(); it != row.rend(); ++it) out += (*it)->currentVisibleLabel()->text();
        return out;
    };
    // Animation is asked for, but a jump this large is not rolled: the number and the digits are
    // right without any advance of the clock.
    odometer->changePresentedNumberToAnimated(297, true);
    EXPECT_EQ(odometer->currentNumber(), 297u);
    EXPECT_EQ(digits(), "297");
    // Three up rolls one step at a time, slower towards the end: 1/3, 1/2, 1 s.
    odometer->changePresentedNumberToAnimated(300, true);
    EXPECT_TRUE(odometer->_isAnimating());
    EXPECT_EQ(odometer->currentNumber(), 297u) << "a roll counts when a step completes";
    // Each advance goes about a hundredth of a second past the end of its step. In total that is
    // 0.34, 0.85 and 1.86 s against step ends at 0.333, 0.833 and 1.833 s.
    advance(0.34);
    EXPECT_EQ(odometer->currentNumber(), 298u);
    advance(0.51);
    EXPECT_EQ(odometer->currentNumber(), 299u);
    advance(1.01);
    EXPECT_EQ(odometer->currentNumber(), 300u);
    EXPECT_EQ(digits(), "300");
    EXPECT_FALSE(odometer->_isAnimating());
    // Four up, down, or to another digit count: presented at once.
    for (uint32_t n : {304u, 12u, 1000u, 0u}) {
        odometer->changePresentedNumberToAnimated(n, false);
        EXPECT_EQ(odometer->currentNumber(), n);
        // Comparing whole strings also catches digits left over from a longer number: after 1000,
        // a 0 must leave a single digit view.
        EXPECT_EQ(digits(), std::to_string(n));
    }
}

class RingDetails : public FitRingsTest {
  protected:
    // Type 0 is Move, 1 is Exercise and 2 is Stand. The width of 156 is the one the right-to-left
    // test calculates with.
    std::shared_ptr<FLActivityRingDetailsView> tile(int32_t type) {
        auto t = make<FLActivityRingDetailsView>(FLActivityRingDetailsView::runtimeClass(), "initWithFrame:"_sel,
                                                 CGRectMake(0, 0, 156, 58));
        t->setupForRingType(type);
        return t;
    }
};

TEST_F(RingDetails, TheFirstValuesShowEvenWhenZeroAndTheSameValuesChangeNothing) {
    auto move = tile(0);
    EXPECT_EQ(move->headerLabel()->text(), "Move");
    EXPECT_EQ(move->totalLabel()->text(), "0");
    // Zeros have to count as new the first time. A tile that merely compared them with its initial
    // zeros would keep showing "Move" and "0".
    move->setValueGoalPercentageAnimated(0, 0, 0, false);
    EXPECT_EQ(move->headerLabel()->text(), "Move 0%");
    EXPECT_EQ(move->totalLabel()->text(), "0/0 CAL");
    // The two numbers are rounded differently: 62.58 % goes to the nearest whole, 63, while 312.9
    // is cut to 312, so a goal is not shown as reached too early.
    move->setValueGoalPercentageAnimated(312.9, 500, 0.6258, false);
    EXPECT_EQ(move->headerLabel()->text(), "Move 63%");
    EXPECT_EQ(move->totalLabel()->text(), "312/500 CAL") << "rounded down";
    // Nothing is redone for the same values, whatever the animated flag.
    move->totalLabel()->setText("untouched");
    move->setValueGoalPercentageAnimated(312.9, 500, 0.6258, true);
    EXPECT_EQ(move->totalLabel()->text(), "untouched");
}

TEST_F(RingDetails, ATileSetUpForAnotherRingShowsItsValuesEvenWhenTheyMatchTheOldRings) {
    // A friend's empty day: every ring reads 0 of 0, and a spare tile of one
    // ring is taken for the next.
    auto tile = this->tile(0);
    tile->setValueGoalPercentageAnimated(0, 0, 0, false);
    ASSERT_EQ(tile->totalLabel()->text(), "0/0 CAL");
    // Setting up for another ring must forget the values shown before. Otherwise the equal zeros
    // below would be skipped and the Exercise tile would lack its "0/0 MIN".
    tile->setupForRingType(1);
    tile->setValueGoalPercentageAnimated(0, 0, 0, false);
    EXPECT_EQ(tile->headerLabel()->text(), "Exercise 0%");
    EXPECT_EQ(tile->totalLabel()->text(), "0/0 MIN");
    // Values given before the tile is set up are shown once it is.
    auto early = make<FLActivityRingDetailsView>(FLActivityRingDetailsView::runtimeClass(), "initWithFrame:"_sel,
                                                 CGRectMake(0, 0, 156, 58));
    early->setValueGoalPercentageAnimated(7, 12, 7.0 / 12, false);
    early->setupForRingType(2);
    early->setValueGoalPercentageAnimated(7, 12, 7.0 / 12, false);
    EXPECT_EQ(early->headerLabel()->text(), "Stand 58%");
    EXPECT_EQ(early->totalLabel()->text(), "7/12 HRS");
}

TEST_F(RingDetails, TheNumberAndTheUnitTakeTheirOwnFonts) {
    auto move = tile(0);
    move->setValueGoalPercentageAnimated(312.9, 500, 0.6258, false);
    auto text = move->totalLabel()->attributedText();
    ASSERT_NE(text, nullptr);
    auto fontAt = [&](size_t at) {
        auto attributes = text->attributesAtIndex(at);
        auto it = attributes.find(QFFontAttributeName);
        return it == attributes.end() ? nullptr : platform::runtime::cast<UIFont>(it->second);
    };
    // The first character belongs to the number and the last one to the unit.
    auto number = fontAt(0), unit = fontAt(text->string().size() - 1);
    ASSERT_NE(number, nullptr);
    ASSERT_NE(unit, nullptr);
    // Descriptions are compared instead of pointers, since two objects for the same font would
    // differ as pointers.
    EXPECT_NE(number->description(), unit->description()) << "short slash digits, small-capital unit";
}

TEST_F(RingDetails, ALongTotalShrinksToItsLineInsteadOfBeingCutOff) {
    for (int variant : {0, 1}) {
        setDeviceVariant(variant);
        const CGFloat cap = variant == 0 ? 94 : 110;
        auto move = tile(0);
        move->setValueGoalPercentageAnimated(312, 500, 0.624, false);
        move->layoutIfNeeded();
        // The height of a short total at full size is the yardstick for the long ones and for the
        // return to a short one.
        const CGFloat normal = move->totalLabel()->frame().size.height;
        for (double value : {150272.0, 99999999.0}) {
            move->setValueGoalPercentageAnimated(value, 500, value / 500, false);
            move->layoutIfNeeded();
            CGSize needed = move->totalLabel()->sizeThatFits(CGSizeZero);
            EXPECT_LE(needed.width, cap) << variant << " " << value << ": the whole total fits its line";
            EXPECT_GT(needed.height, normal / 3) << variant << " " << value;
            // The frame must be as wide as the whole text needs; a narrower one would cut it off
            // even though the font has shrunk.
            EXPECT_EQ(move->totalLabel()->frame().size.width, needed.width) << variant << " " << value;
        }
        // Each new total has to be fitted from the full size again. Fitting from the last size
        // used would leave the text small for good.
        move->setValueGoalPercentageAnimated(312, 500, 0.624, false);
        move->layoutIfNeeded();
        EXPECT_EQ(move->totalLabel()->frame().size.height, normal) << variant << ": a short total takes the full size again";
    }
}

TEST_F(RingDetails, TheStandTitleFollowsWheelchairUseAndKeepsThePercentage) {
    auto stand = tile(2);
    stand->setValueGoalPercentageAnimated(7, 12, 7.0 / 12, false);
    EXPECT_EQ(stand->headerLabel()->text(), "Stand 58%");
    EXPECT_EQ(stand->totalLabel()->text(), "7/12 HRS");
    // The title is rebuilt with the percentage the tile kept, as no new values are given.
    stand->setWheelchairUser(true);
    EXPECT_EQ(stand->headerLabel()->text(), "Roll 58%");
    stand->setWheelchairUser(false);
    EXPECT_EQ(stand->headerLabel()->text(), "Stand 58%");
    // Only the Stand tile changes its title.
    auto exercise = tile(1);
    exercise->setWheelchairUser(true);
    EXPECT_EQ(exercise->title(), "Exercise");
}

TEST_F(RingDetails, RightToLeftPutsTheRingOnTheRight) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    auto move = tile(0);
    move->setValueGoalPercentageAnimated(10, 500, 0.02, false);
    move->layoutIfNeeded();
    CGRect ring = move->ringView()->frame();
    // The ring is 30 wide and keeps 3.5 from the right edge, so it starts at 122.5. The title then
    // ends 4.5 before it, at 118.
    EXPECT_EQ(ring.origin.x, 156 - 3.5 - 30);
    EXPECT_EQ(move->headerLabel()->frame().origin.x + move->headerLabel()->frame().size.width, ring.origin.x - 4.5);
}

TEST_F(Tiles, TheStepTileShowsPushesForAWheelchairUser) {
    auto steps = make<FLStepView>(FLStepView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(0, 0, 156, 58));
    // Both numbers are given before the switch, so the tile has to keep the pushes while the steps
    // are showing. Wheelchair use then just swaps which pair is visible.
    steps->setSteps(8240);
    steps->setPushCount(310);
    EXPECT_EQ(steps->stepsValueLabel()->text(), "8,240");
    EXPECT_FALSE(steps->stepsLabel()->isHidden());
    EXPECT_TRUE(steps->pushCountLabel()->isHidden());
    steps->setWheelchairUser(true);
    EXPECT_TRUE(steps->stepsLabel()->isHidden());
    EXPECT_FALSE(steps->pushCountLabel()->isHidden());
    EXPECT_EQ(steps->pushCountValueLabel()->text(), "310");
}

}  // namespace
