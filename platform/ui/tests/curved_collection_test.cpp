// The curved list: items of the delegate's sizes lined up per section by
// the preferred cell count, each cell told its easing as it moves past an
// edge, and drags coming to rest on an item of a snapping section.

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/curved_collection.h"
#include "platform/ui/tests/ui_fixture.h"
#include "platform/ui/ui.h"

using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

// Keeps the last attributes the list applied to it, so a test can read the easing a placed cell
// was told. They stay null until applyLayoutAttributes: arrives with attributes of the curved
// kind.
class EasedCell : public UICollectionViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(EasedCell, UICollectionViewCell)
    void applyLayoutAttributes(const Id &a) { attributes = platform::runtime::cast<KUICCurvedCollectionViewLayoutAttributes>(a); }
    std::shared_ptr<KUICCurvedCollectionViewLayoutAttributes> attributes;
};

// Section 0: one header of 100; section 1: rows of 60 (the second 80).
class CurvedSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(CurvedSource, QFObject)
    int64_t sections(const Id &) const { return 2; }
    // Read from the mutable rows, so a test changes the list by setting the field, then calling
    // reloadData and settling before it looks at frames.
    int64_t items(const Id &, int64_t section) const { return section == 0 ? 1 : rows; }
    Id cell(const Id &view, const Id &path) {
        return platform::runtime::cast<UICollectionView>(view)->dequeueReusableCellWithReuseIdentifierForIndexPath(
            "cell", path);
    }
    CGSize size(const Id &, const Id &, const Id &path) const {
        auto p = platform::runtime::cast<QFIndexPath>(path);
        if (p->section() == 0) return {156, 100};
        // With two a line the items narrow to 70, since 70 + 2 + 70 = 142 fits the 156 width and
        // two of 156 would not. Item 1 is taller than its neighbours, so the tests can tell an
        // item's own height from its line's.
        return {perLine > 1 ? 70.0f : 156.0f, p->item() == 1 ? 80.0f : 60.0f};
    }
    int64_t count(const Id &, int64_t section) const { return section == 1 ? perLine : 1; }
    int64_t snapping(const Id &, int64_t section) const { return section == 1 ? 1 : 0; }
    bool highlight(const Id &, const Id &path) const { return platform::runtime::cast<QFIndexPath>(path)->section() == 1; }
    // Only the item is kept, not its section; a selected header would still show, as an extra 0 in
    // the list.
    void select(const Id &, const Id &path) { selected.push_back(platform::runtime::cast<QFIndexPath>(path)->item()); }
    int64_t rows = 6, perLine = 1;
    std::vector<int64_t> selected;
};

PLATFORM_RUNTIME_REGISTER(EasedCell) { c.method<&EasedCell::applyLayoutAttributes>("applyLayoutAttributes:"); }
// One object answers the data source, the collection delegate and the curved layout's delegate, so
// the selectors of all three roles are bound here. They must match the names the list and layout
// send, as the C++ method names play no part.
PLATFORM_RUNTIME_REGISTER(CurvedSource) {
    c.method<&CurvedSource::sections>("numberOfSectionsInCollectionView:");
    c.method<&CurvedSource::items>("collectionView:numberOfItemsInSection:");
    c.method<&CurvedSource::cell>("collectionView:cellForItemAtIndexPath:");
    c.method<&CurvedSource::size>("collectionView:layout:sizeForItemAtIndexPath:");
    c.method<&CurvedSource::count>("curvedFlowLayout:preferredCellCountForSection:");
    c.method<&CurvedSource::snapping>("curvedFlowLayout:snappingBehaviorForSection:");
    c.method<&CurvedSource::highlight>("collectionView:shouldHighlightItemAtIndexPath:");
    c.method<&CurvedSource::select>("collectionView:didSelectItemAtIndexPath:");
}

