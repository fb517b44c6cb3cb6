// A weekly summary dictionary of any types and values under its ten keys
// (and a recommended goal and style of any value) built into the bulletin
// view, sized, laid out and its graph drawn: nothing faults, and every
// frame is a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/activity/UI/weekly_digest.h"
#include "platform/health/fitness_week.h"
#include "tests/support/fuzz_folder.h"

namespace {

// Hands out the input from the front. Reading past the end is allowed: byte() then answers 0, and
// real() and integer() answer 0 without consuming anything when fewer than eight bytes remain.
struct Reader {
    const uint8_t *data;
    size_t size;
    uint8_t byte() {
        if (!size) return 0;
        --size;
        return *data++;
    }
    double real() {
        double v = 0;
        if (size >= sizeof v) {
            // Raw bits are copied in, so NaN, infinities and denormals can come out; memcpy also
            // avoids an unaligned read.
            std::memcpy(&v, data, sizeof v);
            data += sizeof v;
            size -= sizeof v;
        }
        return v;
    }
    int64_t integer() {
        int64_t v = 0;
        if (size >= sizeof v) {
            std::memcpy(&v, data, sizeof v);
            data += sizeof v;
            size -= sizeof v;
        }
        return v;
    }
};

// The first byte picks the type modulo 7: 12 gives 5, an array, as 6 does too. Spent input reads
// as 0, hence null, so nested arrays end with the data.
platform::runtime::Id value(Reader &r, int depth) {
    using namespace platform::runtime;
    switch (r.byte() % 7) {
        case 0: return nullptr;
        case 1: return std::make_shared<QFNumber>(r.real());
        case 2: return std::make_shared<QFNumber>(r.integer());
        case 3: return std::make_shared<QFString>(std::string(r.byte() % 8, 'x'));
        case 4: return std::make_shared<QFNumber>(static_cast<bool>(r.byte() & 1));
        default: {
            std::vector<Id> items;
            size_t n = r.byte() % 12;
            // Arrays at depth 2 stay empty, which bounds the recursion; above that an array holds
            // at most 11 items, nulls included.
            for (size_t i = 0; i < n && depth < 2; ++i) items.push_back(value(r, depth + 1));
            return std::make_shared<QFArray>(std::move(items));
        }
    }
}

bool finite(platform::ui::CGRect f) {
    return std::isfinite(f.origin.x) && std::isfinite(f.origin.y) && std::isfinite(f.size.width) && std::isfinite(f.size.height);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Static, so one folder serves the whole process rather than being made again for every input.
    static const corvel::testing::FuzzRoot root("weekly-summary-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    namespace health = platform::health;
    Reader r{data, size};
    // One byte widened, so styles run from 0 to 255; the goal after it may be any double, NaN
    // included.
    const uint64_t style = r.byte();
    const double recommended = r.real();
    const char *keys[] = {health::kVKWeeklySummaryInfoMostRecentGoalKey,    health::kVKWeeklySummaryInfoGoalAchievedCountKey,
                          health::kVKWeeklySummaryInfoDailyTotalsKey,       health::kVKWeeklySummaryInfoTotalEnergyBurnKey,
                          health::kVKWeeklySummaryInfoTotalStepsKey,        health::kVKWeeklySummaryInfoWheelchairUseKey,
                          health::kVKWeeklySummaryInfoTotalPushCountKey,    health::kVKWeeklySummaryInfoTotalDistanceKey,
                          health::kVKWeeklySummaryInfoFlightsClimbedKey,    health::kVKWeeklySummaryInfoTotalBriskMinutesKey};
    platform::runtime::QFDictionary::Entries entries;
    for (const char *key : keys)
        if (auto v = value(r, 0)) entries[key] = v;
    platform::runtime::Id info = std::make_shared<platform::runtime::QFDictionary>(std::move(entries));
    auto bulletin = platform::ui::make<apps::FLWeeklyGoalBulletinView>(
        apps::FLWeeklyGoalBulletinView::runtimeClass(),
        platform::runtime::selector("initWithFrame:weeklySummaryInfo:recommendedGoal:style:formattingManager:"),
        platform::ui::CGRectZero, info, recommended, style, platform::fitness::VUZOSharedApplication::sharedApplication()->formattingManager());
    // Odd input is no reason for the initializer to fail: a null view counts as a fault.
    if (!bulletin) __builtin_trap();
    // Size first, then frame, then layout: the subviews are placed inside the size the view itself
    // asked for.
    platform::ui::CGSize fitted = bulletin->sizeThatFits(platform::ui::CGSizeMake(156, 1000));
    bulletin->setFrame(platform::ui::CGRectMake(0, 0, fitted.width, fitted.height));
    bulletin->layoutSubviews();
    for (auto &v : bulletin->subviewList()) {
        // Each subview is laid out before its own frame is checked, so a fault in nested layout
        // also shows up here.
        platform::runtime::send<void>(v, platform::runtime::selector("layoutSubviews"));
        if (!finite(v->frame())) __builtin_trap();
    }
    // A summary may give no graph, so its absence is accepted. Drawing needs a current image
    // context, opened just before and closed just after.
    if (auto graph = bulletin->digestView()->graphLayer()) {
        if (!finite(graph->frame())) __builtin_trap();
        platform::ui::UIGraphicsBeginImageContextWithOptions(platform::ui::CGSizeMake(156, 48), false, 1);
        graph->drawInContext(platform::ui::UIGraphicsGetCurrentContext());
        platform::ui::UIGraphicsEndImageContext();
    }
    return 0;
}
