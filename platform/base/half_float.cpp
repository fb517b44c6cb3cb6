/*
 * Converts between 32-bit and 16-bit floats by integer work on their bit patterns, copied in and
 * out with memcpy. Both directions split sign, exponent and fraction, and move the exponent
 * between the biases 127 and 15.
 */
#include "platform/base/half_float.h"

#include <cstring>

namespace platform {

uint16_t floatToHalf(float value) {
    uint32_t f;
    std::memcpy(&f, &value, 4);
    uint32_t sign = (f >> 16) & 0x8000;
    uint32_t exp = (f >> 23) & 0xFF;
    uint32_t mant = f & 0x7FFFFF;
    if (exp == 0xFF) return uint16_t(sign | 0x7C00 | (mant ? 0x200 : 0));
    int e = int(exp) - 127 + 15;
    if (e >= 31) return uint16_t(sign | 0x7C00);
    if (e <= 0) {
        // The smallest subnormal half is 2^-24, so below 2^-25 the result is a signed zero; at e =
        // -10 a value just above 2^-25 still rounds up to 1.
        if (e < -10) return uint16_t(sign);
        mant |= 0x800000;
        int shift = 14 - e;  // to a subnormal half
        uint32_t half = mant >> shift;
        uint32_t rest = mant & ((1u << shift) - 1), mid = 1u << (shift - 1);
        if (rest > mid || (rest == mid && (half & 1))) ++half;
        return uint16_t(sign | half);
    }
    // 65520 has e = 30 and ties at 0x7BFF, which is odd, so it rounds to 0x7C00, infinity.
    uint32_t half = (uint32_t(e) << 10) | (mant >> 13);
    uint32_t rest = mant & 0x1FFF;
    if (rest > 0x1000 || (rest == 0x1000 && (half & 1))) ++half;  // may carry into the exponent, as it should
    return uint16_t(sign | half);
}

float halfToFloat(uint16_t h) {
    uint32_t sign = uint32_t(h & 0x8000) << 16, exp = (h >> 10) & 0x1F, mant = h & 0x3FF, f;
    if (exp == 0) {
        if (mant == 0) {
            f = sign;
        } else {
            // Normalises the subnormal: mant 1 takes ten shifts to reach 0x400, so e ends at 9 and
            // the exponent field is 103, which is 2^-24.
            int e = -1;
            do {
                mant <<= 1;
                ++e;
            } while (!(mant & 0x400));
            f = sign | (uint32_t(127 - 15 - e) << 23) | ((mant & 0x3FF) << 13);
        }
    } else if (exp == 31) {
        f = sign | 0x7F800000 | (mant << 13);
    } else {
        f = sign | ((exp + 127 - 15) << 23) | (mant << 13);
    }
    float out;
    std::memcpy(&out, &f, 4);
    return out;
}

}  // namespace platform
