// The account check of an account validated recently, without the network
// (its records, its certificate and key in the keychain, the settings it
// weighs), against reading its account and certificate records from the
// database, in the same run. Counter check_over_read: their time ratio
// (goal at most 2).

#include <benchmark/benchmark.h>

#include <chrono>

#include "accounts/agent/account_db.h"
#include "accounts/agent/account_records.h"
#include "accounts/agent/key_pair.h"
#include "accounts/agent/keychain_items.h"
#include "accounts/agent/scheduler.h"
#include "platform/crypto/key.h"
#include "platform/dispatch/clock.h"
#include "platform/keychain/server/item_store.h"
#include "platform/log/log.h"
#include "platform/trust/certificate_builder.h"
#include "tests/support/test_support.h"

namespace {

using platform::Bytes;
using platform::Value;
namespace kc = platform::keychain;

// Item keys kept as they are: what is timed is the agent's look-ups.
class PlainSealer : public kc::ItemSealer {
  public:
    kc::Status wrap(int, kc::ByteView key, Bytes *wrapped) override {
        wrapped->assign(key.begin(), key.end());
        return kc::kStatusSuccess;
    }
    kc::Status unwrap(int, kc::ByteView wrapped, platform::crypto::SecretBytes *key) override {
        *key = platform::crypto::SecretBytes(Bytes(wrapped.begin(), wrapped.end()));
        return kc::kStatusSuccess;
    }
};

void BM_OvrinIDCheckAccount(benchmark::State &state) {
    platform::log::setStderrEnabled(false);
    corvel::testing::TempRoot root;
    accounts::__OvrinIDDBUnloadForTesting();
    auto store = kc::ItemStore::open(root.path() + "/keychain.db", std::make_shared<PlainSealer>());
    if (!store) return state.SkipWithError("no keychain");
    kc::ItemStore *s = store.get();
    std::vector<std::string> groups{accounts::kOvrinIDKeychainAccessGroup};
    accounts::setKeychainCallsForTesting(accounts::KeychainCalls{
        [s, groups](const Value::Dictionary &a, Value *r) { return s->add(a, groups, r); },
        [s, groups](const Value::Dictionary &q, Value *r) { return s->copyMatching(q, groups, r); },
        [s, groups](const Value::Dictionary &q, const Value::Dictionary &a) { return s->update(q, a, groups); },
        [s, groups](const Value::Dictionary &q) { return s->remove(q, groups); },
    });

    const std::string name = "bench@example.com", qvid = "qv1";
    const double now = platform::dispatch::currentDateSinceReferenceDate();
    auto key = platform::crypto::Key::generateEC(platform::crypto::Curve::kP256);
    platform::trust::CertificateTemplate t;
    t.commonName = name;
    t.subjectKey = key;
    t.setValidity(30);
    auto certificate = platform::trust::issueCertificate(t, nullptr, *key);
    Bytes certRef, keyRef;
    if (!accounts::__OvrinIDDBAddAccount(name, qvid) || !certificate ||
        !accounts::addCertificateToKeychain(certificate, std::string("bench"), &certRef) ||
        !accounts::addKeyToKeychain(name, std::string("private key"), key, &keyRef))
        return state.SkipWithError("no account");
    accounts::__OvrinIDDBSetAccountValue(name, std::string("ValidationDate"), Value(Value::Date{now}), false);
    accounts::__OvrinIDDBStoreCertificateRecord(
        qvid, {{"CertStatus", Value("CERT_ISSUED")},
               {"SerialNumber", Value("1")},
               {"Expires", Value(Value::Date{now + 86400 * 30})},
               {"LastSuccessfulValidation", Value(Value::Date{now})},
               {"CertificateReference", Value(certRef)},
               {"CertificatePrivateKeyReference", Value(keyRef)}});
    accounts::__OvrinIDDBCopyDirtyOvrinIDs(true, true);
    const Value::Dictionary options{{"CheckNetwork", Value(false)}};
    if (accounts::OvrinIDCheckAccount(name, &options, nullptr) != accounts::CertificateAssumedOK)
        return state.SkipWithError("the account is not assumed good");

    using Clock = std::chrono::steady_clock;
    double checkSeconds = 0, readSeconds = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        int result = accounts::OvrinIDCheckAccount(name, &options, nullptr);
        benchmark::DoNotOptimize(result);
        auto b = Clock::now();
        Value::Dictionary account, record;
        bool read = accounts::__OvrinIDDBCopyAccount(name, &account, nullptr) &&
                    accounts::__OvrinIDDBCopyCertificate(qvid, &record);
        benchmark::DoNotOptimize(read);
        auto c = Clock::now();
        checkSeconds += std::chrono::duration<double>(b - a).count();
        readSeconds += std::chrono::duration<double>(c - b).count();
    }
    if (readSeconds > 0) state.counters["check_over_read"] = checkSeconds / readSeconds;
    accounts::setKeychainCallsForTesting(std::nullopt);
    accounts::__OvrinIDDBFlush();
    accounts::__OvrinIDDBUnloadForTesting();
}

}  // namespace

BENCHMARK(BM_OvrinIDCheckAccount);
BENCHMARK_MAIN();
