// The friends page with 50 friends (rings and three attributed lines each):
// reloaded from the sharing store, laid out, dumped, drawn to PNG, scrolled
// to the bottom and drawn again; the plain case does the same with a tiled
// layout of plain tiles of the same sizes holding three plain labels. The
// program prints friends_over_plain, the ratio of the two (goal: at most 3).

#include <benchmark/benchmark.h>

#include <string>

#include "apps/activity/UI/friend_list.h"
#include "apps/activity/UI/registration.h"
#include "bench/support/best_times.h"
#include "bench/support/tiled_layout_pass.h"
#include "platform/activitysharing/friends_control.h"
#include "platform/dispatch/clock.h"
#include "tests/support/test_support.h"

namespace {

using namespace platform::ui;
using namespace platform::runtime::literals;
using platform::Value;

// Friends written to the store. The number of rows shown is not derived from it but asked of the
// list, and reported as the counter "rows".
constexpr int kFriends = 50;

// Measured on the friends page and reused by PlainTiles, so that both layouts cover the same area.
// rows of 0 means the list has not been measured yet.
struct PageSizes {
    CGRect layoutFrame;
    CGSize header, tile, last;
    int64_t rows = 0;
};
// Global because two benchmarks share it: BM_friend_list writes it before its timed loop, and
// PlainTiles reads it whenever the layout asks for counts or sizes.
PageSizes gSizes;

class PlainTiles : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(PlainTiles, QFObject)
    int64_t sections(const Id &) const { return 3; }
    // The middle section holds the friend rows; the first and last hold one tile each. With 50
    // rows the layout has 1 + 50 + 1 = 52 tiles.
    int64_t tiles(const Id &, int64_t section) const { return section == 1 ? gSizes.rows : 1; }
    CGSize size(const Id &, int64_t section) const { return section == 0 ? gSizes.header : section == 1 ? gSizes.tile : gSizes.last; }
    UIEdgeInsets insets(const Id &, int64_t section) const {
        return section == 2 ? UIEdgeInsetsMake(8, 1, 8, 1) : UIEdgeInsetsMake(2, 1, 2, 1);
    }
    // Makes or reuses the tile for one index path. Its contents do not depend on the path, so a
    // reused tile needs no clearing.
    Id tile(const Id &layout, const Id &path) {
        auto view = platform::runtime::cast<UIView>(
            platform::runtime::cast<KUICTiledLayoutView>(layout)->dequeueTileOfClassForIndexPath(UIView::runtimeClass(), path));
        view->setBackgroundColor(UIColor::colorWithWhiteAlpha(29 / 255.0f, 1));
        // A dequeued tile may come back with its labels still in it. Adding them just to an empty
        // one keeps the count at three; otherwise scrolling would pile up more labels and slow the
        // plain case.
        if (view->subviewList().empty())
            for (int i = 0; i < 3; ++i) {
                // Rows are 18 points apart and 17 high: the labels start at y = 4, 22 and 40, and
                // the last ends at 57.
                auto label = make<UILabel>(UILabel::runtimeClass(), "initWithFrame:"_sel, CGRectMake(42, 4 + 18 * i, 100, 17));
                label->setText(i == 0 ? "Friend" : i == 1 ? "75%" : "300 CAL");
                label->setTextColor(UIColor::whiteColor());
                view->addSubview(label);
            }
        return view;
    }
};

}  // namespace

// The layout view reaches its data source through these selector names. The strings must match its
// spelling exactly, since the compiler checks the method pointers but not the names.
PLATFORM_RUNTIME_REGISTER(PlainTiles) {
    c.method<&PlainTiles::sections>("numberOfSectionsInTiledLayoutView:");
    c.method<&PlainTiles::tiles>("tiledLayoutView:numberOfTilesInSection:");
    c.method<&PlainTiles::size>("tiledLayoutView:sizeForTilesInSection:");
    c.method<&PlainTiles::insets>("tiledLayoutView:insetsForTilesInSection:");
    c.method<&PlainTiles::tile>("tiledLayoutView:tileAtIndexPath:");
}

