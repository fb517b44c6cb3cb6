#pragma once
// The devices RadioConsole supports out of the box: their product hashes,
// firmware images, regulatory blobs and start-up sequences (the data is
// made by the build's firmware_gen).

#include <cstddef>
#include <cstdint>

namespace tools {

namespace builtin {

inline constexpr size_t kPlatformCount = 10;
// Platforms 0-3 carry the ZEL controller, 4-5 the BCM43342A1, 6-9 the
// BCM43430B1 from three module vendors.
extern const char *const kPlatformHashes[kPlatformCount];
inline constexpr size_t kFirstBcm43342A1 = 4;
inline constexpr size_t kFirstBcm43430B1 = 6;

extern const uint8_t kZelInitImage[52];
extern const uint8_t kBcm43342A1Image[69819];
extern const uint8_t kBcm43430B1MurImage[62623];
extern const uint8_t kBcm43430B1TdkImage[62623];
extern const uint8_t kBcm43430B1UsiImage[62623];
// The blobs registered with the MUR, TDK and USI entries.
extern const uint8_t *const kRegulatoryBlobs[3];

}  // namespace builtin

// Fills the firmware and regulatory registries with the table, in its
// order; once per process (later calls do nothing, unless the registry
// was emptied since).
void register_builtin_firmware();

}  // namespace tools
