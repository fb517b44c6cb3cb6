// Page 0 of the activity app over the sample day (the rings and eleven
// tiles): laid out, dumped, drawn to PNG, scrolled to the bottom and drawn
// again; the plain case does the same with a tiled layout of plain coloured
// tiles of the same sizes. The program prints page_over_plain, the ratio of
// the two (goal: at most 3).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/app_delegate.h"
#include "apps/activity/UI/registration.h"
#include "bench/support/best_times.h"
#include "bench/support/tiled_layout_pass.h"
#include "platform/dispatch/clock.h"
#include "platform/health/sample_day.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

// The sizes page 0 gives its tiles, taken from the app's page.
struct PageSizes {
    CGRect layoutFrame;
    CGSize ringTile, tile;
    int64_t tiles = 0;
};
PageSizes gSizes;

class PlainTiles : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PlainTiles, QFObject)
    int64_t sections(const Id &) const { return 2; }
    int64_t tiles(const Id &, int64_t section) const { return section == 0 ? 1 : gSizes.tiles; }
    CGSize size(const Id &, int64_t section) const { return section == 0 ? gSizes.ringTile : gSizes.tile; }
    UIEdgeInsets insets(const Id &, int64_t section) const {
        return section == 0 ? UIEdgeInsetsZero : UIEdgeInsetsMake(2, 1, 2, 1);
    }
    Id tile(const Id &layout, const Id &path) {
        auto view = platform::runtime::cast<UIView>(platform::runtime::cast<KUICTiledLayoutView>(layout)->dequeueTileOfClassForIndexPath(
            UIView::runtimeClass(), path));
        view->setBackgroundColor(UIColor::colorWithWhiteAlpha(29 / 255.0f, 1));
        return view;
    }
};

}  // namespace

PLATFORM_RUNTIME_REGISTER(PlainTiles) {
    c.method<&PlainTiles::sections>("numberOfSectionsInTiledLayoutView:");
    c.method<&PlainTiles::tiles>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&PlainTiles::size>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&PlainTiles::insets>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&PlainTiles::tile>("tiledLayoutView:tileAtIndexPath:");
}

namespace {

void BM_activity_page0(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    platform::health::seedSampleDay(platform::dispatch::currentDateSinceReferenceDate());
    UIApplication::launch("FLFitRingsApplication", "FLFitRingsAppDelegate");
    auto delegate = platform::runtime::cast<apps::FLFitRingsAppDelegate>(UIApplication::sharedApplication()->delegate());
    auto page = delegate ? delegate->_activityRootViewController()->activityViewController()->activityDataViewController() : nullptr;
    auto filled = [&] { return page && page->lastActivitySummary() && page->workoutCount() == 2 && page->moveStatistics(); };
    if (!corvel::bench::advanceUntil(state, *clock, filled, "the page did not fill in")) return;
    auto layout = page->layoutView();
    gSizes = {layout->frame(), layout->frame().size, page->tileSize(), page->tiledLayoutViewNumberOfTilesInSection(nullptr, 1)};
    size_t bytes = 0;
    for (auto _ : state) bytes += corvel::bench::layOutDumpDrawAndScroll(layout);
    benchmark::DoNotOptimize(bytes);
    state.counters["tiles"] = double(gSizes.tiles);
    UIApplication::_reset();
}
BENCHMARK(BM_activity_page0);

void BM_plain_tiles(benchmark::State &state) {
    if (gSizes.tiles == 0) return state.SkipWithError("runs after the page, with its sizes");
    corvel::bench::measurePlainTiles(state, std::make_shared<PlainTiles>(), gSizes.layoutFrame);
}
BENCHMARK(BM_plain_tiles);

}  // namespace

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(FITRINGS_RESOURCES_DIR);
    apps::registerFitRingsClasses();
    apps::registerGettingStartedClasses();
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    reporter.printRatioInMicroseconds("page_over_plain", {"BM_activity_page0", "page"}, {"BM_plain_tiles", "plain tiles"},
                                      3);
    return 0;
}
