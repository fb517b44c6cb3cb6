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

class PageSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PageSource, QFObject)
    int64_t tiles(const Id &, int64_t) const { return count; }
    CGSize size(const Id &, int64_t) const { return KUICTileSizeFullPage; }
    UIEdgeInsets insets(const Id &, int64_t) const { return UIEdgeInsetsMake(5, 0, 5, 0); }
    Id tile(const Id &view, const Id &path) {
        return platform::runtime::cast<KUICTiledLayoutView>(view)->dequeueTileOfClassForIndexPath(PageTile::runtimeClass(),
                                                                                                 path);
    }
    void willBegin(const Id &view) {
        events.push_back("begin");
        auto layout = platform::runtime::cast<KUICTiledLayoutView>(view);
        pinned = platform::runtime::cast<QFIndexPath>(layout->indexPathAtPoint(
                     CGPointMake(10, layout->contentOffset().y + layout->bounds().size.height / 2)))
                     ->row();
    }
    void didEnd(const Id &view) {
        events.push_back("end");
        auto layout = platform::runtime::cast<KUICTiledLayoutView>(view);
        layout->setContentOffset(layout->contentOffsetForIndexPathVerticalGravity(
            std::make_shared<QFIndexPath>(0, pinned + shift), 0.5f));
    }
    int64_t count = 4, pinned = -1, shift = 0;
    std::vector<std::string> events;
};

PLATFORM_RUNTIME_REGISTER(PageTile) {}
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
    EXPECT_EQ(layout->contentSize(), CGSizeMake(156, 4 * 176));
    auto at = [&](int64_t row) { return std::make_shared<QFIndexPath>(0, row); };
    EXPECT_EQ(layout->contentOffsetForIndexPathVerticalGravity(at(2), 0.5f), CGPointMake(0, 2 * 176));
    EXPECT_EQ(layout->contentOffsetForIndexPathVerticalGravity(at(9), 0.5f), layout->contentOffset());
    EXPECT_EQ(layout->adjustTargetContentOffsetVerticalGravity(CGPointMake(0, 176 * 1.4f), 0.5f), CGPointMake(0, 176));
    layout->setContentOffset(CGPointMake(0, 2 * 176));
    input::settle();
    auto tile = platform::runtime::cast<UIView>(layout->tileAtIndexPath(at(2)));
    ASSERT_TRUE(tile);
    EXPECT_EQ(tile->frame(), CGRectMake(0, 2 * 176 + 5, 156, 166));

    // A page added before the shown one: the delegate pins and returns to it.
    source->count = 5;
    source->shift = 1;
    layout->beginUpdates();
    layout->beginUpdates();  // nested: told once
    layout->reloadData();
    layout->endUpdatesAnimatedBounceForPinnedRow(false, false);
    EXPECT_EQ(source->events.size(), 1u);
    layout->endUpdatesAnimatedBounceForPinnedRow(false, false);
    EXPECT_EQ(source->events, (std::vector<std::string>{"begin", "end"}));
    EXPECT_EQ(source->pinned, 2);
    EXPECT_EQ(layout->contentOffset(), CGPointMake(0, 3 * 176));
    layout->endUpdatesAnimatedBounceForPinnedRow(false, false);  // unbalanced: nothing
    EXPECT_EQ(source->events.size(), 2u);
}

TEST_F(Pages, EmptyStateVignetteAndCubicTitle) {
    auto empty = make<KUICContentUnavailableView>(KUICContentUnavailableView::runtimeClass(), "initWithFrame:"_sel,
                                                  CGRectMake(0, 0, 156, 176));
    empty->setTitle("Nothing here");
    empty->setMessage("Add some on the phone.");
    empty->layoutIfNeeded();
    auto labels = objectsOf(empty->subviews());
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_LT(platform::runtime::cast<UIView>(labels[0])->frame().origin.y,
              platform::runtime::cast<UIView>(labels[1])->frame().origin.y);
    EXPECT_EQ(empty->title(), "Nothing here");
    auto vignette = make<KUICVignetteView>(KUICVignetteView::runtimeClass(), "init"_sel);
    EXPECT_TRUE(vignette->clipsToBounds());
    auto title = make<KUICStatusBarCubicTitleView>(KUICStatusBarCubicTitleView::runtimeClass(), "initWithFrame:"_sel,
                                                   CGRectMake(0, 0, 72, 20));
    title->setTitleAnimated("Today", true);
    EXPECT_EQ(title->title(), "Today");
}

}  // namespace
