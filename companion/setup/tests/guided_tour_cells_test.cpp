// The guided tour's model and cells: the process-wide rows, the three text
// placements of a row, its height, the header's floors and the curved
// list's scale and alpha.

#include <gtest/gtest.h>

#include <cmath>

#include "companion/setup/app/setup_utilities.h"
#include "companion/setup/tour/kw_guided_tour_cells.h"
#include "companion/setup/views/shared_views.h"
#include "platform/bundle/bundle.h"
#include "platform/ui/tests/ui_fixture.h"

namespace companion {
namespace {

using namespace platform;
using namespace platform::ui;
using Cell = KWGuidedTourCollectionViewCell;

class GuidedTourCellsTest : public UITestCase {
  protected:
    void TearDown() override {
        // The direction holds for the whole process. Resetting it here covers a test that an
        // ASSERT ends before its own reset.
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
        UITestCase::TearDown();
    }
};

TEST_F(GuidedTourCellsTest, TheRowsAreOneListForTheProcessWithTheirControllers) {
    const auto &rows = KWGuidedTourDataSoure::exerciseCellData();
    ASSERT_EQ(rows.size(), 3u);
    // Compares addresses: equal copies wouldn't do, because the rows carry state.
    EXPECT_EQ(&rows, &KWGuidedTourDataSoure::exerciseCellData());
    EXPECT_EQ(rows[0]->imageName(), "TouchExercise");
    EXPECT_EQ(rows[1]->imageName(), "CrownExercise");
    EXPECT_EQ(rows[2]->imageName(), "ButtonExercise");
    EXPECT_EQ(KWGuidedTourDataSoure::exerciseControllerClasses(),
              (std::vector<std::string>{"KWTouchExerciseViewController", "KWCrownExerciseViewController",
                                        "KWButtonExerciseViewController"}));
    // The suffix is worked out as the device sees itself, so the test holds on both screen sizes.
    EXPECT_EQ(KWGuidedTourDataSoure::imageNameForRow(*rows[1]),
              std::string("CrownExercise") + (KWDeviceVariant() ? "-regular" : "-compact"));
    // The states live as long as the process.
    rows[1]->setState(1);
    EXPECT_EQ(KWGuidedTourDataSoure::exerciseCellData()[1]->state(), 1u);
    rows[1]->setState(0);
}

TEST_F(GuidedTourCellsTest, ATitleSitsBesideTheImageOnOneOrTwoLinesOrGoesBelowIt) {
    const CGFloat w = 184;
    const CGSize image{40, 40};
    auto font = Cell::textLabelFont();
    const CGFloat s = Cell::sidePadding(), t = Cell::topBottomPadding(), b = Cell::imageBottomBaselineOffset();
    const CGFloat A = UIRoundToScale(font->ascender(), 0), L = Cell::textLineHeight();
    // The top of a one-line title. t + 40 - b is the height of its baseline, measured up from the
    // bottom of the image, and taking off the rounded ascender goes from the baseline to the top
    // of the label.
    const CGFloat oneLineY = t + image.height - b - A;

    const CGRect one = Cell::textLabelFrameForCellWithWidthImageTextIsRTL(w, image, "Touch", false);
    // One padding before the image and one between image and text: the title starts at 40 + 2s.
    EXPECT_EQ(one.origin.x, image.width + 2 * s);
    EXPECT_FLOAT_EQ(one.origin.y, oneLineY);
    EXPECT_LE(one.size.height, std::ceil(L));

    const CGRect two = Cell::textLabelFrameForCellWithWidthImageTextIsRTL(w, image, "Crown and buttons", false);
    EXPECT_EQ(two.origin.x, image.width + 2 * s);
    // A second line moves the label up by one line height, so the last line keeps the baseline
    // that a single line has.
    EXPECT_FLOAT_EQ(two.origin.y, oneLineY - UIRoundToScale(L, 0));
    EXPECT_GT(two.size.height, L);

    // Too long for two lines beside the image. The title then moves below it and gets the full
    // width less a padding on both sides.
    const std::string longTitle = "The crown, the side button and the screen, all of them at once";
    const CGRect below = Cell::textLabelFrameForCellWithWidthImageTextIsRTL(w, image, longTitle, false);
    EXPECT_EQ(below.origin.x, s);
    EXPECT_EQ(below.size.width, w - 2 * s);
    // The whole sum is rounded here, whereas beside the image the ascender is rounded by itself.
    // Mixing the two up can shift the label by a fraction of a point.
    EXPECT_FLOAT_EQ(below.origin.y, UIRoundToScale(t + image.height + Cell::expandedTextBaselineOffset() - font->ascender(), 0));
    EXPECT_LE(below.size.height, std::ceil(2 * L));  // cut to two lines

    // Right to left, beside the image mirrors.
    const CGRect rtl = Cell::textLabelFrameForCellWithWidthImageTextIsRTL(w, image, "Touch", true);
    // Image and paddings are counted from the right: the label's right edge is at 184 - 40 - 2s,
    // and its own width leads back to x.
    EXPECT_EQ(rtl.origin.x, w - image.width - 2 * s - rtl.size.width);

    // A row is as tall as its image with padding, or its text below.
    EXPECT_EQ(Cell::heightForCellWithWidthImageText(w, image, "Touch"), 2 * t + image.height);
    EXPECT_GT(Cell::heightForCellWithWidthImageText(w, image, longTitle), 2 * t + image.height);
}

TEST_F(GuidedTourCellsTest, TheHeaderIsAtLeast110TallAnd155OnceTheSyncIsComplete) {
    EXPECT_EQ(KWGuidedTourCollectionViewHeaderCell::heightForProgress(0), 110);
    // The height doesn't grow with progress: 0.99 still gives 110, and 155 comes at 1.
    EXPECT_EQ(KWGuidedTourCollectionViewHeaderCell::heightForProgress(0.99f), 110);
    EXPECT_EQ(KWGuidedTourCollectionViewHeaderCell::heightForProgress(1), 155);
    // Progress above 1 counts as complete.
    EXPECT_EQ(KWGuidedTourCollectionViewHeaderCell::titleForProgress(1.5f), "GUIDED_TOUR_TITLE_COMPLETE");
    EXPECT_EQ(KWGuidedTourCollectionViewHeaderCell::titleForProgress(0.5f), "GUIDED_TOUR_TITLE");
    auto ring = KWGuidedTourCollectionViewHeaderCell::sharedProgressView();
    // One ring serves all headers, so what one header does to it is seen by the next.
    EXPECT_EQ(ring, KWGuidedTourCollectionViewHeaderCell::sharedProgressView());
    EXPECT_EQ(ring->ringStyle(), 2);
    EXPECT_EQ(ring->version(), 1);
    EXPECT_GT(ring->frame().size.height, 0);
}

TEST_F(GuidedTourCellsTest, TheCurvedListScalesAboutTheNearEdgeAndFades) {
    struct Case {
        CGFloat easing, scale, anchor, alpha;
    };
    // Scale falls by 0.4 times the distance from zero, whatever the sign: -0.5 gives 1 - 0.2 =
    // 0.8. The anchor is half the height of 50, negative for an easing above zero and positive
    // otherwise. Alpha doesn't follow the scale: it is still 1 at 0.25, 0.9 at a half and 0.1 at
    // 1.
    for (const Case &c : std::vector<Case>{{0, 1, 25, 1}, {1, 0.6f, -25, 0.1f}, {-0.5f, 0.8f, 25, 0.9f}, {0.25f, 0.9f, -25, 1}}) {
        auto e = Cell::curvedEffectForEasingHeight(c.easing, 50);
        EXPECT_FLOAT_EQ(e.scale, c.scale) << c.easing;
        EXPECT_FLOAT_EQ(e.anchorOffset, c.anchor) << c.easing;
        EXPECT_NEAR(e.alpha, c.alpha, 1e-5) << c.easing;
    }
}

TEST_F(GuidedTourCellsTest, CheckMarksAppearOnlyWhenSetAndHideAgain) {
    auto indicator = make<KWExerciseCompleteIndicatorView>(KWExerciseCompleteIndicatorView::runtimeClass(),
                                                           runtime::selector("initWithFrame:"), CGRectZero);
    // The image view is made on first need, so a row that was never completed has none.
    EXPECT_FALSE(indicator->imageView());
    indicator->setIsComplete(true);
    ASSERT_TRUE(indicator->imageView());
    EXPECT_FALSE(indicator->imageView()->isHidden());
    indicator->setIsComplete(false);
    // Clearing the mark hides the view and keeps it for the next time.
    EXPECT_TRUE(indicator->imageView()->isHidden());
    // Both calls return the same image object, so the picture is shared between indicators.
    EXPECT_EQ(KWExerciseCompleteIndicatorView::checkImage(), KWExerciseCompleteIndicatorView::checkImage());
    EXPECT_EQ(KWExerciseCompleteIndicatorView::checkImage()->size().width, 24);

    auto mark = make<KWGuidedTourCheckmarkView>(KWGuidedTourCheckmarkView::runtimeClass(), runtime::selector("initWithFrame:"),
                                                CGRectZero);
    // Unchecking a fresh view must not create the image view just to hide it.
    mark->setChecked(false);
    EXPECT_FALSE(mark->checkmarkImageView());
    mark->setChecked(true);
    ASSERT_TRUE(mark->checkmarkImageView());
    EXPECT_EQ(mark->checkmarkImageView()->image()->size().width, 28);
}

TEST_F(GuidedTourCellsTest, TheHeaderPlacesTheRingTheCheckMarkAndTheTitleAndCompletesOnce) {
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl);
        // Set before the header is made, so that creation and layout both see the same direction.
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
        auto header = make<KWGuidedTourCollectionViewHeaderCell>(KWGuidedTourCollectionViewHeaderCell::runtimeClass(),
                                                                 runtime::selector("initWithFrame:"), CGRectMake(0, 0, 180, 110));
        header->layoutSubviews();
        // The shared ring ends the first round at full progress. The second round's new header
        // must still start with the unfinished title, so leftover progress on the ring doesn't
        // leak into it.
        auto ring = KWGuidedTourCollectionViewHeaderCell::sharedProgressView();
        const CGRect r = ring->frame();
        // The ring keeps 1 point from the reading side: x is 1 from the left, or 179 less its own
        // width when mirrored.
        EXPECT_EQ(r.origin.x, rtl ? 180 - 1 - r.size.width : 1);
        EXPECT_EQ(r.origin.y, 1);
        // Centres the 28-point mark on the ring and rounds down to whole points: a ring 101 wide
        // would give 36, not 36.5.
        EXPECT_EQ(header->checkmarkView()->frame().origin.x, std::floor((r.size.width - 28) * 0.5f));
        EXPECT_EQ(header->checkmarkView()->frame().origin.y, std::floor((r.size.height - 28) * 0.5f) + 1);
        EXPECT_EQ(header->headerLabel()->frame().origin.y, r.origin.y + r.size.height + 6);
        // The header's 180 less 1 point on either side.
        EXPECT_EQ(header->headerLabel()->frame().size.width, 178);
        EXPECT_EQ(header->headerLabel()->text(), "GUIDED_TOUR_TITLE");
        header->setProgress(0.5f);
        // Half-way progress doesn't even create the mark's image; reaching 1 does, and changes the
        // title with it.
        EXPECT_FALSE(header->checkmarkView()->checkmarkImageView());
        header->setProgress(1);
        EXPECT_EQ(header->headerLabel()->text(), "GUIDED_TOUR_TITLE_COMPLETE");
        EXPECT_FALSE(header->checkmarkView()->checkmarkImageView()->isHidden());
        EXPECT_FLOAT_EQ(ring->currentProgress(), 1);
    }
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
}

