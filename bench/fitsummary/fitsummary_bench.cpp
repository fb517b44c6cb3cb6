// One summary update of a posted daily-goal request (the percent trigger's
// ring shares, the ring measures, the noticeably-different test, the walk
// suggestion, the context archive and the modification handed to the
// server) against keyed-archiving the same summary alone, in the same run.
// The goal: update_over_archive is at most 2.

#include <benchmark/benchmark.h>

#include "bench/support/kept_rig.h"
#include "bench/support/timed_loop.h"
#include "notifications/activity/fl_abstract_daily_goal_subsection_data_provider.h"
#include "platform/archive/keyed_archive.h"
#include "tests/support/test_support.h"

namespace health = platform::health;
namespace bb = platform::bulletin;
using notifications::FLAbstractDailyGoalSubsectionDataProvider;
using platform::Value;

namespace {

constexpr int kRounds = 2000;

// Stands at the far end of the path and counts instead of storing. Adds and modifications count
// alike, because Rig::update() asks merely whether something reached the server's side.
class CountingSink : public bb::BulletinSink {
  public:
    void addBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &, bool) override { ++changes; }
    void modifyBulletin(bb::BBDataProvider *, const bb::BBBulletinRequest &) override { ++changes; }
    uint64_t changes = 0;
};

// Shows every request; the update is driven straight on its queue.
class BenchProvider : public FLAbstractDailyGoalSubsectionDataProvider {
  public:
    // Names the runtime class and its parent. The registration after the class has an empty body,
    // as this class adds no methods to be called by selector.
    PLATFORM_RUNTIME_CLASS(BenchProvider, FLAbstractDailyGoalSubsectionDataProvider)
    int64_t sectionSubtype() const override { return 4; }
    std::string subsectionIdentifier() const override { return "bench.daily"; }
    // Returning true lets the request be shown whatever the summary says. The parameters are
    // ignored and the title is constant, so the time measured is that of the provider's shared
    // work and not of composing text.
    bool configureBulletinRequestForActivitySummaryWithGoalTypesToShowTriggerParamsIsWheelchairUserEventIdentifierTypicalValueForNowMinutesToWalkToCompleteMoveRingHasCurrentMoveStreak(
        bb::BBBulletinRequest &bulletin, const std::shared_ptr<health::VKActivitySummary> &, const std::vector<uint64_t> &,
        const std::optional<Value> &, bool, const std::optional<std::string> &, const std::optional<double> &, double,
        bool) override {
        bulletin.setTitle("Keep going");
        return true;
    }
    // Must run on the bulletin queue, which Rig::update() sees to with sync. It feeds the summary
    // to the current request, so start() has to have made one before.
    void update(const std::shared_ptr<health::VKActivitySummary> &summary) {
        auto state = _currentRequest();
        _queue_summaryArrived(state, summary);
    }
    // Unlike update(), this enters the bulletin queue itself. Because it is synchronous, the
    // request has been started by the time the rig's constructor goes on.
    void start() {
        bulletinQueue()->sync([this] {
            _queue_startRequest({1, 2}, false, std::nullopt, std::nullopt);
        });
    }
};
PLATFORM_RUNTIME_REGISTER(BenchProvider) {}

// Plays two parts: the provider hands it finished bulletins as its delegate, and it passes them on
// with itself as the data provider. From there they go to the sink set by the rig, so a change
// runs from provider to delegate to CountingSink.
class Delegate : public notifications::FLActivitySubsectionDataProviderDelegate, public bb::BBDataProvider {
  public:
    std::string sectionIdentifier() override { return "bench"; }
    bb::BBBulletinRequest subsectionDataProviderPreConfiguredBulletinForAlertRequest(
        notifications::FLActivitySubsectionDataProvider *, const std::optional<notifications::VKCoachingAlertRequest> &) override {
        bb::BBBulletinRequest b;
        // The constant record ID makes successive bulletins belong to one record, as updates of a
        // posted request do.
        b.setRecordID("BENCH");
        return b;
    }
    void subsectionDataProviderAddBulletin(notifications::FLActivitySubsectionDataProvider *, const bb::BBBulletinRequest &b) override {
        bb::BBDataProviderAddBulletin(this, b, true);
    }
    void subsectionDataProviderModifyBulletin(notifications::FLActivitySubsectionDataProvider *, const bb::BBBulletinRequest &b) override {
        bb::BBDataProviderModifyBulletin(this, b);
    }
    void subsectionDataProviderRemoveBulletin(notifications::FLActivitySubsectionDataProvider *, const bb::BBBulletinRequest &) override {}
    void subsectionDataProviderInvalidateBulletins(notifications::FLActivitySubsectionDataProvider *) override {}
    std::optional<notifications::VKCoachingAlertResponse> subsectionDataProviderPreConfiguredResponseForRequest(
        notifications::FLActivitySubsectionDataProvider *, const std::optional<notifications::VKCoachingAlertRequest> &) override {
        return std::nullopt;
    }
    void subsectionDataProviderReturnCoachingAlertResponse(notifications::FLActivitySubsectionDataProvider *,
                                                           const std::optional<notifications::VKCoachingAlertResponse> &) override {}
};