class CurvedList : public UITestCase {
  protected:
    void SetUp() override {
        UITestCase::SetUp();
        // The window covers the screen and the list sits at its origin, so at offset zero a screen
        // point equals a content point. The tap test relies on that.
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->makeKeyAndVisible();
        layout = std::make_shared<KUICCurvedFlowLayout>();
        layout->setMinimumLineSpacing(4);
        layout->setMinimumInteritemSpacing(2);
        layout->setDelegate(source);
        list = make<KUICCurvedCollectionView>(KUICCurvedCollectionView::runtimeClass(),
                                              "initWithFrame:collectionViewLayout:"_sel, CGRectMake(0, 0, 156, 200),
                                              std::shared_ptr<UICollectionViewLayout>(layout));
        list->registerClassForCellWithReuseIdentifier(EasedCell::runtimeClass(), "cell");
        list->setDelegate(source);
        list->setDataSource(source);
        window->addSubview(list);
        input::settle();
    }
    void TearDown() override {
        // Taken out of the window before the references go and before the base class tears down,
        // the reverse of the order in SetUp.
        list->removeFromSuperview();
        list.reset();
        window.reset();
        UITestCase::TearDown();
    }
    CGRect frameOf(int64_t s, int64_t i) const { return list->_frameForItem(s, i); }
    // Null when the item has no cell on screen, which the tests use to check what is shown.
    std::shared_ptr<EasedCell> cellAt(int64_t s, int64_t i) const {
        return platform::runtime::cast<EasedCell>(list->cellForItemAtIndexPath(std::make_shared<QFIndexPath>(s, i)));
    }
    // Made with the fixture, before SetUp hands it out, and held until the fixture is destroyed,
    // after TearDown.
    std::shared_ptr<CurvedSource> source = std::make_shared<CurvedSource>();
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<KUICCurvedFlowLayout> layout;
    std::shared_ptr<KUICCurvedCollectionView> list;
};

TEST_F(CurvedList, ItemsTakeTheirSizesInLinesOfThePreferredCount) {
    // Frames are in content coordinates: row 0 ends at 160, and 4 of line spacing puts row 1 at
    // 164; its 80 and another 4 put row 2 at 248.
    EXPECT_EQ(frameOf(0, 0), CGRectMake(0, 0, 156, 100));
    EXPECT_EQ(frameOf(1, 0), CGRectMake(0, 100, 156, 60));
    EXPECT_EQ(frameOf(1, 1), CGRectMake(0, 164, 156, 80));
    EXPECT_EQ(frameOf(1, 2), CGRectMake(0, 248, 156, 60));
    EXPECT_EQ(list->contentSize(), CGSizeMake(156, 100 + 6 * 60 + 20 + 5 * 4));
    // The rows are 0 to 5, so 6 is the first index past the end.
    EXPECT_EQ(list->layoutAttributesForItemAtIndexPath(std::make_shared<QFIndexPath>(1, 6)), nullptr);

    // Two a line: a line is as tall as its tallest item.
    source->perLine = 2;
    list->reloadData();
    input::settle();
    EXPECT_EQ(frameOf(1, 0), CGRectMake(0, 100, 70, 60));
    // Item 1 starts at 70 + 2 = 72. Its 80 sets the line's height, so the next line starts at 100
    // + 80 + 4 = 184 although item 0 ends at 160.
    EXPECT_EQ(frameOf(1, 1), CGRectMake(72, 100, 70, 80));
    EXPECT_EQ(frameOf(1, 2), CGRectMake(0, 184, 70, 60));
    EXPECT_EQ(list->contentSize().height, 100 + 80 + 60 + 60 + 2 * 4);
}

// Items removed from the end of a list scrolled down: it comes to rest on
// its new last items, and a position that still fits is kept.
TEST_F(CurvedList, AReloadThatShortensTheListKeepsItemsOnScreen) {
    // Six rows end at 100 + 380 + 20 = 500 high, 300 past the list's 200.
    const struct {
        CGFloat offset;
        int64_t rowsAfter;
        CGFloat offsetAfter;
    } cases[] = {{300, 1, 0}, {300, 3, 108}, {50, 3, 50}, {300, 6, 300}};
    // One row leaves 160 of content, less than the view, so the offset goes to 0. Three rows leave
    // 308, whose last offset is 308 - 200 = 108; 50 is below that and stays.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.rowsAfter));
        // The case before may have left fewer rows, so all six are laid out again to make offset
        // 300 reachable.
        source->rows = 6;
        list->reloadData();
        input::settle();
        list->setContentOffset({0, c.offset});
        input::settle();
        source->rows = c.rowsAfter;
        list->reloadData();
        input::settle();
        EXPECT_EQ(list->contentOffset().y, c.offsetAfter);
        // At offset 50 with three rows the view ends at 250 and the last row starts at 248, so two
        // points are enough for it to have a cell.
        EXPECT_NE(cellAt(1, c.rowsAfter - 1), nullptr) << "the last item is on screen";
    }
}

