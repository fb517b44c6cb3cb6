// The week's graph over any totals and goals (NaN, infinities, negatives,
// huge values, more entries than days, an empty range): the range and the
// drawing plan hold only finite numbers, seven columns or none, and the
// drawing itself runs without fault.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "apps/activity/UI/weekly_graph_layer.h"
#include "tests/support/fuzz_folder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The first weekday is a store setting: an empty store of our own.
    static const corvel::testing::FuzzRoot root("weekly-graph-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(double) + 2) return 0;
    double goal;
    std::memcpy(&goal, data, sizeof goal);
    float width = static_cast<float>(data[sizeof goal]) * 2;
    const bool rtl = data[sizeof goal + 1] & 1;
    data += sizeof goal + 2;
    size -= sizeof goal + 2;
    std::vector<platform::runtime::Id> totals;
    for (; size >= sizeof(double) && totals.size() < 16; data += sizeof(double), size -= sizeof(double)) {
        double v;
        std::memcpy(&v, data, sizeof v);
        totals.push_back(apps::FLNumber(v));
    }
    platform::ui::UIApplication::setUserInterfaceLayoutDirectionRightToLeft(rtl);
    auto layer = platform::ui::make<apps::FLWeeklyGoalGraphLayer>(
        apps::FLWeeklyGoalGraphLayer::runtimeClass(), platform::runtime::selector("initWithDailyTotals:dailyGoal:colors:"),
        platform::runtime::Id(std::make_shared<platform::runtime::QFArray>(totals)), goal,
        platform::fitness::VUZOMetricColors::energyColors());
    if (!layer) __builtin_trap();
    if (std::isnan(layer->minRange()) || std::isnan(layer->maxRange())) __builtin_trap();
    layer->setFrame(platform::ui::CGRectMake(0, 0, width, 47.5f));
    auto plan = layer->_drawingPlan();
    if (!plan.empty) {
        if (plan.columns.size() != 7) __builtin_trap();
        if (!std::isfinite(plan.goalLineY) || !std::isfinite(plan.baseline)) __builtin_trap();
        for (const auto &c : plan.columns)
            if (!std::isfinite(c.centre) || !std::isfinite(c.labelOrigin.x) || (c.bar && std::isnan(c.barTop))) __builtin_trap();
    }
    platform::ui::UIGraphicsBeginImageContextWithOptions(platform::ui::CGSizeMake(width > 0 ? width : 1, 47.5f), false, 1);
    layer->drawInContext(platform::ui::UIGraphicsGetCurrentContext());
    platform::ui::UIGraphicsEndImageContext();
    platform::ui::UIApplication::setUserInterfaceLayoutDirectionRightToLeft(false);
    return 0;
}
