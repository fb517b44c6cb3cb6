/*
 * Reads and writes packet fields through memcpy, since they lie at odd offsets where a direct
 * pointer access could be misaligned. Bytes keep the host's order, so the fields are little-endian
 * only on a little-endian host.
 */
#pragma once
// Little-endian fields at byte offsets of a packet, for the packet logs'
// encoders and readers.

#include <cstdint>
#include <cstring>

namespace heartrate::packetbytes {

template <class T>
inline T get(const uint8_t *p, size_t at) {
    T v;
    std::memcpy(&v, p + at, sizeof v);
    return v;
}
template <class T>
inline void put(uint8_t *p, size_t at, T v) {
    std::memcpy(p + at, &v, sizeof v);
}
// The low 24 bits, read as signed.
inline int32_t signExtend24(uint32_t word) {
    // Flipping bit 23 and subtracting its weight extends the sign: 0xFFFFFF becomes 0x7FFFFF, then
    // -1, while 5 stays 5.
    return static_cast<int32_t>((word & 0xFFFFFF) ^ 0x800000) - 0x800000;
}

// Newer packet offsets.
namespace vessik {
inline constexpr size_t kSampleIndex = 1, kTimestamp = 3, kFlags = 11, kCookie = 15, kSamplingPeriod = 16,
                        kNumTimeslots = 19, kNumRxchans = 20, kAccel = 358, kAlgResponseFlags = 370;
// Slot 15 starts at 336 and ends just before kAccel at 358.
inline constexpr size_t subsample(int i) { return 21 + 21 * static_cast<size_t>(i); }
inline constexpr size_t kInvalidity = 0, kAmbient = 9, kAdc0 = 12, kAdc1 = 17;
inline int subsampleCount(const uint8_t *p) {
    // The product is cut to 8 bits, then capped at the 16 slots: 5 by 4 gives 16.
    const int n = static_cast<uint8_t>(p[kNumTimeslots] * p[kNumRxchans]);
    return n > 16 ? 16 : n;
}
}  // namespace vessik

// Older packet offsets.
namespace dranholt {
inline constexpr size_t kSampleIndex = 1, kTimestamp = 5, kScanConfig = 8, kDigipot = 13, kOwdDigipot = 17,
                        kAccel = 148, kAccelTimestamp = 160, kAccelValid = 168;
inline constexpr size_t subsample(int i) { return 20 + 4 * static_cast<size_t>(i); }
// A subsample word holds its value in the low 24 bits and its op in the top byte.
inline uint32_t value(const uint8_t *p, int i) { return get<uint32_t>(p, subsample(i)) & 0xFFFFFF; }
inline uint8_t op(const uint8_t *p, int i) { return p[subsample(i) + 3]; }
inline uint16_t interval(const uint8_t *p) { return static_cast<uint16_t>(8u << (p[kScanConfig] & 3)); }
// The two low config bits pick the step: 0 gives 8000000 / 2048 = 3906, and 3 gives 31250.
inline int64_t accelInterval(const uint8_t *p) { return (int64_t{8} << (p[kScanConfig] & 3)) * 1000000 >> 11; }
}  // namespace dranholt

}  // namespace heartrate::packetbytes
