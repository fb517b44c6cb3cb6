// The locales answer as wristfactsd builds it (both scans over every
// available identifier, with the numbering-system and calendar calls),
// against ICU's own enumeration of the same identifiers with one keyword
// lookup each. Counter locales_over_icu: the answer's time over ICU's.

#include <benchmark/benchmark.h>
#include <unicode/ucal.h>
#include <unicode/uenum.h>
#include <unicode/uloc.h>

#include <chrono>

#include "companion/settings/tss_server.h"
#include "platform/log/log.h"

namespace {

using namespace platform;

// Lets the server be built without a real relay: each send reports success and leaves its
// out-parameters untouched, registrations are dropped and the device list is empty.
class NullRelay : public companion::TSSRelayPort {
  public:
    bool sendProtobufToDestinationsPriorityOptionsIdentifierError(const relay::RLYProtobuf &, const std::set<std::string> &,
                                                                  int64_t, const Value::Dictionary &, std::string *,
                                                                  Error *) override {
        return true;
    }
    void setProtobufActionForIncomingRequestsOfType(relay::RLYService::ProtobufAction, uint16_t) override {}
    void addDelegateQueue(const std::shared_ptr<relay::RLYServiceDelegate> &, std::shared_ptr<dispatch::Queue>) override {}
    std::vector<std::shared_ptr<relay::RLYDevice>> devices() const override { return {}; }
};

// The server is made once, on the first call, and shared after that, so its construction weighs on
// one call of buildResponse only. Logging is switched off before it is created, which keeps log
// output out of the timings.
std::shared_ptr<companion::TSSQuibServer> server() {
    static const auto made = [] {
        log::setStderrEnabled(false);
        companion::TSSServer::Options options;
        options.relay = std::make_shared<NullRelay>();
        options.listen = false;
        options.launchEvents = false;
        options.device = companion::TSSDevicePort::system();
        return companion::TSSQuibServer::create(options);
    }();
    return made;
}

// Kept for the whole run like the server, so that making the port is not counted in each answer.
const companion::TSSDevicePort &device() {
    static const companion::TSSDevicePort port = companion::TSSDevicePort::system();
    return port;
}

size_t buildResponse() {
    auto s = server();
    companion::TSSLocalesInfoRespMsg response;
    response.setSystemLanguages(device().systemLanguages());
    response.setLocaleIdentifiers(device().availableLocaleIdentifiers());
    response.setSupportedCalendars(device().supportedCalendars());
    response.setNumberingSystems(s->numberingSystems());
    response.setDefaultCalendars(s->defaultCalendars());
    // Asking for the size encodes the whole message, so encoding is part of the measured time, and
    // the number gives the benchmark a result to hold on to.
    return response.data().size();
}

size_t icuEnumeration() {
    size_t n = 0;
    const int32_t count = uloc_countAvailable();
    for (int32_t i = 0; i < count; ++i) {
        // A fresh status for each locale: ICU functions return at once when handed a failed
        // status, so one failure carried over would turn the rest of the scan into empty calls.
        UErrorCode status = U_ZERO_ERROR;
        UEnumeration *values = ucal_getKeywordValuesForLocale("calendar", uloc_getAvailable(i), true, &status);
        if (U_SUCCESS(status) && values) n += size_t(uenum_count(values, &status));
        // Closed whether or not the lookup succeeded; ICU accepts a null enumeration here.
        uenum_close(values);
    }
    return n;
}

// Mean seconds of one call over the given rounds, read from the steady clock so that changes to
// the wall clock do not matter. rounds must not be 0, since it is the divisor.
double secondsOf(size_t (*work)(), int rounds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(work());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / rounds;
}

void BM_IcuEnumeration(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(icuEnumeration());
}

void BM_LocalesResponse(benchmark::State &state) {
    for (auto _ : state) benchmark::DoNotOptimize(buildResponse());
    // Both measured in this run, after warming ICU's caches alike.
    buildResponse();
    icuEnumeration();
    // Three rounds of each, one side after the other and outside the benchmark loop, so they do
    // not enter the time reported for this benchmark. If the answer takes 12 ms and ICU 8 ms, the
    // counter reads 1.5.
    const double ours = secondsOf(buildResponse, 3), icu = secondsOf(icuEnumeration, 3);
    if (icu > 0) state.counters["locales_over_icu"] = ours / icu;
}

BENCHMARK(BM_IcuEnumeration)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocalesResponse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
