// The daily report over 100,000 aggregation rows (40,000 scalar rows of
// 20,000 keys over two days, 60,000 distribution values of 2,000 keys):
// building it (the reads, look-ups, rounding, running statistics and
// histograms) against reading the same rows through the history reader
// alone. report_over_read is the build's time over the read's, from the same
// run. BM_WriteReport adds the XML property list and its file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "diagnostics/dailystats/ad_config.h"
#include "diagnostics/dailystats/ad_report.h"
#include "platform/analytics/daily_store.h"
#include "platform/analytics/log_submission.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/value/plist.h"
#include "tests/support/test_support.h"

namespace {

using platform::Value;
// Seeding and reading must agree on this day: scalars are written for it and the day before,
// distributions for it alone.
constexpr int32_t kDay = 20000;

// Writes the rows and the allow list once for all benchmarks. Root is declared below the
// constructor but, as a member, is still built before the constructor's body, so it is in place
// when the first path is resolved.
struct Rows {
    Rows() {
        platform::log::setStderrEnabled(false);
        std::vector<platform::analytics::DailyScalarRow> scalars;
        // k % 4 spreads the keys over the four prefixes of the allow list. Key 5 becomes
        // com.ovrin.bench.1.s5 with the value 5 * 7919 - 30000 = 9595, the same on both days; keys
        // 0 to 3 get negative values.
        for (int day : {kDay - 1, kDay})
            for (int k = 0; k < 20000; ++k)
                scalars.push_back({"com.ovrin.bench." + std::to_string(k % 4) + ".s" + std::to_string(k), day,
                                   int64_t(k) * 7919 - 30000});
        std::vector<platform::analytics::DailyDistributionRow> distributions;
        // Each of the 2,000 keys gets 30 values. They run from 0 to 976 / 3, about 325, so some
        // lie above the histogram's last interval, 300.
        for (int i = 0; i < 60000; ++i)
            distributions.push_back({"com.ovrin.bench.d" + std::to_string(i % 2000), kDay, double(i % 977) / 3.0, i});
        // Without its rows the benchmark would time an empty report, so a failed write ends the
        // process.
        if (!platform::analytics::writeDailyRows(scalars, distributions)) std::abort();
        // Rounding for half the keys, histograms for every distribution.
        const Value rounding(Value::Dictionary{{"bucket_interval", Value(10)}, {"sig_fig", Value(3)}});
        const Value histogram(Value::Dictionary{
            {"intervals", Value(Value::Array{Value(10), Value(50), Value(100), Value(200), Value(300)})}});
        const Value allowList(Value::Dictionary{
            {"Bench", Value(Value::Dictionary{
                          {"ScalarKeyPrefixes", Value(Value::Dictionary{{"com.ovrin.bench.0.", rounding},
                                                                       {"com.ovrin.bench.1.", rounding},
                                                                       {"com.ovrin.bench.2.", Value::dictionary()},
                                                                       {"com.ovrin.bench.3.", Value::dictionary()}})},
                          {"DistributionKeyPrefixes", Value(Value::Dictionary{{"com.ovrin.bench.d", histogram}})}})}});
        const std::string path = platform::paths::resolve(diagnostics::kAllowListPath);
        // Cutting the path at its last slash leaves the folder, which has to exist before the file
        // is written.
        platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
        if (!platform::plist::writeFileAtomically(path, allowList, platform::plist::Format::Binary)) std::abort();
    }
    corvel::testing::TempRoot root;
};

// The rows are made on the first call. Each benchmark calls this before its loop, so that seeding
// is not timed.
Rows &rows() {
    static Rows *r = new Rows;
    return *r;
}

// The baseline: reads both days and does no more than add up. The sum uses each key's length and
// each value, so the reads have a result that depends on them.
double readRows() {
    auto reader = platform::analytics::HistoryReader::open();
    double sum = 0;
    reader->enumerateScalars("", kDay - 1, kDay, [&](const std::string &key, int32_t, int64_t value) {
        sum += double(value) + double(key.size());
    });
    reader->enumerateDistributions("", kDay - 1, kDay, [&](const std::string &key, int32_t, auto &values) {
        sum += double(key.size());
        // The values come one at a time, so they must be drained here for their reading to count
        // in the baseline.
        for (double v; values.next(&v);) sum += v;
    });
    return sum;
}

// A new report for each call, so no rows carry over from the last one. The returned size gives the
// caller something to keep from being optimized away.
size_t buildReport() {
    diagnostics::ADReport report(diagnostics::ADConfig::initWithInternalDevice(false));
    report.collectRowsForDay(kDay);
    return report.scalars().size() + report.distributions().size();
}

// Goes through the writing call instead of collectRowsForDay alone, then deletes the files of the
// submitted logs so that they don't pile up over the iterations. The deletion is part of the
// measured time.
void writeReport() {
    diagnostics::ADReport report(diagnostics::ADConfig::initWithInternalDevice(false));
    report.writeLogForYesterdayWithAppInfo(kDay, std::nullopt);
    for (const auto &log : platform::analytics::submittedLogs()) std::filesystem::remove(log.path);
}

void BM_ReadRows(benchmark::State &state) {
    rows();
    for (auto _ : state) benchmark::DoNotOptimize(readRows());
}
BENCHMARK(BM_ReadRows)->Unit(benchmark::kMillisecond);

void BM_BuildReport(benchmark::State &state) {
    rows();
    for (auto _ : state) benchmark::DoNotOptimize(buildReport());
}
BENCHMARK(BM_BuildReport)->Unit(benchmark::kMillisecond);

void BM_WriteReport(benchmark::State &state) {
    rows();
    for (auto _ : state) writeReport();
}
BENCHMARK(BM_WriteReport)->Unit(benchmark::kMillisecond);

// Both in turn, so the ratio comes from one run on the same machine state.
void BM_ReportOverRead(benchmark::State &state) {
    rows();
    using Clock = std::chrono::steady_clock;
    // Both times are summed over the five iterations, and the ratio is taken from the sums: 0.5 s
    // of reading and 1.25 s of building give 2.5.
    Clock::duration read{}, report{};
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(readRows());
        read += Clock::now() - start;
        start = Clock::now();
        benchmark::DoNotOptimize(buildReport());
        report += Clock::now() - start;
    }
    state.counters["report_over_read"] =
        std::chrono::duration<double>(report).count() / std::chrono::duration<double>(read).count();
}
BENCHMARK(BM_ReportOverRead)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
