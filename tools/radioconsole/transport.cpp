#include "tools/radioconsole/transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/bluetooth/uart.h"
#include "platform/log/log.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/power_lines.h"
#include "tools/radioconsole/vendor_common.h"

namespace tools {
namespace {

// The control the open UART was reached through: its line settings go there.
std::string gUartControl;

int uart_write(int fd, const uint8_t *bytes, size_t count, size_t chunk) {
    size_t done = 0;
    while (done < count) {
        const ssize_t wrote = send(fd, bytes + done, std::min(chunk, count - done), MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            tool_log().error("Error writing %zu bytes %lu / %zu to device: %s", count - done,
                             static_cast<unsigned long>(done), count, strerror(errno));
            return -1;
        }
        done += static_cast<size_t>(wrote);
    }
    return 0;
}

int uart_write_bytes(int fd, const uint8_t *bytes, size_t count) { return uart_write(fd, bytes, count, 1); }
int uart_write_packet(int fd, const uint8_t *bytes, size_t count) { return uart_write(fd, bytes, count, count); }

bool uart_readable(int fd) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

int uart_send_command(int fd, const uint8_t *command, size_t count) {
    const uint8_t type = 0x01;
    if (uart_write(fd, &type, 1, 1) != 0) {
        tool_log().error("Error writing bytes : (%zu/%d), errno is %d", size_t{0}, 1, errno);
        errno = 0;
    }
    return uart_write(fd, command, count, 1);
}

int uart_set_speed(int, uint32_t speed) {
    platform::bluetooth::UartLineSettings settings;
    settings.speed = speed;
    return platform::bluetooth::uartSetLine(gUartControl, settings) ? 0 : -1;
}

int uart_close(int fd) {
    ::close(fd);
    transport().open = false;
    return 0;
}

int uart_flush(int fd) {
    uint8_t drain[256];
    while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    return 0;
}

int uart_spam(int fd) {
    const uint8_t byte = 0xAA;
    while (uart_write(fd, &byte, 1, 1) == 0) {
    }
    return -1;
}

// Reads exactly count bytes; false at the end of the line or on an error.
bool read_exact(int fd, uint8_t *buffer, size_t count) {
    size_t got = 0;
    while (got < count) {
        const ssize_t n = recv(fd, buffer + got, count - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

constexpr TransportOps kUartOps = {uart_write_bytes, uart_write_packet, uart_readable, uart_send_command,
                                   uart_get_hci_event, uart_set_speed, uart_close, uart_flush, uart_spam};

int device_uart(int argc, char **argv) {
    const char *control = nullptr;
    uint32_t speed = 0;
    bool speedGiven = false;
    int option;
    while ((option = getopt(argc, argv, "+hd:Ds:Sc")) != -1) {
        switch (option) {
        case 'd':
            control = optarg;
            break;
        case 'D':
            control = getenv("BT_UART");
            if (!control) control = "com.ovrin.uart.bluetooth";
            break;
        case 's':
            speed = static_cast<uint32_t>(strtoul(optarg, nullptr, 0));
            speedGiven = true;
            break;
        case 'S':
            speed = device_tree_speed();
            if (speed == 0) speed = 2400000;
            speedGiven = true;
            break;
        case 'c': {
            bool cts = false;
            if (transport().open && platform::bluetooth::uartClearToSend(gUartControl, &cts))
                tool_log().notice("CTS is %s", cts ? "ASSERTED" : "DEASSERTED");
            break;
        }
        case 'h':
            fprintf(stderr, "%s - Pick a device\n", argv[0]);
            fprintf(stderr, "-d <device>  - Open the specified UART device.\n");
            fprintf(stderr, "-D           - Open the default device.\n");
            fprintf(stderr, "-s <#>       - Configure the device for the given speed/baudrate.\n");
            fprintf(stderr, "-S           - Configure the device for using the speed/baudrate from the device tree.\n");
            fprintf(stderr, "\n");
            return 0;
        default:
            break;
        }
    }
    TransportRecord &record = transport();
    if (!control) {
        fprintf(stdout, "Current Device: %s\n", record.name.c_str());
        if (speedGiven && record.open && record.ops.set_speed) {
            fprintf(stdout, "Setting speed to %d\n", static_cast<int>(speed));
            record.ops.set_speed(record.descriptor, speed);
        }
        return 0;
    }
    if (record.open && record.ops.close) record.ops.close(record.descriptor);
    if (record.open) {
        fprintf(stderr, "Failed to close already opened device.\n");
        return 3;
    }
    if (!speedGiven) speed = 115200;
    fprintf(stdout, "Opening %s @ %d baud.\n", control, static_cast<int>(speed));
    if (uart_open(control, speed) != 0) {
        fprintf(stderr, "Unable to open device.\n");
        return 3;
    }
    record.ops.flush(record.descriptor);
    return 0;
}

}  // namespace

const platform::log::Handle &tool_log() {
    static const platform::log::Handle handle("com.ovrin.bluetooth", "RadioConsole");
    return handle;
}

TransportRecord &transport() {
    static TransportRecord record;
    return record;
}

void reset_transport() { transport() = TransportRecord(); }

int uart_open(const char *control, uint32_t speed) {
    const int fd = platform::bluetooth::uartConnect(control);
    if (fd < 0) {
        tool_log().error("connect(%s) failed (error = %s)", control, strerror(errno));
        return -1;
    }
    gUartControl = std::string(control).substr(0, 96);
    uart_set_speed(fd, speed);
    TransportRecord &record = transport();
    record.name = "UART - " + std::string(control);
    record.descriptor = fd;
    record.ops = kUartOps;
    record.open = true;
    return 0;
}

int uart_get_hci_event(int fd, uint8_t *buffer, size_t capacity, size_t *length) {
    for (;;) {
        uint8_t type = 0;
        const ssize_t n = recv(fd, &type, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            tool_log().error("read() returned %d", static_cast<int>(n));
            return -1;
        }
        if (type == 0x02 || type == 0x03) {
            fprintf(stderr, "ACL/SCO DATA?!?!? What do you think I am? A Bluetooth stack?\n");
            uint8_t header[4];
            const size_t headerSize = type == 0x02 ? 4 : 3;
            if (!read_exact(fd, header, headerSize)) {
                fprintf(stderr, "read() H4_HCI_DATA header: %s\n", strerror(errno));
                return -1;
            }
            size_t payload = type == 0x02 ? static_cast<size_t>(header[2] | header[3] << 8) : header[2];
            uint8_t sink[256];
            while (payload > 0) {
                const size_t step = std::min(payload, sizeof sink);
                if (!read_exact(fd, sink, step)) {
                    fprintf(stderr, "read() H4_HCI_DATA body: %s\n", strerror(errno));
                    return -1;
                }
                payload -= step;
            }
            continue;
        }
        if (type != 0x04) continue;
        uint8_t header[2];
        if (!read_exact(fd, header, 2)) {
            fprintf(stderr, "read() H4_HCI_EVENT header: %s\n", strerror(errno));
            return -1;
        }
        const size_t size = header[1] + 2u;
        if (capacity < size) {
            fprintf(stderr, "buffer passed into %s is too small to hold %d bytes\n", "uart_get_hci_event",
                    static_cast<int>(size));
            return -1;
        }
        buffer[0] = header[0];
        buffer[1] = header[1];
        if (!read_exact(fd, buffer + 2, header[1])) {
            fprintf(stderr, "read() H4_HCI_EVENT body: %s\n", strerror(errno));
            return -1;
        }
        if (length) *length = header[1];
        return 0;
    }
}

int radioconsole_command_device(int argc, char **argv, std::string *) {
    if (transport_kind() != kTransportKindRegistry) return device_uart(argc, argv);
    int option, last = 0;
    while ((option = getopt(argc, argv, "+hDC")) != -1) {
        last = option;
        if (option == 'D') {
            if (!transport().open) ovrinbt_open_transport();
        } else if (option == 'C') {
            TransportRecord &record = transport();
            if (record.open && record.ops.close) record.ops.close(record.descriptor);
            else fprintf(stderr, "Device not Opened\n");
        }
    }
    if (last != 'D' && last != 'C') {
        fprintf(stderr, "%s - Pick a device\n", argv[0]);
        fprintf(stderr, "-D           - Open the default device.\n");
        fprintf(stderr, "-C           - Close the default device.\n");
        fprintf(stderr, "\n");
    }
    return 0;
}

int radioconsole_command_autobaud(int argc, char **argv, std::string *) {
    if (transport_kind() == kTransportKindRegistry) {
        fprintf(stderr, "autobaud not supported for OvrinBT!\n");
        return 0;
    }
    fprintf(stdout, "radioconsole_command_autobaud\n");
    int delay = 1000;
    if (argc > 1) {
        delay = atoi(argv[1]);
        if (delay < 0) delay = 3000;
    }
    TransportRecord &record = transport();
    if (!record.open) {
        fprintf(stderr, "Device not currently opened.\n");
        return 3;
    }
    static constexpr uint8_t kPattern[16] = {0xAA, 0x55, 0xA5, 0x5A, 0xA0, 0x50, 0xAF, 0x5F,
                                             0xFA, 0xF5, 0x8A, 0x85, 0x11, 0x66, 0x77, 0x99};
    const int fd = record.descriptor;
    for (int attempt = 0; attempt < 8; ++attempt) {
        fprintf(stdout, "radioconsole_command_autobaud : reset ON\n");
        hold_reset_line();
        pause_ms(250);
        fprintf(stdout, "radioconsole_command_autobaud : reset OFF\n");
        release_reset_line();
        fprintf(stdout, "radioconsole_command_autobaud : flush\n");
        pause_ms(250);
        record.ops.flush(fd);

        bool answered = false;
        for (int pass = 0; pass < 11 && !answered; ++pass) {
            if (record.ops.readable(fd)) {
                answered = true;
                break;
            }
            for (uint8_t byte : kPattern) {
                if (delay > 0) pause_us(delay);
                record.ops.write_bytes(fd, &byte, 1);
                pause_ms(1);
                if (record.ops.readable(fd)) {
                    answered = true;
                    break;
                }
            }
        }
        if (!answered) continue;

        uint8_t event[kEventBufferSize];
        size_t length = 0;
        bool failed = false;
        while (record.ops.readable(fd)) {
            if (record.ops.read_event(fd, event, sizeof event, &length) != 0) {
                failed = true;
                break;
            }
            fprintf(stdout, "radioconsole_command_autobaud : sleep again\n");
            pause_ms(60);
        }
        if (failed) continue;
        pause_ms(300);
        fprintf(stdout, "radioconsole_command_autobaud : HCI reset !\n");
        const uint8_t reset[3] = {0x03, 0x0C, 0x00};
        record.ops.send_command(fd, reset, sizeof reset);
        for (;;) {
            pause_ms(20);
            if (record.ops.read_event(fd, event, sizeof event, &length) != 0) break;
            if (event[0] == 0x0F) continue;
            if (event[0] == 0x0E) {
                fprintf(stdout, "autobaud complete!\n");
                return 0;
            }
            fprintf(stdout, "We got packet 0x%02x\n", event[0]);
            break;
        }
    }
    fprintf(stderr, "RadioConsole: ERROR -- unable to autobaud chip.\n");
    return 6;
}

}  // namespace tools
