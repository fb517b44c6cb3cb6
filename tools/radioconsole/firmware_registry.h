#pragma once
// The firmware images and start-up sequences RadioConsole carries for each
// device it supports, the regulatory tables beside them, and run_sequence,
// which picks the device's entry and runs one of its sequences.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tools {

struct FirmwareEntry;
using SequenceRoutine = std::function<int(FirmwareEntry &)>;

struct FirmwareEntry {
    std::string platform;  // a product hash
    std::string chip;
    std::string vendor;  // "MUR", "TDK", "USI", "MIT", "SMC", "TY" or "ALL"
    std::string firmware;
    uint32_t imageSize = 0;
    const uint8_t *image = nullptr;
    SequenceRoutine boot, init, deepsleep;
    size_t cursor = 0;
};

inline constexpr size_t kMaxFirmwareEntries = 256;
inline constexpr size_t kRegulatorySize = 210;

enum SequenceStatus : int {
    kSequenceNoRoutine = 5,
    kSequenceNoFirmware = 10,
    kSequenceVendorUnknown = 13,
    kSequenceBadNumber = 14,
    kRegulatoryMissing = 22,
    kFirmwareRegistryFull = 4661,
};

int register_firmware(const std::string &platform, const std::string &chip, const std::string &vendor,
                      SequenceRoutine boot, SequenceRoutine init, SequenceRoutine deepsleep,
                      const std::string &firmware, uint32_t imageSize, const uint8_t *image);
size_t firmware_entry_count();
// The index of the entry, or -1; with a chip the entry found stays selected.
int find_firmware(const std::string &platform, const std::optional<std::string> &chip, const std::string &vendor);
// The next bytes of the selected image; 0 at its end (the next read starts
// over), -1 without a platform hash or an entry.
long read_firmware_image(size_t count, uint8_t *buffer);
// Starts the selected image over (a download that stopped part-way leaves
// its cursor inside the image).
void rewind_firmware_image();
std::optional<std::string> selected_firmware_name();
std::string current_firmware_name();
void set_current_firmware_name(const std::string &name);

int register_regulatory(const std::string &platform, const uint8_t blob[kRegulatorySize]);
int copy_regulatory(const std::string &platform, uint8_t blob[kRegulatorySize]);

// The vendor's name in the registry ("ALL" for any other code).
const char *module_vendor_name(int32_t code);

// 1 boot, 2 init, 3 deepsleep.
int run_sequence(int sequence);

// A routine that runs the lines in order and stops at the first failure.
SequenceRoutine command_list(std::initializer_list<const char *> lines);

// Empties both registries and the selection (tests).
void reset_firmware_registry();

}  // namespace tools
