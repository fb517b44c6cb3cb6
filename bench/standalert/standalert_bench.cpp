// Building a stand reminder's long look (the measured title and body on
// their platter, the dismiss menu, the time label, the two gradient icons)
// against laying out two plain labels with the same texts, in the same run:
// the long look must not cost more than three times the plain labels.

#include <benchmark/benchmark.h>

#include <chrono>

#include "notifications/activity/stand/stand_alert.h"
#include "platform/dispatch/clock.h"
#include "platform/ui/input.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace ui = platform::ui;
using notifications::FLSedentaryAlertViewController;

void BM_LongLookContent(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    ui::setDeviceVariant(1);
    std::vector<std::shared_ptr<ui::UILabel>> plain;
    auto container = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    for (int i = 0; i < 2; ++i) {
        auto l = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel, ui::CGRect{});
        l->setNumberOfLines(0);
        container->addSubview(l);
        plain.push_back(l);
    }
    using Clock = std::chrono::steady_clock;
    double alertSeconds = 0, plainSeconds = 0;
    int64_t won = 1;
    for (auto _ : state) {
        auto a = Clock::now();
        auto vc = ui::make<FLSedentaryAlertViewController>(FLSedentaryAlertViewController::runtimeClass(), "init"_sel);
        vc->setAlertType(3);
        platform::Value info = platform::Value::dictionary();
        info.set(notifications::kFLAlertProviderActiveHourCount, won = won % 12 + 1);
        vc->setUserInfo(info);
        vc->contentViewForAlertView(nullptr);
        benchmark::DoNotOptimize(vc->iconForHeaderView(nullptr));
        benchmark::DoNotOptimize(vc->longLookIconForHeaderView(nullptr));
        auto b = Clock::now();
        const std::string texts[] = {vc->_titleLabel()->text(), vc->_bodyLabel()->text()};
        auto c = Clock::now();
        ui::CGFloat y = 0;
        for (int i = 0; i < 2; ++i) {
            plain[i]->setText(texts[i]);
            const ui::CGSize fit = plain[i]->sizeThatFits({136, 1e6});
            plain[i]->setFrame({{9, y}, fit});
            y += fit.height;
        }
        container->layoutIfNeeded();
        auto d = Clock::now();
        alertSeconds += std::chrono::duration<double>(b - a).count();
        plainSeconds += std::chrono::duration<double>(d - c).count();
    }
    if (plainSeconds > 0) state.counters["alert_over_labels"] = alertSeconds / plainSeconds;
}

}  // namespace

BENCHMARK(BM_LongLookContent)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
