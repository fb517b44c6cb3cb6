// Pages of a tiled layout, the updates that keep a page pinned, and the
// wrist framework's small views.

#include <gtest/gtest.h>

#include "platform/ui/tests/ui_fixture.h"
#include "platform/ui/ui.h"

using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

class PageTile : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(PageTile, UIView)
};

// Derives from KUICTileView rather than UIView because the easing test reads easing(), which its
// cast to KUICTileView makes available; a PageTile would fail that cast.
class EasedTile : public KUICTileView {
  public:
    PLATFORM_RUNTIME_CLASS(EasedTile, KUICTileView)
};

// Target for display links. The two counters are separate so a test can tell which of the two
// selectors was sent.
class FrameCounter : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(FrameCounter, QFObject)
    void frame(const Id &) { ++frames; }
    void tick() { ++ticks; }
    int frames = 0, ticks = 0;
};

// Plays both data source and delegate of a tiled layout. Rows sit in section 0, and count is read
// again on each request, so a test changes the page count by assigning it before a reload.
class PageSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PageSource, QFObject)
    int64_t tiles(const Id &, int64_t) const { return count; }
    CGSize size(const Id &, int64_t) const { return KUICTileSizeFullPage; }
    // Top and bottom insets come out of the page, not on top of it: in a 176 high layout pages
    // still start 176 apart, while the tile is 176 - 5 - 5 = 166 high and starts 5 below its
    // page's top.
    UIEdgeInsets insets(const Id &, int64_t) const { return UIEdgeInsetsMake(5, 0, 5, 0); }
    Id tile(const Id &view, const Id &path) {
        Id tile = platform::runtime::cast<KUICTiledLayoutView>(view)->dequeueTileOfClassForIndexPath(
            eased ? EasedTile::runtimeClass() : PageTile::runtimeClass(), path);
        // The frame is noted at the moment of dequeuing, so the test can check that the layout had
        // placed the tile before handing it over, and not just later.
        if (auto t = platform::runtime::cast<UIView>(tile)) dequeued.push_back(t->frame());
        return tile;
    }
    std::vector<CGRect> dequeued;
    // Picks the tile class. Set it before the layout first asks for tiles, so that they are all of
    // one class.
    bool eased = false;
    // Remembers the row under the middle of the visible area. At offset 352 the middle is 352 + 88
    // = 440, which falls in row 2 (352 to 528).
    void willBegin(const Id &view) {
        events.push_back("begin");
        auto layout = platform::runtime::cast<KUICTiledLayoutView>(view);
        pinned = platform::runtime::cast<QFIndexPath>(layout->indexPathAtPoint(
                     CGPointMake(10, layout->contentOffset().y + layout->bounds().size.height / 2)))
                     ->row();
    }
    // Scrolls back to the remembered page under its new row number. It relies on willBegin having
    // set pinned first; with pinned 2 and shift 1 it centres row 3.
    void didEnd(const Id &view) {
        events.push_back("end");
        auto layout = platform::runtime::cast<KUICTiledLayoutView>(view);
        layout->setContentOffset(layout->contentOffsetForIndexPathVerticalGravity(
            std::make_shared<QFIndexPath>(0, pinned + shift), 0.5f));
    }
    // pinned stays -1 until an update begins; shift is how many rows the test has put in before
    // the pinned one.
    int64_t count = 4, pinned = -1, shift = 0;
    std::vector<std::string> events;
};

PLATFORM_RUNTIME_REGISTER(PageTile) {}
PLATFORM_RUNTIME_REGISTER(EasedTile) {}
// The colon is part of the selector and tells whether the link is passed: "frame:" takes one
// argument, "tick" takes none.
PLATFORM_RUNTIME_REGISTER(FrameCounter) {
    c.method<&FrameCounter::frame>("frame:");
    c.method<&FrameCounter::tick>("tick");
}
// The layout reaches these methods through their selector strings, so each string must match what
// the layout sends, whatever the C++ method is called.
PLATFORM_RUNTIME_REGISTER(PageSource) {
    c.method<&PageSource::tiles>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&PageSource::size>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&PageSource::insets>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&PageSource::tile>("tiledLayoutView:tileAtIndexPath:");
    c.method<&PageSource::willBegin>("tiledLayoutViewWillBeginUpdates:");
    c.method<&PageSource::didEnd>("tiledLayoutViewDidEndUpdates:");
}

