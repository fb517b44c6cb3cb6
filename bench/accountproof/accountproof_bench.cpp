// A credential through corvel-accountsd and AccountProofBundle (the grey-mode
// gate, the entitlement test, the keychain read) against a raw keychain
// look-up of the same item, in the same run. Goal: credential_over_keychain
// at most 2.

#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/support/best_times.h"
#include "platform/accounts/account_types.h"
#include "platform/accounts/accounts_client.h"
#include "platform/log/log.h"
#include "tests/support/accounts_rig.h"

namespace {

namespace pa = platform::accounts;
namespace kc = platform::keychain;
using platform::Value;

constexpr double kGoal = 2.0;
constexpr const char *kAccount = "bench-cloud";

struct World {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    corvel::testing::AccountsRig rig;
    bool ready = false;
};

World &world() {
    static World *w = [] {
        platform::log::setStderrEnabled(false);
        auto *w = new World;
        w->ready = w->rig.start(
            w->root, {KEYSTORED_PATH, KEYCHAIND_PATH, ACCOUNTSD_PATH, ACCOUNTSD_ENTITLEMENTS, BUNDLE_PATH, {}},
            {{corvel::testing::AccountsRig::selfPath(),
              {{pa::kControlEntitlement, Value(true)},
               {pa::kOvrinAccountFullAccessEntitlement, Value(true)},
               {kc::kAccessGroupsEntitlement, Value::Array{Value(pa::kCredentialKeychainAccessGroup)}}}}});
        pa::Account a;
        a.identifier = kAccount;
        a.accountTypeIdentifier = pa::kAccountTypeIdentifierOvrinAccount;
        a.username = "bench@example.com";
        pa::AccountCredential c;
        c.token = "bench-token";
        c.password = "bench-password";
        w->ready = w->ready && pa::addAccountThroughService(a, c);
        return w;
    }();
    return *w;
}

void BM_credential_through_accountsd(benchmark::State &state) {
    if (!world().ready) return state.SkipWithError("the accounts service did not start");
    for (auto _ : state) {
        platform::Error error;
        auto c = pa::requestCredentialForAccount(kAccount, &error);
        if (!c || !c->hasToken()) state.SkipWithError("no credential");
        benchmark::DoNotOptimize(c);
    }
}

void BM_raw_keychain_lookup(benchmark::State &state) {
    if (!world().ready) return state.SkipWithError("the accounts service did not start");
    const Value::Dictionary query{{kc::kClass, Value(kc::kClassGenericPassword)},
                                  {kc::kAccessGroup, Value(pa::kCredentialKeychainAccessGroup)},
                                  {kc::kService, Value(pa::kCredentialKeychainService)},
                                  {kc::kAccount, Value(kAccount)},
                                  {kc::kReturnData, Value(true)}};
    for (auto _ : state) {
        Value data;
        if (kc::copyMatching(query, &data) != kc::kStatusSuccess) state.SkipWithError("no item");
        benchmark::DoNotOptimize(data);
    }
}

BENCHMARK(BM_credential_through_accountsd)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_raw_keychain_lookup)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::wall);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    auto ratio = reporter.ratio("BM_credential_through_accountsd", "BM_raw_keychain_lookup");
    if (ratio) std::printf("credential_over_keychain %.2f (goal at most %.1f)\n", *ratio, kGoal);
    world().rig.stop();
    return !ratio || *ratio <= kGoal ? 0 : 1;
}
