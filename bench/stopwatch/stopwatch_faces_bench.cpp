// One tick of the graph face with 100 laps (the running column's line and
// dot colour, and the running lap's time label, through
// setCurrentLapTime:) against one plain label's text update, in the same
// run: the tick must not cost more than four times the label.

#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <chrono>

#include "apps/clock/shared/support.h"
#include "apps/clock/stopwatch/graph_face.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/clock.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/input.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;
namespace ui = platform::ui;

// Builds a stopwatch with 100 recorded laps, shows its graph in a window and times a graph tick
// and a label update side by side in each iteration. The test clock, the in-process service and
// the application are set up before the shared model is first used. Summed times give one ratio,
// reported as a counter. Since the library may call this function again, the shared state is put
// back at the end.
void BM_GraphTick(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    platform::Error error;
    std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
    if (!service) return state.SkipWithError("the store does not open");
    timeapps::serveInProcessForTesting(service);
    ui::UIApplication::launch("", "");
    auto model = timeapps::TKSStopwatchModel::sharedStopwatchModel();
    model->start();
    // Laps of 1 to 2 s, so the running lap moves within the range.
    for (int i = 0; i < 100; ++i) {
        struct timeval now;
        platform::clock::getTimeOfDay(&now);
        // Moves the clock before each lap is taken: even laps last about 1 s and odd ones 2 s,
        // some 150 s in all.
        now.tv_sec += 1 + i % 2;
        platform::clock::setTimeOfDay(&now);
        model->lap();
    }
    auto face = ui::make<apps::LapTimerAppGraphViewController>(apps::LapTimerAppGraphViewController::runtimeClass(),
                                                              "init"_sel);
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                         ui::UIScreen::mainScreen()->bounds());
    window->setRootViewController(face);
    window->makeKeyAndVisible();
    ui::input::settle();
    auto graph = face->graphView();
    if (!graph || graph->lapCount() != 100) return state.SkipWithError("the graph does not hold 100 laps");
    auto plain = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{{0, 0}, {80, 20}});
    window->addSubview(plain);

    using Clock = std::chrono::steady_clock;
    double tickSeconds = 0, labelSeconds = 0;
    double t = 0;
    for (auto _ : state) {
        // Climbs by 0.01 and returns to 0 once it reaches 3, so both sides get a changed time in
        // every iteration.
        t = t >= 3 ? 0 : t + 0.01;
        auto a = Clock::now();
        graph->setCurrentLapTime(t);
        auto b = Clock::now();
        // Formatting the time counts towards the label's share.
        plain->setText(apps::TSWFormatStopwatchTime(t));
        auto c = Clock::now();
        tickSeconds += std::chrono::duration<double>(b - a).count();
        labelSeconds += std::chrono::duration<double>(c - b).count();
    }
    // Sums of 8 ms and 4 ms give 2; the check avoids dividing by zero.
    if (labelSeconds > 0) state.counters["graphtick_over_label"] = tickSeconds / labelSeconds;
    model->stop();
    model->reset();
    // The window and face are let go before the application and the shared model are reset.
    window.reset();
    face.reset();
    ui::input::settle();
    ui::UIApplication::_reset();
    timeapps::TKSStopwatchModel::_resetShared();
    timeapps::serveInProcessForTesting(nullptr);
}

}  // namespace

BENCHMARK(BM_GraphTick)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