class Pages : public UITestCase {};

TEST_F(Pages, FullPageTilesRestAtTheMiddleAndUpdatesKeepThePinnedPage) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto source = std::make_shared<PageSource>();
    auto layout = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel,
                                            CGRectMake(0, 0, 156, 176));
    layout->setDataSource(source);
    layout->setDelegate(source);
    window->addSubview(layout);
    input::settle();
    // Four full pages stacked with no gaps: 4 × 176 = 704 high, the tile insets adding nothing.
    EXPECT_EQ(layout->contentSize(), CGSizeMake(156, 4 * 176));
    auto at = [&](int64_t row) { return std::make_shared<QFIndexPath>(0, row); };
    // Gravity 0.5 puts the middle of the page at the middle of the layout. As both are 176 high,
    // the offset equals the page's own top, 352 for row 2.
    EXPECT_EQ(layout->contentOffsetForIndexPathVerticalGravity(at(2), 0.5f), CGPointMake(0, 2 * 176));
    // Row 9 does not exist among four pages, so the answer is the current offset and a caller that
    // scrolls to it stays put.
    EXPECT_EQ(layout->contentOffsetForIndexPathVerticalGravity(at(9), 0.5f), layout->contentOffset());
    // A target of 1.4 pages is 246.4, whose middle, 334.4, lies in row 1 (176 to 352), so the
    // scroll comes to rest at 176.
    EXPECT_EQ(layout->adjustTargetContentOffsetVerticalGravity(CGPointMake(0, 176 * 1.4f), 0.5f), CGPointMake(0, 176));
    layout->setContentOffset(CGPointMake(0, 2 * 176));
    input::settle();
    auto tile = platform::runtime::cast<UIView>(layout->tileAtIndexPath(at(2)));
    ASSERT_TRUE(tile);
    // Row 2 starts at 352; the insets move the tile to 357 and leave it 166 high, at full width.
    EXPECT_EQ(tile->frame(), CGRectMake(0, 2 * 176 + 5, 156, 166));
    // Made or reused, each tile is handed to the data source in its place.
    ASSERT_GE(source->dequeued.size(), 2u);
    // The first tile asked for was row 0, already at its inset position.
    EXPECT_EQ(source->dequeued.front(), CGRectMake(0, 5, 156, 166));
    // Row 2's tile must be the latest one asked for, so this also expects that no neighbour was
    // requested after it.
    EXPECT_EQ(source->dequeued.back(), tile->frame());

    // A page added before the shown one: the delegate pins and returns to it.
    source->count = 5;
    // One page goes in ahead of the shown one, so old row 2 becomes row 3. Both fields are set
    // before beginUpdates, since the delegate callbacks read them during the update.
    source->shift = 1;
    layout->beginUpdates();
    layout->beginUpdates();  // nested: told once
    layout->reloadData();
    layout->endUpdatesAnimatedBounceForPinnedRow(false, false);
    // The inner end just closes the nested level: "begin" has been sent once and "end" is still to
    // come.
    EXPECT_EQ(source->events.size(), 1u);
    layout->endUpdatesAnimatedBounceForPinnedRow(false, false);
    EXPECT_EQ(source->events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(source->pinned, 2);
    // Pinned row 2 plus shift 1 is row 3, at 3 × 176 = 528. The same page stays in view although
    // its number changed.
    EXPECT_EQ(layout->contentOffset(), CGPointMake(0, 3 * 176));
    layout->endUpdatesAnimatedBounceForPinnedRow(false, false);  // unbalanced: nothing
    // An end without a matching begin must not call the delegate again, which would also scroll
    // the layout once more.
    EXPECT_EQ(source->events.size(), 2u);
}

