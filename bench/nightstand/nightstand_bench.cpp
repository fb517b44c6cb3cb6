// A minute tick of the nightstand screen with an alarm set (the time text,
// the date and mode checks with the event text, the event label's shrink
// loop, the layout)
// against setting the same three texts on plain labels and laying them
// out, in the same run: the screen must not cost more than three times
// the plain labels.

#include <benchmark/benchmark.h>

#include <chrono>

#include "apps/clock/nightstand/nightstand_face.h"
#include "platform/dispatch/clock.h"
#include "platform/shell/plugin_host.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/input.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace timeapps = platform::timeapps;
namespace ui = platform::ui;

void BM_MinuteTick(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    platform::Error error;
    std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
    if (!service) return state.SkipWithError("the store does not open");
    timeapps::serveInProcessForTesting(service);
    {
        auto manager = ui::make<timeapps::QZAlarmManager>(timeapps::QZAlarmManager::runtimeClass(), "init"_sel);
        auto alarm = ui::make<timeapps::QZMutableAlarm>(timeapps::QZMutableAlarm::runtimeClass(), "init"_sel);
        // Within the next day, whenever the run starts.
        const double t = platform::dispatch::currentDateSinceReferenceDate() + 3 * 3600;
        alarm->setHour(static_cast<int64_t>(std::fmod(t / 3600, 24)));
        alarm->setMinute(0);
        manager->addAlarm(alarm);
    }
    platform::shell::ShellPluginHost host;
    auto face = platform::runtime::cast<apps::NightstandFace>(host.adopt(apps::NightstandFace::runtimeClass()));
    platform::shell::WHLPIDock::_setDocked(true);
    ui::input::settle();
    auto screen = face ? face->bedclockVC() : nullptr;
    if (!screen || screen->mode() != apps::BedclockModeAlarmSet) return state.SkipWithError("the screen is not in mode 2");

    std::vector<std::shared_ptr<ui::UILabel>> plain;
    auto container = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{{0, 0}, {224, 184}});
    for (int i = 0; i < 3; ++i) {
        auto l = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
        container->addSubview(l);
        plain.push_back(l);
    }
    using Clock = std::chrono::steady_clock;
    double tickSeconds = 0, plainSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        screen->timeLabel()->updateText();
        screen->_updateDate(false);
        screen->_updateMode();
        screen->viewDidLayoutSubviews();
        auto b = Clock::now();
        const std::string texts[] = {screen->timeLabel()->text(), screen->dateLabel()->text(),
                                     screen->eventLabel()->attributedText()->string()};
        auto c = Clock::now();
        for (int i = 0; i < 3; ++i) {
            plain[i]->setText(texts[i] + " ");
            ui::CGRect f = plain[i]->frame();
            f.size = plain[i]->sizeThatFits({0, 0});
            f.origin.y = 40.0f * i;
            plain[i]->setFrame(f);
        }
        container->layoutIfNeeded();
        auto d = Clock::now();
        tickSeconds += std::chrono::duration<double>(b - a).count();
        plainSeconds += std::chrono::duration<double>(d - c).count();
    }
    if (plainSeconds > 0) state.counters["tick_over_plain"] = tickSeconds / plainSeconds;
    platform::shell::WHLPIDock::_setDocked(false);
    ui::input::settle();
    timeapps::serveInProcessForTesting(nullptr);
}

}  // namespace

BENCHMARK(BM_MinuteTick)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
