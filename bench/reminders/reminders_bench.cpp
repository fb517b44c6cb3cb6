// A reminder search command over 10,000 stored reminders, through the
// plug-in's command and its conversions (the store opened, access asked,
// the matches fetched and converted), against the store's predicate fetch
// of the same reminders alone. The program prints search_over_fetch, the
// ratio of the two (goal: at most 2).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <future>

#include "assistant/services/reminders/reminders_commands.h"
#include "bench/support/best_times.h"
#include "platform/archive/value_objects.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

namespace ek = platform::eventstore;
namespace pa = platform::assistant;
using platform::Value;

constexpr int kReminders = 10000;
constexpr double kGoal = 2.0;

const Value::Dictionary &searchProperties() {
    static const auto *p = new Value::Dictionary{{"completionStatus", Value(false)}};
    return *p;
}

void seed() {
    auto store = ek::EKEventStore::initWithOptions(4);
    const std::string list = store->defaultCalendarForNewReminders()->calendarIdentifier;
    for (int i = 0; i < kReminders; ++i) {
        ek::EKReminder r = store->newReminder();
        r.title = "Reminder " + std::to_string(i);
        r.calendarIdentifier = list;
        r.completed = i % 3 == 0;
        r.dueDateComponents = ek::componentsFromDate(Value::Date{86400.0 * (i % 400)}, "UTC");
        r.alarms.push_back(ek::EKAlarm::alarmWithAbsoluteDate(Value::Date{86400.0 * (i % 400)}));
        store->saveReminderCommit(r, false);
    }
    store->commit();
}

void BM_search_command(benchmark::State &state) {
    for (auto _ : state) {
        auto command = std::make_shared<assistant::RemindersAssistantSearch>();
        command->initWithDictionary(
            platform::archive::objectFromValue(pa::VADaxForm("ReminderSearch", searchProperties(), "g")));
        std::promise<Value> answer;
        command->performValue([&answer](Value v) { answer.set_value(std::move(v)); });
        Value v = answer.get_future().get();
        const Value *results = pa::VAProperty(v, "results");
        if (!results || results->asArray()->size() != 26) state.SkipWithError("the search found the wrong reminders");
    }
}

void BM_predicate_fetch(benchmark::State &state) {
    auto store = ek::EKEventStore::initWithOptions(4);
    const ek::EKReminderPredicate predicate = assistant::RemindersAssistantSearchPredicate(searchProperties());
    for (auto _ : state) {
        auto found = store->remindersMatchingPredicate(predicate);
        if (found.size() != 26) state.SkipWithError("the fetch found the wrong reminders");
        benchmark::DoNotOptimize(found);
    }
}

BENCHMARK(BM_search_command)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_predicate_fetch)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    platform::log::setStderrEnabled(false);
    corvel::testing::processTempRoot();
    seed();
    // Wall time: the command finishes on the store's queue.
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_search_command", "BM_predicate_fetch");
    if (ratio) std::printf("search_over_fetch %.2f (goal at most %.1f)\n", *ratio, kGoal);
    return !ratio || *ratio <= kGoal ? 0 : 1;
}