TEST_F(Pages, EmptyStateVignetteAndCubicTitle) {
    auto empty = make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(), "initWithFrame:"_sel,
                                                  CGRectMake(0, 0, 156, 176));
    empty->setTitle("Nothing here");
    empty->setMessage("Add some on the phone.");
    empty->layoutIfNeeded();
    auto labels = objectsOf(empty->subviews());
    // Stops the test here if a label is absent, because both are indexed next.
    ASSERT_EQ(labels.size(), 2u);
    // Subview order is title first, then message, and the title has to sit higher.
    EXPECT_LT(platform::runtime::cast<UIView>(labels[0])->frame().origin.y,
              platform::runtime::cast<UIView>(labels[1])->frame().origin.y);
    EXPECT_EQ(empty->title(), "Nothing here");
    auto vignette = make<KUICVignetteView>(KUICVignetteView::runtimeClass(), "init"_sel);
    EXPECT_TRUE(vignette->clipsToBounds());
    auto title = make<KUICStatusBarCubicTitleView>(KUICStatusBarCubicTitleView::runtimeClass(), "initWithFrame:"_sel,
                                                   CGRectMake(0, 0, 72, 20));
    title->setTitleAnimated("Today", true);
    // Read with no time advanced: the new title is reported at once, even while its animation has
    // yet to run.
    EXPECT_EQ(title->title(), "Today");
}

TEST_F(Pages, TileViewsAreEasedByTheirDistanceFromTheMiddle) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto source = std::make_shared<PageSource>();
    source->eased = true;
    auto layout = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel,
                                            CGRectMake(0, 0, 156, 176));
    layout->setDataSource(source);
    window->addSubview(layout);
    auto at = [&](int64_t row) {
        return platform::runtime::cast<KUICTileView>(layout->tileAtIndexPath(std::make_shared<QFIndexPath>(0, row)));
    };
    // pages is the scroll offset counted in pages, easing the value expected for the tile at row.
    struct Case {
        CGFloat pages;
        int64_t row;
        float easing;
    };
    // The expected easing is row minus pages, signed: at 1.25 pages row 1 is a quarter page above
    // the middle (-0.25) and row 2 three quarters below it (0.75). A tile at rest in the middle
    // gives 0.
    for (Case c : {Case{1, 1, 0}, Case{1.25f, 1, -0.25f}, Case{1.25f, 2, 0.75f}, Case{1.5f, 1, -0.5f}}) {
        layout->setContentOffset(CGPointMake(0, c.pages * 176));
        // Tiles and easing are brought up to date here; without it the checks could read the state
        // left by the previous case.
        layout->layoutIfNeeded();
        ASSERT_TRUE(at(c.row)) << c.pages;
        EXPECT_NEAR(at(c.row)->easing(), c.easing, 1e-5) << c.pages << " row " << c.row;
    }
}

TEST_F(Pages, CubicTitleHeldBetweenTwoTitlesShowsTheOneWithMoreOfTheTurn) {
    auto title = make<KUICStatusBarCubicTitleView>(KUICStatusBarCubicTitleView::runtimeClass(), "initWithFrame:"_sel,
                                                   CGRectMake(0, 0, 72, 20));
    // Arguments run incoming title, current title, progress. At 0.75 the incoming title has the
    // larger part of the turn, so title() gives "Today"; at 0.25 it gives the current one,
    // "Tomorrow".
    title->setIncomingTitleCurrentTitleProgress("Today", "Tomorrow", 0.75);
    EXPECT_EQ(title->title(), "Today");
    title->setIncomingTitleCurrentTitleProgress("Today", "Tomorrow", 0.25);
    EXPECT_EQ(title->title(), "Tomorrow");
    EXPECT_EQ(title->incomingTitle(), "Today");
    EXPECT_DOUBLE_EQ(title->progress(), 0.25);
    // NaN compares false with every number, so this settles which title is reported when progress
    // cannot be weighed: the incoming one.
    title->setIncomingTitleCurrentTitleProgress("Today", "", std::nan(""));
    EXPECT_EQ(title->title(), "Today");
}