// The move value alone varies. With move = 100 the rings stand at 100/500 = 20%, 12/30 = 40% and
// 6/12 = 50%, so none is closed and each goal is above zero.
std::shared_ptr<health::VKActivitySummary> summaryWith(double move) {
    auto s = std::make_shared<health::VKActivitySummary>();
    s->setActiveEnergyBurned(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::kilocalorieUnit(), move));
    s->setActiveEnergyBurnedGoal(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::kilocalorieUnit(), 500));
    s->setOvrinExerciseTime(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::minuteUnit(), 12));
    s->setOvrinExerciseTimeGoal(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::minuteUnit(), 30));
    s->setOvrinStandHours(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::countUnit(), 6));
    s->setOvrinStandHoursGoal(health::VKQuantity::quantityWithUnitDoubleValue(health::VKUnit::countUnit(), 12));
    return s;
}

// Shared by the three benchmarks, so the request is started once and the timed calls are updates
// of it.
struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<CountingSink> sink = std::make_shared<CountingSink>();
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<BenchProvider> provider = std::make_shared<BenchProvider>();
    std::vector<std::shared_ptr<health::VKActivitySummary>> summaries;
    Rig() {
        // The sink comes first, then init(), the delegate and start(): whatever the provider sends
        // out from its start on finds its way to the counter.
        bb::setBulletinSink(sink);
        provider->init();
        provider->setDelegate(delegate);
        provider->start();
        // 64 summaries from 100 to 163 kcal, made ahead so that building them is not timed.
        // Neighbours differ by 1 kcal, and the step back from 163 to 100 is a change as well, so
        // an update does not repeat the summary before it.
        for (int i = 0; i < 64; ++i) summaries.push_back(summaryWith(100 + i));
    }
    static Rig &shared() { return corvel::bench::keptRig<Rig>(); }
    // One cursor for update() and archive(), so both walk the same summaries. The remainder brings
    // it round: call 64 takes summary 0 again.
    size_t next = 0;
    bool update() {
        // Read before the update and compared after it. Since sync returns when the block is done,
        // the change must reach the sink within the block to be counted; an update that changes
        // nothing returns false and stops the benchmark.
        const uint64_t before = sink->changes;
        auto s = summaries[next++ % summaries.size()];
        provider->bulletinQueue()->sync([&] { provider->update(s); });
        return sink->changes > before;
    }
    // The divisor: the keyed archive of one summary, without the provider or its queue. An empty
    // result counts as failure.
    bool archive() {
        return platform::archive::QFKeyedArchiver::archivedDataWithRootObject(summaries[next++ % summaries.size()])
            .has_value();
    }
};

void BM_SummaryUpdateOfAPostedRequest(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state)
        if (!rig.update()) return state.SkipWithError("the bulletin was not changed");
}

void BM_raw_KeyedArchiveOfTheSummary(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state)
        if (!rig.archive()) return state.SkipWithError("no archive");
}

// Both calls use one rig in one run, so the machine's speed largely cancels out. If an update
// takes 30 µs and an archive 20 µs, the ratio is 1.5.
void BM_UpdateOverArchive(benchmark::State &state) {
    auto &rig = Rig::shared();
    corvel::bench::ratioOfCalls(state, "update_over_archive", kRounds,
                                [&] { return rig.update(); },
                                [&] { return rig.archive(); });
}

BENCHMARK(BM_SummaryUpdateOfAPostedRequest);
BENCHMARK(BM_raw_KeyedArchiveOfTheSummary);
BENCHMARK(BM_UpdateOverArchive)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
