// The pairing code's whole frame set (32 frames at the larger screen's
// 312 × 390 pixels, scale 2) against filling the same buffers with half
// floats in the same run; embed_over_fill is the ratio of the two times.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "companion/setup/watermark/hc_embed.h"

namespace {

using namespace companion;

// The stride counts 16-bit values, four to a pixel: 312 × 4 = 1248 a row, so one frame holds 1248
// × 390 = 486,720 values.
constexpr uint32_t kWidth = 312, kHeight = 390, kStride = kWidth * 4;

void BM_FrameSet(benchmark::State &state) {
    const std::string payload(97, 'P');
    // Allocated once, outside the timed spans, and written by both halves of each iteration.
    std::vector<std::vector<uint16_t>> buffers(size_t(kHCImageMaxFrames), std::vector<uint16_t>(size_t(kStride) * kHeight));
    double embedSeconds = 0, fillSeconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        // Creating and ending the state is timed with the frames, as each frame set needs its own.
        HCEmbedState *s = startEmbed(uint32_t(payload.size()), reinterpret_cast<const uint8_t *>(payload.data()));
        for (int i = 0; i < kHCImageMaxFrames; ++i)
            doGenWMAtScaleH(i, kWidth, kHeight, int(kStride), 14.25f, 19.0f, 0.0f, buffers[size_t(i)].data(), s, 2);
        endEmbed(s);
        auto t1 = std::chrono::steady_clock::now();
        float v = 0.001f;
        for (auto &buffer : buffers)
            for (size_t p = 0; p < buffer.size(); p += 4) {
                // The value changes at each pixel, so the conversions cannot be reduced to one
                // constant. The step of four stays in bounds because the buffer size is a multiple
                // of four.
                v += 1e-7f;
                buffer[p] = HCFloatToHalf(v);
                buffer[p + 1] = HCFloatToHalf(-v);
                buffer[p + 2] = HCFloatToHalf(v * 0.5f);
                buffer[p + 3] = HCFloatToHalf(0.0f);
            }
        auto t2 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(buffers.front().data());
        // Makes the buffer writes count as used, so the compiler cannot drop them.
        benchmark::ClobberMemory();
        embedSeconds += std::chrono::duration<double>(t1 - t0).count();
        fillSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["embed_over_fill"] = embedSeconds / fillSeconds;
    state.counters["frame_set_ms"] = 1000 * embedSeconds / double(state.iterations());
}
BENCHMARK(BM_FrameSet)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
