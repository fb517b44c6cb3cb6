// 50 phone pushes and pops through the setup flow's deferral queue, with
// their transitions and bookkeeping, against pushing and popping the same
// screens on the navigation controller directly, in the same run (on the
// test clock, so transitions take no real time); queue_over_nav is the
// ratio of the two times.

#include <benchmark/benchmark.h>

#include <chrono>

#include "companion/setup/flow/setup_controller.h"
#include "platform/dispatch/clock.h"
#include "platform/log/log.h"

using namespace platform;
using namespace platform::ui;
using namespace platform::runtime::literals;

namespace benchscreens {

class BenchScreen : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(BenchScreen, UIViewController)
    void setDelegate(const Id &) {}
};
PLATFORM_RUNTIME_REGISTER(BenchScreen) {
    c.conformsTo("WelkoController");
    c.method<&BenchScreen::setDelegate>("setDelegate:");
}
#define BENCH_SCREEN(Name)                       \
    class Name : public BenchScreen {            \
      public:                                    \
        PLATFORM_RUNTIME_CLASS(Name, BenchScreen) \
    };                                           \
    PLATFORM_RUNTIME_REGISTER(Name) {}
BENCH_SCREEN(KWBringDevicesNearViewController)
BENCH_SCREEN(KWTermsViewController)
BENCH_SCREEN(KWWristViewController)

}  // namespace benchscreens

namespace {

constexpr int kRounds = 50;
constexpr auto kStep = std::chrono::milliseconds(400);  // past a transition

void BM_PhonePushesAndPops(benchmark::State &state) {
    log::setStderrEnabled(false);
    double queueSeconds = 0, navSeconds = 0;
    for (auto _ : state) {
        auto clock = dispatch::TestClock::install();
        UIApplication::_reset();
        auto flow = companion::SetupController::createWithPairing(nullptr, nullptr, nullptr);
        flow->run();
        flow->pushControllerTypeWithIntendedFireTime(4, 0);
        clock->advance(kStep);
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kRounds; ++i) {
            flow->pushControllerTypeWithIntendedFireTime(3, 0);
            clock->advance(kStep);
            flow->popToControllerTypeWithIntendedFireTime(4, 0);
            clock->advance(kStep);
        }
        auto t1 = std::chrono::steady_clock::now();
        auto nav = flow->nav();
        for (int i = 0; i < kRounds; ++i) {
            auto screen = make<benchscreens::KWTermsViewController>(benchscreens::KWTermsViewController::runtimeClass(), "init"_sel);
            nav->pushViewControllerAnimated(screen, true);
            clock->advance(kStep);
            nav->popViewControllerAnimated(true);
            clock->advance(kStep);
        }
        auto t2 = std::chrono::steady_clock::now();
        queueSeconds += std::chrono::duration<double>(t1 - t0).count();
        navSeconds += std::chrono::duration<double>(t2 - t1).count();
        flow.reset();
        UIApplication::_reset();
    }
    state.counters["queue_over_nav"] = queueSeconds / navSeconds;
}
BENCHMARK(BM_PhonePushesAndPops)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