TEST_F(Pages, DisplayLinkFramesFollowTheTestClockUntilInvalidated) {
    auto counter = std::make_shared<FrameCounter>();
    auto link = CADisplayLink::displayLinkWithTargetSelector(counter, "frame:");
    link->addToRunLoopForMode(QFRunLoop::mainRunLoop(), "kCFRunLoopCommonModes");
    advance(0.1);
    // Six frames in 0.1 seconds, as 60 frames a second gives. The clock is the test's own, so the
    // count is exact.
    EXPECT_EQ(counter->frames, 6);
    link->invalidate();
    advance(0.1);
    EXPECT_EQ(counter->frames, 6);

    // A selector without an argument is sent without the link.
    auto plain = CADisplayLink::displayLinkWithTargetSelector(counter, "tick");
    plain->addToRunLoopForMode(QFRunLoop::mainRunLoop(), "kCFRunLoopCommonModes");
    advance(0.1);
    EXPECT_EQ(counter->ticks, 6);
    // The first link stays silent after its invalidation, even though it shares its target with
    // the second one.
    EXPECT_EQ(counter->frames, 6);
    // Takes the link off the clock before the test ends; left running, it would go on calling the
    // counter at each advance.
    plain->invalidate();
}

// A 20 × 10 white layer turned about its horizontal axis, seen in
// perspective: its far (top) edge is narrower than its near one.
TEST_F(Pages, PerspectiveLayersAreDrawnWarpedAndDumped) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->makeKeyAndVisible();
    auto plate = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(40, 40, 40, 20));
    plate->setBackgroundColor(UIColor::whiteColor());
    window->addSubview(plate);
    CATransform3D perspective = CATransform3DIdentity;
    // Perspective for an eye 40 points away: a point at depth z is divided by w = 1 - z / 40, so
    // nearer points spread out and farther ones draw together.
    perspective.m34 = -1.0f / 40;
    // Rotation comes first, then perspective. The other way round, the division would not see the
    // depth that the turn gives the plate. Its edges end at z of about ±7.2, so the top is about
    // 34 wide (40 / 1.18) and the bottom about 49 (40 / 0.82).
    CATransform3D t = CATransform3DConcat(CATransform3DMakeRotation(0.8f, 1, 0, 0), perspective);
    plate->layer()->setTransform(t);
    ASSERT_TRUE(plate->layer()->hasTransform3D());
    EXPECT_NE(dumpScreen().find("transform3D=["), std::string::npos);

    cairo_surface_t *screen = renderScreen(1);
    const uint8_t *data = cairo_image_surface_get_data(screen);
    const int stride = cairo_image_surface_get_stride(screen);
    // Counts the bright pixels in one row. Byte 1 of each 4-byte pixel is a colour channel, and
    // any would do with only black and white drawn; the 128 threshold drops faint smoothed edge
    // pixels. Rows are stepped by stride, which may be larger than width × 4.
    auto whiteRun = [&](int y) {
        int n = 0;
        for (int x = 0; x < cairo_image_surface_get_width(screen); ++x) n += data[y * stride + x * 4 + 1] > 128;
        return n;
    };
    // -1 means no white row yet. The first white row sets both values, each later one moves bottom
    // alone.
    int top = -1, bottom = -1;
    for (int y = 0; y < cairo_image_surface_get_height(screen); ++y)
        if (whiteRun(y) > 0) (top < 0 ? top : bottom) = y, bottom = y;
    ASSERT_GE(top, 0);
    // The margin of 2 keeps rounding at the edges from passing for perspective; the expected gap
    // is about 15 pixels.
    EXPECT_LT(whiteRun(top), whiteRun(bottom) - 2);
    // The turned plate covers about 14 rows, against the 20 it has when flat.
    EXPECT_LT(bottom - top + 1, 20);  // foreshortened
    // Frees the pixels that data points to, so whiteRun must not be called after this.
    cairo_surface_destroy(screen);

    // Back to a plain 2-D transform: drawn as before.
    plate->setTransform(CGAffineTransformIdentity);
    // Setting the view's affine transform replaces the 3-D one on its layer, and the dump loses
    // its entry with it.
    EXPECT_FALSE(plate->layer()->hasTransform3D());
    EXPECT_EQ(dumpScreen().find("transform3D"), std::string::npos);
}

