#pragma once
// Float-to-integer conversions that stay defined for every input: NaN and
// values below the range give 0 (or the lowest value), values above it the
// largest value. Plain casts of such values are undefined behaviour.

#include <cmath>
#include <cstdint>
#include <limits>

namespace heartrate {

template <class I>
inline I tachoSaturatingCast(double x) {
    if (!(x > static_cast<double>(std::numeric_limits<I>::min()))) {
        return std::isnan(x) ? I(0) : std::numeric_limits<I>::min();
    }
    if (x >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// Unsigned Q16.16 of a value: value × 65536 truncated toward zero; NaN and
// negative values give 0, values beyond the range the largest code.
inline uint32_t tachoToQ16(double value) { return tachoSaturatingCast<uint32_t>(value * 65536.0); }

}  // namespace heartrate
