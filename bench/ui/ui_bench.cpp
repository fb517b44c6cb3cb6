// A 200-row table screen: the toolkit lays it out, dumps it and renders it
// to PNG; the raw case draws the same rectangles and texts with cairo and
// pango directly, and encodes the same PNG. The program prints
// render_over_cairo, the ratio of the two (goal: at most 3).

#include <benchmark/benchmark.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "bench/support/best_times.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/ui.h"

namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

// The table is told of all 200 rows, while the raw case draws only those that start above the
// bottom of the screen.
constexpr int kRows = 200;
// Shared by both cases, so that their rows fall at the same heights.
constexpr CGFloat kRowHeight = 44;

// One object answers the table both as data source and as delegate. The table reaches its methods
// through the selectors registered below.
class BenchSource : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(BenchSource, QFObject)
    int64_t rows(const Id &, int64_t) const { return kRows; }
    // Takes a cell waiting for reuse if there is one, and builds one otherwise. The text is set
    // either way, because a reused cell still shows the row it served before.
    Id cell(const Id &table, const Id &path) {
        auto t = platform::runtime::cast<UITableView>(table);
        auto p = platform::runtime::cast<QFIndexPath>(path);
        auto c = platform::runtime::cast<UITableViewCell>(t->dequeueReusableCellWithIdentifier("row"));
        if (!c) {
            c = make<UITableViewCell>(UITableViewCell::runtimeClass(), "initWithStyle:reuseIdentifier:"_sel, int64_t{0},
                                      std::string("row"));
            // Set once when the cell is built and kept through reuse. It is the same grey, 0.12,
            // that the raw case fills its rows with.
            c->setBackgroundColor(UIColor::colorWithWhiteAlpha(0.12f, 1));
        }
        c->textLabel()->setText("Row " + std::to_string(p->row()));
        return c;
    }
    CGFloat height(const Id &, const Id &) const { return kRowHeight; }
};

}  // namespace

// Ties each method to the selector by which a table view asks for it. The selectors are plain
// strings, so the compiler does not catch a misspelt one.
PLATFORM_RUNTIME_REGISTER(BenchSource) {
    c.method<&BenchSource::rows>("tableView:numberOfRowsInSection:");
    c.method<&BenchSource::cell>("tableView:cellForRowAtIndexPath:");
    c.method<&BenchSource::height>("tableView:heightForRowAtIndexPath:");
}

namespace {

void BM_toolkit_table_layout_dump_png(benchmark::State &state) {
    auto clock = platform::dispatch::TestClock::install();
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    // The local pointer keeps the source alive through the whole loop, whether or not the table
    // holds on to its delegate and data source.
    auto source = std::make_shared<BenchSource>();
    auto table = make<UITableView>(UITableView::runtimeClass(), "initWithFrame:"_sel, window->bounds());
    table->setDelegate(source);
    table->setDataSource(source);
    window->addSubview(table);
    window->makeKeyAndVisible();
    size_t bytes = 0;
    for (auto _ : state) {
        // Reloading makes the table ask for its rows again in each round, so the layout pass has
        // work to do every time and not just in the first.
        table->reloadData();
        runLayoutPass();
        // The text dump counts towards the toolkit's time although the raw case has nothing like
        // it, so the printed ratio includes its cost.
        std::string dump = dumpScreen();
        std::vector<uint8_t> png = renderScreenPNG();
        bytes += dump.size() + png.size();
    }
    benchmark::DoNotOptimize(bytes);
    UIApplication::_reset();
}
BENCHMARK(BM_toolkit_table_layout_dump_png);

// Cairo calls this with one piece of the PNG after another, and each is appended to the vector
// passed as the closure. Any status but success would make cairo stop writing.
cairo_status_t collect(void *closure, const unsigned char *data, unsigned int length) {
    static_cast<std::vector<uint8_t> *>(closure)->insert(static_cast<std::vector<uint8_t> *>(closure)->end(), data,
                                                        data + length);
    return CAIRO_STATUS_SUCCESS;
}

// The same visible rows, drawn by hand.
void BM_raw_cairo_table_png(benchmark::State &state) {
    CGSize screen = currentScreenSize().points;
    const double scale = kScreenScale;
    size_t bytes = 0;
    for (auto _ : state) {
        // The surface is measured in pixels and the drawing below in points; cairo_scale joins the
        // two. At a scale of 2, a 44-point row would cover 88 pixels.
        cairo_surface_t *s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(screen.width * scale), int(screen.height * scale));
        cairo_t *cr = cairo_create(s);
        cairo_scale(cr, scale, scale);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        // Created after the scale is set, because a Pango layout takes up the context's
        // transformation when it is made.
        PangoLayout *layout = pango_cairo_create_layout(cr);
        PangoFontDescription *font = pango_font_description_from_string("DejaVu Sans 16px");
        pango_layout_set_font_description(layout, font);
        // Goes on while the top of the row is on the screen, so the last row may be cut off. A
        // height of 200 points gives five rows, with tops at 0, 44, 88, 132 and 176.
        for (int row = 0; row * kRowHeight < screen.height; ++row) {
            cairo_rectangle(cr, 0, row * kRowHeight, screen.width, kRowHeight);
            cairo_set_source_rgb(cr, 0.12, 0.12, 0.12);
            cairo_fill(cr);
            std::string text = "Row " + std::to_string(row);
            pango_layout_set_text(layout, text.c_str(), -1);
            // The context has one current colour for fills and text alike, so it has to be set
            // again for the text and once more for the next row's background.
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_move_to(cr, 8, row * kRowHeight + 12);
            pango_cairo_show_layout(cr, layout);
        }
        pango_font_description_free(font);
        g_object_unref(layout);
        cairo_destroy(cr);
        std::vector<uint8_t> png;
        // The surface holds its own pixels and outlives the context destroyed above. It must stay
        // until the PNG is written.
        cairo_surface_write_to_png_stream(s, collect, &png);
        cairo_surface_destroy(s);
        bytes += png.size();
    }
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_raw_cairo_table_png);

}  // namespace

int main(int argc, char **argv) {
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    // The names must match the benchmark functions exactly, with the toolkit as numerator. The
    // ratio is only printed: the program returns 0 even when it is over 3.
    reporter.printRatioInMicroseconds("render_over_cairo", {"BM_toolkit_table_layout_dump_png", "toolkit"},
                                      {"BM_raw_cairo_table_png", "raw cairo"}, 3);
    return 0;
}