TEST_F(GuidedTourCellsTest, ARowPlacesItsImageAndIndicatorOnTheReadingSides) {
    // A blank image will do, since layout uses just its size of 40 by 40.
    UIGraphicsBeginImageContextWithOptions(CGSizeMake(40, 40), false, 1);
    auto image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
    for (bool rtl : {false, true}) {
        SCOPED_TRACE(rtl);
        UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
        auto row = make<Cell>(Cell::runtimeClass(), runtime::selector("initWithFrame:"), CGRectMake(0, 0, 184, 62));
        row->imageView()->setImage(image);
        row->textLabel()->setText("Touch");
        row->setIsComplete(true);
        // Called directly because the row is in no list that would lay it out. Image, title and
        // completion are set first, as the frames depend on them.
        row->layoutSubviews();
        const CGFloat w = 184;
        // The indicator is 24 wide and sits opposite the image: it ends one check padding before
        // 184 left to right, and starts at that padding when mirrored.
        EXPECT_EQ(row->completeIndicator()->frame().origin.x, rtl ? Cell::checkSidePadding() : w - 24 - Cell::checkSidePadding());
        EXPECT_EQ(row->completeIndicator()->frame().origin.y, Cell::indicatorY());
        EXPECT_EQ(row->imageView()->frame().origin.x, rtl ? w - Cell::sidePadding() - 40 : Cell::sidePadding());
        EXPECT_EQ(row->imageView()->frame().origin.y, Cell::topBottomPadding());
        // The row must use the same calculation as the static function, so a change to one without
        // the other fails here.
        EXPECT_EQ(row->textLabel()->frame(), Cell::textLabelFrameForCellWithWidthImageTextIsRTL(w, CGSizeMake(40, 40), "Touch", rtl));
        EXPECT_TRUE(row->completeIndicator()->isComplete());
        row->setSelected(true);
        EXPECT_TRUE(row->contentView()->backgroundColor()->isEqual(*Cell::selectedBackgroundColor()));
    }
    UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
}

