#pragma once
// Putting a file the phone sent back into place: only where the sync
// bundles declare a backed-up file or folder, never through a link, and
// in one rename over what was there, so that a failure leaves the old file.

#include <string>

#include "companion/prefmirror/tps_settings.h"

namespace companion {

// target: the device path the backup names; temporaryPath: the received
// file (a file-system path). True when the file is in place.
bool TPSRestoreBackedUpFile(const TPSSettings &settings, const std::string &target, const std::string &temporaryPath);

}  // namespace companion