// A layer whose far side comes close to the eye is drawn where it shows,
// however far off the screen that side lands.
TEST_F(Pages, APerspectiveLayerReachingNearTheEyeIsDrawnWhereItShows) {
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    window->makeKeyAndVisible();
    auto plate = make<UIView>(UIView::runtimeClass(), "initWithFrame:"_sel, CGRectMake(40, 40, 100, 100));
    plate->setBackgroundColor(UIColor::whiteColor());
    window->addSubview(plate);
    // Stretched sideways, its right edge nearly at the eye (w = 5e-6 there):
    // that edge lands billions of pixels away, its middle on its centre.
    CATransform3D t = CATransform3DIdentity;
    t.m11 = 500;
    // Measured from the centre, the right edge is at x = 50, where w = 1 + 50 × m14 = 5e-6 and x
    // lands at 25000 / 5e-6 = 5e9. The left edge has w of about 2 and lands near -12500, so the
    // plate spans the whole screen.
    t.m14 = -(1 - 5e-6f) / 50;
    plate->layer()->setTransform(t);
    ASSERT_TRUE(plate->layer()->hasTransform3D());

    cairo_surface_t *screen = renderScreen(1);
    const uint8_t *data = cairo_image_surface_get_data(screen);
    const int stride = cairo_image_surface_get_stride(screen);
    // The plate's centre is 40 + 100 / 2 = 90 on both axes. w is 1 there, so the transform leaves
    // that point in place.
    EXPECT_GT(data[90 * stride + 90 * 4 + 1], 128) << "the centre shows the white plate";
    cairo_surface_destroy(screen);
}

TEST_F(Pages, AFlattenedImageKeepsItsShapeInOneColour) {
    cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 2, 1);
    uint32_t *px = reinterpret_cast<uint32_t *>(cairo_image_surface_get_data(s));
    // ARGB32 pixels are native 32-bit words, alpha in the top byte and colours premultiplied, so a
    // clear pixel is all zeros.
    px[0] = 0xFF00FF00;  // opaque green
    px[1] = 0x00000000;  // clear
    // Cairo has to be told about pixels written directly, or it may go on using what it knew
    // before.
    cairo_surface_mark_dirty(s);
    auto image = UIImage::imageWithSurface(s, 1, "dot");
    // Gives up the test's own reference; the image is still used below and must not depend on it.
    cairo_surface_destroy(s);
    auto flat = image->_flatImageWithColor(UIColor::colorWithRedGreenBlueAlpha(1, 0, 0, 1));
    ASSERT_TRUE(flat);
    // Finishes pending drawing so that the bytes read next are current.
    cairo_surface_flush(flat->surface());
    const uint32_t *out = reinterpret_cast<const uint32_t *>(cairo_image_surface_get_data(flat->surface()));
    // Alpha comes from the source and colour from the argument: opaque green turns opaque red, and
    // the clear pixel stays clear rather than being filled.
    EXPECT_EQ(out[0], 0xFFFF0000u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_FALSE(image->_flatImageWithColor(nullptr));
}

}  // namespace

namespace {

// Records the titles of chosen items in order, so a test sees both which item was picked and
// whether it was picked more than once.
class MenuTarget : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(MenuTarget, QFObject)
    void chosen(const Id &item) {
        if (auto i = platform::runtime::cast<KUICActionItem>(item)) picked.push_back(i->title());
    }
    std::vector<std::string> picked;
};

PLATFORM_RUNTIME_REGISTER(MenuTarget) { c.method<&MenuTarget::chosen>("chosen:"); }

// Every label of a view, with its frame in the view's window.
void labelsIn(const std::shared_ptr<UIView> &view, std::vector<std::shared_ptr<UILabel>> &out) {
    // Walks the tree depth first and appends to out without clearing it. Labels with no text are
    // passed over, so an empty one does not upset the count of one label per button.
    if (auto label = platform::runtime::cast<UILabel>(Id(view)); label && !label->text().empty()) out.push_back(label);
    for (const auto &sub : view->subviewList()) labelsIn(sub, out);
}

}  // namespace

class Menus : public UITestCase {};

