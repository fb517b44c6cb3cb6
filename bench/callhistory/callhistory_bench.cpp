// Merging 1,000 calls from the phone into a store of 10,000 (the filter's
// look-ups, fingerprints, the inserts and one save) against plain SQLite
// inserts of the same calls in one transaction, in the same run: the merge
// must cost at most 4 times the raw inserts.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "platform/callhistory/call_history.h"
#include "platform/callhistory/call_history_db.h"
#include "platform/log/log.h"
#include "telephony/calllog/merge_transactions.h"
#include "tests/support/test_support.h"

namespace {

namespace ch = platform::callhistory;
namespace fs = std::filesystem;

// Builds a store of 10,000 calls once, then in each iteration copies it twice and adds the same
// 1,000 new calls to both copies, one through the merge and one through a prepared SQLite insert.
// makeCall derives a call from its index, so ids are unique while caller numbers repeat every
// 5,000: calls 0, 5000 and 20000 all come from +15551000000. Incoming calls use indexes from 20000
// and dates from 5e6, past the stored range, which ends at index 9999 and date 2,199,880. The
// merge therefore meets known callers but no known call, and should insert all 1,000.
ch::CHRecentCall makeCall(int i, double date) {
    ch::CHRecentCall call;
    call.setUniqueId("call-" + std::to_string(i));
    call.setCallerId("+1555" + std::to_string(1000000 + i % 5000));
    call.setDate(date);
    call.setDuration(30);
    call.setCallStatus(i % 3 ? ch::kCHCallStatusConnectedOutgoing : ch::kCHCallStatusConnectedIncoming);
    call.setCallType(ch::kCHCallTypeTelephony);
    call.setCallCategory(ch::kCHCallCategoryAudio);
    call.setServiceProvider(std::string(ch::kCHServiceProviderTelephony));
    return call;
}

void BM_MergeAgainstRawInserts(benchmark::State &state) {
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    const std::string base = root.path() + "/base.db";
    {
        // The block drops this handle before base.db is copied. The records are created with
        // saving off, and one save at the end writes them.
        auto db = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(base);
        if (!db) return state.SkipWithError("no store");
        for (int i = 0; i < 10000; ++i) db->createCallRecordErrorSave(makeCall(i, 1e6 + i * 120.0), nullptr, false);
        if (!db->saveDatabase()) return state.SkipWithError("no save");
    }
    telephony::TransactionList incoming;
    // The raw half binds from this list and the merge takes the transactions made from it, so both
    // insert equal data.
    std::vector<ch::CHRecentCall> calls;
    for (int i = 0; i < 1000; ++i) {
        calls.push_back(makeCall(20000 + i, 5e6 + i * 120.0));
        incoming.push_back(ch::transactionWithCall(ch::kTransactionTypeInsert, calls.back()));
    }

    using Clock = std::chrono::steady_clock;
    double mergeSeconds = 0, rawSeconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string merged = root.path() + "/merged.db", raw = root.path() + "/raw.db";
        // Fresh copies each time: without them the second iteration would find the 1,000 calls
        // already in the store and have nothing to insert.
        ch::CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(merged, base);
        ch::CallHistoryDBManager::replaceDataStoreAtURLWithDataStoreAtURL(raw, base);
        auto db = ch::CallHistoryDBClientHandle::createForDatabaseAtPath(merged);
        auto merge = telephony::MergeTransactions::initWithDatabaseAndInteractionManager(db, nullptr);
        sqlite3 *plain = nullptr;
        sqlite3_open(raw.c_str(), &plain);
        sqlite3_exec(plain, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        state.ResumeTiming();

        auto a = Clock::now();
        platform::Value result = merge->mergeWithRemoteTransactions({}, incoming);
        auto b = Clock::now();
        // One explicit transaction gives the raw half a single commit; otherwise each insert would
        // commit by itself. Preparing the statement and the commit both count in its time.
        sqlite3_exec(plain, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt *insert = nullptr;
        sqlite3_prepare_v2(plain,
                           "INSERT INTO call_record (unique_id, caller_id, date, duration, call_type, call_status, "
                           "call_category, service_provider, read) VALUES (?,?,?,?,?,?,?,?,?)",
                           -1, &insert, nullptr);
        for (const auto &call : calls) {
            // A statement that has been stepped must be reset before it takes new bindings. On the
            // first pass the reset does nothing.
            sqlite3_reset(insert);
            // SQLITE_TRANSIENT makes SQLite copy the text during the call, so the string behind
            // the pointer need not live until the step.
            sqlite3_bind_text(insert, 1, call.uniqueId().c_str(), -1, SQLITE_TRANSIENT);
            // The caller, date and provider are dereferenced unchecked, which holds because
            // makeCall sets all three.
            sqlite3_bind_text(insert, 2, call.callerId()->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 3, *call.date());
            sqlite3_bind_double(insert, 4, call.duration());
            sqlite3_bind_int64(insert, 5, call.callType());
            sqlite3_bind_int64(insert, 6, call.callStatus());
            sqlite3_bind_int64(insert, 7, call.callCategory());
            sqlite3_bind_text(insert, 8, call.serviceProvider()->c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(insert, 9, 0);
            sqlite3_step(insert);
        }
        // The statement must go before the connection: sqlite3_close refuses to close while one is
        // still open.
        sqlite3_finalize(insert);
        sqlite3_exec(plain, "COMMIT", nullptr, nullptr, nullptr);
        auto c = Clock::now();
        mergeSeconds += std::chrono::duration<double>(b - a).count();
        rawSeconds += std::chrono::duration<double>(c - b).count();

        state.PauseTiming();
        if (!result.get("Insert") || result.get("Insert")->uintValue() != 1000)
            state.SkipWithError("the merge did not insert every call");
        sqlite3_close(plain);
        // The merge was built on the handle, so it is released first. Both are gone before the
        // next iteration replaces the files.
        merge.reset();
        db.reset();
        state.ResumeTiming();
    }
    if (rawSeconds > 0) state.counters["merge_over_raw"] = mergeSeconds / rawSeconds;
}
// A fixed count spares the framework's trial runs, each of which would build the 10,000-call store
// again.
BENCHMARK(BM_MergeAgainstRawInserts)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