TEST(CurvedEasing, FollowsHowFarAnItemReachesPastAnEdge) {
    // The view starts at 100 rather than 0, so an easing measured from the content's origin would
    // fail. The frame at 275 ends at 325, 25 past the bottom at 300, and 25 / 50 gives 0.5.
    const CGRect shown = CGRectMake(0, 100, 156, 200);
    struct Case {
        CGRect frame;
        CGFloat easing;
    } cases[] = {
        {CGRectMake(0, 120, 156, 50), 0},     // wholly shown
        {CGRectMake(0, 100, 156, 200), 0},    // exactly the view
        {CGRectMake(0, 275, 156, 50), 0.5f},  // half past the bottom
        {CGRectMake(0, 75, 156, 50), -0.5f},  // half past the top
        {CGRectMake(0, 400, 156, 50), 1},     // beyond: held at 1
        {CGRectMake(0, -40, 156, 50), -1},
        {CGRectMake(0, 350, 156, 0), 0},      // no height
    };
    for (const auto &c : cases)
        EXPECT_FLOAT_EQ(KUICCurvedFlowLayout::easingForFrameInBounds(c.frame, shown), c.easing)
            << c.frame.origin.y << " " << c.frame.size.height;
}

TEST_F(CurvedList, PlacedCellsHearTheirEasingAsTheListScrolls) {
    // Row 1 (164–244) reaches 44 of its 80 past the bottom at 200.
    auto row = cellAt(1, 1);
    ASSERT_TRUE(row && row->attributes);
    EXPECT_FLOAT_EQ(row->attributes->easing(), 44.0f / 80);
    EXPECT_EQ(row->attributes->bounds(), CGRectMake(0, 0, 156, 80));
    ASSERT_TRUE(cellAt(0, 0)->attributes);
    EXPECT_FLOAT_EQ(cellAt(0, 0)->attributes->easing(), 0);

    // The view now shows 130 to 330. Row 1 lies wholly inside, while row 0 (100 to 160) has 30 of
    // its 60 above the top, hence the negative sign.
    list->setContentOffset(CGPointMake(0, 130));
    input::settle();
    EXPECT_FLOAT_EQ(cellAt(1, 1)->attributes->easing(), 0);
    EXPECT_FLOAT_EQ(cellAt(1, 0)->attributes->easing(), -30.0f / 60);
    EXPECT_FALSE(cellAt(0, 0));  // the header is off screen
}

TEST_F(CurvedList, ATapSelectsTheItemUnderItWhereItemsHighlight) {
    ASSERT_TRUE(input::tapView(cellAt(1, 0)));
    ASSERT_TRUE(input::tapView(cellAt(0, 0)));  // the header does not highlight
    // Row 0 ends at 160 and row 1 starts at 164, so 162 hits no item.
    input::tap(CGPointMake(100, 162));          // between rows
    EXPECT_EQ(source->selected, (std::vector<int64_t>{0}));
}

TEST_F(CurvedList, DragsRestOnAnItemOfASnappingSection) {
    // Row tops are at 100, 164 and 248, and the closest one wins: 140 is 40 from the first but 24
    // from the second, so it rests at 164.
    struct Case {
        CGFloat at, rest;
    } cases[] = {
        {40, 40},    // in the header's section, which does not snap
        {120, 100},  // nearer row 0's top
        {140, 164},  // nearer row 1's
        {170, 164},
        {230, 248},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(list->restingOffsetForOffset(CGPointMake(0, c.at)), CGPointMake(0, c.rest)) << c.at;
        // Each drag starts from the top, so the finger's travel equals the offset it reaches:
        // moving up by c.at scrolls down by c.at. The release has no velocity, which leaves the
        // snapping alone to decide where it rests.
        list->setContentOffset(CGPointZero);
        input::settle();
        list->_beginDrag(CGPointMake(50, 150));
        list->_dragTo(CGPointMake(50, 150 - c.at));
        list->_endDrag(CGPointZero);
        EXPECT_EQ(list->contentOffset(), CGPointMake(0, c.rest)) << c.at;
    }
    // Never past the end of the content.
    CGFloat end = list->maximumContentOffset().y;
    // The end is 500 - 200 = 300. From 299 the nearest top is row 3's at 312, which the list
    // cannot scroll to, so the result has to be held within the range.
    EXPECT_LE(list->restingOffsetForOffset(CGPointMake(0, end - 1)).y, end);
}

}  // namespace
