// Reading one account value from the account database (a synchronous hop
// onto its queue and a copy) against the same look-up in a mutex-guarded
// map, in the same run. Counter dbread_over_locked: their time ratio (goal
// at most 5).

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "platform/log/log.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

void BM_AccountValue(benchmark::State &state) {
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    accounts::__OvrinIDDBUnloadForTesting();
    const std::string name = "bench@example.com";
    if (!accounts::__OvrinIDDBAddAccount(name, std::string("qv"))) return state.SkipWithError("no account");
    const std::optional<std::string> key = std::string("encQvId");

    std::mutex mutex;
    std::map<std::string, Value::Dictionary> locked{{name, Value::Dictionary{{"encQvId", Value("qv")}}}};

    using Clock = std::chrono::steady_clock;
    double dbSeconds = 0, lockedSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        auto v = accounts::__OvrinIDDBCopyAccountValue(name, key);
        benchmark::DoNotOptimize(v);
        auto b = Clock::now();
        std::optional<Value> w;
        {
            std::lock_guard lock(mutex);
            auto it = locked.find(name);
            if (it != locked.end()) {
                auto entry = it->second.find(*key);
                if (entry != it->second.end()) w = entry->second;
            }
        }
        benchmark::DoNotOptimize(w);
        auto c = Clock::now();
        dbSeconds += std::chrono::duration<double>(b - a).count();
        lockedSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (lockedSeconds > 0) state.counters["dbread_over_locked"] = dbSeconds / lockedSeconds;
    accounts::__OvrinIDDBFlush();
    accounts::__OvrinIDDBUnloadForTesting();
}

}  // namespace

BENCHMARK(BM_AccountValue);
BENCHMARK_MAIN();
