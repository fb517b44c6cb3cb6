// The region list as the screen builds it: every allowed country named and
// sorted in a language, then every row sized through the layout cache (one
// sizing cell measures each name once), against ICU's display-name lookups
// for the same codes alone, in the same run; regions_over_icu is the ratio
// of the two times.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "companion/setup/language/welko_locale_controller.h"
#include "companion/setup/language/welko_location_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/locale/international.h"
#include "platform/log/log.h"

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

void BM_RegionList(benchmark::State &state) {
    log::setStderrEnabled(false);
    char folder[] = "/tmp/regionlist-bench-XXXXXX";
    if (!mkdtemp(folder)) std::abort();
    setenv("CORVEL_ROOT", folder, 1);
    auto clock = dispatch::TestClock::install();
    auto location = companion::WelkoLocationController::create();
    location->setGuessedCountries(companion::Countries{"CH", "LI"});
    companion::WelkoLocationController::_setSharedWelkoLocationController(location);
    const auto restricted = locale::restrictedCountryCodes();
    std::vector<std::string> codes;
    for (const auto &code : locale::isoCountryCodes())
        if (std::find(restricted.begin(), restricted.end(), code) == restricted.end()) codes.push_back(code);
    double listSeconds = 0, icuSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto screen = runtime::cast<companion::WelkoLocaleController>(
            runtime::send<Id(bool)>(companion::WelkoLocaleController::runtimeClass()->createInstance(), "initInFakeMode:"_sel, false));
        screen->setLanguage("de");
        screen->view();  // makes the table
        Id t = screen->tableView();
        CGFloat total = 0;
        for (int64_t section = 0; section < 2; ++section) {
            const int64_t rows = screen->tableViewNumberOfRowsInSection(t, section);
            for (int64_t row = 0; row < rows; ++row)
                total += screen->tableViewHeightForRowAtIndexPath(t, QFIndexPath::indexPathForRowInSection(row, section));
        }
        benchmark::DoNotOptimize(total);
        const auto t1 = std::chrono::steady_clock::now();
        size_t named = 0;
        for (const auto &code : codes) named += locale::displayNameForRegion(code, "de", locale::kCapitalizationListItem).size();
        benchmark::DoNotOptimize(named);
        const auto t2 = std::chrono::steady_clock::now();
        listSeconds += std::chrono::duration<double>(t1 - t0).count();
        icuSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["regions_over_icu"] = listSeconds / icuSeconds;
    companion::WelkoLocationController::_setSharedWelkoLocationController(nullptr);
    location.reset();
    clock.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RegionList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