// Menus and sheets of up to four items, on either screen: each item is a
// button of its own that shows its whole title inside itself and the
// screen, and a tap on the title chooses the item.
TEST_F(Menus, EveryItemShowsItsWholeTitleInItsOwnButton) {
    auto image = solidImage(32, UIColor::whiteColor());
    struct Case {
        const char *name;
        int64_t style;
        std::vector<std::string> titles;
        bool images;
    };
    const Case cases[] = {
        {"one item", 0, {"Add Place"}, false},
        {"two with images", 0, {"Weekly Summary", "Change Move Goal"}, true},
        {"three", 0, {"Sort List", "Weekly Summary", "Change Move Goal"}, true},
        {"a sheet of four", 2, {"Analog", "Digital", "Graph", "Hybrid"}, true},
        {"a sheet of two", 2, {"Erase All Content", "Cancel"}, false},
    };
    for (int64_t variant : {1, 0}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << ", variant " << variant);
            UIApplication::_reset();
            // The variant is set after the reset and before the screen bounds are read, since the
            // bounds and the menu's layout are to be those of this variant.
            setDeviceVariant(variant);
            const CGRect screen = UIScreen::mainScreen()->bounds();
            auto target = std::make_shared<MenuTarget>();
            std::vector<Id> items;
            for (const auto &title : c.titles)
                items.push_back(KUICActionItem::actionItemWithImageTitleTargetAction(c.images ? image : nullptr, title,
                                                                                      target, "chosen:"));
            auto group = KUICActionGroup::actionGroupWithActionItemsActionStyle(arrayOf(items), c.style);
            auto menu = make<KUICActionController>(KUICActionController::runtimeClass(), "initWithActionGroup:"_sel, group);
            menu->present();
            input::settle();
            std::shared_ptr<UIWindow> shown;
            // The menu shows in a window of its own above the normal level, which is how it is
            // told from others; if several qualify, the last one is taken.
            for (auto &w : UIWindow::allWindows())
                if (!w->isHidden() && w->windowLevel() > UIWindowLevelNormal) shown = w;
            ASSERT_NE(shown, nullptr);
            std::vector<CGRect> buttons;
            for (const auto &sub : shown->subviewList()) {
                auto button = platform::runtime::cast<UIButton>(Id(sub));
                if (!button) continue;
                CGRect frame = button->frame();
                EXPECT_TRUE(CGRectContainsRect(screen, frame)) << "a button off the screen";
                // Each button is compared with those before it, which covers every pair once.
                for (const CGRect &other : buttons) EXPECT_FALSE(CGRectIntersectsRect(other, frame)) << "buttons overlap";
                buttons.push_back(frame);
                std::vector<std::shared_ptr<UILabel>> labels;
                labelsIn(button, labels);
                ASSERT_EQ(labels.size(), 1u);
                auto label = labels.front();
                // The label may sit deeper than one level, so its bounds are converted to the
                // button's coordinates before the two are compared.
                CGRect shownAt = label->convertRectToView(label->bounds(), button);
                EXPECT_TRUE(CGRectContainsRect(button->bounds(), shownAt)) << label->text() << " outside its button";
                // The title as many lines as it takes at the label's width.
                auto unbounded = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectZero);
                unbounded->setText(label->text());
                unbounded->setFont(label->font());
                // Zero lifts the line limit, so the measured height is that of the complete title
                // wrapped at the label's width.
                unbounded->setNumberOfLines(0);
                CGSize whole = unbounded->sizeThatFits(CGSizeMake(label->bounds().size.width, 1000));
                CGSize line = label->sizeThatFits(CGSizeZero);
                // A title is whole if it fits on one line, or if the label may wrap and the
                // wrapped text fits both its height and its line limit. With 20 point lines and a
                // limit of two, a title needing 40 passes and one needing 60 is cut.
                EXPECT_TRUE(line.width <= label->bounds().size.width ||
                            (label->numberOfLines() != 1 && whole.height <= label->bounds().size.height &&
                             whole.height <= line.height * static_cast<CGFloat>(label->numberOfLines())))
                    << label->text() << " cut";
            }
            EXPECT_EQ(buttons.size(), c.titles.size());
            // Tapping the last title finds the button by its text. The checks after it expect one
            // pick, of that very item, and a menu that has closed itself.
            ASSERT_TRUE(input::tapText(c.titles.back()));
            EXPECT_EQ(target->picked, std::vector<std::string>{c.titles.back()});
            EXPECT_FALSE(menu->isPresented());
        }
    }
}
