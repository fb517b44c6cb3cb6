#pragma once

// What a tiled-layout benchmark measures per iteration, and its plain case:
// a tiled layout alone in a black window, fed by a data source of plain
// tiles the sizes of the page it is measured against.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/dispatch/clock.h"
#include "platform/ui/inspection.h"
#include "platform/ui/scroll.h"
#include "platform/ui/ui.h"

namespace corvel::bench {

// The test clock moved on 10 ms at a time until ready() answers; after 30 s
// of wall time, false, the case skipped with the error and the toolkit reset.
template <class Ready>
bool advanceUntil(benchmark::State &state, platform::dispatch::TestClock &clock, Ready ready, const char *error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) {
            state.SkipWithError(error);
            platform::ui::UIApplication::_reset();
            return false;
        }
        clock.advance(std::chrono::milliseconds(10));
    }
    return true;
}

// The layout from its top reloaded, laid out, dumped and drawn to PNG, then
// scrolled to its bottom and drawn again: the bytes made.
inline size_t layOutDumpDrawAndScroll(const std::shared_ptr<platform::ui::KUICTiledLayoutView> &layout) {
    using namespace platform::ui;
    layout->setContentOffset(CGPointZero);
    layout->reloadData();
    runLayoutPass();
    size_t bytes = dumpScreen().size() + renderScreenPNG().size();
    layout->setContentOffset(CGPointMake(0, layout->contentSize().height - layout->bounds().size.height));
    runLayoutPass();
    return bytes + renderScreenPNG().size();
}

// The plain case's iterations over a layout of the frame with the source,
// under a test clock as the page's are; the toolkit is reset after.
inline void measurePlainTiles(benchmark::State &state, const platform::ui::Id &source, platform::ui::CGRect layoutFrame) {
    using namespace platform::ui;
    using namespace platform::runtime::literals;
    auto clock = platform::dispatch::TestClock::install();
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setBackgroundColor(UIColor::blackColor());
    auto layout = make<KUICTiledLayoutView>(KUICTiledLayoutView::runtimeClass(), "initWithFrame:"_sel, layoutFrame);
    layout->setDataSource(source);
    window->addSubview(layout);
    window->makeKeyAndVisible();
    size_t bytes = 0;
    for (auto _ : state) bytes += layOutDumpDrawAndScroll(layout);
    benchmark::DoNotOptimize(bytes);
    UIApplication::_reset();
}

}  // namespace corvel::bench
