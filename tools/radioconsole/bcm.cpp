#include "tools/radioconsole/bcm.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/service.h"
#include "tools/radioconsole/transport.h"
#include "tools/radioconsole/vendor_common.h"

namespace tools {
namespace {

constexpr uint16_t kOpDownloadMode = 0xFC2E;
constexpr uint16_t kOpSpeed = 0xFC18;
constexpr uint16_t kOpAddress = 0xFC01;
constexpr uint16_t kOpSleep = 0xFC27;
constexpr uint16_t kOpPcmInactive = 0xFFAA;
constexpr uint16_t kOpI2sGpio = 0xFC19;
constexpr uint16_t kOpScoRoute = 0xFC61;
constexpr uint16_t kOpScoPcm = 0xFC1C;
constexpr uint16_t kOpWriteRam = 0xFC4C;
constexpr uint16_t kOpExtendedCal = 0xFD97;
constexpr uint16_t kOpTxCal = 0xFD18;
constexpr uint16_t kOpRxCal = 0xFD1E;
constexpr uint16_t kOpRegulatory = 0xFD98;
constexpr uint16_t kOpRssi = 0xFCFF;
constexpr uint16_t kOpPower = 0xFC00;
constexpr uint8_t kCommandComplete = 0x0E;
constexpr uint8_t kVendorEvent = 0xFF;
constexpr size_t kExtendedChunk = 230;

std::string gOverride;

const platform::log::Handle &log() { return tool_log(); }

bool one_of(const std::string &chip, std::initializer_list<const char *> chips) {
    for (const char *c : chips)
        if (chip == c) return true;
    return false;
}
bool announces_launch(const std::string &chip) { return one_of(chip, {"BCM4325", "BCM4329B1", "BCM4329C0", "BCM20710"}); }
bool has_extended_cal(const std::string &chip) {
    return one_of(chip, {"BCM4355B3", "BCM4355C0", "BCM43430B1", "BCM4357B0", "BCM4357B1"});
}
bool takes_regulatory(const std::string &chip) { return one_of(chip, {"BCM4355C0", "BCM43430B1", "BCM4357B1"}); }

bool on_uart() { return transport().open && transport().name.rfind("UART - ", 0) == 0; }

// A packet in one write on the serial line (the registry transport takes
// it as one item): 0, or -1 with I/O error for a short write.
int direct_write(uint16_t opcode, const uint8_t *parameters, size_t length) {
    uint8_t packet[kMaxCommandPacket];
    const size_t size = frame_command(packet, opcode, parameters, length);
    TransportRecord &record = transport();
    if (!record.open) {
        errno = EIO;
        return -1;
    }
    if (!on_uart()) return write_raw_packet(packet, size) == 0 ? 0 : (errno = EIO, -1);
    const ssize_t wrote = send(record.descriptor, packet, size, MSG_NOSIGNAL);
    if (wrote != static_cast<ssize_t>(size)) {
        errno = EIO;
        return -1;
    }
    return 0;
}

// send_and_wait for a Command Complete: its status, or -1 when the exchange failed.
int exchange(uint16_t opcode, const uint8_t *parameters, size_t length, uint8_t *response = nullptr,
             size_t *responseLength = nullptr) {
    uint8_t local[kEventBufferSize] = {};
    size_t localLength = 0;
    uint8_t *out = response ? response : local;
    size_t *outLength = responseLength ? responseLength : &localLength;
    if (send_and_wait(opcode, parameters, length, out, kEventBufferSize, outLength, kCommandComplete) != 0) return -1;
    return *outLength >= 4 ? out[3] : -1;
}

std::vector<std::string> split(const std::string &text, const char *separators) {
    std::vector<std::string> items;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || strchr(separators, text[i])) {
            if (i > start) items.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return items;
}

int change_speed(const char *argument) {
    const uint32_t speed = option_speed(argument);
    uint8_t parameters[6] = {0, 0};
    for (int i = 0; i < 4; ++i) parameters[2 + i] = static_cast<uint8_t>(speed >> (8 * i));
    if (direct_write(kOpSpeed, parameters, sizeof parameters) != 0) return -1;
    if (const int result = wait_command_complete(kOpSpeed); result < 0) return result;
    TransportRecord &record = transport();
    if (record.ops.set_speed) record.ops.set_speed(record.descriptor, speed);
    return 0;
}

int change_address(const char *argument) {
    uint8_t address[6];
    if (option_address(argument, address) != 0) return -1;
    // Least significant byte first.
    const uint8_t reversed[6] = {address[5], address[4], address[3], address[2], address[1], address[0]};
    if (direct_write(kOpAddress, reversed, sizeof reversed) != 0) {
        log().error("Unable to send BDADDR: %zd", static_cast<ssize_t>(-1));
        return -1;
    }
    return wait_command_complete(kOpAddress);
}

int sleep_mode(const char *list) {
    const std::vector<std::string> items = split(list, ",");
    if (items.size() < 10 || items.size() > 12) {
        fprintf(stdout, "Sleep mode requires less than 12 parameters");
        return -1;
    }
    uint8_t parameters[12] = {};
    for (size_t i = 0; i < items.size(); ++i) parameters[i] = static_cast<uint8_t>(strtoul(items[i].c_str(), nullptr, 0));
    if (direct_write(kOpSleep, parameters, sizeof parameters) != 0) {
        log().error("Unable to send command: %zd", static_cast<ssize_t>(-1));
        return -1;
    }
    return wait_command_complete(kOpSleep);
}

int write_ram(const char *argument) {
    const char *equals = strchr(argument, '=');
    if (!equals) return -1;
    const uint32_t address = static_cast<uint32_t>(strtoul(argument, nullptr, 0));
    uint8_t parameters[4 + 251];
    for (int i = 0; i < 4; ++i) parameters[i] = static_cast<uint8_t>(address >> (8 * i));
    size_t length = 4;
    for (const std::string &value : split(equals + 1, ",")) {
        if (length == sizeof parameters) break;
        parameters[length++] = static_cast<uint8_t>(strtoul(value.c_str(), nullptr, 0));
    }
    exchange(kOpWriteRam, parameters, length);
    return 0;
}

int rssi_sweep(const char *argument) {
    const std::vector<std::string> items = split(argument, ", ");
    if (items.size() > 4) {
        fprintf(stdout, "RSSI Sweep requires 4 arguments -- iterations, F_start F_stop Gain");
        return -1;
    }
    unsigned long values[4] = {};
    for (size_t i = 0; i < items.size(); ++i) {
        values[i] = strtoul(items[i].c_str(), nullptr, 0);
        if (values[i] > 65535) {
            fprintf(stdout, "Parameter out of range");
            return -1;
        }
    }
    const unsigned iterations = static_cast<unsigned>(values[0]), start = static_cast<unsigned>(values[1]),
                   stop = static_cast<unsigned>(values[2]), gain = static_cast<unsigned>(values[3]);
    fprintf(stderr, "RSSI Sweep Results:\n# Iteration: %d\nStart Frequency: %d MHz \nStop Frequency: %d MHz \nGain: %d\n",
            iterations, start, stop, gain);
    const uint8_t parameters[10] = {0x01,
                                    static_cast<uint8_t>(iterations),
                                    static_cast<uint8_t>(iterations >> 8),
                                    0x00,
                                    0x00,
                                    static_cast<uint8_t>(start),
                                    static_cast<uint8_t>(start >> 8),
                                    static_cast<uint8_t>(stop),
                                    static_cast<uint8_t>(stop >> 8),
                                    static_cast<uint8_t>(gain)};
    uint8_t response[kEventBufferSize] = {};
    size_t length = 0;
    const int status = exchange(kOpRssi, parameters, sizeof parameters, response, &length);
    if (status != 0) {
        log().error("RSSI Sweep failed! Error code %02X", status & 0xFF);
        fprintf(stdout, "RSSI Sweep failed! Error code %02X", status & 0xFF);
        return -1;
    }
    // One reading per MHz from the eighth byte on, as many as the answer holds.
    constexpr size_t kFirstReading = 7;
    const size_t wanted = stop >= start ? stop - start + 1 : 0;
    const size_t held = length > kFirstReading ? length - kFirstReading : 0;
    if (held < wanted)
        log().error("RSSI sweep answered %zu readings of the %zu asked for", held, wanted);
    for (size_t i = 0; i < wanted && i < held; ++i)
        fprintf(stdout, "%d MHz: %d dBm \n", static_cast<int>(start + i), response[kFirstReading + i] - 256);
    fprintf(stdout, "\n");
    return 0;
}

int power_reading(std::string *capture) {
    const uint8_t parameters[2] = {0xF0, 0x03};
    uint8_t response[kEventBufferSize] = {};
    size_t length = 0;
    if (send_and_wait(kOpPower, parameters, sizeof parameters, response, sizeof response, &length, kVendorEvent) != 0)
        return -1;
    if (length != 15 || response[0] != 0xF0 || response[1] != 0x00 || response[2] != 0x03) return -1;
    const uint32_t power =
        static_cast<uint32_t>(response[3] | response[4] << 8 | response[5] << 16 | static_cast<uint32_t>(response[6]) << 24) *
        10u;
    log().notice("power=%u", power);
    if (capture) *capture += platform::format("power=%u", power).substr(0, 63);
    return 0;
}

int calibration() {
    const std::string chip = chip_name().value_or("");
    std::vector<uint8_t> extended, rx, tx;
    uint16_t size = 0;
    const bool haveExtended =
        has_extended_cal(chip) && device_tree_data("bluetooth-Bovrik-calibration", &extended, &size) == 0;
    const bool haveRx = device_tree_data("bluetooth-rx-calibration", &rx, &size) == 0;
    const bool haveTx =
        device_tree_data(chip == "BCM4355B3" ? "bluetooth-tx-calibration-ext" : "bluetooth-tx-calibration", &tx, &size) == 0;
    return bcm_calibration_download(chip, haveExtended ? &extended : nullptr, haveRx ? &rx : nullptr,
                                    haveTx ? &tx : nullptr);
}

int regulatory() {
    if (!takes_regulatory(chip_name().value_or(""))) return 0;
    uint8_t blob[kRegulatorySize];
    const int copied = copy_regulatory(platform_hash().value_or(""), blob);
    if (copied != 0) {
        log().error("Unable to get regulatory data");
        return copied;
    }
    log().notice("Regulatory data : %s", hex_text(blob, sizeof blob).c_str());
    if (exchange(kOpRegulatory, blob, sizeof blob) != 0) {
        log().error("Error in sending regulatory data");
        return 23;
    }
    log().notice("Regulatory data loaded successfully");
    return 0;
}

// A firmware file in the tool's folder named for the chip, on vendor and
// internal builds.
std::optional<std::string> firmware_override() {
    if (!gOverride.empty()) return gOverride;
    const auto chip = chip_name();
    if (!chip) return std::nullopt;
    const auto release = platform::devicefacts::stringAnswer("ReleaseType");
    if (!release || (*release != "Vendor" && *release != "Internal")) return std::nullopt;
    DIR *folder = opendir(platform::paths::resolve(kScriptFolder).c_str());
    if (!folder) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent *entry = readdir(folder)) {
        log().notice("Looking at file %s", entry->d_name);
        if (strncmp(entry->d_name, chip->c_str(), chip->size()) != 0) continue;
        const std::string path = std::string(kScriptFolder) + "/" + entry->d_name;
        log().notice("Looking at firmware file %s", path.c_str());
        if (access(platform::paths::resolve(path).c_str(), R_OK) == 0) {
            log().notice("Have access to file %s", path.c_str());
            gOverride = path;
            found = path;
            break;
        }
    }
    closedir(folder);
    return found;
}

// The file source: both stored forms, with this set's messages.
int file_download(const char *argument) {
    std::string path = argument;
    if (strchr(argument, ':') && strchr(argument, ',')) {
        path.clear();
        const uint16_t subversion = read_lmp_subversion();
        for (const std::string &pair : split(argument, ",")) {
            const size_t colon = pair.find(':');
            if (colon == std::string::npos) continue;
            if (strtoul(pair.substr(0, colon).c_str(), nullptr, 0) == subversion) {
                path = pair.substr(colon + 1);
                log().notice("Using HCD File: %s", path.c_str());
                break;
            }
        }
    }
    const int fd = path.empty() ? -1 : open_command_file(path.c_str());
    if (fd < 0) {
        log().error("Unable to load HCD file");
        return -1;
    }
    set_current_firmware_name(path);
    HcdReader reader = file_reader(fd, true);
    const int result = bcm_download_hcd(reader);
    close(fd);
    return result;
}

int default_download() {
    if (const auto file = firmware_override()) {
        log().notice("Using non-default firmware %s", file->c_str());
        return file_download(file->c_str());
    }
    set_current_firmware_name(selected_firmware_name().value_or(""));
    rewind_firmware_image();
    HcdReader reader = builtin_image_reader();
    return bcm_download_hcd(reader);
}

void firmware_report() {
    if (const auto file = firmware_override()) {
        fprintf(stdout, "File firmware is %s\n", file->c_str());
        return;
    }
    const std::string script =
        platform::paths::resolve(platform::format("/etc/radioconsole/%s.boot.script", platform_hash().value_or("")));
    if (FILE *file = fopen(script.c_str(), "re")) {
        char line[1024];
        while (fgets(line, sizeof line, file)) {
            line[strcspn(line, "\n")] = '\0';
            if (strlen(line) >= 10 && strncmp(line, "bcm -w ", 7) == 0) fprintf(stdout, "File firmware is %s\n", line + 7);
        }
        fclose(file);
    }
    fprintf(stdout, "Default firmware is %s\n", selected_firmware_name().value_or("").c_str());
    fprintf(stdout, "Chipset is %s\n", chip_name().value_or("").c_str());
}

void route_sco(bool pcm) {
    const uint8_t route[5] = {0x01, 0x09, 0x09, static_cast<uint8_t>(pcm ? 0x08 : 0x09), 0x09};
    const uint8_t config[5] = {static_cast<uint8_t>(pcm ? 0x00 : 0x01), 0x00, 0x01, 0x00, 0x00};
    exchange(kOpScoRoute, route, sizeof route);
    exchange(kOpScoPcm, config, sizeof config);
}

void print_help(const char *word) {
    fprintf(stderr, "%s - Broadcom Specific Commands\n", word);
    static const char *const kLines[] = {
        "-w    - Download HCD configuration file /path/to/hcd/file.hcd\n",
        "-W    - Download default HCD \n",
        "-v    - prints the default hcd file loaded \n",
        "-a    - Set BDADDR - 00:00:00:00:00:00\n",
        "-A    - Set BDADDR using devicetree\n",
        "-b    - Set the baud rate - Baud Rate\n",
        "-B    - Set the baud rate using a predefined value\n",
        "-P    - Configure I2S PCM and GPIO pins (inactive function/mode)\n",
        "-g    - Setup the I2S GPIO lines\n",
        "-p    - Routes sco over PCM\n",
        "-t    - Routes sco over Transport (HCI)\n",
        "-n    - Set the local name - Local Name\n",
        "-N    - Set the local name to equal the host name\n",
        "-s    - Set the sleep mode - Sleep Mode, (0x09 = H5)\n",
        "                             Idle Threshold Host, (Not applicable to \n",
        "                             Idle Threshold HC,\n",
        "                             BT WAKE Active Mode,\n",
        "                             Host WAKE Active Mode,\n",
        "                             Allow Host Sleep During SCO,\n",
        "                             Combine Sleep Mode and LPM,\n",
        "                             Enable Tristate Control of UART TX Line,\n",
        "                             Active Connection Handling On Suspend,\n",
        "                             Resume Timeout,\n",
        "                             Enable Break to Host,\n",
        "                             Pulsed Host Wake,\n",
        "-m\t\t- Checks manufacturer\n",
        "-R\t\t- Run RSSI sweep (MFG FW required)\n",
        "-r\t\t-  Writes to RAM",
        "-x\t\t- Load regulatory power table",
    };
    for (const char *line : kLines) fputs(line, stderr);
    fputs("\n", stderr);
}

}  // namespace

