#pragma once
// The `bcm` command: the chip maker's controllers through their vendor HCI
// commands (HCD downloads, speed, address, name, sleep mode, audio routing,
// RAM writes, calibration, regulatory table, RSSI sweep, power reading).

#include <cstdint>
#include <string>
#include <vector>

#include "tools/radioconsole/hcd.h"

namespace tools {

// Downloads the source's packets after putting the controller in download mode.
int bcm_download_hcd(HcdReader &source);
// The factory calibration for the chip: the extended blob in 230-byte
// chunks where the chip takes one, else the TX pieces and the RX block.
// Problems are logged; 0.
int bcm_calibration_download(const std::string &chip, const std::vector<uint8_t> *extended,
                             const std::vector<uint8_t> *rx, const std::vector<uint8_t> *tx);
// Forgets the firmware override found (tests).
void reset_bcm();

int radioconsole_command_bcm(int argc, char **argv, std::string *capture);

}  // namespace tools
