// One page of the city detail scrolled in 60 steps (the page position with
// its cross-fades, two tiles eased with their 3-D transforms, the
// scroller's layout)
// against setting the same alphas on the same labels without transforms,
// in the same run: the scroll must cost at most 3 times the alphas.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>

#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/ui.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace ui = platform::ui;
namespace worldclock = platform::worldclock;

void BM_ScrollAgainstAlphas(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    platform::timezone::setSystemTimeZone("America/New_York");
    worldclock::CityList cities;
    for (const char *zone : {"Europe/London", "America/Thule", "Asia/Tokyo"})
        cities.push_back(worldclock::WorldClockCity::cityWithALCityIdentifier(worldclock::almanacEntryForZone(zone)->identifier));
    if (!worldclock::WorldClockManager::saveCities(cities) || !worldclock::WorldClockManager::setDefaultCityAdded(true))
        return state.SkipWithError("the store cannot be written");
    ui::UIApplication::launch("KUICApplication", "");
    auto pager = ui::make<apps::WorldClockCityViewController>(apps::WorldClockCityViewController::runtimeClass(),
                                                              "initWithCityAtIndex:"_sel, uint64_t{0});
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    window->setRootViewController(pager);
    window->makeKeyAndVisible();
    ui::input::settle();
    auto layout = pager->layoutView();
    const ui::CGFloat h = layout->bounds().size.height;
    auto first = pager->_getViewedTile();
    if (!first || h <= 0) return state.SkipWithError("no page");
    // The labels the scroll fades: both tiles' texts and dots, and the captions.
    std::vector<std::shared_ptr<ui::UIView>> faded;
    layout->setContentOffset({0, h / 2});
    layout->layoutIfNeeded();
    for (const auto &o : ui::objectsOf(layout->visibleTiles()))
        if (auto t = platform::runtime::cast<apps::TWCCityDetailProjectionTile>(o))
            for (std::shared_ptr<ui::UIView> v : std::initializer_list<std::shared_ptr<ui::UIView>>{
                     t->nameLabel(), t->timeLabel(), t->sunriseTime(), t->sunsetTime(), t->mapDot()})
                faded.push_back(v);
    for (auto v : {pager->sunrise(), pager->sunset(), pager->sunUpAllDay(), pager->sunDownAllDay()}) faded.push_back(v);

    using Clock = std::chrono::steady_clock;
    double scrollSeconds = 0, alphaSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        // Each step as the scroller makes it: the offset (the page position
        // follows), then its layout, which eases the tiles.
        for (int step = 0; step <= 60; ++step) {
            layout->setContentOffset({0, h * step / 60});
            layout->layoutIfNeeded();
        }
        auto b = Clock::now();
        for (int step = 0; step <= 60; ++step) {
            const double f = 1 - step / 60.0;
            const float alpha = float(f * f * f * f);
            for (auto &v : faded) v->setAlpha(alpha);
        }
        auto c = Clock::now();
        benchmark::DoNotOptimize(faded.front()->alpha());
        // The edge fading each step queued, and back to the first page.
        state.PauseTiming();
        ui::input::settle();
        layout->setContentOffset({0, 0});
        layout->layoutIfNeeded();
        state.ResumeTiming();
        scrollSeconds += std::chrono::duration<double>(b - a).count();
        alphaSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (alphaSeconds > 0) state.counters["scroll_over_alpha"] = scrollSeconds / alphaSeconds;
    window.reset();
    apps::TWCCityListManager::_resetSharedInstanceForTesting();
}
BENCHMARK(BM_ScrollAgainstAlphas)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
