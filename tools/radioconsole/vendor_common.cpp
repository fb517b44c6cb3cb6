#include "tools/radioconsole/vendor_common.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unistd.h>

#include "platform/dispatch/clock.h"
#include "platform/log/log.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/transport.h"

namespace tools {

std::string argument_value(const char *argument, const char *what) {
    if (argument[0] != '$') return argument;
    const char *value = getenv(argument + 1);
    if (!value) return argument;
    fprintf(stderr, "Overriding %s from environment variable: %s = %s\n", what, argument + 1, value);
    return value;
}

int parse_address(const std::string &text, uint8_t address[6]) {
    if (text.size() < 17) return -1;
    auto digit = [](char c) -> uint8_t {
        if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
        return 0;
    };
    for (size_t i = 0; i < 6; ++i)
        address[i] = static_cast<uint8_t>(digit(text[i * 3]) << 4 | digit(text[i * 3 + 1]));
    return 0;
}

int option_address(const char *argument, uint8_t address[6]) {
    if (argument) return parse_address(argument_value(argument, "BDADDR"), address) != 0 ? -1 : 0;
    if (device_tree_address(address) != 0) {
        tool_log().error("Failed to retrieve address from devicetree.");
        return -1;
    }
    return 0;
}

uint32_t option_speed(const char *argument) {
    if (argument) return static_cast<uint32_t>(strtoul(argument_value(argument, "baud rate").c_str(), nullptr, 0));
    const uint32_t speed = device_tree_speed();
    return speed ? speed : 2400000;
}

HcdReader builtin_image_reader() {
    return HcdReader([](uint8_t *buffer, size_t count) { return read_firmware_image(count, buffer); }, true);
}

HcdReader file_reader(int fd, bool stripped) {
    return HcdReader(
        [fd](uint8_t *buffer, size_t count) -> long {
            for (;;) {
                const ssize_t n = read(fd, buffer, count);
                if (n < 0 && errno == EINTR) continue;
                return static_cast<long>(n);
            }
        },
        stripped);
}

void name_parameter(const std::string &name, uint8_t parameter[248]) {
    memset(parameter, 0, 248);
    memcpy(parameter, name.data(), std::min<size_t>(name.size(), 247));
}

size_t frame_command(uint8_t *packet, uint16_t opcode, const uint8_t *parameters, size_t length) {
    packet[0] = 0x01;
    packet[1] = static_cast<uint8_t>(opcode);
    packet[2] = static_cast<uint8_t>(opcode >> 8);
    packet[3] = static_cast<uint8_t>(length);
    if (length) memcpy(packet + 4, parameters, length);
    return 4 + length;
}

int command_packet(uint16_t opcode, const uint8_t *parameters, size_t length) {
    uint8_t packet[kMaxCommandPacket];
    return write_raw_packet(packet, frame_command(packet, opcode, parameters, length));
}

int change_local_name(const char *argument) {
    constexpr uint16_t kOpName = 0x0C13;  // Write Local Name, the same for every controller
    std::string name;
    if (argument) {
        name = argument_value(argument, "hostname");
        fprintf(stderr, "Using passed hostname: %s\n", name.c_str());
    } else {
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        name = host;
        tool_log().notice("Using host name: %s", name.c_str());
    }
    if (name.empty()) return -1;
    uint8_t parameter[248];
    name_parameter(name, parameter);
    if (const int wrote = command_packet(kOpName, parameter, sizeof parameter); wrote != 0) {
        tool_log().error("Unable to send local name: %d", wrote);
        return -1;
    }
    return wait_command_complete(kOpName);
}

std::string hex_text(const uint8_t *bytes, size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (size_t i = 0; i < count; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

void pause_ms(long ms) {
    if (ms > 0) pause_us(ms * 1000);
}

void pause_us(long us) {
    if (us <= 0) return;
    if (platform::dispatch::TestClock *clock = platform::dispatch::TestClock::current())
        clock->advance(std::chrono::microseconds(us));
    else
        std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace tools
