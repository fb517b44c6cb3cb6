// Opening a host's sealed one-shot message (a 4 KiB dictionary) with the
// key of a real pairing exchange, against a bare ChaCha20-Poly1305 open of
// the same bytes with the same derived key, in the same run.
// cuopen_over_aead: the open's time over the bare cipher's.

#include <benchmark/benchmark.h>

#include "bench/support/timed_loop.h"
#include "platform/crypto/cipher.h"
#include "platform/srppairing/one_shot_keys.h"
#include "system/hostgate/hostgate_log.h"
#include "system/hostgate/wireless_pairing.h"
#include "tests/support/hostgate_host_client.h"
#include "tests/support/test_support.h"

namespace {

using platform::Bytes;
using platform::Value;
namespace srp = platform::srppairing;

constexpr int kOpens = 2000;

struct Rig {
    corvel::testing::TempRoot &root = corvel::testing::processTempRoot();  // removed at exit
    corvel::testing::HostWirelessPairing host{"bench-host"};
    std::shared_ptr<srp::PairingSession> device;
    Value message = Value::dictionary();
    Bytes sealed;
    std::optional<platform::crypto::SecretBytes> key;

    static Rig &shared() {
        static Rig *r = [] {
            sys::hostgate_set_log_to_disk(false);
            auto *rig = new Rig;
            rig->device = rig->host.pairWithDeviceInProcess("271828");
            Value inner = Value::dictionary();
            // About 4 KiB: a domain, a key and a blob as a host reads them.
            inner.set("Domain", Value("com.ovrin.mobile.wireless_hostgate"));
            inner.set("Key", Value("reset_adverts"));
            inner.set("Blob", Value(Bytes(4000, 0x5a)));
            rig->sealed = *rig->host.seal(inner);
            rig->message.set("Payload", Value(rig->sealed));
            rig->key = rig->device->deriveKey(srp::oneShotBytes(srp::kOneShotHostToDeviceSalt),
                                              srp::oneShotBytes(srp::kOneShotHostToDeviceInfo),
                                              srp::kOneShotKeyLength);
            return rig;
        }();
        return *r;
    }
};

std::optional<platform::crypto::SecretBytes> rawOpen(const Rig &rig) {
    return platform::crypto::aeadOpen(platform::crypto::AEADAlgorithm::kChaCha20Poly1305, rig.key->view(),
                                      srp::oneShotBytes(srp::kOneShotHostToDeviceNonce), rig.sealed);
}

void BM_DecryptCUOneShotMessage(benchmark::State &state) {
    Rig &rig = Rig::shared();
    for (auto _ : state) benchmark::DoNotOptimize(sys::doDecryptCUOneShotMessage(rig.device.get(), &rig.message));
}

void BM_raw_ChaChaPolyOpen(benchmark::State &state) {
    Rig &rig = Rig::shared();
    for (auto _ : state) benchmark::DoNotOptimize(rawOpen(rig));
}

void BM_CUOpenOverAead(benchmark::State &state) {
    Rig &rig = Rig::shared();
    corvel::bench::ratioOfCalls(state, "cuopen_over_aead", kOpens,
                                [&] { return sys::doDecryptCUOneShotMessage(rig.device.get(), &rig.message); },
                                [&] { return rawOpen(rig); });
}

BENCHMARK(BM_DecryptCUOneShotMessage);
BENCHMARK(BM_raw_ChaChaPolyOpen);
BENCHMARK(BM_CUOpenOverAead)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
