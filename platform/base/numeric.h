#pragma once
// Numbers read from outside (files, peers, settings) as the integers they
// stand for: a plain cast of a real that is not a number, or past the
// integer's range, is undefined.

#include <cmath>
#include <cstdint>
#include <limits>

namespace platform {

// The 64-bit integer a real truncates to; one past the range is the end it
// passes, and NaN is 0.
inline int64_t truncatedInt64(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();  // 2^63
    if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
}

// a + b, held at the end of the range it would pass: a count read back from
// a file may already sit there.
inline int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                         : std::numeric_limits<int64_t>::min();
    return sum;
}

// The same for unsigned counts (sizes, file counts), held at the largest.
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

}  // namespace platform
