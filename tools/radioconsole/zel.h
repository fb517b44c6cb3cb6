#pragma once
// The `zel` command: the maker's own controller family through its vendor
// HCI commands (platform detection, init and boot downloads, power tables,
// calibration, seed, address, name, speed, SCO routing, status, captures).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/radioconsole/hcd.h"

namespace tools {

enum ZelPlatform : int { kZelFPGA = 0, kZelBGA = 1, kZelTRIO = 2, kZelUnknown = 255 };

// Detects the platform from the controller's status (0xFE1F); 255 when it
// cannot. Remembers the software version.
int zel_platform();
// The platform of a chip revision byte.
int zel_platform_of_revision(uint8_t revision);
const char *zel_platform_name(int platform);

// Downloads every packet of the source, waiting for each one's answer.
int zel_download_hcd(HcdReader &source);
int zel_download_hcd_file(const char *path);

// The 98-byte power table: three H4 vendor commands.
std::vector<uint8_t> get_platform_ptb_table();
// The calibration data in 240-byte chunks; always 0.
int read_msf_file(const char *path);
// The calibration data itself, chunk by chunk; always 0.
int zel_send_msf(const std::vector<uint8_t> &data);

// Back to the default remembered version (tests).
void reset_zel();

int radioconsole_command_zel(int argc, char **argv, std::string *capture);

}  // namespace tools
