// An outside update of one alarm in a list of a hundred, as the alarm list
// takes it (_alarmDidUpdate: reloads that one row, then the layout pass),
// against a full reload of the same list and its layout, in the same run:
// the one-row update must cost at most a quarter of the reload.

#include <benchmark/benchmark.h>

#include <chrono>

#include "apps/clock/alarms/app_delegate.h"
#include "platform/log/log.h"
#include "platform/timeapps/link.h"
#include "platform/timeapps/service.h"
#include "platform/ui/ui.h"
#include "tests/support/test_support.h"

namespace {

namespace timeapps = platform::timeapps;
namespace ui = platform::ui;
using platform::Value;

void BM_OneRowUpdate(benchmark::State &state) {
    // The update's log line still goes to the log; its copy on stderr would
    // time the terminal or pipe the run's output goes to, as in the other
    // benchmarks.
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    ui::setMainBundlePath(WAKEALARMSAPP_RESOURCES_DIR);
    platform::Error error;
    std::shared_ptr<timeapps::TimeAppsService> service = timeapps::TimeAppsService::open(timeapps::kStorePath, &error);
    if (!service) return state.SkipWithError("the store does not open");
    timeapps::serveInProcessForTesting(service);
    for (int i = 0; i < 100; ++i) {
        timeapps::AlarmRecord r;
        r.alarmID = "B" + std::to_string(i);
        r.hour = i % 24;
        r.minute = i % 60;
        r.title = "Alarm " + std::to_string(i);
        service->handle(Value(Value::Dictionary{{"Operation", Value("Alarms")}, {"Command", Value("add")}, {"Alarm", r.toValue()}}),
                        timeapps::PeerRights{true, false});
    }
    auto app = platform::runtime::cast<apps::WakeAlarmsAppAppDelegate>(
        ui::Id((apps::registerWakeAlarmsAppClasses(), ui::UIApplication::launch("WakeAlarmsAppAppDelegate", "WakeAlarmsAppAppDelegate"))));
    ui::input::settle();
    auto list = app ? app->alarmViewController() : nullptr;
    if (!list) return state.SkipWithError("the app does not launch");
    if (list->tableView()->numberOfRowsInSection(0) != 100) return state.SkipWithError("the list does not show");
    auto table = list->tableView();
    auto window = app->mainAppWindow();
    // The first alarm, on screen.
    auto info = std::make_shared<platform::runtime::QFDictionary>(platform::runtime::QFDictionary::Entries{
        {timeapps::QZAlarmManagerAlarmsKey, ui::arrayOf({app->alarmManager()->alarmAtIndex(0)})}});
    auto note = std::make_shared<ui::QFNotification>(timeapps::QZAlarmManagerAlarmsUpdated, app->alarmManager(), info);

    using Clock = std::chrono::steady_clock;
    double rowSeconds = 0, reloadSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        list->_alarmDidUpdate(note);
        table->layoutIfNeeded();
        window->layoutIfNeeded();
        auto b = Clock::now();
        table->reloadData();
        table->layoutIfNeeded();
        window->layoutIfNeeded();
        auto c = Clock::now();
        rowSeconds += std::chrono::duration<double>(b - a).count();
        reloadSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (reloadSeconds > 0) state.counters["row_over_reload"] = rowSeconds / reloadSeconds;
    ui::UIApplication::_reset();
    timeapps::serveInProcessForTesting(nullptr);
}

}  // namespace

BENCHMARK(BM_OneRowUpdate)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
