#pragma once
// What hardware RadioConsole runs on: the Bluetooth node of the device tree,
// the device facts (product hash, radio-module vendor) and the controller
// chip named from its version information.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// The device tree's transport encoding: 6 the device-registry transport,
// 7 when neither node says.
int transport_kind();
// BT_BAUDRATE when set, else the tree's speed when at least 115200, else 0.
uint32_t device_tree_speed();
// 0 with the address (most significant byte first), 6 when no node has one.
int device_tree_address(uint8_t address[6]);
// 0 with the property's bytes, 6 when absent, not data, or longer than a
// 16-bit length holds.
int device_tree_data(const char *property, std::vector<uint8_t> *data, uint16_t *length);

// Module vendor codes, four characters with the first most significant.
inline constexpr int32_t kVendorMurata = 1836413537;   // 'mura'
inline constexpr int32_t kVendorUSI = 544568169;       // ' usi'
inline constexpr int32_t kVendorMitsumi = 1835627635;  // 'mits'
inline constexpr int32_t kVendorSemco = 1936548719;    // 'smco'
inline constexpr int32_t kVendorTDK = 544498795;       // ' tdk'
inline constexpr int32_t kVendorTaiyo = 538997881;     // '  ty'

// 0 for a name outside the list, -1 for an empty one.
int32_t vendor_code_from_name(const std::string &name);
// -1 until the vendor is known.
int32_t module_vendor();
// The 40 hex digits of "ProductHash"; none unless it is 20 bytes.
std::optional<std::string> platform_hash();
// None when the version cannot be read.
std::optional<std::string> chip_name();

// Forgets what was remembered (tests, and a new device).
void reset_device_identity();

}  // namespace tools
