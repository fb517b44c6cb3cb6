#pragma once
// Medians over beats or values picked by a list of indices. An empty list or
// container gives 0; an even count the mean of the two middle values. The
// caller's list keeps its order. Values that are not numbers sort above all
// others, so the selection stays well defined.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "heartrate/algorithms/beats/tachogram_records.h"
#include "platform/base/assert.h"

namespace heartrate::Tachogram {

namespace detail {

inline bool medianBefore(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// Median of the selected values; consumes `values`.
inline float medianOf(std::vector<float> &values) {
    const size_t m = values.size();
    if (m == 0) return 0;
    if (m == 1) return values[0];
    if (m == 2) return (values[0] + values[1]) / 2;
    auto mid = values.begin() + m / 2;
    std::nth_element(values.begin(), mid, values.end(), medianBefore);
    if (m % 2 == 1) return *mid;
    const float below = *std::max_element(values.begin(), mid, medianBefore);
    return (below + *mid) / 2;
}

template <class Values, class Indices, class Select>
float medianOver(const Values &values, const Indices &indices, Select select) {
    if (indices.empty() || values.empty()) return 0;
    std::vector<float> picked;
    picked.reserve(indices.size());
    for (uint16_t i : indices) {
        PLATFORM_ASSERT(i < values.size());
        picked.push_back(select(values[i]));
    }
    return medianOf(picked);
}

}  // namespace detail

// selector(beat) over the beats of an index window.
template <class Select>
float Median(const std::deque<Pulse> &beats, const std::deque<uint16_t> &window, Select selector) {
    return detail::medianOver(beats, window, selector);
}

// selector(beat) over the beats of an index list.
template <class Select>
float Median(const std::deque<Pulse> &beats, const std::vector<uint16_t> &indices, Select selector) {
    return detail::medianOver(beats, indices, selector);
}

inline float MedianHR(const std::vector<float> &values, const std::vector<uint16_t> &indices) {
    return detail::medianOver(values, indices, [](float v) { return v; });
}

template <class Function>
float MedianHR(const std::vector<float> &values, const std::vector<uint16_t> &indices, Function function) {
    return detail::medianOver(values, indices, function);
}

}  // namespace heartrate::Tachogram
