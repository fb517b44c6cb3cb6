#pragma once
// IEEE binary16 values, as pixel buffers of the half-float format hold
// their channels.

#include <cstdint>

namespace platform {

// The nearest half of a float, ties to even; past the largest half it is
// infinity, a NaN stays a (quiet) NaN.
uint16_t floatToHalf(float value);
// Exact: every half is a float.
float halfToFloat(uint16_t half);

}  // namespace platform
