#pragma once
// What the two vendor command sets share: option arguments, the address
// and name texts, firmware downloads from a file or the built-in image.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/radioconsole/hcd.h"

namespace tools {

// An argument beginning with "$" names an environment variable whose value
// is used; the override is written to standard error with what.
std::string argument_value(const char *argument, const char *what);

// Six pairs of hexadecimal digits, each followed by one separator (17
// characters or more): 0, or -1 for a shorter text. Any other character in
// a digit's place counts as 0. The address comes out as written.
int parse_address(const std::string &text, uint8_t address[6]);

// The address an address option sets: its argument (argument_value's) or,
// without one, the device tree's; 0, or -1 (logged when the device tree has
// none).
int option_address(const char *argument, uint8_t address[6]);
// The speed a baud-rate option sets: its argument (argument_value's), or the
// device tree's, or 2400000.
uint32_t option_speed(const char *argument);

// The reader of the selected built-in image, in either stored form.
HcdReader builtin_image_reader();
// The reader of an open file; stripped as HcdReader takes it.
HcdReader file_reader(int fd, bool stripped);

// The 248-byte name parameter: at most 247 bytes of the name, zero-padded.
void name_parameter(const std::string &name, uint8_t parameter[248]);

// The command as one H4 packet (type byte first) into the packet's
// kMaxCommandPacket bytes: its size.
size_t frame_command(uint8_t *packet, uint16_t opcode, const uint8_t *parameters, size_t length);
// Writes the command as one H4 packet through the open transport (0, or
// write_raw_packet's failure).
int command_packet(uint16_t opcode, const uint8_t *parameters, size_t length);

// Write Local Name with the option's name (argument_value's), or this
// host's name without one, then the controller's confirmation: 0, or -1.
int change_local_name(const char *argument);

// The bytes as hexadecimal digits, for the logs.
std::string hex_text(const uint8_t *bytes, size_t count);

// Sleeps for the milliseconds (microseconds). Under the platform's test clock
// the pause moves that clock instead, so a chip's settling times and retry
// rounds pass without waiting.
void pause_ms(long ms);
void pause_us(long us);

}  // namespace tools
