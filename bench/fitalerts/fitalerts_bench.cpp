// Building the two bulletins of a type-2 first glance (an award and the
// weekly summary under one record: the award's archive checked and kept,
// the summary's entries checked, the section's fixed fields, titles and
// sounds) against encoding the same award and summary alone (the award's
// keyed archive and the summary's property list), in the same run.
// The goal: build_over_archive is at most 1.5.

#include <benchmark/benchmark.h>

#include "bench/support/kept_rig.h"
#include "bench/support/timed_loop.h"
#include "notifications/activity/fl_first_glance_subsection_data_provider.h"
#include "platform/archive/keyed_archive.h"
#include "platform/health/achievements.h"
#include "platform/health/coaching.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace health = platform::health;
namespace bb = platform::bulletin;
using notifications::FLFirstGlanceSubsectionDataProvider;
using notifications::VKCoachingAlertRequest;
using platform::Value;

namespace {

// Rounds handed to ratioOfCalls, which is why the ratio benchmark below is registered with a
// single iteration.
constexpr int kRounds = 2000;

// The section's fixed fields, as the feed gives them.
class Delegate : public notifications::FLActivitySubsectionDataProviderDelegate {
  public:
    // Called back while the provider builds, so filling in these fields is part of the build time
    // being compared with the archive.
    bb::BBBulletinRequest subsectionDataProviderPreConfiguredBulletinForAlertRequest(
        notifications::FLActivitySubsectionDataProvider *provider, const std::optional<VKCoachingAlertRequest> &request) override {
        bb::BBBulletinRequest b;
        b.setContextValueForKey(Value(provider->subsectionIdentifier()), health::VKCoachingSubsectionIdentifierContextKey);
        b.setSectionID("com.ovrin.FitRingsApp");
        b.setSectionSubtype(provider->sectionSubtype());
        b.setDate(Value::Date{0});
        // 86400 is 24 × 3600, one day after the date of 0 set above. Fixed dates keep the clock
        // out of the work.
        b.setExpirationDate(Value::Date{86400});
        // Two different identities: the publisher's ID is random on each call, so the two
        // bulletins of a pair differ in it, while the record ID is the request's UUID and is
        // shared by the pair. Without a request the record ID is random too.
        b.setPublisherBulletinID(Value::Uuid::random().string());
        b.setRecordID(request ? request->UUID : Value::Uuid::random().string());
        b.setSubtitle("Activity");
        b.setContextValueForKey(Value(false), health::VKCoachingAllowPressFeedbackContextKey);
        return b;
    }
    // This and the other empty overrides have nothing to do: build() counts the bulletins in the
    // list the provider returns and does not wait for them to be delivered here.
    void subsectionDataProviderAddBulletin(notifications::FLActivitySubsectionDataProvider *, const bb::BBBulletinRequest &) override {}
    void subsectionDataProviderModifyBulletin(notifications::FLActivitySubsectionDataProvider *, const bb::BBBulletinRequest &) override {}
    void subsectionDataProviderRemoveBulletin(notifications::FLActivitySubsectionDataProvider *, const bb::BBBulletinRequest &) override {}
    void subsectionDataProviderInvalidateBulletins(notifications::FLActivitySubsectionDataProvider *) override {}
    std::optional<notifications::VKCoachingAlertResponse> subsectionDataProviderPreConfiguredResponseForRequest(
        notifications::FLActivitySubsectionDataProvider *, const std::optional<VKCoachingAlertRequest> &) override {
        return std::nullopt;
    }
    void subsectionDataProviderReturnCoachingAlertResponse(notifications::FLActivitySubsectionDataProvider *,
                                                           const std::optional<notifications::VKCoachingAlertResponse> &) override {}
};

// One rig serves all three benchmarks through shared(), so the provider's setup and the request
// are made outside the timed loops. build() and archive() start from the same achievement and the
// same summary info.
struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<Delegate> delegate = std::make_shared<Delegate>();
    std::shared_ptr<FLFirstGlanceSubsectionDataProvider> provider = std::make_shared<FLFirstGlanceSubsectionDataProvider>();
    std::shared_ptr<health::VKAchievement> achievement =
        health::VKAchievement::achievementWithDefinitionIdentifierCompletedDateValueWorkoutActivityType(
            health::VKAchievementTypePerfectWeekAll, 802785600, 4, 0);
    Value info = notifications::FLDemonstrationWeeklySummaryInfo();
    VKCoachingAlertRequest request;
    Rig() {
        // The object is made first and set up by init() afterwards; the delegate follows, and must
        // be there before the first build asks it for a preconfigured bulletin.
        provider->init();
        provider->setDelegate(delegate);
        // Made once for the rig, so every build with this request carries the same record ID
        // through the delegate.
        request.UUID = Value::Uuid::random().string();
        request.submanagerIdentifier = health::VKCoachingFirstGlanceManagerIdentifier;
        // Type 2 is the glance that gives an award and a weekly summary together, which is why
        // build() demands two bulletins.
        request.userInfo.set(health::VKCoachingFirstGlanceTypeKey, int64_t{2});
        // The award goes into the request already archived. build() therefore starts from these
        // bytes, while archive() encodes the same achievement afresh on each call; this first
        // encoding is in neither time.
        request.userInfo.set(health::VKCoachingAchievementKey,
                             Value(*platform::archive::QFKeyedArchiver::archivedDataWithRootObject(achievement)));
        request.userInfo.set(health::VKCoachingWeeklySummaryInfoKey, info);
        // The recommended goal belongs to the request alone. archive() does not encode it, so the
        // divisor covers the award and the weekly summary and nothing else.
        request.userInfo.set(health::VKCoachingWeeklySummaryRecommendedGoalKey, 320.0);
    }
    static Rig &shared() { return corvel::bench::keptRig<Rig>(); }
    // Calls the provider directly and takes the result from its return value. One bulletin, or
    // none, counts as failure, so a build that dropped half the pair cannot pass as a fast one.
    bool build() { return provider->_bulletinsForRequest(request, false).size() == 2; }
    // The divisor of build_over_archive: the keyed archive of the award plus the binary property
    // list of the summary. Both are made before either is tested, so a round that succeeds has
    // paid for both encodings.
    bool archive() {
        auto award = platform::archive::QFKeyedArchiver::archivedDataWithRootObject(achievement);
        auto summary = platform::plist::serialize(info, platform::plist::Format::Binary);
        return award && summary;
    }
};

// Gives the absolute time of one build; the first pair that is not whole ends the run with an
// error.
void BM_TypeTwoFirstGlancePair(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state)
        if (!rig.build()) return state.SkipWithError("the pair was not built");
}

void BM_raw_ArchiveOfTheAwardAndSummary(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state)
        if (!rig.archive()) return state.SkipWithError("no archive");
}

// Runs both calls within one benchmark, so the two times come from the same process and the same
// rig. A ratio of 1.2 means a build takes a fifth longer than the encoding alone. The two
// benchmarks above show the times behind it.
void BM_BuildOverArchive(benchmark::State &state) {
    auto &rig = Rig::shared();
    corvel::bench::ratioOfCalls(state, "build_over_archive", kRounds,
                                [&] { return rig.build(); },
                                [&] { return rig.archive(); });
}

BENCHMARK(BM_TypeTwoFirstGlancePair);
BENCHMARK(BM_raw_ArchiveOfTheAwardAndSummary);
// One iteration is enough, since kRounds already sets how often the two calls are repeated inside
// it.
BENCHMARK(BM_BuildOverArchive)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
