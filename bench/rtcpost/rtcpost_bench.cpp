// Flushing a batch of 50 events through the HTTPS post backend (allow and
// deny lists, the filtered user info added to each event, the JSON message,
// gzip, the digest and the request) against gzip of the same JSON alone, in
// the same run: flush_over_gzip; with the pretty form for the message log
// as well (a user who consented): logged_flush_over_gzip.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "bench/support/timed_loop.h"
#include "diagnostics/reporting/https_post_backend.h"
#include "diagnostics/reporting/reporting_utilities.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/rtcreporting/rtcreporting.h"
#include "tests/support/test_support.h"

namespace {

using namespace diagnostics;
namespace rtc = platform::rtcreporting;
constexpr size_t kBatch = 50;

// Takes each request as the background helper would hand it on.
class CountingDelegate : public ReportingSessionConnectivityInterface {
  public:
    size_t posts = 0;
    void postURLRequestWithCompletionHandlerCompletion(const platform::urlload::URLRequest &request,
                                                       PostCompletion completion) override {
        if (request.HTTPBody() && !request.HTTPBody()->empty()) ++posts;
        if (completion) completion(std::nullopt, std::nullopt, std::nullopt);
    }
};

Value dict(std::initializer_list<std::pair<const char *, Value>> entries) {
    Value d = Value::dictionary();
    for (const auto &[k, v] : entries) d.set(k, v);
    return d;
}

struct Rig {
    corvel::testing::TempRoot root;
    std::shared_ptr<HTTPSPostBackend> backend;
    std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
    Value::Array events;
    Bytes json;
    Rig() {
        platform::managedconfig::setBoolValueForSetting(platform::managedconfig::MCFeatureDiagnosticSubmissionAllowed,
                                                        true);
        Value::Array filters;
        for (const char *key : {"carrier", "ssid", "peer"})
            filters.push_back(dict({{"key", Value(key)}, {"action", Value("sha256")}}));
        filters.push_back(dict({{"key", Value("debug")}, {"action", Value("remove")}}));
        const Value entry = dict({{"client", Value("com.ovrin.calls")},
                                  {"service", Value("voice")},
                                  {"filters", Value(filters)},
                                  {"sampling_threshold", Value(1.0)},
                                  {"event_threshold", Value(int64_t{1000})},
                                  {"event_whitelist", Value(Value::Array{Value(int64_t{1}), Value(int64_t{2}),
                                                                         Value(int64_t{3}), Value(int64_t{4})})},
                                  {"event_blacklist", Value(Value::Array{Value(int64_t{9})})},
                                  {"post_url", Value("https://reports.example/post")}});
        backend = HTTPSPostBackend::initWithNameProfileProductFamily(
            "qrs", dict({{"clients", Value(Value::Array{entry})}}), "Wristlet");
        static const char udid[] = "0123456789abcdef0123456789abcdef01234567";
        backend->setSessionID(77);
        backend->setCompType(7);
        backend->setClientVersion(3);
        backend->setUdid(udid);
        backend->setProductVersion("5.1");
        backend->setBuildVersion("15A100");
        backend->setHardwareType("Wrist3,1");
        backend->setRequireUserInfo(false);
        backend->setBatchEvents(true);
        backend->setUserInfoDict(dict({{rtc::kRTCReportingUserInfoClientName, Value("com.ovrin.calls")},
                                       {rtc::kRTCReportingUserInfoServiceName, Value("voice")},
                                       {"carrier", Value("Tel")},
                                       {"ssid", Value("home")},
                                       {"build", Value("15A100")}}));
        backend->setSelfVersion("9.0");
        backend->setStartTimestamp(timeval{1700000000, 0});
        backend->setDigestKey(Bytes(20, 0x5a));
        backend->setReportingSessionConnectivityDelegate(delegate);
        backend->updateState();
        for (size_t i = 0; i < kBatch; ++i) {
            const Value data = dict({{"bitrate", Value(int64_t(600 + i))},
                                     {"codec", Value("opus")},
                                     {"rtt", Value(42.5 + double(i))},
                                     {"loss", Value(0.01 * double(i % 7))},
                                     {"peer", Value("peer-" + std::to_string(i % 5))},
                                     {"debug", Value("trace")},
                                     {"network", Value(i % 2 ? "wifi" : "cell")}});
            Value event = backend->newEventDictfromPayloadTimestampMethodRespCodeEventID(
                data, timeval{1700000010 + time_t(i), 0}, uint16_t(1 + i % 4), 2, uint16_t(i + 1));
            backend->prepareEventForMessageFrameworkData(event, nullptr);
            events.push_back(std::move(event));
        }
        json = *backend->createMessageForPostAndLoggingPrettyJsonString(events, nullptr);
    }
    void refill() {
        for (const auto &event : events) backend->batchEvent(event);
        backend->batchedEventsSize();  // the appends have landed
    }
};

using Run = corvel::bench::RigRun<Rig>;

void BM_GzipOfTheJSON(benchmark::State &state) {
    Rig &r = Run::rig();
    auto once = [&] {
        benchmark::DoNotOptimize(gzipDeflate(r.json));
        return true;
    };
    Run::baseline(state, once, "");
}

// logged: the user consented, so the pretty form goes to the message log
// too; otherwise only the compact message is made.
void flushBatches(benchmark::State &state, bool logged, const char *counter) {
    Rig &r = Run::rig();
    r.backend->setDnuEnabledForTesting(logged);
    double flushing = 0;
    const size_t before = r.delegate->posts;
    for (auto _ : state) {
        state.PauseTiming();
        r.refill();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        auto text = r.backend->flushMessagesWithCompletion(nullptr);
        flushing += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (text.has_value() != logged) {
            state.SkipWithError("the flush logged other than asked");
            return;
        }
    }
    Run::ratio(state, counter, flushing / double(state.iterations()));
    if (r.delegate->posts - before != static_cast<size_t>(state.iterations())) state.SkipWithError("a flush posted nothing");
}

void BM_FlushABatchOf50(benchmark::State &state) { flushBatches(state, false, "flush_over_gzip"); }
void BM_FlushABatchOf50Logged(benchmark::State &state) { flushBatches(state, true, "logged_flush_over_gzip"); }

BENCHMARK(BM_GzipOfTheJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushABatchOf50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FlushABatchOf50Logged)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) { return Run::main(argc, argv); }
