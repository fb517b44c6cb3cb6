#pragma once
// The texts both ends of a wireless pairing derive the keys and nonces of
// sealed one-shot messages from (ChaCha20-Poly1305, no associated data):
// ASCII without a terminating zero, one set per direction. A host and the
// device must hold the same ones.

#include <cstdint>
#include <span>
#include <string_view>

namespace platform::srppairing {

// Host to device.
inline constexpr std::string_view kOneShotHostToDeviceSalt = "OneShot-H2D-Salt";
inline constexpr std::string_view kOneShotHostToDeviceInfo = "OneShot-H2D-Info";
inline constexpr std::string_view kOneShotHostToDeviceNonce = "OSMsg-H2D-N1";
// Device to host.
inline constexpr std::string_view kOneShotDeviceToHostSalt = "OneShot-D2HSalt";
inline constexpr std::string_view kOneShotDeviceToHostInfo = "OneShot-D2HInfo";
inline constexpr std::string_view kOneShotDeviceToHostNonce = "OSMsg-D2H-N1";

inline constexpr size_t kOneShotKeyLength = 32;

static_assert(kOneShotHostToDeviceSalt.size() == 16 && kOneShotHostToDeviceInfo.size() == 16);
static_assert(kOneShotDeviceToHostSalt.size() == 15 && kOneShotDeviceToHostInfo.size() == 15);
static_assert(kOneShotHostToDeviceNonce.size() == 12 && kOneShotDeviceToHostNonce.size() == 12);

inline std::span<const uint8_t> oneShotBytes(std::string_view text) {
    return {reinterpret_cast<const uint8_t *>(text.data()), text.size()};
}

}  // namespace platform::srppairing
