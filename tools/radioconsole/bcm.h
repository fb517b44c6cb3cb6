#pragma once
// The `bcm` command: the chip maker's controllers through their vendor HCI
// commands (HCD downloads, speed, address, name, sleep mode, audio routing,
// RAM writes, calibration, regulatory table, RSSI sweep, power reading).

#include <string>

#include "tools/radioconsole/hcd.h"

namespace tools {

// Downloads the source's packets after putting the controller in download mode.
int bcm_download_hcd(HcdReader &source);
// Forgets the firmware override found (tests).
void reset_bcm();

int radioconsole_command_bcm(int argc, char **argv, std::string *capture);

}  // namespace tools
