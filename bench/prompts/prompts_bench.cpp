// The code entry prompt laid out after a text-size change (its header and
// six digit labels, by the toolkit's constraints) against six plain labels
// with fixed frames taking the new font, in the same run: the prompt must
// cost at most 4 times the plain labels (entry_over_labels).

#include <benchmark/benchmark.h>

#include <chrono>

#include "accounts/plugins/prompts/qk_second_factor_code_entry_content_view_controller.h"
#include "platform/extensions/extension_context.h"
#include "platform/ui/ui.h"

namespace {

using namespace platform::runtime::literals;
namespace ui = platform::ui;

void BM_CodeEntryLayoutAgainstPlainLabels(benchmark::State &state) {
    ui::UIApplication::_reset();
    platform::extensions::setCurrentExtensionContext(nullptr);
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel, ui::UIScreen::mainScreen()->bounds());
    auto prompt = ui::make<accounts::QKSecondFactorCodeEntryContentViewController>(
        accounts::QKSecondFactorCodeEntryContentViewController::runtimeClass(), "init"_sel);
    window->setRootViewController(prompt);
    window->makeKeyAndVisible();
    auto plain = ui::make<ui::UIView>(ui::UIView::runtimeClass(), "initWithFrame:"_sel, ui::CGRectMake(0, 0, 270, 60));
    std::vector<std::shared_ptr<ui::UILabel>> labels;
    for (int i = 0; i < 6; ++i) {
        auto label = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel,
                                           ui::CGRectMake(20 + 36 * i, 10, 14.5, 40));
        label->setText(std::to_string(i));
        plain->addSubview(label);
        labels.push_back(label);
    }
    window->addSubview(plain);
    ui::input::settle();

    using Clock = std::chrono::steady_clock;
    double entry = 0, fixed = 0;
    bool large = false;
    for (auto _ : state) {
        large = !large;
        ui::setContentSizeCategory(large ? ui::UIContentSizeCategoryAccessibilityExtraLarge : ui::UIContentSizeCategoryLarge);
        auto a = Clock::now();
        prompt->view()->setNeedsLayout();
        // Until the screen has settled: a pass may leave work for the next.
        ui::input::settle();
        ui::input::settle();
        auto b = Clock::now();
        auto font = accounts::QKCodeEntryView::generatorFieldFont();
        for (auto &label : labels) label->setFont(font);
        plain->setNeedsLayout();
        ui::input::settle();
        auto c = Clock::now();
        entry += std::chrono::duration<double>(b - a).count();
        fixed += std::chrono::duration<double>(c - b).count();
    }
    if (fixed > 0) state.counters["entry_over_labels"] = entry / fixed;
    ui::setContentSizeCategory(ui::UIContentSizeCategoryLarge);
    plain.reset();
    prompt.reset();
    window.reset();
    ui::UIApplication::_reset();
}
BENCHMARK(BM_CodeEntryLayoutAgainstPlainLabels)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