namespace {

bool importFriends() {
    // The day is taken from the dispatch clock, so BM_friend_list installs its TestClock before
    // calling this. Each friend's single day of data then falls on the page's today.
    int64_t today = platform::runtime::QFCalendar::dayIndex(platform::dispatch::currentDateSinceReferenceDate());
    Value::Array friends;
    for (int i = 0; i < kFriends; ++i) {
        // The values spread the rings over many states. Energy passes its goal of 450 from i = 27
        // on (100 + 13 × 27 = 451), the brisk minutes reach 30 for i = 30 to 39 and start again
        // from 0 at 40, and the hours end at 11 of 12, so that ring stays open.
        Value::Dictionary day{{"day", Value(today)},           {"energy", Value(100.0 + 13 * i)}, {"energyGoal", Value(450.0)},
                              {"brisk", Value(double(i % 40))}, {"briskGoal", Value(30.0)},         {"hours", Value(double(i % 12))},
                              {"hoursGoal", Value(12.0)},       {"steps", Value(1000.0 * i)}};
        // The index gives each friend its own uuid, name and address; the entry at 0 is marked as
        // the user.
        friends.push_back(Value(Value::Dictionary{{"uuid", Value("friend-" + std::to_string(i))},
                                                  {"name", Value("Friend " + std::to_string(i))},
                                                  {"isMe", Value(i == 0)},
                                                  {"address", Value("friend" + std::to_string(i) + "@example.com")},
                                                  {"days", Value(Value::Array{Value(day)})}}));
    }
    return platform::activitysharing::importSharing(
        Value(Value::Dictionary{{"friends", Value(std::move(friends))}, {"accountActive", Value(true)}}));
}

void BM_friend_list(benchmark::State &state) {
    corvel::testing::TempRoot root;
    // Installed before the import and before any view exists, so time moves when advanceUntil
    // below moves it and not with the wall clock.
    auto clock = platform::dispatch::TestClock::install();
    if (!importFriends()) {
        state.SkipWithError("the friends could not be imported");
        return;
    }
    auto window = make<UIWindow>(UIWindow::runtimeClass(), "initWithFrame:"_sel, UIScreen::mainScreen()->bounds());
    auto manager = make<apps::ASFriendListSectionManager>(apps::ASFriendListSectionManager::runtimeClass(),
                                                          "initWithModel:andWorkoutDataProvider:"_sel, Id(), Id());
    auto list = make<apps::FLFriendListViewController>(apps::FLFriendListViewController::runtimeClass(),
                                                       "initWithFriendListManager:healthStore:"_sel, manager,
                                                       std::make_shared<platform::health::VKHealthStore>());
    window->setRootViewController(list);
    window->makeKeyAndVisible();
    auto active = [&] { return list->isSkykitAccountActive(); };
    // The account status arrives after the window is shown, so the clock is advanced until the
    // list reports it. Measuring the sizes earlier would describe a page without an active
    // account.
    if (!corvel::bench::advanceUntil(state, *clock, active, "the account status did not come")) return;
    auto layout = list->layoutView();
    // Taken once, ahead of the timed loop: the frame, the tile sizes of sections 0, 1 and 2, and
    // the number of tiles in section 1.
    gSizes = {layout->frame(), list->tiledLayoutViewSizeForTilesInSection(layout, 0),
              list->tiledLayoutViewSizeForTilesInSection(layout, 1), list->tiledLayoutViewSizeForTilesInSection(layout, 2),
              list->tiledLayoutViewNumberOfTilesInSection(layout, 1)};
    size_t bytes = 0;
    for (auto _ : state) {
        // The list as a change of the store brings it: read again, then shown.
        list->_updateSectionsForCurrentDisplayContext();
        // The sum is handed to DoNotOptimize after the loop, so the work behind it cannot be
        // dropped as unused.
        bytes += corvel::bench::layOutDumpDrawAndScroll(layout);
    }
    benchmark::DoNotOptimize(bytes);
    state.counters["rows"] = double(gSizes.rows);
    // Clears the application's state after the last iteration, so that it does not carry over into
    // the plain benchmark.
    UIApplication::_reset();
}
BENCHMARK(BM_friend_list);

void BM_plain_tiles(benchmark::State &state) {
    // Without the list's sizes the plain layout would have no friend rows and the ratio would mean
    // nothing. This also catches a filter that selects this benchmark alone.
    if (gSizes.rows == 0) return state.SkipWithError("runs after the list, with its sizes");
    corvel::bench::measurePlainTiles(state, std::make_shared<PlainTiles>(), gSizes.layoutFrame);
}
BENCHMARK(BM_plain_tiles);

}  // namespace

// The resource path and the runtime classes are set up before any benchmark runs, since the list's
// classes are made through the runtime.
int main(int argc, char **argv) {
    platform::ui::setMainBundlePath(FITRINGS_RESOURCES_DIR);
    apps::registerFitRingsClasses();
    // Compares processor time, which leaves out time spent waiting.
    corvel::bench::BestTimes reporter(corvel::bench::BestTimes::Clock::cpu);
    if (!corvel::bench::runBenchmarks(argc, argv, reporter)) return 1;
    // The names must be those of the registered functions; the second string of each pair is the
    // label printed. A list pass of 900 µs over a plain one of 400 µs gives 2.25, within the goal
    // of 3.
    reporter.printRatioInMicroseconds("friends_over_plain", {"BM_friend_list", "list"}, {"BM_plain_tiles", "plain tiles"},
                                      3);
    return 0;
}
