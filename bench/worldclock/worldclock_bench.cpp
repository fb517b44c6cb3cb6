// A minute tick of the world clock list over 20 cities (a new minute for
// each record, new times on the visible rows, the layout, the times drawn)
// against a full reload of the list (records worded afresh, every visible
// row filled and drawn again whole), in the same run: the tick must cost
// at most 0.3 of the reload.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/list_cell.h"
#include "apps/clock/worldclock/list_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/timezone/timezone.h"
#include "platform/ui/ui.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace ui = platform::ui;
namespace worldclock = platform::worldclock;

void BM_MinuteTickAgainstReload(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    platform::timezone::setSystemTimeZone("America/New_York");
    worldclock::CityList cities;
    for (int64_t id = 1; cities.size() < 20; id += 13) cities.push_back(worldclock::WorldClockCity::cityWithALCityIdentifier(id));
    if (!worldclock::WorldClockManager::saveCities(cities) || !worldclock::WorldClockManager::setDefaultCityAdded(true))
        return state.SkipWithError("the store cannot be written");
    ui::UIApplication::launch("KUICApplication", "CityClocksAppAppDelegate");
    auto list = ui::make<apps::WorldClockListViewController>(apps::WorldClockListViewController::runtimeClass(), "init"_sel);
    auto nav = ui::make<ui::KUICNavigationController>(ui::KUICNavigationController::runtimeClass(),
                                                      "initWithRootViewController:"_sel,
                                                      std::static_pointer_cast<ui::UIViewController>(list));
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    window->setRootViewController(nav);
    window->makeKeyAndVisible();
    ui::input::settle();
    auto manager = apps::TWCCityListManager::sharedInstance();
    auto table = list->_testingTableView();
    if (manager->flatCities().size() != 20 || !table) return state.SkipWithError("the list has no 20 cities");

    // What a frame draws again: the time labels after a tick, whole rows
    // (content and time) after a reload.
    auto draw = [&](bool wholeRows) {
        for (const auto &o : ui::objectsOf(table->visibleCells())) {
            auto cell = platform::runtime::cast<apps::WorldClockListCell>(o);
            if (!cell) continue;
            ui::UIGraphicsBeginImageContextWithOptions(cell->bounds().size, false, 0);
            if (wholeRows) cell->content->drawRect(cell->content->bounds());
            cell->timeLabel->drawRect(cell->timeLabel->bounds());
            ui::UIGraphicsEndImageContext();
        }
    };
    using Clock = std::chrono::steady_clock;
    double date = platform::dispatch::currentDateSinceReferenceDate();
    double tickSeconds = 0, reloadSeconds = 0;
    uint64_t reloads = 0;
    for (auto _ : state) {
        date += 60;
        auto a = Clock::now();
        manager->_timeUpdate(date);
        ui::input::settle();
        draw(false);
        auto b = Clock::now();
        // A reload as after a locale change: another locale each time.
        setenv("LC_ALL", (++reloads % 2) ? "en_GB" : "en_US", 1);
        for (const auto &record : manager->flatCities()) record->localeChanged();
        table->reloadData();
        for (const auto &o : ui::objectsOf(table->visibleCells()))
            if (auto cell = platform::runtime::cast<apps::WorldClockListCell>(o)) cell->content->_redraw();
        ui::input::settle();
        draw(true);
        auto c = Clock::now();
        tickSeconds += std::chrono::duration<double>(b - a).count();
        reloadSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (reloadSeconds > 0) state.counters["tick_over_reload"] = tickSeconds / reloadSeconds;
    window.reset();
    apps::TWCCityListManager::_resetSharedInstanceForTesting();
}
BENCHMARK(BM_MinuteTickAgainstReload)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
