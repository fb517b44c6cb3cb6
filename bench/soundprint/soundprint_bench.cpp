// The extractor's flow over 10 s of 44.1 kHz audio against the same number
// of 2048-point real FFTs alone, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "assistant/services/soundprint/xeph_sigx.h"
#include "platform/vdsp/vdsp.h"

namespace {

using namespace assistant::soundprint;
using Clock = std::chrono::steady_clock;

std::vector<int16_t> chord(size_t count) {
    std::vector<int16_t> x(count);
    for (size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / 44100;
        x[n] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 5000 * std::sin(2 * M_PI * 660 * t) +
                                    4000 * std::sin(2 * M_PI * 990 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 2 * t)));
    }
    return x;
}

void BM_FlowAgainstFft(benchmark::State &state) {
    const std::vector<int16_t> audio = chord(441000);
    XEPH_SIGX x;
    if (x.init(2, 44100, kOptionNoTimestamp) != 0) {
        state.SkipWithError("init failed");
        return;
    }
    x.disable_spectral_output();
    constexpr size_t kFrames = (160000 - kFrameLength) / kFrameHop + 1;
    auto fft = platform::vdsp::FftSetup::create(11);
    std::vector<float> re(1024), im(1024), src_re(1024), src_im(1024);
    for (size_t i = 0; i < 1024; ++i) {
        src_re[i] = static_cast<float>(audio[2 * i]);
        src_im[i] = static_cast<float>(audio[2 * i + 1]);
    }
    double extract_s = 0, fft_s = 0;
    std::vector<uint8_t> out;
    for (auto _ : state) {
        x.reset();
        const auto a = Clock::now();
        for (size_t at = 0; at < audio.size(); at += 4410) x.flow(audio.data() + at, 4410);
        x.get_signature(out);
        const auto b = Clock::now();
        for (size_t f = 0; f < kFrames; ++f) {
            re = src_re;
            im = src_im;
            platform::vdsp::SplitComplex packed{re.data(), im.data()};
            fft->forwardReal(packed);
            benchmark::DoNotOptimize(re[f % 1024]);
        }
        const auto c = Clock::now();
        extract_s += std::chrono::duration<double>(b - a).count();
        fft_s += std::chrono::duration<double>(c - b).count();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["extract_over_fft"] = fft_s > 0 ? extract_s / fft_s : 0;
}
BENCHMARK(BM_FlowAgainstFft)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
