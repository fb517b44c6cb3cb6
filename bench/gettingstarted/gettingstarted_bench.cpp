// One swipe over the five pages of the getting-started introduction in
// 1-point scroll steps, each step placing the little rings, titles and
// descriptions and setting the rings' fills, opacities and centres; the
// plain case makes the same steps on a paging scroll view of five labels.
// The program prints intro_over_plain, the ratio of the two (goal: at
// most 3).

#include <benchmark/benchmark.h>

#include <memory>

#include "apps/activity/UI/GettingStarted/getting_started.h"
#include "apps/activity/UI/registration.h"
#include "bench/support/best_times.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;

// Every step of one swipe from the first page to the last.
CGFloat swipe(const std::shared_ptr<UIScrollView> &scroll, CGFloat pageWidth) {
    CGFloat sum = 0;
    for (CGFloat x = 0; x <= 4 * pageWidth; x += 1) {
        scroll->setContentOffset(CGPointMake(x, 0));
        sum += scroll->contentOffset().x;
    }
    return sum;
}

void BM_intro_swipe(benchmark::State &state) {
    corvel::testing::TempRoot root;
    auto clock = platform::dispatch::TestClock::install();
    auto intro = make<apps::FLGSIntroViewController>(apps::FLGSIntroViewController::runtimeClass(),
                                                     "initWithHealthStore:wheelchairCharacteristicCache:"_sel,
                                                     std::shared_ptr<apps::VKHealthStore>(),
                                                     std::shared_ptr<apps::VKWheelchairUseCharacteristicCache>());
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    window->setRootViewController(intro);
    window->makeKeyAndVisible();
    runLayoutPass();
    CGFloat W = intro->view()->bounds().size.width;
    CGFloat sum = 0;
    for (auto _ : state) sum += swipe(intro->scrollView(), W);
    benchmark::DoNotOptimize(sum);
    UIApplication::_reset();
}
BENCHMARK(BM_intro_swipe);

void BM_plain_swipe(benchmark::State &state) {
    auto clock = platform::dispatch::TestClock::install();
    CGRect screen = UIScreen::mainScreen()->bounds();
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, screen);
    auto scroll = make<UIScrollView>(UIScrollView::runtimeClass(), "initWithFrame:"_sel, screen);
    scroll->setPagingEnabled(true);
    scroll->setContentSize(CGSizeMake(5 * screen.size.width, screen.size.height));
    for (int i = 0; i < 5; ++i) {
        auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel,
                                   CGRectMake(i * screen.size.width, 60, screen.size.width, 40));
        label->setText("Page " + std::to_string(i + 1));
        scroll->addSubview(label);
    }
    window->addSubview(scroll);
    window->makeKeyAndVisible();
    runLayoutPass();
    CGFloat sum = 0;
    for (auto _ : state) sum += swipe(scroll, screen.size.width);
    benchmark::DoNotOptimize(sum);
    UIApplication::_reset();
}
BENCHMARK(BM_plain_swipe);

}  // namespace

int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(FITRINGS_RESOURCES_DIR);
    apps::registerFitRingsClasses();
    apps::registerGettingStartedClasses();
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    reporter.printRatioInMicroseconds("intro_over_plain", {"BM_intro_swipe", "intro"}, {"BM_plain_swipe", "plain"}, 3);
    return 0;
}
