#pragma once
// The controller's power, reset and wake lines: device nodes under the data
// root ("/dev/btpoweroff", "/dev/btreset", "/dev/btwake"), asserted for as
// long as this process holds the node open.

namespace tools {

bool hold_reset_line();
void release_reset_line();
// Lets go of the wake line if this process holds it.
void release_wake_line();

}  // namespace tools
