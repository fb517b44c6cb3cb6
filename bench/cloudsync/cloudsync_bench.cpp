// One cloud sync through SyncEngine (1,000 logged transactions uploaded by
// 100, then two pages of 100 new calls merged into a store of 10,000) with a
// backend that answers at once, against the same reads, confirmations and
// merges in a plain loop, in the same run: the engine must cost at most 1.3
// times the loop.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/log/log.h"
#include "telephony/calllog/merge_transactions.h"
#include "telephony/calllog/sync_engine.h"
#include "tests/support/test_support.h"

namespace {

namespace ch = platform::callhistory;

ch::CHRecentCall makeCall(const std::string &id, int i, double date) {
    ch::CHRecentCall call;
    call.setUniqueId(id);
    call.setCallerId("+1555" + std::to_string(1000000 + i % 5000));
    call.setDate(date);
    call.setDuration(30);
    call.setCallStatus(ch::kCHCallStatusConnectedOutgoing);
    call.setCallType(ch::kCHCallTypeTelephony);
    call.setCallCategory(ch::kCHCallCategoryAudio);
    call.setServiceProvider(std::string(ch::kCHServiceProviderTelephony));
    return call;
}

class InstantCloud : public telephony::SkykitProtocol {
  public:
    void getUpdatesWithQualityOfService(int, UpdatesCallback callback) override {
        if (pages.empty()) return callback({}, false, platform::Bytes{0}, std::nullopt);
        auto page = std::move(pages.front());
        pages.pop_front();
        callback(std::move(page), !pages.empty(), platform::Bytes{1}, std::nullopt);
    }
    void upload(const telephony::TransactionList &, ErrorCallback callback) override { callback(std::nullopt); }
    void deleteAndRecreateRecordZone(ErrorCallback callback) override { callback(std::nullopt); }
    bool isActive() override { return true; }
    std::deque<telephony::TransactionList> pages;
};

void BM_EngineAgainstDirect(benchmark::State &state) {
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    auto db = ch::CallHistoryDBClientHandle::createForClient();
    if (!db) return state.SkipWithError("no store");
    for (int i = 0; i < 10000; ++i)
        db->createCallRecordErrorSave(makeCall("base-" + std::to_string(i), i, 1e6 + i * 120.0), nullptr, false);
    if (!db->saveDatabase()) return state.SkipWithError("no save");
    auto merge = telephony::MergeTransactions::initWithDatabaseAndInteractionManager(db, nullptr);
    auto engineLog = telephony::TransactionLog::initWithFileNameWithDescription("engine.log", "TransactionLog-NBX");
    auto directLog = telephony::TransactionLog::initWithFileNameWithDescription("direct.log", "TransactionLog-Direct");
    if (!corvel::testing::waitUntil([&] { return engineLog->isReady() && directLog->isReady(); }))
        return state.SkipWithError("no log");
    auto cloud = std::make_shared<InstantCloud>();
    auto engine = telephony::SyncEngine::initWithSkykit(cloud, engineLog, nullptr);
    engine->setDeviceUnlockedCheck([] { return true; });

    int round = 0;
    auto pagesOf = [&](const std::string &tag) {
        std::vector<telephony::TransactionList> pages(2);
        for (int p = 0; p < 2; ++p)
            for (int i = 0; i < 100; ++i)
                pages[p].push_back(ch::transactionWithCall(
                    ch::kTransactionTypeInsert,
                    makeCall(tag + std::to_string(round) + "-" + std::to_string(p * 100 + i), i, 9e6 + round * 1e5 + (p * 100 + i) * 120.0)));
        return pages;
    };
    telephony::TransactionList logged;
    for (int i = 0; i < 1000; ++i)
        logged.push_back(ch::transactionWithCall(ch::kTransactionTypeUpdate, makeCall("base-" + std::to_string(i), i, 1e6)));

    using Clock = std::chrono::steady_clock;
    double engineSeconds = 0, directSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++round;
        engineLog->append(logged);
        directLog->append(logged);
        for (auto &page : pagesOf("engine-")) cloud->pages.push_back(page);
        auto direct = pagesOf("direct-");
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        uint8_t result = 0;
        state.ResumeTiming();

        auto a = Clock::now();
        engine->begin([&](uint8_t r, const std::string &) {
            std::lock_guard lock(mutex);
            result = r;
            done = true;
            cv.notify_all();
        });
        {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return done; });
        }
        auto b = Clock::now();
        while (true) {
            auto batch = directLog->getSomeTransactions();
            if (batch.empty()) break;
            directLog->readTransactionsProcessed(static_cast<uint32_t>(batch.size()));
        }
        for (const auto &page : direct) merge->mergeWithRemoteTransactions({}, page);
        auto c = Clock::now();
        engineSeconds += std::chrono::duration<double>(b - a).count();
        directSeconds += std::chrono::duration<double>(c - b).count();
        if (result != telephony::kSyncResultSuccess) state.SkipWithError("the sync did not succeed");
    }
    if (directSeconds > 0) state.counters["engine_over_direct"] = engineSeconds / directSeconds;
}
BENCHMARK(BM_EngineAgainstDirect)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
