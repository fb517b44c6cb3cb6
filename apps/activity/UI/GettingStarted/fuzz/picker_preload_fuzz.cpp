// The metric pickers' preloads over anything stored: a weight or height
// of any double in any wheel gives a row of that wheel (or none for a value
// that is not a number), any sex or wheelchair code a choice or none, and
// any birthday date is taken only when it is not after the limit.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "apps/activity/UI/GettingStarted/metric_cells.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2 * sizeof(double) + sizeof(int64_t) + 1) return 0;
    double value, limit;
    int64_t code;
    std::memcpy(&value, data, sizeof value);
    std::memcpy(&limit, data + sizeof value, sizeof limit);
    std::memcpy(&code, data + 2 * sizeof value, sizeof code);
    const uint8_t which = data[2 * sizeof value + sizeof code];
    const int64_t units[] = {apps::QFMassFormatterUnitStone, apps::QFMassFormatterUnitPound, apps::QFMassFormatterUnitKilogram, code};
    int64_t unit = units[which % 4];
    auto weight = apps::FLGSWeightRow(unit, value);
    if (std::isfinite(value) != weight.has_value()) __builtin_trap();
    if (weight && (*weight < 0 || *weight >= apps::FLGSWeightRows(unit))) __builtin_trap();
    bool imperial = which & 4;
    auto height = apps::FLGSHeightRow(imperial, value);
    if (std::isfinite(value) != height.has_value()) __builtin_trap();
    if (height && (*height < 0 || *height >= apps::FLGSHeightRows(imperial))) __builtin_trap();
    for (const std::vector<int64_t> &codes : {std::vector<int64_t>{1, 2, 3}, std::vector<int64_t>{1, 2}}) {
        auto index = apps::FLGSChoiceIndex(codes, code);
        if (index && (*index >= codes.size() || codes[*index] != (code == 0 ? 1 : code))) __builtin_trap();
        if (!index && code >= 0 && code <= static_cast<int64_t>(codes.size())) __builtin_trap();
    }
    auto date = std::make_shared<apps::QFDate>(value), max = std::make_shared<apps::QFDate>(limit);
    bool allowed = apps::FLGSBirthdayAllowed(date, max);
    if (allowed && value > limit) __builtin_trap();
    if (!allowed && value <= limit) __builtin_trap();
    return 0;
}
