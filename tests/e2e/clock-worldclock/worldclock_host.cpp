// The world clock app, launched by its own delegate in a host process that
// holds a test clock from the date given (seconds since 1970). It takes
// commands, a line each, from <dir>/commands as the test appends them, and
// answers each on a line of <dir>/results ("N ok" or "N fail why"):
//   rows N        waits until the list shows N rows
//   empty         waits until the list shows its empty state
//   dump FILE     writes the screen's dump to the file
//   minute        moves the test clock on a minute
//   tap N         taps row N (from 1)
//   page N        waits until the pager shows page N, settled on it
//   list          waits until the list is on top
//   back          pops to the list
//   selected N    the list's selected row is N (0: none)
//   background    the app enters the background (and comes back)
//   quit          ends the host

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "apps/clock/worldclock/app_delegate.h"
#include "apps/clock/worldclock/city_view_controller.h"
#include "apps/clock/worldclock/list_cell.h"
#include "apps/clock/worldclock/list_view_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/ui.h"

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::runtime::cast;

namespace {

std::shared_ptr<KUICNavigationController> nav;
std::shared_ptr<apps::WorldClockListViewController> list;
platform::dispatch::TestClock *testClock;

// Polls the condition for up to 10 s, letting 20 ms of the test clock
// pass each time (transitions end on it).
bool waitFor(const std::function<bool()> &condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        testClock->advance(std::chrono::milliseconds(20));
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::shared_ptr<apps::WorldClockCityViewController> pager() {
    return cast<apps::WorldClockCityViewController>(nav->topViewController());
}

std::string run(const std::string &line, platform::dispatch::TestClock &clock) {
    std::istringstream in(line);
    std::string verb, arg;
    in >> verb;
    std::getline(in >> std::ws, arg);
    const long n = std::atol(arg.c_str());
    auto table = list->_testingTableView();
    if (verb == "rows") {
        bool ok = waitFor([&] {
            return nav->topViewController() == std::static_pointer_cast<UIViewController>(list) && table &&
                   !table->isHidden() && table->numberOfSections() == 1 && table->numberOfRowsInSection(0) == n;
        });
        return ok ? "" : "the list shows no " + arg + " rows";
    }
    if (verb == "empty") {
        bool ok = waitFor([&] {
            auto empty = list->_noContentViewForTesting();
            return empty && !empty->isHidden() && (!table || table->isHidden());
        });
        return ok ? "" : "no empty state";
    }
    if (verb == "dump") {
        input::settle();
        std::ofstream out(arg);
        out << dumpScreen();
        return out ? "" : "cannot write " + arg;
    }
    if (verb == "minute") {
        clock.advance(std::chrono::seconds(60));
        input::settle();
        return "";
    }
    if (verb == "tap") {
        if (!table) return "no table";
        CGRect r = table->rectForRowAtIndexPath(std::make_shared<QFIndexPath>(0, n - 1));
        CGRect f = table->frame();
        CGPoint p{f.origin.x + r.origin.x + r.size.width / 2,
                  f.origin.y + r.origin.y + r.size.height / 2 - table->contentOffset().y};
        return input::tap(p) ? "" : "the tap found no window";
    }
    if (verb == "page") {
        bool ok = waitFor([&] {
            auto p = pager();
            if (!p || nav->isTransitioning()) return false;
            auto layout = p->layoutView();
            auto city = p->_getViewedCity();
            return city && apps::TWCCityListManager::sharedInstance()->indexOfCity(city) == uint64_t(n - 1) &&
                   layout->contentOffset().y == (n - 1) * layout->bounds().size.height;
        });
        return ok ? "" : "the pager is not settled on page " + arg;
    }
    if (verb == "list") {
        bool ok = waitFor([&] {
            return !nav->isTransitioning() && nav->topViewController() == std::static_pointer_cast<UIViewController>(list);
        });
        return ok ? "" : "the list is not on top";
    }
    if (verb == "back") {
        nav->popToRootViewControllerAnimated(false);
        return "";
    }
    if (verb == "selected") {
        auto path = table ? cast<QFIndexPath>(table->indexPathForSelectedRow()) : nullptr;
        long row = path ? path->row() + 1 : 0;
        return row == n ? "" : "row " + std::to_string(row) + " is selected";
    }
    if (verb == "background") {
        UIApplication::sharedApplication()->_enterBackground();
        UIApplication::sharedApplication()->_enterForeground();
        UIApplication::sharedApplication()->_becomeActive();
        return "";
    }
    return "unknown command " + verb;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: clock_worldclock_host <dir> <seconds since 1970>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const double start = std::atof(argv[2]);
    auto clock = platform::dispatch::TestClock::install(platform::dispatch::Date(
        std::chrono::duration_cast<platform::dispatch::Date::duration>(std::chrono::duration<double>(start))));
    testClock = clock.get();
    setMainBundlePath(CITYCLOCKSAPP_RESOURCES_DIR);
    // The app as its main launches it; the delegate builds the screens.
    UIApplication::launch("KUICApplication", "CityClocksAppAppDelegate");
    auto delegate = apps::CityClocksAppAppDelegate::current();
    if (!delegate || !delegate->navigationController()) return 1;
    nav = delegate->navigationController();
    list = cast<apps::WorldClockListViewController>(Id(nav->stack().front()));
    if (!list) return 1;
    input::settle();

    size_t done = 0;
    for (;;) {
        std::ifstream in(dir + "/commands");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t index = 0, at = 0;
        // Only whole lines: the test may be writing the last one.
        for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = text.substr(at, end - at);
            if (index++ < done) continue;
            ++done;
            if (line == "quit") return 0;
            std::string why = run(line, *clock);
            std::ofstream out(dir + "/results", std::ios::app);
            out << done << (why.empty() ? " ok" : " fail " + why) << "\n";
        }
        input::settle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
