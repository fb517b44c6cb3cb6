#pragma once
// The standard HCI exchanges over the open transport and the `hci` command.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tools {

// Sends the command; with a response buffer, reads events until one has the
// event code and copies its parameters (at most capacity bytes: a longer
// one is refused with -1). 1 for more than 255 parameter bytes.
int send_and_wait(uint16_t opcode, const uint8_t *parameters, size_t length, uint8_t *response,
                  size_t capacity, size_t *responseLength, uint8_t eventCode);

// 0 once the controller confirms the opcode with status 0, else -1.
int wait_command_complete(uint16_t opcode);

// One event into a buffer of kEventBufferSize bytes, cleared first so
// fixed offsets past a short event read zeros; -1 when the read failed.
int read_hci_event(uint8_t *event, size_t *length);
// Reads events until a Command Complete (any opcode).
int read_command_complete(uint8_t *event, size_t *length);
// Writes a raw H4 packet (type byte first) through the open transport.
int write_raw_packet(const uint8_t *packet, size_t count);

int read_local_version(bool print, uint16_t *manufacturer, uint8_t *hciVersion, uint16_t *hciRevision,
                       uint8_t *lmpVersion, uint16_t *lmpSubversion);
// The name without its terminator, at most capacity bytes.
int read_local_name(char *name, size_t capacity, uint8_t *length, bool print);
uint16_t read_lmp_subversion();

const char *manufacturer_name(uint16_t manufacturer);

int radioconsole_command_hci(int argc, char **argv, std::string *capture);

}  // namespace tools
