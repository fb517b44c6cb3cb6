// The introduction: it plays once (the backlight held meanwhile) and then
// lets the pages move; where the little rings, titles and descriptions
// stand at each page position; settling on a page; the indicator's
// colours; wheelchair texts; right to left; the animation's geometry; the
// summary's sentence; and the checked formatter of translated formats.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/tests/app_fixture.h"
#include "platform/health/store.h"

namespace health = platform::health;
using namespace apps;
using namespace apps::testing;
using platform::runtime::send;

namespace {

// Tests start either from launchIntoIntro, which brings the whole app up, or from a controller or
// view they make themselves. Time moves only as far as a test advances it, which is why the checks
// can sit just before and just after a deadline.
class Intro : public FitRingsTest {
  protected:
    void SetUp() override {
        FitRingsTest::SetUp();
        // The report belongs to the class and not to an instance, so it would otherwise carry over
        // from one test to the next.
        FLGSIntroViewController::_clearLaunchTestReportForTesting();
    }
    // The app launched for a user without a Move goal, on its introduction.
    std::shared_ptr<FLGSIntroViewController> launchIntoIntro() {
        // Cleared before the launch, so that the app finds no Move goal when it starts.
        EXPECT_TRUE(health::clearGoals(health::VKQuantityTypeIdentifierActiveEnergyBurned));
        auto d = launch(false);
        // A fatal assertion cannot be used in a function that returns a value, so failure is
        // handed back as null and each caller asserts on it.
        if (!d) return nullptr;
        auto root = d->_activityRootViewController();
        std::shared_ptr<FLGSIntroViewController> intro;
        // The lambda fetches the controller again on each try, and the order of its tests guards
        // against null. The played flag turns true when the animation starts, not when it ends, so
        // tests that need it finished must still advance the clock.
        EXPECT_TRUE(pumpUntil([&] {
            intro = platform::runtime::cast<FLGSIntroViewController>(root->introViewController());
            return intro && intro->isViewLoaded() && intro->hasPlayedIntroAnimation();
        }));
        // Frames are read straight after this helper, so layout has to be up to date first.
        runLayoutPass();
        return intro;
    }
    // Takes fractions and pages outside 0 to 4 as they are: with W 156, page 2.5 gives an offset
    // of 390.
    void scrollTo(const std::shared_ptr<FLGSIntroViewController> &intro, CGFloat page) {
        CGFloat W = intro->view()->bounds().size.width;
        intro->scrollView()->setContentOffset(CGPointMake(W * page, 0));
    }
};

TEST_F(Intro, PlaysOnceWithTheBacklightHeldThenTheScrollViewTakesTouches) {
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    EXPECT_FALSE(intro->scrollView()->isUserInteractionEnabled());
    ASSERT_NE(intro->backlightAssertion(), nullptr);
    EXPECT_EQ(intro->backlightAssertion()->reason(), "ActivityGetStartedAnimation");
    EXPECT_TRUE(intro->backlightAssertion()->preventsScreenOff());
    EXPECT_FALSE(intro->pageControl()->isHidden());
    CGFloat H = intro->view()->bounds().size.height;
    EXPECT_EQ(intro->pageControl()->frame().origin.y, H) << "waits below the bottom edge";
    advance(2.4);
    EXPECT_FALSE(intro->scrollView()->isUserInteractionEnabled()) << "not before 2.5 s";
    advance(0.2);
    EXPECT_TRUE(intro->scrollView()->isUserInteractionEnabled());
    advance(0.4);
    // At rest the control's bottom edge lies 12 points below that of the view.
    EXPECT_NEAR(intro->pageControl()->frame().origin.y, H - intro->pageControl()->frame().size.height + 12, 1e-3);
    advance(1.5);
    EXPECT_EQ(intro->backlightAssertion(), nullptr) << "ended by its 4 s time-out";
    auto app = UIApplication::sharedApplication();
    app->_resignActive();
    app->_becomeActive();
    advance(0.1);
    EXPECT_EQ(intro->backlightAssertion(), nullptr) << "a later activation does not play it again";
    // Lookups by name fail only at run time, so the registered names are checked here too.
    EXPECT_NE(FLGSIntroViewController::runtimeClass()->instanceVariable("_littleRingsView"), nullptr);
    EXPECT_NE(FLGSIntroViewController::runtimeClass()->instanceVariable("_scrollView"), nullptr);
    EXPECT_TRUE(FLGSActivityIntroductionAnimationViewController::runtimeClass()->instancesRespondToSelector("playWithCompletion:"_sel));
}

// The controller is made by hand because launchIntoIntro waits for the animation to have started,
// which cannot happen while the app is inactive.
TEST_F(Intro, AnInactiveAppPlaysItWhenItBecomesActiveOnce) {
    ASSERT_TRUE(health::clearGoals(health::VKQuantityTypeIdentifierActiveEnergyBurned));
    auto app = UIApplication::launch("FLFitRingsApplication", "FLFitRingsAppDelegate");
    ASSERT_NE(app, nullptr);
    app->_resignActive();
    auto intro = make<FLGSIntroViewController>(FLGSIntroViewController::runtimeClass(),
                                               "initWithHealthStore:wheelchairCharacteristicCache:"_sel,
                                               std::shared_ptr<VKHealthStore>(), std::shared_ptr<VKWheelchairUseCharacteristicCache>());
    // Called for its effect: asking for the view loads it, which has to come before it can appear.
    intro->view();
    intro->viewDidAppear(false);
    advance(0.1);
    EXPECT_FALSE(intro->hasPlayedIntroAnimation()) << "inactive: nothing plays";
    app->_becomeActive();
    advance(0.1);
    EXPECT_TRUE(intro->hasPlayedIntroAnimation());
    // The object itself is compared. Only about 0.2 seconds pass after the start, well within the
    // assertion's 4, so a second play would show up as a different assertion.
    auto first = intro->backlightAssertion();
    app->_resignActive();
    app->_becomeActive();
    advance(0.1);
    EXPECT_EQ(intro->backlightAssertion(), first) << "once";
}

TEST_F(Intro, TheLittleRingsTitlesAndDescriptionsFollowThePagePosition) {
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    advance(3);
    CGFloat W = intro->view()->bounds().size.width;
    // The expected left edge runs from W to 0 over the first page, rests at 0 from page 1 to page
    // 3, and runs on to -W by page 4.
    struct Case {
        CGFloat page;
        CGFloat ringsX;
    } cases[] = {{0, W}, {0.5f, W / 2}, {1, 0}, {2, 0}, {3, 0}, {3.5f, -W / 2}, {4, -W}};
    for (const Case &c : cases) {
        scrollTo(intro, c.page);
        EXPECT_NEAR(intro->littleRingsView()->frame().origin.x, c.ringsX, 1e-3) << "p = " << c.page;
        // This includes page 4, where the mode stays 0 only because the summary fits its page.
        EXPECT_EQ(intro->summaryView()->scrollView()->_crownIndicator()->crownIndicatorMode(), 0);
    }
    for (int j = 0; j < 3; ++j) {
        // Title and description j belong to page j + 1, as page 0 is the animation.
        scrollTo(intro, j + 1);
        EXPECT_NEAR(intro->titleLabels()[j]->frame().origin.x, 3.0f, 1e-3) << "title " << j;
        // The place is rounded to the view's scale, hence the tolerance of half a point around
        // 2.5.
        EXPECT_NEAR(intro->descriptionLabels()[j]->frame().origin.x, 2.5f, 0.5f) << "description " << j;
    }
    // One tint per page: white for the first and last, and the ring's own colour for the three
    // between.
    std::shared_ptr<UIColor> tints[] = {UIColor::whiteColor(), VUZOMetricColors::sedentaryColors()->nonGradientTextColor(),
                                        VUZOMetricColors::energyColors()->nonGradientTextColor(),
                                        VUZOMetricColors::briskColors()->nonGradientTextColor(), UIColor::whiteColor()};
    const auto &groups = intro->littleRingsView()->ringGroupList();
    for (int k = 0; k <= 4; ++k) {
        scrollTo(intro, k);
        // Setting the offset does not settle the page. This call stands in for the end of a swipe,
        // which updates the page control and the ring fills.
        intro->scrollViewDidEndDecelerating(intro->scrollView());
        EXPECT_EQ(intro->pageControl()->currentPage(), k);
        EXPECT_EQ(intro->pageControl()->currentPageIndicatorTintColor()->hexString(), tints[k]->hexString()) << "page " << k;
        if (k < 1 || k > 3) continue;
        // On page k the rings before k are in view and the newest is opaque. With W 156 and k 2,
        // ring 0 stands at 2 and is dimmed to 0.15, ring 1 stands at 54 in full, and ring 2 waits
        // off the page.
        for (int i = 0; i < 3; ++i) {
            if (i < k) {
                EXPECT_EQ(groups[i]->percentageOfRingAtIndex(0), 1.0f) << "page " << k << " ring " << i;
                // Ring centres count from the middle of the view, so half the width turns them
                // into distances from its left edge; 20 is the ring's radius.
                CGFloat left = groups[i]->center().x + 0.5f * intro->littleRingsView()->bounds().size.width - 20;
                EXPECT_NEAR(left, W * i / 3 + 2.0f, 1e-3);
                EXPECT_NEAR(groups[i]->opacityOfRingAtIndex(0), i == k - 1 ? 1.0f : 0.15f, 1e-5);
            } else {
                CGFloat left = groups[i]->center().x + 0.5f * intro->littleRingsView()->bounds().size.width - 20;
                EXPECT_GE(left, W) << "off-screen to the right";
            }
        }
    }
    // Offsets past either end settle on the nearest real page, 0 or 4.
    for (CGFloat beyond : {-0.7f, 6.3f}) {
        scrollTo(intro, beyond);
        intro->scrollViewDidEndDecelerating(intro->scrollView());
        EXPECT_EQ(intro->pageControl()->currentPage(), beyond < 0 ? 0 : 4);
    }
    // The page control's tap moves one page.
    scrollTo(intro, 1);
    // Settling first makes the control's page 1, so the change to 2 is a real step of one page.
    intro->scrollViewDidEndDecelerating(intro->scrollView());
    // A tap changes the control's page before its action is sent, and the test keeps that order.
    // The scroll is animated, so its end is read a second later.
    intro->pageControl()->setCurrentPage(2);
    intro->_changedPageIndex(intro->pageControl());
    advance(1);
    EXPECT_NEAR(intro->scrollView()->contentOffset().x, 2 * W, 1e-3);
}

// The little rings view and the introduction view where the page position
// puts them, and each little ring's opacity, fill (unless settling has set
// it) and left edge, and its glyph's alpha and place.
::testing::AssertionResult ringsStandAsThePagePutsThem(const std::shared_ptr<FLGSIntroViewController> &intro, bool settled = false) {
    CGFloat W = intro->view()->bounds().size.width, o = intro->scrollView()->contentOffset().x, p = o / W;
    CGFloat half = 0.5f * intro->littleRingsView()->bounds().size.width;
    // Two ranges, since the view enters from the right and leaves to the left. With W 156, offset
    // 78 gives 78, offset 390 gives 0 and offset 546 gives -78.
    CGFloat ringsX = o <= 2 * W ? std::clamp(W - o, 0.0f, W) : std::clamp(3 * W - o, -W, 0.0f);
    if (std::fabs(intro->littleRingsView()->frame().origin.x - ringsX) > 1e-3f)
        return ::testing::AssertionFailure() << "o = " << o << ", little rings at " << intro->littleRingsView()->frame().origin.x;
    // The introduction moves out with the first page and then stays parked at -W.
    if (std::fabs(intro->introController()->view()->frame().origin.x - std::clamp(-o, -W, 0.0f)) > 1e-3f)
        return ::testing::AssertionFailure() << "o = " << o << ", introduction at " << intro->introController()->view()->frame().origin.x;
    const auto &groups = intro->littleRingsView()->ringGroupList();
    for (size_t i = 0; i < 3; ++i) {
        CGFloat fi = static_cast<CGFloat>(i);
        // A ring fills while the page goes from i to i + 1 and fades to 0.15 over the page after
        // that. At p = 1.5, ring 1 is half full and opaque, and ring 0 is full with an opacity of
        // 0.575.
        CGFloat q = 0.15f + 0.85f * std::clamp(fi + 2 - p, 0.0f, 1.0f), v = std::clamp(p - fi, 0.0f, 1.0f);
        // The ring travels in with its page and stops at a + 3. With W 156 and ring 1, a is 51: at
        // p = 1.5 the left edge is 78 + 3 + 25.5 = 106.5, and at p = 2 it reaches 54, the resting
        // place, so the two parts meet without a jump.
        CGFloat a = W * fi / 3 - 1, left = std::max(a + 3, W * (fi + 1) - o + 3 + a * v);
        const auto &icon = intro->iconImageViews()[i];
        struct Check {
            const char *what;
            CGFloat is, shouldBe;
        } checks[] = {{"opacity", groups[i]->opacityOfRingAtIndex(0), q},
                      {"fill", groups[i]->percentageOfRingAtIndex(0), v},
                      {"left edge", groups[i]->center().x + half - 20, left},
                      {"glyph alpha", icon->alpha(), q},
                      {"glyph centre", icon->center().x, left + 20}};
        // The name is compared as a string_view because two char pointers would compare by
        // address. A settled page has its own fills, so only that check is left out.
        for (const Check &c : checks)
            if ((!settled || std::string_view(c.what) != "fill") && std::fabs(c.is - c.shouldBe) > 1e-3f)
                return ::testing::AssertionFailure() << "o = " << o << ", ring " << i << " " << c.what << " " << c.is << ", not " << c.shouldBe;
    }
    return ::testing::AssertionSuccess();
}

// Every 1-point step of a swipe, in either direction of layout: the
// titles, descriptions and little rings start where the page puts them and
// keep the size layout gave them, and none of them asks for layout again.
void expectASwipePlacesEveryStep(const std::shared_ptr<FLGSIntroViewController> &intro) {
    const auto &root = intro->view();
    CGFloat W = root->bounds().size.width;
    // The order gives the view number in a failure message: 0 to 2 are titles, 3 to 5 descriptions
    // and 6 the little rings.
    std::vector<std::shared_ptr<UIView>> moved(intro->titleLabels().begin(), intro->titleLabels().end());
    moved.insert(moved.end(), intro->descriptionLabels().begin(), intro->descriptionLabels().end());
    moved.push_back(intro->littleRingsView());
    // Sizes and heights are taken before the first step, since a swipe may change nothing but x.
    std::vector<CGSize> sizes;
    for (const auto &v : moved) sizes.push_back(v->frame().size);
    std::vector<CGFloat> ys;
    for (const auto &v : moved) ys.push_back(v->frame().origin.y);
    // Whole points are exact in floating point at this size, so adding 1 again and again does not
    // drift.
    for (CGFloat o = 0; o <= 4 * W; o += 1) {
        intro->scrollView()->setContentOffset(CGPointMake(o, 0));
        for (size_t j = 0; j < 3; ++j) {
            // How far the text's page still is from the left edge. Descriptions travel 1.33 times
            // as fast as titles: at 100 points a title stands at 103 and its description at 135.5
            // before rounding.
            CGFloat page = W * static_cast<CGFloat>(j + 1) - o;
            ASSERT_NEAR(intro->titleLabels()[j]->frame().origin.x, page + 3, 1e-3) << "o = " << o << ", title " << j;
            ASSERT_NEAR(intro->descriptionLabels()[j]->frame().origin.x, UIRoundToViewScale(1.33f * page + 2.5f, root), 1e-3)
                << "o = " << o << ", description " << j;
        }
        CGFloat ringsX = o <= 2 * W ? std::clamp(W - o, 0.0f, W) : std::clamp(3 * W - o, -W, 0.0f);
        ASSERT_NEAR(intro->littleRingsView()->frame().origin.x, ringsX, 1e-3) << "o = " << o;
        // The first offset is where layout left the content: no step.
        if (o > 0) {
            ASSERT_TRUE(ringsStandAsThePagePutsThem(intro));
        }
        for (size_t k = 0; k < moved.size(); ++k) {
            ASSERT_EQ(moved[k]->frame().size, sizes[k]) << "o = " << o << ", view " << k;
            ASSERT_EQ(moved[k]->frame().origin.y, ys[k]) << "o = " << o << ", view " << k;
            // A pending layout would mean that a step did more than move the view, and would bring
            // a layout pass into every point of a swipe.
            ASSERT_FALSE(moved[k]->needsLayout()) << "o = " << o << ", view " << k;
        }
    }
}

TEST_F(Intro, ASwipeInPointStepsPlacesTheTextsAndRingsAndKeepsTheirSizes) {
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    advance(3);
    // A fatal failure in the helper leaves only the helper, so the call comes last in the test.
    expectASwipePlacesEveryStep(intro);
}

// A step sets only what moved since the last one: what layout or settling
// set in between is still put back by the next step, in either direction.
TEST_F(Intro, ALayoutOrASettlingInMidSwipeIsPutRightByTheNextStep) {
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    advance(3);
    CGFloat W = intro->view()->bounds().size.width;
    const auto &groups = intro->littleRingsView()->ringGroupList();
    auto step = [&](CGFloat o) { intro->scrollView()->setContentOffset(CGPointMake(o, 0)); };
    // With W 156 the starts are 390 in both directions, 218 going forward and 562 going back, so
    // each of the three middle pages is settled on or crossed.
    struct Case {
        CGFloat from, by;
    } cases[] = {{std::round(2.5f * W), 1}, {std::round(2.5f * W), -1}, {std::round(1.4f * W), 1}, {std::round(3.6f * W), -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "from " << c.from << " by " << c.by);
        // Arriving by two steps makes the last step's values those of c.from, the very state that
        // the layout then disturbs.
        step(c.from - c.by);
        step(c.from);
        // Layout gives every ring a quarter fill and a place off the page,
        // and ends settled on the nearest page.
        intro->view()->setNeedsLayout();
        runLayoutPass();
        EXPECT_TRUE(ringsStandAsThePagePutsThem(intro, true));
        // One point changes the computed values very little or not at all, so a step that compared
        // only with its predecessor would leave what layout had set.
        step(c.from + c.by);
        EXPECT_TRUE(ringsStandAsThePagePutsThem(intro));
        // Settling fills the rings before the page and quarter-fills those
        // after it, which the next step replaces.
        intro->scrollViewDidEndDecelerating(intro->scrollView());
        step(c.from + 2 * c.by);
        EXPECT_TRUE(ringsStandAsThePagePutsThem(intro));
    }
    step(std::round(1.4f * W));
    intro->scrollViewDidEndDecelerating(intro->scrollView());
    EXPECT_EQ(groups[2]->percentageOfRingAtIndex(0), 0.25f) << "off-screen to the right while settled";
    // For ring 2 the fill is the page less 2, held at 0 or above, so it is 0 both at page 1.4 and
    // one point on. The 0.25 in between came from settling alone.
    step(std::round(1.4f * W) + 1);
    EXPECT_EQ(groups[2]->percentageOfRingAtIndex(0), 0.0f) << "the next step's fill, though unchanged since the last step";
}

TEST_F(Intro, ASwipeRightToLeftPlacesTheMirroredTextsAsWell) {
    // Set before the launch, so that the views are built for this direction.
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    advance(3);
    // Makes sure that the layout really is mirrored; otherwise the swipe would only repeat the
    // left-to-right test. The expected frames stay the same because the mirroring lies in the
    // transforms.
    ASSERT_EQ(intro->titleLabels()[0]->transform().a, -1);
    expectASwipePlacesEveryStep(intro);
}

TEST_F(Intro, AWheelchairChangeReTextsAndReFitsAndARepeatChangesNothing) {
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    std::string title = intro->titleLabels()[0]->text(), exercise = intro->descriptionLabels()[2]->text();
    EXPECT_EQ(title, "Stand");
    EXPECT_EQ(exercise, "Do 30 minutes of activity at a brisk walk or above.");
    intro->wheelchairUseCharacteristicCacheWheelchairUsageDidChange(nullptr, true);
    // The short advance gives queued work a turn before the texts are read.
    advance(0.01);
    EXPECT_EQ(intro->titleLabels()[0]->text(), "Roll");
    EXPECT_EQ(intro->descriptionLabels()[2]->text(), "Do 30 minutes of activity at a brisk push or above.");
    EXPECT_NE(intro->descriptionLabels()[0]->attributedText(), nullptr) << "fitted again";
    // The pointer is kept, not the text: fitting again would make a new string object even with
    // equal content.
    auto fitted = intro->descriptionLabels()[0]->attributedText();
    intro->wheelchairUseCharacteristicCacheWheelchairUsageDidChange(nullptr, true);
    advance(0.01);
    EXPECT_EQ(intro->descriptionLabels()[0]->attributedText(), fitted) << "the same value changes nothing";
}

TEST_F(Intro, RightToLeftMirrorsThePagesButNotTheTexts) {
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(true);
    auto intro = launchIntoIntro();
    ASSERT_NE(intro, nullptr);
    EXPECT_EQ(intro->view()->transform().a, -1);
    // The label's flip cancels that of the page around it, as -1 times -1 is 1.
    EXPECT_EQ(intro->titleLabels()[0]->transform().a, -1) << "flipped back to read normally";
    EXPECT_EQ(intro->summaryView()->transform().a, -1);
    EXPECT_EQ(intro->scrollView()->transform().a, 1);
    EXPECT_EQ(intro->littleRingsView()->transform().a, 1);
}

TEST_F(Intro, TheAnimationsGeometryPerVariantAndItsCompletionAtTwoAndAHalfSeconds) {
    for (int64_t variant : {0, 1}) {
        // The variant is set before the controller is made, so that sizes chosen at any point from
        // its creation on follow it.
        platform::ui::setDeviceVariant(variant);
        auto vc = make<FLGSActivityIntroductionAnimationViewController>(FLGSActivityIntroductionAnimationViewController::runtimeClass(),
                                                                        "init"_sel);
        auto v = vc->view();
        v->setFrame(UIScreen::mainScreen()->bounds());
        // Called by hand, since nothing presents this controller.
        vc->viewWillLayoutSubviews();
        const auto &groups = vc->ringsView()->ringGroupList();
        CGFloat D = variant == 1 ? 154 : 134, t = variant == 1 ? 17 : 15;
        for (int i = 0; i < 3; ++i) {
            // Each ring lies inside the one before, smaller by two thicknesses: 154, 120 and 86
            // for variant 1, and 134, 104 and 74 for variant 0.
            EXPECT_EQ(groups[i]->ringDiameter(), D - 2 * t * i);
            EXPECT_EQ(groups[i]->ringThickness(), t);
        }
        EXPECT_EQ(vc->titleLabel()->font()->pointSize(), variant == 1 ? 36.5f : 31.0f);
        int done = 0;
        vc->playWithCompletion([&] { ++done; });
        // The checks fall at 2.45 and 2.55 seconds, and a last one 2 seconds later would catch a
        // second call.
        advance(2.45);
        EXPECT_EQ(done, 0);
        advance(0.1);
        EXPECT_EQ(done, 1);
        advance(2);
        EXPECT_EQ(done, 1) << "once";
        EXPECT_EQ(vc->titleLabel()->frame().origin.y, variant == 1 ? 75.0f : 65.0f);
        EXPECT_EQ(vc->descriptionLabel()->frame().origin.y, variant == 1 ? 110.0f : 99.0f);
        EXPECT_EQ(vc->descriptionLabel()->frame().size.height, variant == 1 ? 70.0f : 55.0f);
        CGSize size = vc->ringsView()->bounds().size;
        // Stand, Move, Exercise from left to right, 45 points apart, 42 below the top.
        EXPECT_LT(groups[2]->center().x, groups[0]->center().x);
        // Index order is not screen order here: ring 2 is leftmost, then 0, then 1. The little
        // rings of the pages run from left to right by index instead.
        EXPECT_NEAR(groups[1]->center().x - groups[0]->center().x, 45, 1e-3);
        // The centre counts from the middle of the view, so half the height makes it a distance
        // from the top.
        EXPECT_NEAR(groups[0]->center().y + 0.5f * size.height, 42, 1e-3);
        EXPECT_EQ(groups[1]->ringDiameter(), 40);
        EXPECT_EQ(groups[1]->ringThickness(), 6);
        EXPECT_NEAR(vc->iconView(1)->center().y, 42, 1e-3);
        // A layout after the animation must not return the glyphs to where they started.
        vc->viewWillLayoutSubviews();
        EXPECT_NEAR(vc->iconView(1)->center().y, 42, 1e-3) << "layout leaves the moved glyphs";
    }
}

TEST_F(Intro, TheSummaryColoursTheRingWordsItFindsAndHintsTheCrownWhenTall) {
    auto summary = make<FLGSGettingStartedSummaryView>(FLGSGettingStartedSummaryView::runtimeClass(),
                                                       "initWithFrame:wheelchairCharacteristicCache:"_sel,
                                                       UIScreen::mainScreen()->bounds(), std::shared_ptr<VKWheelchairUseCharacteristicCache>());
    auto text = summary->descriptionLabel()->attributedText();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->string(), "Stand. Move. Exercise. Try to complete the rings every day.");
    // Positions 0 and 7 are the first letters of the first two ring words, and 30 falls in
    // "complete", which keeps the sentence's white.
    auto colour = [&](size_t at) { return platform::runtime::cast<UIColor>(text->attributesAtIndex(at)[QFForegroundColorAttributeName]); };
    EXPECT_EQ(colour(0)->hexString(), VUZOMetricColors::sedentaryColors()->nonGradientTextColor()->hexString());
    EXPECT_EQ(colour(7)->hexString(), VUZOMetricColors::energyColors()->nonGradientTextColor()->hexString());
    EXPECT_EQ(colour(30)->hexString(), UIColor::whiteColor()->hexString());
    // Layout decides whether scrolling is needed, so it has to run before the question is asked.
    summary->layoutSubviews();
    summary->shouldScrollIfNeeded(true);
    EXPECT_EQ(summary->scrollView()->_crownIndicator()->crownIndicatorMode(), 0) << "short: no hint";
    // The same view in a frame only 60 points high, too low even for the button and its margins.
    auto small = make<FLGSGettingStartedSummaryView>(FLGSGettingStartedSummaryView::runtimeClass(),
                                                     "initWithFrame:wheelchairCharacteristicCache:"_sel, CGRectMake(0, 0, 156, 60),
                                                     std::shared_ptr<VKWheelchairUseCharacteristicCache>());
    small->layoutSubviews();
    small->shouldScrollIfNeeded(true);
    EXPECT_EQ(small->scrollView()->_crownIndicator()->crownIndicatorMode(), 2);
    EXPECT_EQ(small->scrollView()->_crownIndicatorFlashes(), 1);
    // Leaving the page resets the mode although the content is still too tall.
    small->shouldScrollIfNeeded(false);
    EXPECT_EQ(small->scrollView()->_crownIndicator()->crownIndicatorMode(), 0);
}

