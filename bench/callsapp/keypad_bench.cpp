// Typing a 15-digit number on the dialer's number pad, each key through
// touch-down and touch-up (highlight, preview, tone queued, formatting,
// layout), against setting the same growing strings on a plain label and
// laying it out, in the same run: a key press must cost at most 5 times
// the plain label.

#include <benchmark/benchmark.h>

#include <chrono>

#include "apps/phone/app/keypad_view.h"
#include "apps/phone/app/phone_app.h"
#include "platform/dispatch/clock.h"
#include "platform/telephony/call_center.h"
#include "platform/telephony/call_service.h"
#include "platform/ui/ui.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::runtime::literals;
namespace ui = platform::ui;

constexpr const char *kNumber = "441632960000123";

void touch(const std::shared_ptr<apps::TPHNumberPadView> &pad, ui::CGPoint at) {
    auto t = std::make_shared<ui::UITouch>();
    t->view_ = pad;
    t->screenLocation_ = t->previousScreenLocation_ = at;
    platform::runtime::Id touches = ui::arrayOf({t});
    platform::runtime::send<void(platform::runtime::Id, platform::runtime::Id)>(pad, "touchesBegan:withEvent:"_sel,
                                                                                touches, nullptr);
    t->phase_ = ui::UITouchPhaseEnded;
    platform::runtime::send<void(platform::runtime::Id, platform::runtime::Id)>(pad, "touchesEnded:withEvent:"_sel,
                                                                                touches, nullptr);
}

void BM_KeypressAgainstLabel(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    ui::setMainBundlePath(CALLSAPP_RESOURCES_DIR);
    apps::registerCallsAppClasses();
    // Tones go to the in-process service, off the main thread.
    auto service = std::make_shared<platform::telephony::CallService>();
    platform::telephony::serveCallsInProcessForTesting(service);
    ui::UIApplication::launch("KUICApplication", "");
    auto window = ui::make<ui::UIWindow>(ui::UIWindow::runtimeClass(), "initWithFrame:"_sel,
                                         ui::UIScreen::mainScreen()->bounds());
    window->makeKeyAndVisible();
    auto keypad = ui::make<apps::TPHKeypadView>(apps::TPHKeypadView::runtimeClass(), "initWithFrame:asDialer:"_sel,
                                                window->bounds(), true);
    window->addSubview(keypad);
    auto label = ui::make<ui::UILabel>(ui::UILabel::runtimeClass(), "initWithFrame:"_sel,
                                       ui::CGRectMake(8, 0.5f, 120, 22));
    label->setAdjustsFontSizeToFitWidth(true);
    label->setMinimumScaleFactor(0.7f);
    label->setLineBreakMode(ui::QFLineBreakByTruncatingHead);
    window->addSubview(label);
    ui::input::settle();

    // Each digit's key, by its tag ("0" is tag 0), at its middle on screen.
    auto pad = keypad->numberPadView();
    ui::CGPoint keyOf[10];
    for (const auto &v : pad->_keypadView()->subviewList())
        if (v->tag() >= 0 && v->tag() <= 9) {
            const auto f = v->convertRectToView(v->bounds(), nullptr);
            keyOf[v->tag()] = {ui::CGRectGetMidX(f), ui::CGRectGetMidY(f)};
        }

    using Clock = std::chrono::steady_clock;
    double typing = 0, plain = 0;
    const std::string number = kNumber;
    for (auto _ : state) {
        // Untimed: the last run's animations finish and are forgotten.
        state.PauseTiming();
        clock->advance(std::chrono::seconds(1));
        ui::clearAnimationRecords();
        keypad->resetDialedString();
        label->setText("");
        ui::input::settle();
        state.ResumeTiming();
        auto a = Clock::now();
        for (char c : number) {
            touch(pad, keyOf[c - '0']);
            ui::input::settle();
        }
        auto b = Clock::now();
        for (size_t n = 1; n <= number.size(); ++n) {
            label->setText(number.substr(0, n));
            ui::input::settle();
        }
        auto c = Clock::now();
        typing += std::chrono::duration<double>(b - a).count();
        plain += std::chrono::duration<double>(c - b).count();
        benchmark::DoNotOptimize(keypad->dialedNumbersLabel()->text());
    }
    if (keypad->dialedNumber() != number) return state.SkipWithError("the keypad typed something else");
    if (plain > 0) state.counters["keypress_over_label"] = typing / plain;
    keypad->soundQueue()->sync([] {});
    window.reset();
    keypad.reset();
    ui::UIApplication::_reset();
    platform::telephony::serveCallsInProcessForTesting(nullptr);
}
BENCHMARK(BM_KeypressAgainstLabel)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
