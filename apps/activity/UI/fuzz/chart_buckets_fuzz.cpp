// Chart bucketing over any dates and values, NaN, infinities and far dates
// among them: one bar per bucket, each a whole number that is not negative
// unless an item's was; never NaN nor infinite.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "apps/activity/UI/hourly_charts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < sizeof(double) + 2) return 0;
    double dayStart;
    std::memcpy(&dayStart, data, sizeof dayStart);
    uint32_t buckets = data[sizeof dayStart];
    bool accumulate = data[sizeof dayStart + 1] & 1;
    data += sizeof dayStart + 2;
    size -= sizeof dayStart + 2;
    std::vector<std::pair<double, double>> items;
    bool negative = false;
    for (; size >= 2 * sizeof(double); data += 2 * sizeof(double), size -= 2 * sizeof(double)) {
        double at, value;
        std::memcpy(&at, data, sizeof at);
        std::memcpy(&value, data + sizeof at, sizeof value);
        // Dates near the day, so items land in buckets too.
        if (std::isfinite(at) && std::isfinite(dayStart) && std::fabs(at) < 1e6) at = dayStart + at;
        negative = negative || value < 0;
        items.push_back({at, value});
    }
    auto bars = apps::FLChartBucketValues(dayStart, buckets, items, accumulate);
    if (bars.size() != buckets) __builtin_trap();
    for (double bar : bars) {
        if (!std::isfinite(bar) || bar != std::floor(bar)) __builtin_trap();
        if (!negative && bar < 0) __builtin_trap();
    }
    return 0;
}
