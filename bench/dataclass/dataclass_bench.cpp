// Calendar's merge of the local events into the cloud account's store
// (action 5 over 1000 local events: counts, the keep-away clean-up, the
// migration, the counters and the save) against the same migration as one
// bare SQL transaction, on the same database. merge_over_sql is the ratio.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "accounts/plugins/cdco_calendar_dataclass_owner.h"
#include "platform/accounts/account_types.h"
#include "platform/calendar/cal_database.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tests/support/test_support.h"

namespace {

namespace pa = platform::accounts;
namespace pc = platform::calendar;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 1000;

// A fresh database: the local store with a calendar of 1000 events and a
// subscribed one, and the account's store.
int64_t seed() {
    std::filesystem::remove_all(std::filesystem::path(platform::paths::resolve(pc::kCalDatabasePath)).parent_path());
    auto db = pc::CalDatabase::open(0);
    pc::CalCalendar home;
    home.store = db->localStore()->rowid;
    home.title = "Home";
    auto c = db->addCalendar(home);
    for (int i = 0; i < kEvents; ++i) db->addItem(c->rowid, pc::kCalEntityTypeEvent, "event");
    pc::CalCalendar subscribed = home;
    subscribed.title = "Holidays";
    subscribed.subscribed = true;
    db->addCalendar(subscribed);
    auto store = db->createStore();
    store->externalIdentifier = "caldav";
    db->updateStore(*store);
    db->save();
    return store->rowid;
}

void BM_MergeLocalEventsIntoTheCloudAccount(benchmark::State &state) {
    corvel::testing::TempRoot root;
    platform::log::setStderrEnabled(false);
    pa::Account cloud, caldav;
    cloud.identifier = "cloud";
    cloud.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
    caldav.identifier = "caldav";
    caldav.accountTypeIdentifier = pa::kAccountTypeIdentifierCalDAV;
    caldav.parentAccountIdentifier = "cloud";
    pa::AccountStore::addAccount(cloud);
    pa::AccountStore::addAccount(caldav);

    double mergeSeconds = 0, sqlSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        seed();
        auto owner = std::make_shared<accounts::CDCOCalendarDataClassOwner>();
        state.ResumeTiming();
        auto a = Clock::now();
        const bool ok = owner->performActionForAccountWithChildrenForDataclass(
            pa::AccountDataclassAction::actionWithType(5), cloud, {caldav}, pa::kAccountDataclassCalendars);
        mergeSeconds += std::chrono::duration<double>(Clock::now() - a).count();
        if (!ok) return state.SkipWithError("the merge failed");

        state.PauseTiming();
        owner.reset();
        const int64_t store = seed();
        sqlite3 *raw = nullptr;
        sqlite3_open(platform::paths::resolve(pc::kCalDatabasePath).c_str(), &raw);
        // The database's own durability: a commit outlives the process.
        const std::string sql = "PRAGMA synchronous = NORMAL; BEGIN IMMEDIATE; UPDATE Calendar SET store_id = " + std::to_string(store) +
                                " WHERE store_id = (SELECT ROWID FROM Store WHERE is_local = 1) AND allows_events = 1;"
                                " COMMIT;";
        state.ResumeTiming();
        auto b = Clock::now();
        sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr);
        sqlSeconds += std::chrono::duration<double>(Clock::now() - b).count();
        state.PauseTiming();
        sqlite3_close(raw);
        state.ResumeTiming();
    }
    if (sqlSeconds > 0) state.counters["merge_over_sql"] = mergeSeconds / sqlSeconds;
}

}  // namespace

BENCHMARK(BM_MergeLocalEventsIntoTheCloudAccount)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_MAIN();