// The app ships each row's picture for both screen sizes, and a row as tall
// as the list makes it holds its picture, title and check mark in every
// language the app ships: without the picture the title sat above the row.
TEST_F(GuidedTourCellsTest, TheShippedRowPicturesKeepEachTitleInsideItsRow) {
    // Keeps the bundle path and languages as they were when it is constructed, and its destructor
    // puts them back even when an ASSERT leaves the test early. It therefore has to come before
    // the first change to either.
    struct Restore {
        std::string bundle = mainBundlePath();
        std::vector<std::string> languages = bundle::preferredLanguages();
        ~Restore() {
            bundle::setPreferredLanguages(languages);
            setMainBundlePath(bundle);
        }
    } restore;
    setMainBundlePath(PAIRINGGUIDE_RESOURCES_DIR);
    const CGFloat w = UIScreen::mainScreen()->bounds().size.width;
    // In the same order as the rows, because one index picks both. The size check below keeps that
    // index inside this array.
    const char *titles[] = {"TOUCH_ROW_TITLE", "CROWN_ROW_TITLE", "BUTTON_ROW_TITLE"};
    const auto &rows = KWGuidedTourDataSoure::exerciseCellData();
    ASSERT_EQ(rows.size(), 3u);
    // The near edges are exact, so a title starting above the row fails at once. The far edges
    // allow 0.01 for rounding in the frames.
    auto inside = [](CGRect r, CGFloat width, CGFloat height) {
        return r.origin.x >= 0 && r.origin.y >= 0 && CGRectGetMaxX(r) <= width + 0.01f && CGRectGetMaxY(r) <= height + 0.01f;
    };
    for (const char *language : {"en", "fr", "de"}) {
        bundle::setPreferredLanguages({language});
        for (size_t i = 0; i < rows.size(); ++i)
            for (const char *size : {"-regular", "-compact"}) {
                // Tries both suffixes by name, unlike imageNameForRow, which gives just the one
                // for the current device. The title is looked up after the language was set.
                const std::string name = rows[i]->imageName() + size, title = KWLocalizedString(titles[i]);
                SCOPED_TRACE(std::string(language) + " " + name + " " + title);
                auto image = UIImage::imageNamed(name);
                // Ends the test when a picture is missing, since its size is read next.
                ASSERT_TRUE(image);
                EXPECT_GT(image->size().height, 0);
                // The height comes from the same width, image size and title that the row is then
                // laid out with. The expectations below thus check that the height calculation and
                // the layout agree.
                const CGFloat h = Cell::heightForCellWithWidthImageText(w, image->size(), title);
                auto row = make<Cell>(Cell::runtimeClass(), runtime::selector("initWithFrame:"), CGRectMake(0, 0, w, h));
                row->imageView()->setImage(image);
                row->textLabel()->setText(title);
                row->layoutSubviews();
                EXPECT_TRUE(inside(row->textLabel()->frame(), w, h)) << row->textLabel()->frame().origin.y;
                EXPECT_TRUE(inside(row->imageView()->frame(), w, h));
                // The indicator has to fit even though this row isn't marked complete, since its
                // place is reserved by the layout.
                EXPECT_TRUE(inside(row->completeIndicator()->frame(), w, h));
            }
    }
}

}  // namespace
}  // namespace companion