int bcm_download_hcd(HcdReader &source) {
    // Known before download mode: the announcement follows its answer at once.
    const bool announces = announces_launch(chip_name().value_or(""));
    if (direct_write(kOpDownloadMode, nullptr, 0) != 0) {
        log().error("Unable to setup device for config");
        return -1;
    }
    if (const int result = wait_command_complete(kOpDownloadMode); result != 0) {
        log().error("*** Command failed!");
        return result;
    }
    pause_ms(50);
    if (announces && on_uart()) {
        uint8_t digits[2] = {};
        size_t got = 0;
        while (got < 2) {
            const ssize_t n = recv(transport().descriptor, digits + got, 2 - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (got < 2) {
            errno = EIO;
            log().error("Didn't receive enough data");
            return -1;
        }
        if (digits[0] < '0' || digits[0] > '9' || digits[1] < '0' || digits[1] > '9') {
            errno = EBADMSG;
            log().error("Bad response from launch anouncement");
            return -1;
        }
    }
    uint8_t packet[kMaxCommandPacket];
    for (int segment = 0;; ++segment) {
        size_t size = 0;
        long header = 0;
        const HcdReader::Result next = source.next(packet, &size, &header);
        if (next == HcdReader::Result::End) return 0;
        if (next == HcdReader::Result::ShortHeader) {
            errno = EBADMSG;
            log().error("HCD file corrupt!");
            return -1;
        }
        if (next == HcdReader::Result::ShortBody || next == HcdReader::Result::ReadError) {
            log().error("Packet read FAILED");
            return -1;
        }
        if (packet[2] != 0xFC) log().error("HCI command is messed up: %d", errno);
        if (segment % 50 == 0) log().notice("Loading segment %d", segment);
        if (packet[0] != 0x01 || packet[2] != 0xFC) {
            errno = EBADMSG;
            return -1;
        }
        if (write_raw_packet(packet, size) != 0) {
            log().error("FAILED");
            return -1;
        }
        const uint16_t opcode = static_cast<uint16_t>(packet[1] | packet[2] << 8);
        if (const int result = wait_command_complete(opcode); result != 0) {
            log().error("Command result code was hosed!");
            return result;
        }
    }
}

int bcm_calibration_download(const std::string &chip, const std::vector<uint8_t> *extended,
                             const std::vector<uint8_t> *rx, const std::vector<uint8_t> *tx) {
    if (has_extended_cal(chip)) {
        if (extended) {
            const std::vector<uint8_t> &data = *extended;
            const size_t chunks = (data.size() + kExtendedChunk - 1) / kExtendedChunk;
            for (size_t i = 0; i < chunks; ++i) {
                uint8_t parameters[3 + kExtendedChunk] = {};
                const size_t remaining = chunks - i - 1;
                parameters[0] = 0x03;
                parameters[1] = static_cast<uint8_t>(remaining);
                parameters[2] = static_cast<uint8_t>(remaining >> 8);
                const size_t at = i * kExtendedChunk;
                memcpy(parameters + 3, data.data() + at, std::min(kExtendedChunk, data.size() - at));
                if (exchange(kOpExtendedCal, parameters, sizeof parameters) != 0) log().error("CRC error in Cal data");
            }
            return 0;
        }
        log().notice("No Bovrik cal data. Load extended calibration for Tawnel");
    } else {
        log().notice("Chipset does not support Bovrik cal");
    }
    if (!rx || !tx) {
        log().notice("No cal data here, move along: %d", 6);
        return 0;
    }
    if (tx->size() != 20 && tx->size() != 320 && tx->size() != 1360) {
        log().error("Invalid TX calibration data size.");
        return 0;
    }
    if (rx->size() != 206) {
        log().error("Invalid RX calibration data size.");
        return 0;
    }
    if (chip == "BCM4355B3") {
        const uint8_t *t = tx->data();
        const uint32_t declared = static_cast<uint32_t>(t[8] | t[9] << 8 | t[10] << 16 | static_cast<uint32_t>(t[11]) << 24);
        // The 42-byte header piece and 31 more must lie inside the data.
        if (declared != 32 || tx->size() < 54 + 31 * 42) {
            log().error("Invalid calibration data size for 4355B3 : 0x%x", declared);
            return 0;
        }
        exchange(kOpTxCal, t + 12, 42);
        for (size_t i = 0; i < 31; ++i) exchange(kOpTxCal, t + 54 + i * 42, 42);
    } else {
        for (size_t at = 0; at + 20 <= tx->size(); at += 20) exchange(kOpTxCal, tx->data() + at, 20);
    }
    exchange(kOpRxCal, rx->data(), rx->size());
    return 0;
}

void reset_bcm() { gOverride.clear(); }

int radioconsole_command_bcm(int argc, char **argv, std::string *capture) {
    opterr = 0;  // unknown options get the command's own message
    int option;
    while ((option = getopt(argc, argv, "+hw:Wva:Ab:BPgptn:Ns:m:R:r:xQle")) != -1) {
        switch (option) {
        case 'h':
            print_help(argv[0]);
            return 0;
        case 'w':
            return file_download(optarg);
        case 'W':
            return default_download();
        case 'v':
            firmware_report();
            return 0;
        case 'a':
            return change_address(optarg);
        case 'A':
            return change_address(nullptr);
        case 'b':
            return change_speed(optarg);
        case 'B':
            return change_speed(nullptr);
        case 'P': {
            const uint8_t zeros[5] = {};
            exchange(kOpPcmInactive, zeros, sizeof zeros);
            return 0;
        }
        case 'g':
            for (const uint8_t line : {0x03, 0x04, 0x07}) {
                const uint8_t parameters[3] = {line, 0x09, 0x00};
                exchange(kOpI2sGpio, parameters, sizeof parameters);
            }
            return 0;
        case 'p':
            route_sco(true);
            return 0;
        case 't':
            route_sco(false);
            return 0;
        case 'n':
            return change_local_name(optarg);
        case 'N':
            return change_local_name(nullptr);
        case 's':
            return sleep_mode(optarg);
        case 'm': {
            const int32_t vendor = module_vendor();
            return vendor != 0 && vendor == static_cast<int32_t>(strtol(optarg, nullptr, 10)) ? 1 : 0;
        }
        case 'R':
            return rssi_sweep(optarg);
        case 'r':
            return write_ram(optarg);
        case 'x':
            return regulatory();
        case 'Q':
            return calibration();
        case 'l': {
            static const uint8_t kBytes[5] = {0x07, 0xF0, 0x01, 0x07, 0x00};
            TransportRecord &record = transport();
            if (record.ops.write_bytes) record.ops.write_bytes(record.descriptor, kBytes, sizeof kBytes);
            pause_ms(800);
            if (record.ops.flush) record.ops.flush(record.descriptor);
            return 0;
        }
        case 'e':
            return power_reading(capture);
        default:
            fprintf(stderr, "Invalid option '%c'\n", optopt);
            break;
        }
    }
    return 0;
}

}  // namespace tools
