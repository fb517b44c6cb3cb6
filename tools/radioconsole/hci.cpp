#include "tools/radioconsole/hci.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log/log.h"
#include "tools/radioconsole/transport.h"

namespace tools {
namespace {

constexpr uint8_t kCommandComplete = 0x0E;
constexpr const char *kNotOpen = "Device not open yet, use 'device' to open it.\n";

// One event into a cleared buffer, so fixed offsets past a short event read zeros.
int read_event(uint8_t *event, size_t *length) {
    memset(event, 0, kEventBufferSize);
    TransportRecord &record = transport();
    if (!record.ops.read_event) return -1;
    return record.ops.read_event(record.descriptor, event, kEventBufferSize, length);
}

int send(uint16_t opcode, const uint8_t *parameters, size_t length) {
    uint8_t command[3 + 255];
    command[0] = static_cast<uint8_t>(opcode);
    command[1] = static_cast<uint8_t>(opcode >> 8);
    command[2] = static_cast<uint8_t>(length);
    if (length) memcpy(command + 3, parameters, length);
    TransportRecord &record = transport();
    if (!record.ops.send_command) return -1;
    return record.ops.send_command(record.descriptor, command, 3 + length);
}

uint16_t opcode_of(const uint8_t *event) { return static_cast<uint16_t>(event[3] | event[4] << 8); }

// Reads until a Command Complete (of the opcode, when one is given).
bool await_complete(uint8_t *event, size_t *length, int opcode) {
    for (;;) {
        if (read_event(event, length) != 0) return false;
        if (event[0] == kCommandComplete && (opcode < 0 || opcode_of(event) == opcode)) return true;
    }
}

void print_response(const char *title, const uint8_t *response, size_t length) {
    fprintf(stderr, "%s", title);
    for (size_t i = 0; i < length; ++i) fprintf(stderr, "%02X ", response[i]);
    fprintf(stderr, "\n");
}

// Sends and prints the Command Complete's parameters.
int exchange_and_print(const char *title, uint16_t opcode, const uint8_t *parameters, size_t length) {
    uint8_t response[kEventBufferSize];
    size_t responseLength = 0;
    const int status =
        send_and_wait(opcode, parameters, length, response, sizeof response, &responseLength, kCommandComplete);
    if (status == 0) print_response(title, response, responseLength);
    return status;
}

uint8_t byte_argument(const char *text) { return static_cast<uint8_t>(strtol(text, nullptr, 0)); }

const char *spec_name(uint8_t version) {
    static const char *const kNames[] = {"1.0B", "1.1", "1.2", "2.0", "2.1", "3.0", "4.0", "4.1", "4.2"};
    return version < 9 ? kNames[version] : "NULL";
}

struct Subcommand {
    const char *word;
    const char *help;
};
constexpr Subcommand kSubcommands[] = {
    {"info", "Sends read local version to device"},
    {"reset", "Sends reset command to device"},
    {"dut", "Places device into dut test mode"},
    {"sef", "Set event filter (Type, Condition, AutoAccept)"},
    {"wse", "Write scan enable (Scan)"},
    {"cmd", "Send HCI command (Command, Param1, Param2, Param3, ..., ParamN)"},
    {"localName", "Sends the read local name command to device"},
};

int hci_usage() {
    fprintf(stderr, "usage: hci <command>\n");
    fprintf(stderr, "where <command> is one of:\n");
    for (const Subcommand &sub : kSubcommands) fprintf(stderr, "  %-16s : %s\n", sub.word, sub.help);
    return 0;
}

int hci_info() {
    if (read_local_version(true, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) return 0;
    if (send(0x1009, nullptr, 0) != 0) return 0;
    uint8_t event[kEventBufferSize];
    size_t length = 0;
    if (!await_complete(event, &length, -1)) return 0;
    fprintf(stdout, "Bluetooth Address:             %02x:%02x:%02x:%02x:%02x:%02x\n", event[11], event[10],
            event[9], event[8], event[7], event[6]);
    return 0;
}

int hci_reset() {
    if (send(0x0C03, nullptr, 0) != 0) return 0;
    uint8_t event[kEventBufferSize];
    size_t length = 0;
    if (!await_complete(event, &length, 0x0C03)) return 0;
    if (event[5] == 0) {
        fprintf(stdout, "Issued HCI Reset\n");
        return 0;
    }
    std::string bytes;
    for (size_t i = 0; i < length + 2; ++i) bytes += platform::format(" %02X", event[i]);
    tool_log().error("HCI Reset failed, got unexpected data:%s", bytes.c_str());
    return 0;
}

int hci_rfc(int argc, char **argv) {
    if (argc < 3) return 1;
    uint8_t parameters[5];
    size_t length = 1;
    parameters[0] = byte_argument(argv[2]);
    size_t extra = 0;
    if (parameters[0] == 0x31) {
        if (argc < 7) return 1;
        extra = 4;
    } else if (parameters[0] == 0x50) {
        if (argc < 6) return 1;
        extra = 3;
    }
    for (size_t i = 0; i < extra; ++i) parameters[length++] = byte_argument(argv[3 + i]);
    exchange_and_print("Factory Calibration Read Table Response: ", 0xFD1B, parameters, length);
    return 0;
}

}  // namespace

const char *manufacturer_name(uint16_t manufacturer) {
    switch (manufacturer) {
    case 10: return "CSR";
    case 13: return "Texas Instruments";
    case 15: return "Broadcom";
    case 76: return "Ovrin";
    default: return "<Unknown>";
    }
}

int read_hci_event(uint8_t *event, size_t *length) { return read_event(event, length); }

int read_command_complete(uint8_t *event, size_t *length) { return await_complete(event, length, -1) ? 0 : -1; }

int write_raw_packet(const uint8_t *packet, size_t count) {
    TransportRecord &record = transport();
    if (!record.open || !record.ops.write_packet) return -1;
    return record.ops.write_packet(record.descriptor, packet, count);
}

int send_and_wait(uint16_t opcode, const uint8_t *parameters, size_t length, uint8_t *response, size_t capacity,
                  size_t *responseLength, uint8_t eventCode) {
    if (length > 255) {
        fprintf(stderr, "Invalid packet size specified. Ignoring command.");
        return 1;
    }
    if (send(opcode, parameters, length) != 0) return -1;
    if (!response) return 0;
    uint8_t event[kEventBufferSize];
    size_t eventLength = 0;
    do {
        if (read_event(event, &eventLength) != 0) return -1;
    } while (event[0] != eventCode);
    if (eventLength > capacity) {
        tool_log().error("event 0x%02x holds %zu bytes, more than the %zu the caller has room for", eventCode,
                         eventLength, capacity);
        errno = EMSGSIZE;
        return -1;
    }
    memcpy(response, event + 2, eventLength);
    if (responseLength) *responseLength = eventLength;
    return 0;
}

int wait_command_complete(uint16_t opcode) {
    uint8_t event[kEventBufferSize];
    size_t length = 0;
    for (;;) {
        if (read_event(event, &length) != 0 || length + 2 <= 3) {
            errno = EIO;
            tool_log().error("EVNT: Empty");
            return -1;
        }
        if (event[0] != kCommandComplete) {
            tool_log().error("EVNT: Previous command did not complete yet: %02X", event[0]);
            continue;
        }
        if (event[2] == 1 && opcode_of(event) == opcode && event[5] == 0) return 0;
        errno = EBADMSG;
        tool_log().error("EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !", event[0],
                         event[1], event[2], event[3], event[4], event[5], opcode);
        return -1;
    }
}

int read_local_version(bool print, uint16_t *manufacturer, uint8_t *hciVersion, uint16_t *hciRevision,
                       uint8_t *lmpVersion, uint16_t *lmpSubversion) {
    if (!transport().open) {
        fprintf(stderr, "%s", kNotOpen);
        return 3;
    }
    if (send(0x1001, nullptr, 0) != 0) return -1;
    uint8_t event[kEventBufferSize];
    size_t length = 0;
    if (!await_complete(event, &length, 0x1001)) return -1;
    const uint16_t maker = static_cast<uint16_t>(event[10] | event[11] << 8);
    if (print) {
        fprintf(stdout, "Radio Manufacturer:            %s\n", manufacturer_name(maker));
        fprintf(stdout, "Bluetooth HCI Specification:   %s\n", spec_name(event[6]));
        fprintf(stdout, "Bluetooth HCI Revision:        0x%02X%02X\n", event[8], event[7]);
        fprintf(stdout, "Bluetooth LMP Version:         0x%02X\n", event[9]);
        fprintf(stdout, "Bluetooth LMP Subversion:      0x%02X%02X\n", event[13], event[12]);
    }
    if (manufacturer) *manufacturer = maker;
    if (hciVersion) *hciVersion = event[6];
    if (hciRevision) *hciRevision = static_cast<uint16_t>(event[7] | event[8] << 8);
    if (lmpVersion) *lmpVersion = event[9];
    if (lmpSubversion) *lmpSubversion = static_cast<uint16_t>(event[12] | event[13] << 8);
    return 0;
}

int read_local_name(char *name, size_t capacity, uint8_t *length, bool print) {
    if (!transport().open) {
        fprintf(stderr, "%s", kNotOpen);
        return 3;
    }
    if (send(0x0C14, nullptr, 0) != 0) return -1;
    uint8_t event[kEventBufferSize];
    size_t eventLength = 0;
    if (!await_complete(event, &eventLength, 0x0C14)) return -1;
    // The name runs from after the status byte to its zero, within the event.
    const size_t end = std::min(eventLength + 2, kEventBufferSize - 1);
    const char *text = reinterpret_cast<const char *>(event + 6);
    const size_t size = end > 6 ? strnlen(text, end - 6) : 0;
    if (print) fprintf(stdout, "Local Name: %.*s\n", static_cast<int>(size), text);
    const size_t copied = std::min({size, capacity, size_t{255}});
    if (name && copied) memcpy(name, text, copied);
    if (length) *length = static_cast<uint8_t>(copied);
    return 0;
}

uint16_t read_lmp_subversion() {
    send(0x1001, nullptr, 0);
    uint8_t event[kEventBufferSize];
    size_t length = 0;
    if (!await_complete(event, &length, -1)) return 0;
    tool_log().notice("LMP Subversion: 0x%02X%02x", event[13], event[12]);
    return static_cast<uint16_t>(event[12] | event[13] << 8);
}

int radioconsole_command_hci(int argc, char **argv, std::string *) {
    if (argc < 2 || strcmp(argv[1], "-h") == 0) return hci_usage();
    if (!transport().open) {
        fprintf(stderr, "%s", kNotOpen);
        return 0;
    }
    const char *sub = argv[1];
    if (strcmp(sub, "info") == 0) return hci_info();
    if (strcmp(sub, "reset") == 0) return hci_reset();
    if (strcmp(sub, "dut") == 0) {
        if (send(0x1803, nullptr, 0) != 0) return 0;
        uint8_t event[kEventBufferSize];
        size_t length = 0;
        if (await_complete(event, &length, -1)) fprintf(stdout, "DUT Mode Enabled!\n");
        return 0;
    }
    if (strcmp(sub, "sef") == 0) {
        if (argc < 5) return 0;
        const uint8_t parameters[3] = {byte_argument(argv[2]), byte_argument(argv[3]), byte_argument(argv[4])};
        exchange_and_print("Set Event Filter Response: ", 0x0C05, parameters, sizeof parameters);
        return 0;
    }
    if (strcmp(sub, "wse") == 0) {
        if (argc < 3) return 0;
        const uint8_t scan = byte_argument(argv[2]);
        exchange_and_print("Write Scan Enable Response: ", 0x0C1A, &scan, 1);
        return 0;
    }
    if (strcmp(sub, "cmd") == 0) {
        if (argc < 3) return 0;
        const uint16_t opcode = static_cast<uint16_t>(strtol(argv[2], nullptr, 0));
        if (opcode == 0) return 0;
        uint8_t parameters[256];
        size_t length = 0;
        for (int i = 3; i < argc && length < sizeof parameters; ++i) parameters[length++] = byte_argument(argv[i]);
        exchange_and_print("HCI Command Response: ", opcode, parameters, length);
        return 0;
    }
    if (strcmp(sub, "localName") == 0) {
        read_local_name(nullptr, 0, nullptr, true);
        return 0;
    }
    if (strcmp(sub, "rfc") == 0) return hci_rfc(argc, argv);
    fprintf(stderr, "Invalid HCI command!\n");
    return 0;
}

}  // namespace tools
