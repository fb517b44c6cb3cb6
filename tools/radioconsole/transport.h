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

int radioconsole_command_device(int argc, char **argv, std::string *capture);
int radioconsole_command_autobaud(int argc, char **argv, std::string *capture);

}  // namespace tools
