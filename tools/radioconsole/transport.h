#pragma once
// The one open HCI transport of the process, its operation table, and the
// `device` and `autobaud` commands. Commands are given as opcode (low byte
// first), parameter length and parameters; events come back as code,
// parameter length and parameters.

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::log {
class Handle;
}

namespace tools {

// The capacity callers give read_event: the largest event and its header.
inline constexpr size_t kEventBufferSize = 258;

struct TransportOps {
    int (*write_bytes)(int fd, const uint8_t *bytes, size_t count) = nullptr;
    int (*write_packet)(int fd, const uint8_t *bytes, size_t count) = nullptr;
    bool (*readable)(int fd) = nullptr;
    int (*send_command)(int fd, const uint8_t *command, size_t count) = nullptr;
    int (*read_event)(int fd, uint8_t *buffer, size_t capacity, size_t *length) = nullptr;
    int (*set_speed)(int fd, uint32_t speed) = nullptr;
    int (*close)(int fd) = nullptr;
    int (*flush)(int fd) = nullptr;
    int (*spam)(int fd) = nullptr;
};

struct TransportRecord {
    std::string name = "<NONE>";
    int descriptor = 0;
    bool open = false;
    TransportOps ops;
};

// The process's transport.
TransportRecord &transport();
// Back to "<NONE>", closed, no operations.
void reset_transport();

// The value of transport_kind that selects the device-registry transport.
inline constexpr int kTransportKindRegistry = 6;

// UART over the named serial control (H4 framing).
int uart_open(const char *control, uint32_t speed);
int uart_get_hci_event(int fd, uint8_t *buffer, size_t capacity, size_t *length);

const platform::log::Handle &tool_log();
const platform::log::Handle &hci_log();
const platform::log::Handle &mgmt_log();

// The device-registry HCI transport ("OvrinBTHci"): items on pipes, pipe 0
// for packets to the controller and pipe 5 for its events.
inline constexpr uint8_t kOvrinBTWritePipe = 0;
inline constexpr uint8_t kOvrinBTEventPipe = 5;
inline constexpr size_t kOvrinBTMaxPacket = 1030;
inline constexpr uint32_t kOvrinBTWriteBufferSize = 263;
inline constexpr uint32_t kOvrinBTReadBufferSize = 262;

// The names the transport's logs give an IOReturn ("UNKNOWN" for others).
const char *ovrinbt_error_name(int code);
int ovrinbt_hci_connect();
int ovrinbt_hci_open();
int ovrinbt_hci_close();
// Opens the transport and fills the record: 0, or the failing code.
int ovrinbt_open_transport();
int ovrinbt_io_get_hci_event(int fd, uint8_t *buffer, size_t capacity, size_t *length);
// The event in what a read of pipe 5 gave back (the 8-byte result, then the
// item buffer): 0 with the event (at most capacity bytes) and its parameter
// length, -1 when the read held no item. Sequence numbers are checked
// against *expectedSeq, which moves past the one received.
int ovrinbt_event_from_read(const uint8_t *out, size_t outSize, uint8_t *buffer, size_t capacity, size_t *length,
                            uint8_t *expectedSeq);
// Forgets the connection and the sequence numbers (tests).
void reset_ovrinbt();

int radioconsole_command_device(int argc, char **argv, std::string *capture);
int radioconsole_command_autobaud(int argc, char **argv, std::string *capture);

}  // namespace tools
