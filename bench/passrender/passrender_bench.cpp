// A render by data as the rendering service does it (read the pass file,
// crop the logo, lay the pass out, draw it at scale 2, encode it as PNG)
// against drawing a plain cairo surface of the same pixel size and
// encoding it, in the same run. The counter render_over_png is the ratio;
// the goal is at most 4.

#include <benchmark/benchmark.h>
#include <cairo.h>

#include <chrono>

#include "platform/passes/pass_file.h"
#include "platform/passes/pass_views.h"
#include "platform/value/plist.h"
#include "tests/support/archive_fixtures.h"

namespace passes = platform::passes;
using platform::Value;

namespace {

// Rounds averaged by secondsPerRound for each side of the ratio.
constexpr int kRounds = 40;

// A boarding pass with a barcode and a logo with a transparent border.
Value::Bytes samplePass() {
    // A new cairo image surface starts out transparent. The white rectangle spans x 20 to 140 and
    // y 10 to 40 of 160 by 50, which leaves 20 pixels at each side and 10 at top and bottom for
    // the crop to remove.
    cairo_surface_t *logo = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 160, 50);
    cairo_t *cr = cairo_create(logo);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 20, 10, 120, 30);
    cairo_fill(cr);
    cairo_destroy(cr);
    const Value::Bytes png = passes::TTKPNGFromSurface(logo);
    cairo_surface_destroy(logo);
    Value d = Value::Dictionary{{"uniqueID", "BOARD-1"}, {"description", "Flight CV 12"}, {"logoText", "Corvel Air"},
                                {"style", 1}, {"foregroundColor", "255,255,255"}, {"backgroundColor", "20,40,160"},
                                {"barcode", "M1DOE/JANE EABCDEF PARCDGCV 0012 123Y012A0001 100"}};
    // If serialization fails, the archive gets an empty pass.plist and the failure shows up later,
    // when the pass is read.
    const auto dict = platform::plist::serialize(d, platform::plist::Format::Xml).value_or(Value::Bytes{});
    return corvel::testing::archiveBytes(corvel::testing::ArchiveKind::kZip,
                                         {{"pass.plist", std::string(dict.begin(), dict.end())},
                                          {"logo.png", std::string(png.begin(), png.end())}});
}

// Returns the size of the encoded PNG, or 0 if the pass cannot be read or drawn. In those cases w
// and h keep their old values, so callers start them at 0.
size_t renderByData(const Value::Bytes &data, int *w, int *h) {
    auto file = passes::TTKPassFileCreateWithData(data, nullptr);
    if (!file) return 0;
    passes::TTKPassDescription description(file->record);
    // Cropping is optional: if decoding or cropping yields nothing, the description keeps the logo
    // it was built with and the render goes on.
    if (auto logo = passes::TTKImageFromPNGData(file->record.logoImage))
        if (auto cropped = passes::TTKCreateImageByCroppingTransparentPadding(logo, 1))
            description.setLogoImage(passes::TTKPNGFromSurface(cropped->surface()));
    auto pass = std::make_shared<passes::TTKPass>(file->record.uniqueID, file->record.localizedDescription, nullptr);
    pass->setBarcodeMessage(file->record.barcodeMessage);
    // The surface belongs to this function from here on and is destroyed once its size and PNG
    // have been taken.
    cairo_surface_t *surface = passes::TTKRenderPassSurface(description, pass, std::nullopt, std::nullopt, std::nullopt);
    if (!surface) return 0;
    *w = cairo_image_surface_get_width(surface);
    *h = cairo_image_surface_get_height(surface);
    const size_t n = passes::TTKPNGFromSurface(surface).size();
    cairo_surface_destroy(surface);
    return n;
}

// Uses the same pixel format and the same encoder as the render, so the ratio reflects the work of
// reading, laying out and drawing the pass. The colour is close to the pass's background: 20, 40
// and 160 over 255 are about 0.08, 0.16 and 0.63.
size_t plainPNG(int w, int h) {
    cairo_surface_t *surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t *cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.08, 0.16, 0.63);
    cairo_paint(cr);
    cairo_destroy(cr);
    const size_t n = passes::TTKPNGFromSurface(surface).size();
    cairo_surface_destroy(surface);
    return n;
}

// Mean seconds per call over kRounds calls. What f returns is dropped.
template <class F>
double secondsPerRound(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kRounds;
}

void BM_RenderPassByData(benchmark::State &state) {
    const Value::Bytes data = samplePass();
    int w = 0, h = 0;
    for (auto _ : state) benchmark::DoNotOptimize(renderByData(data, &w, &h));
}

void BM_raw_PlainSurfacePNG(benchmark::State &state) {
    const Value::Bytes data = samplePass();
    int w = 0, h = 0;
    // One render before the timed loop finds the pixel size, so that the plain surface matches the
    // pass without a hard-coded size.
    renderByData(data, &w, &h);
    for (auto _ : state) benchmark::DoNotOptimize(plainPNG(w, h));
}

void BM_RenderOverPNG(benchmark::State &state) {
    const Value::Bytes data = samplePass();
    int w = 0, h = 0;
    // This untimed render checks the sample first, because a failing render returns early and
    // would make the ratio look good.
    if (!renderByData(data, &w, &h)) {
        state.SkipWithError("the sample pass does not render");
        return;
    }
    double render = 0, png = 0;
    for (auto _ : state) {
        // The 40 renders run as one block and the 40 plain encodings as the next, each with its
        // own clock. If there were several iterations, the last one's means would be reported.
        render = secondsPerRound([&] { renderByData(data, &w, &h); });
        png = secondsPerRound([&] { plainPNG(w, h); });
    }
    state.counters["render_over_png"] = png > 0 ? render / png : 0;
    state.counters["width_px"] = w;
    state.counters["height_px"] = h;
}

}  // namespace

BENCHMARK(BM_RenderPassByData)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_raw_PlainSurfacePNG)->Unit(benchmark::kMicrosecond);
// A single iteration is enough because it already does 40 rounds of each side. The ratio is in the
// counter, while the reported time covers both blocks together.
BENCHMARK(BM_RenderOverPNG)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
