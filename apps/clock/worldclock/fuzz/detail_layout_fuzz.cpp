// The city detail's layout pass over any easing and page position the
// scroller may report: NaN, infinities, far overscroll. Alphas stay within
// [0, 1] and nothing reads outside the two-city pair.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <stdlib.h>

#include "apps/clock/worldclock/city_list_manager.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/ui.h"
#include "tests/support/fuzz_folder.h"

using namespace platform::ui;
using namespace platform::runtime::literals;

namespace {

// Built once and shared by all inputs: a test clock, a saved city list and a window showing the
// first city. The clock's initialiser runs before the constructor body, so everything made there
// comes after the clock is installed.
struct Screen {
    std::unique_ptr<platform::dispatch::TestClock> clock = platform::dispatch::TestClock::install();
    std::shared_ptr<apps::WorldClockCityViewController> pager;
    std::shared_ptr<apps::TWCCityDetailProjectionTile> tile;
    std::shared_ptr<UIWindow> window;
    Screen() {
        // The store lives under a folder of the run's own.
        if (!std::getenv("CORVEL_ROOT")) {
            // Static, so the folder object lives on after the constructor returns.
            static const corvel::testing::FuzzRoot root("worldclock-layout-fuzz");
        }
        platform::worldclock::CityList cities;
        for (const char *zone : {"Europe/London", "America/Thule", "Asia/Tokyo"})
            if (auto entry = platform::worldclock::almanacEntryForZone(zone))
                cities.push_back(platform::worldclock::WorldClockCity::cityWithALCityIdentifier(entry->identifier));
        platform::worldclock::WorldClockManager::saveCities(cities);
        platform::worldclock::WorldClockManager::setDefaultCityAdded(true);
        UIApplication::launch("KUICApplication", "");
        pager = make<apps::WorldClockCityViewController>(apps::WorldClockCityViewController::runtimeClass(),
                                                         "initWithCityAtIndex:"_sel, uint64_t{0});
        window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
        window->setRootViewController(pager);
        window->makeKeyAndVisible();
        input::settle();
        tile = pager->_getViewedTile();
    }
};

// NaN fails both comparisons, so a NaN alpha aborts too.
bool unit(float a) { return a >= 0 && a <= 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Screen *screen = new Screen;
    if (!screen->pager || !screen->tile) std::abort();
    // Eight bytes make one round, a position and then an easing. A shorter tail is ignored: 20
    // bytes give two rounds and leave 4 unread.
    for (size_t at = 0; at + 2 * sizeof(float) <= size; at += 2 * sizeof(float)) {
        float position, easing;
        // Copied bytewise because the input need not be aligned for a float; any bit pattern gets
        // through, NaN and infinities included.
        std::memcpy(&position, data + at, sizeof position);
        std::memcpy(&easing, data + at + sizeof position, sizeof easing);
        screen->pager->setFractionalIndex(position);
        const float stored = screen->pager->fractionalIndex();
        // Three cities make 2 the last page. The range is negated as a whole because a test for
        // below 0 or above 2 would let NaN pass.
        if (!(stored >= 0 && stored <= 2)) std::abort();
        for (auto v : {screen->pager->sunrise(), screen->pager->sunUpAllDay(), screen->pager->sunDownAllDay()})
            if (!unit(v->alpha())) std::abort();
        screen->tile->setEasing(easing);
        if (!unit(screen->tile->nameLabel()->alpha())) std::abort();
        // Marked by hand so that layoutIfNeeded has a pass to run even if the setter asked for
        // none.
        screen->tile->setNeedsLayout();
        screen->tile->layoutIfNeeded();
        screen->pager->view()->setNeedsLayout();
        screen->pager->view()->layoutIfNeeded();
    }
    return 0;
}