TEST(FLFormatChecked, ATranslationWhoseConversionsDoNotFitGivesTheEnglishForm) {
    const std::string english = "%1$@ %2$@ %3$@ Try.";
    // Conversions must use each argument, in one style, with positions from 1 to the number of
    // arguments. A doubled percent sign is a literal and takes no argument, and plain conversions
    // take the arguments in turn.
    struct Case {
        const char *translation;
        const char *expected;
    } cases[] = {
        {"%3$@ %1$@ %2$@ Essaie.", "C A B Essaie."},
        {"%1$@ %2$@ %3$@ Try.", "A B C Try."},
        {"%1$@ %2$@ Try.", "A B C Try."},            // a word left out
        {"%1$@ %2$@ %4$@ Try.", "A B C Try."},        // past the arguments
        {"%1$s %2$@ %3$@", "A B C Try."},             // another kind
        {"%@ %@ %@ 100%% done", "A B C 100% done"},
        {"%@ %2$@ %3$@", "A B C Try."},               // styles mixed
        {"%", "A B C Try."},
        {"%0$@ %1$@ %2$@", "A B C Try."},
        {"%99999999999$@", "A B C Try."},
    };
    for (const Case &c : cases) EXPECT_EQ(FLFormatChecked(c.translation, english, {"A", "B", "C"}), c.expected) << c.translation;
    // The English form asks for a string and a number but gets a single string, so it cannot serve
    // as the fallback either.
    EXPECT_EQ(FLFormatChecked("%n", "%@ and %d", {"x"}), "x") << "both wrong: the arguments";
}

}  // namespace
