// The access decision for a client with a stored grant, against the bare
// SQLite select of that row in the same database.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>

#include "bench/support/timed_loop.h"
#include "platform/log/log.h"
#include "system/consent/access.h"
#include "system/consent/client.h"
#include "system/consent/database.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;

constexpr int kRequests = 2000;

struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    std::shared_ptr<sys::Client> client;
    Value request = Value::Dictionary{{"function", "CNSAccessRequest"}, {"service", "kCNSServiceCamera"}};
    sys::RequestPeer peer;
    sqlite3 *raw = nullptr;

    Rig() {
        platform::log::setStderrEnabled(false);
        ::setenv("HOME", (root.path() + "/var/mobile").c_str(), 1);
        client = sys::Client::createWithMessage(
            Value(Value::Dictionary{{"client_type", "path"}, {"client", "/usr/bin/tool"}}));
        sys::db_statement("INSERT INTO access VALUES ('kCNSServiceCamera', '/usr/bin/tool', 1, 1, 1, NULL, NULL)");
        sqlite3_open_v2(sys::database_path().c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    }
    static Rig &shared() {
        static Rig *rig = new Rig;
        return *rig;
    }
    bool decide() {
        Value reply = Value::Dictionary{};
        sys::do_CNSAccessRequest(peer, request, client, reply, nullptr);
        return reply.get("result") && reply.get("result")->boolValue();
    }
    int64_t select() {
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(raw,
                           "SELECT allowed, prompt_count, csreq FROM access WHERE service = ?1 AND client = ?2 AND "
                           "client_type = ?3",
                           -1, &s, nullptr);
        sqlite3_bind_text(s, 1, "kCNSServiceCamera", -1, SQLITE_STATIC);
        sqlite3_bind_text(s, 2, "/usr/bin/tool", -1, SQLITE_STATIC);
        sqlite3_bind_int64(s, 3, 1);
        int64_t allowed = -1;
        while (sqlite3_step(s) == SQLITE_ROW) allowed = sqlite3_column_int64(s, 0);
        sqlite3_finalize(s);
        return allowed;
    }
};

void BM_AccessRequestWithStoredGrant(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state) benchmark::DoNotOptimize(rig.decide());
}

void BM_raw_SelectOfTheRow(benchmark::State &state) {
    auto &rig = Rig::shared();
    for (auto _ : state) benchmark::DoNotOptimize(rig.select());
}

void BM_DecisionOverSelect(benchmark::State &state) {
    auto &rig = Rig::shared();
    corvel::bench::ratioOfCalls(state, "decision_over_select", kRequests,
                                [&] { return rig.decide(); },
                                [&] { return rig.select(); });
}

BENCHMARK(BM_AccessRequestWithStoredGrant);
BENCHMARK(BM_raw_SelectOfTheRow);
BENCHMARK(BM_DecisionOverSelect)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
