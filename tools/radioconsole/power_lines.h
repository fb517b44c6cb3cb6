#pragma once
// The controller's power, reset and wake lines: device nodes under the data
// root ("/dev/btpoweroff", "/dev/btreset", "/dev/btwake"), asserted for as
// long as this process holds the node open. On the device-registry
// transport power goes through the management service "OvrinBTMgmt".

#include <string>

namespace tools {

void power_line_on();
void power_line_off();
bool hold_reset_line();
void release_reset_line();
bool hold_wake_line();
// Lets go of the wake line if this process holds it.
void release_wake_line();

// Lets go of every line and forgets the management connection.
void reset_power_lines();

// Management service: 0, or 5 when it is missing; the power calls give the
// service's result.
int ovrinbt_mgmt_connect();
int ovrinbt_power_on();
int ovrinbt_power_off();

int radioconsole_command_power(int argc, char **argv, std::string *capture);
int radioconsole_command_reset(int argc, char **argv, std::string *capture);
int radioconsole_command_wake(int argc, char **argv, std::string *capture);

}  // namespace tools
