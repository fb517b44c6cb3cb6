#include "tools/radioconsole/zel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crypto/random.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/firmware_registry.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/service.h"
#include "tools/radioconsole/transport.h"
#include "tools/radioconsole/vendor_common.h"

namespace tools {
namespace {

constexpr uint16_t kOpStatus = 0xFE1F;
constexpr uint16_t kOpVersions = 0xFFF8;
constexpr uint16_t kOpSpeed = 0xFF36;
constexpr uint16_t kOpAddress = 0xFC06;
constexpr uint16_t kOpSeed = 0xFE44;
constexpr uint16_t kOpSco = 0xFE10;
constexpr uint16_t kOpCalibration = 0xFD17;
constexpr uint16_t kOpCountry = 0xFD31;
constexpr uint16_t kOpUnanswered = 0xFF83;
constexpr size_t kMsfChunk = 240;

constexpr const char *kInitFile = "/etc/radioconsole/zel_init.hcd";
constexpr const char *kBootFile = "/etc/radioconsole/zel_boot.hcd";
constexpr const char *kBinIdFile = "/etc/radioconsole/bin_id.zel";
constexpr const char *kCaptureFile = "/var/logs/RadioConsole/zel_capture.txt";
constexpr const char *kNeedsOpen = "First open the port with device -D command\n";

// The software version the last detection read.
uint8_t gMajor = 8, gMinor = 32;
// The last status response (0xFE1F), for the bin id.
uint8_t gStatus[kEventBufferSize] = {};

const platform::log::Handle &log() { return tool_log(); }

// Where the chip revision sits in the status response.
size_t revision_offset(uint8_t major, uint8_t minor) {
    if (major == 8 && minor == 32) return 8;
    if (major >= 2 || (major == 1 && minor >= 11)) return 9;
    return 8;
}

void log_version(const uint8_t *event) {
    const uint8_t major = event[6], minor = event[7];
    if (major == 8 && minor == 32)
        log().notice("Default ZEL BGA SW version: %d.%d, chip revision: %d, chip mode=%d", major, minor, event[8], event[9]);
    else if (revision_offset(major, minor) == 9)
        log().notice("SW version: %d.%d.%d, chip revision: %d, chip mode=%d", major, minor, event[8], event[9], event[10]);
    else
        log().notice("SW version: %d.%d, chip revision: %d, chip mode=%d", major, minor, event[8], event[9]);
}

// The status response checked as detection checks it.
bool status_valid(const uint8_t *event) {
    const uint16_t opcode = static_cast<uint16_t>(event[3] | event[4] << 8);
    if (event[2] == 1 && opcode == kOpStatus && event[5] == 0) return true;
    errno = EBADMSG;
    log().error("EVNT: Invalid opcode Got:[0x%x 0x%x 0x%x 0x%x 0x%x 0x%x], waiting for [0x%x] !", event[0], event[1],
                event[2], event[3], event[4], event[5], kOpStatus);
    return false;
}

bool write_status_request() {
    const uint8_t packet[4] = {0x01, static_cast<uint8_t>(kOpStatus), static_cast<uint8_t>(kOpStatus >> 8), 0x00};
    if (write_raw_packet(packet, sizeof packet) != 0) {
        log().error("FAILED");
        return false;
    }
    return true;
}

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

uint32_t chip_bin_id() { return gStatus[1] >= 61 ? le32(gStatus + 36) : 0; }

uint32_t cpf_bin_id() {
    FILE *file = fopen(platform::paths::resolve(kBinIdFile).c_str(), "re");
    if (!file) {
        log().notice("Unable to open file path=%s", kBinIdFile);
        return 0;
    }
    char line[32] = {};
    const bool got = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    return got ? static_cast<uint32_t>(strtoul(line, nullptr, 10)) : 0;
}

bool file_exists(const char *path) {
    struct stat st;
    return stat(platform::paths::resolve(path).c_str(), &st) == 0;
}

int change_speed(const char *argument) {
    TransportRecord &record = transport();
    if (transport_kind() == kTransportKindRegistry) return 0;
    const uint32_t speed = option_speed(argument);
    uint8_t parameters[4];
    for (int i = 0; i < 4; ++i) parameters[i] = static_cast<uint8_t>(speed >> (8 * i));
    if (command_packet(kOpSpeed, parameters, sizeof parameters) != 0) {
        errno = EIO;
        return -1;
    }
    if (wait_command_complete(kOpSpeed) != 0) return -1;
    if (record.ops.set_speed) record.ops.set_speed(record.descriptor, speed);
    return 0;
}

int change_address(const char *argument) {
    uint8_t address[6];
    if (option_address(argument, address) != 0) return -1;
    // Most significant byte first, as written.
    if (const int wrote = command_packet(kOpAddress, address, 6); wrote != 0) {
        log().error("Unable to send BDADDR: %zd", static_cast<ssize_t>(wrote));
        return -1;
    }
    return wait_command_complete(kOpAddress);
}

int random_seed() {
    uint8_t seed[24];
    if (!platform::crypto::randomBytes(std::span<uint8_t>(seed, sizeof seed))) return 0xFFFF;
    if (command_packet(kOpSeed, seed, sizeof seed) != 0) {
        log().error("FAILED");
        return 0xFFFF;
    }
    return wait_command_complete(kOpSeed) == 0 ? 0 : 0xFFFF;
}

void route_sco(bool pcm) {
    const uint8_t parameters[5] = {static_cast<uint8_t>(pcm ? 0x00 : 0x01), 0x78, 0xFF, 0x01, 0xFF};
    uint8_t command[3 + sizeof parameters] = {static_cast<uint8_t>(kOpSco), static_cast<uint8_t>(kOpSco >> 8),
                                              sizeof parameters};
    memcpy(command + 3, parameters, sizeof parameters);
    TransportRecord &record = transport();
    if (record.ops.send_command) record.ops.send_command(record.descriptor, command, sizeof command);
}

int zel_download_power_tables(const std::vector<uint8_t> &table) {
    if (!chip_name()) return -1;
    size_t at = 0;
    while (at < table.size()) {
        const size_t remain = table.size() - at;
        if (remain < 4) return -1;
        const size_t length = 4u + table[at + 3];
        log().notice("zel_download_power_tables: command_packet_length %d. total_length_remain %d.",
                     static_cast<int>(length), static_cast<int>(remain));
        if (table[at] != 0x01) {
            log().error("zel_download_power_tables: No HCI command at first byte-0x01, first byte=0x%x", table[at]);
            return -1;
        }
        if (length > remain) return -1;
        if (write_raw_packet(table.data() + at, length) != 0) {
            log().error("zel_download_power_tables: FAILED to send Raw Bytes to Device IO");
            return -1;
        }
        const uint16_t opcode = static_cast<uint16_t>(table[at + 1] | table[at + 2] << 8);
        log().notice("zel_download_power_tables: Handle opcode 0x%04x", opcode);
        if (opcode == kOpUnanswered) {
            pause_ms(3);
        } else if (const int result = wait_command_complete(opcode); result != 0) {
            log().error("zel_download_power_tables: Command result code was hosed!");
            return result;
        } else {
            log().notice("zel_download_power_tables: opcode 0x%04x pass", opcode);
        }
        at += length;
    }
    return 0;
}

int send_zel_power_tables() {
    const std::vector<uint8_t> table = get_platform_ptb_table();
    log().notice("get_platform_ptb_table starts...size %lu\n", static_cast<unsigned long>(table.size()));
    log().notice("Loading Ptb data : %s", hex_text(table.data(), table.size()).c_str());
    log().notice("send_zel_power_tables...table_size %lu\n", static_cast<unsigned long>(table.size()));
    TransportRecord &record = transport();
    if (record.ops.flush) record.ops.flush(record.descriptor);
    log().notice("Power tables exist for this device.\n");
    const int result = zel_download_power_tables(table);
    log().notice(result == 0 ? "Power tables download Done!\n" : "Power tables download failed!!!\n");
    const uint8_t country = 0x00;
    uint8_t response[kEventBufferSize] = {};
    size_t length = 0;
    if (send_and_wait(kOpCountry, &country, 1, response, sizeof response, &length, 0x0E) != 0 || length < 4 ||
        response[3] != 0)
        log().error("Unable to set country code");
    else
        log().notice("CC0 set successfully");
    return result;
}

int init_download() {
    TransportRecord &record = transport();
    record.ops.flush(record.descriptor);
    const int platform = zel_platform();
    log().notice("zel_platform=%d\n", platform);
    if (platform >= kZelTRIO) {
        log().notice("No init script for the platform- zel_platform=%d\n", platform);
        return 0;
    }
    int result;
    if (!file_exists(kInitFile)) {
        log().notice("Using default init file\n");
        set_current_firmware_name(selected_firmware_name().value_or(""));
        rewind_firmware_image();
        HcdReader reader = builtin_image_reader();
        result = zel_download_hcd(reader);
    } else {
        log().notice("Using non-default init file: %s\n", kInitFile);
        result = zel_download_hcd_file(kInitFile);
    }
    if (result == 0) log().notice("INIT Done! for zel_platform=%d\n", platform);
    else log().error("INIT failed!!! for the platform- zel_platform=%d\n", platform);
    return 0;
}

int boot_download() {
    TransportRecord &record = transport();
    record.ops.flush(record.descriptor);
    pause_ms(2000);
    const int platform = zel_platform();
    uint16_t manufacturer = 0;
    read_local_version(false, &manufacturer, nullptr, nullptr, nullptr, nullptr);
    log().notice("manufacturer = %d, zel_platform=%d", manufacturer, platform);
    log().notice("ZEL %s chip with sw version major=%d, minor=%d.\n", zel_platform_name(platform), gMajor, gMinor);
    const uint32_t chip = chip_bin_id();
    log().notice("MAC bin id: 0x%08x.\n", chip);
    const uint32_t cpf = cpf_bin_id();
    log().notice("CPF bin id: 0x%08x.\n", cpf);
    if (chip != 0 && chip == cpf) {
        log().notice("ZEL %s chip BIN_ID=%08x equals CPF bin_id -> Skip the boot.\n", zel_platform_name(platform), chip);
        return 0;
    }
    log().notice("ZEL %s chip BIN_ID %08x differ from CPF bin_id %08x -> Go boot.\n", zel_platform_name(platform), chip,
                 cpf);
    if (platform >= kZelTRIO) {
        log().notice("No boot script for the platform- zel_platform=%d\n", platform);
        return 0;
    }
    if (file_exists(kBootFile) && zel_download_hcd_file(kBootFile) != 0) {
        log().error("BOOT failed!!! for the platform- zel_platform=%d\n", platform);
        return 0;
    }
    execute_line("power off", nullptr);
    pause_ms(50);
    execute_line("power on", nullptr);
    pause_ms(50);
    execute_line("device -D", nullptr);
    if (platform == kZelFPGA) pause_ms(2000);
    execute_line("zel -B", nullptr);
    pause_ms(50);
    execute_line("hci info", nullptr);
    execute_line("hci cmd 0xfe1f", nullptr);
    log().notice("BOOT Done! for zel_platform=%d\n", platform);
    return 0;
}

int status_report() {
    TransportRecord &record = transport();
    const uint8_t versionsCommand[3] = {static_cast<uint8_t>(kOpVersions), static_cast<uint8_t>(kOpVersions >> 8), 0};
    if (!record.ops.send_command || record.ops.send_command(record.descriptor, versionsCommand, 3) != 0) return 0xFFFF;
    uint8_t versions[kEventBufferSize];
    size_t length = 0;
    if (read_command_complete(versions, &length) != 0) return 0xFFFF;
    if (!write_status_request()) return 0xFFFF;
    uint8_t status[kEventBufferSize];
    if (read_command_complete(status, &length) != 0) return 0xFFFF;
    fprintf(stdout, "pktlen %lu\n", static_cast<unsigned long>(status[1]));
    if (!status_valid(status)) return 0xFFFF;
    log_version(status);
    memcpy(gStatus, status, sizeof gStatus);
    const size_t r = revision_offset(status[6], status[7]);
    const uint8_t revision = status[r];
    if (revision == 0x0F) fprintf(stdout, "CHIP is: TRIO");
    else if (revision == 0xFF) fprintf(stdout, "CHIP is: FPGA");
    else if (revision == 0x20) fprintf(stdout, "CHIP is: BGA");
    auto u16 = [&](size_t at) { return versions[at] | versions[at + 1] << 8; };
    fprintf(stdout, "MAC FW Version:              %d.%d.%d.%d\n", u16(6), u16(8), u16(10), u16(12));
    fprintf(stdout, "PHY FW Version:              %d.%d.%d.%d\n", versions[14], versions[15], versions[16], versions[17]);
    const uint8_t *s = status;
    const size_t b = r + 2;
    fprintf(stdout, "Chip Revision:               %02x\n", s[r]);
    fprintf(stdout, "Chip mode:                   %02x\n", s[r + 1]);
    fprintf(stdout, "ROOT Clock:                  %02x%02x\n", s[b + 1], s[b]);
    fprintf(stdout, "Slow Clock used:             %02x\n", s[b + 2]);
    fprintf(stdout, "Process Type:                %02x\n", s[b + 3]);
    fprintf(stdout, "ODP proccess:                %02x\n", s[b + 4]);
    if (s[1] >= 61) {
        fprintf(stdout, "Deep Sleep Mode:             %02x\n", s[b + 5]);
        fprintf(stdout, "Whitening Mode:              %02x\n", s[b + 6]);
        fprintf(stdout, "CDC Mode:                    %02x\n", s[b + 7]);
        fprintf(stdout, "Hopping Mode:                %02x\n", s[b + 8]);
        fprintf(stdout, "HCI UART Baud Rate:          %02x%02x%02x%02x\n", s[b + 12], s[b + 11], s[b + 10], s[b + 9]);
        fprintf(stdout, "Temperature Index:           %02x\n", s[b + 13]);
        fprintf(stdout, "Detected Temperature:        %02x\n", s[b + 14]);
        fprintf(stdout, "FREF/TCXO Clock:             %02x%02x\n", s[b + 16], s[b + 15]);
        fprintf(stdout, "PLL Sharing Running Mode:    %02x\n", s[b + 17]);
        fprintf(stdout, "RF Type:                     %02x\n", s[b + 18]);
        fprintf(stdout, "RTL Version:                 %02x%02x\n", s[b + 20], s[b + 19]);
        fprintf(stdout, "FPGA User Code:              %02x%02x%02x%02x\n", s[b + 24], s[b + 23], s[b + 22], s[b + 21]);
        fprintf(stdout, "MAC bin id:                  %02x%02x%02x%02x\n", s[b + 28], s[b + 27], s[b + 26], s[b + 25]);
        fprintf(stdout, "PHY bin id:                  %02x%02x%02x%02x\n", s[b + 32], s[b + 31], s[b + 30], s[b + 29]);
    }
    const uint8_t addressCommand[3] = {0x09, 0x10, 0x00};
    if (record.ops.send_command(record.descriptor, addressCommand, 3) != 0) return 0;
    uint8_t address[kEventBufferSize];
    if (read_command_complete(address, &length) != 0) return 0;
    fprintf(stdout, "Bluetooth Address:           %02x:%02x:%02x:%02x:%02x:%02x\n", address[11], address[10],
            address[9], address[8], address[7], address[6]);
    return 0;
}

int sco_over_hci() {
    static const char *const kLines[] = {"hci cmd 0x1009", "hci cmd 0xc1a 0x03", "hci cmd 0xc05 0x02 0x00 0x03",
                                         "hci cmd 0xfe10 0x01 0x78 0xff 0x01 0xff", "hci cmd 0xfe11"};
    for (const char *line : kLines) execute_line(line, nullptr);
    change_address("06:05:04:03:02:01");
    return 0;
}

// Single-byte reads, at most 29,999 tries each; false when they run out.
bool read_byte(int fd, uint8_t *byte) {
    for (int attempt = 0; attempt < 29999; ++attempt) {
        const ssize_t n = read(fd, byte, 1);
        if (n == 1) return true;
        if (n == 0) return false;
    }
    return false;
}

FILE *open_capture(const char *mode) {
    const std::string path = platform::paths::resolve(kCaptureFile);
    platform::paths::makeDirectories(path.substr(0, path.rfind('/')));
    return fopen(path.c_str(), mode);
}

int capture_acl() {
    TransportRecord &record = transport();
    if (!record.open || record.descriptor <= 0) return 0;
    const int fd = record.descriptor;
    record.ops.flush(fd);
    uint8_t type = 0;
    if (!read_byte(fd, &type)) return 0;
    if (type != 0x02) {
        fprintf(stderr, "No ACL data, first byte=%d\n", type);
        return 0;
    }
    uint8_t header[4];
    for (uint8_t &h : header)
        if (!read_byte(fd, &h)) return 0;
    fprintf(stderr, "ACL data header 4 bytes=0x%x, 0x%x, 0x%x, 0x%x\n", header[0], header[1], header[2], header[3]);
    const size_t length = std::min<size_t>(static_cast<size_t>(header[2] | header[3] << 8), 256);
    fprintf(stderr, "ACL data length=%d\n", static_cast<int>(length));
    FILE *capture = open_capture("we");
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte;
        if (!read_byte(fd, &byte)) break;
        fprintf(stderr, "Data %d = 0x%x\n", static_cast<int>(i), byte);
        if (capture) fprintf(capture, "%d\n", byte);
    }
    if (capture) fclose(capture);
    return 0;
}

int capture_sco() {
    TransportRecord &record = transport();
    if (!record.open || record.descriptor <= 0) return 1;
    const int fd = record.descriptor;
    record.ops.flush(fd);
    uint8_t type = 0;
    if (!read_byte(fd, &type)) return 1;
    FILE *capture = open_capture("ae");
    int count = 0;
    int status = 0;
    for (;;) {
        fprintf(stderr, "header=0x%x\n", type);
        if (type == 0x04) {
            uint8_t header[2];
            if (!read_byte(fd, &header[0]) || !read_byte(fd, &header[1])) {
                status = 1;
                break;
            }
            fprintf(stderr, "Event opcode=0x%x, length=%d\n", header[0], header[1]);
            for (int i = 0; i < header[1]; ++i) {
                uint8_t byte;
                if (!read_byte(fd, &byte)) {
                    status = 1;
                    break;
                }
                fprintf(stderr, "R: 0x%02x\n", byte);
            }
            if (status) break;
        } else if (type == 0x03) {
            uint8_t header[3];
            if (!read_byte(fd, &header[0]) || !read_byte(fd, &header[1]) || !read_byte(fd, &header[2])) {
                status = 1;
                break;
            }
            fprintf(stderr, "count = %d, length=%d\n", ++count, header[2]);
            for (int i = 0; i < header[2]; ++i) {
                uint8_t byte;
                if (!read_byte(fd, &byte)) {
                    status = 1;
                    break;
                }
                if (capture) fputc(byte, capture);
            }
            if (status) break;
        } else {
            fprintf(stderr, "No H4 data, first byte=%d, finish reading\n", type);
            break;
        }
        if (!read_byte(fd, &type)) {
            status = 1;
            break;
        }
    }
    if (capture) fclose(capture);
    return status;
}

void print_help(const char *word) {
    fprintf(stderr, "%s - ZEL Specific Commands\n", word);
    static const char *const kLines[] = {
        "-V    - Print ZEL version information\n",
        "-W    - Download ZEL init script internally or from /etc/radioconsole/\n",
        "-w    - Download HCD file from /path/to/hcd/file.hcd\n",
        "-b    - Set the baud rate - Baud Rate (UART only)\n",
        "-B    - Set the baud rate using a predefined value (UART only)\n",
        "-a    - Set BDADDR - 00:00:00:00:00:00\n",
        "-A    - Set BDADDR using devicetree\n",
        "-n    - Set the local name - Local Name\n",
        "-p    - Routes sco over PCM\n",
        "-t    - Routes sco over Transport (HCI)\n",
        "-c    - Get ACL data, up to 256 bytes\n",
        "-s    - Get SCO data to file\n",
        "-S    - Set device for SCO over HCI, Set Event filter to accept any connection and change the bT address to 123456\n",
        "-o    - For ZEL options: \n\t addr1- to change BT address to 123456, \n\t hcivoice- for voice over HCI (UART), \n\t pcmvoice- for voice over PCM include Trio L codec configuration script\n",
        "-O    - Sleep delay after \"power on\", adapted to different ZEL chipsets (BGA, FPGA, etc...)\n",
        "-F    - Download FW RAM image HCD file from /etc/radioconsole/\n",
        "-U    - Get System Status \n",
        "-R    - Set Rand Seed \n",
        "-Q    - Download MSF from ioreg\n",
        "-q    - Download MSF from /path/to/msf/msf.bin\n",
        "-K    - Download power regulatory HCD file internally\n",
    };
    for (const char *line : kLines) fputs(line, stderr);
    fputs("\n", stderr);
}

bool needs_open() {
    if (transport().open) return false;
    fprintf(stderr, "%s", kNeedsOpen);
    return true;
}

}  // namespace

int zel_platform_of_revision(uint8_t revision) {
    switch (revision) {
    case 0xFF: return kZelFPGA;
    case 0x20: return kZelBGA;
    case 0x0F: return kZelTRIO;
    default: return kZelFPGA;
    }
}

const char *zel_platform_name(int platform) {
    switch (platform) {
    case kZelFPGA: return "FPGA";
    case kZelBGA: return "BGA";
    case kZelTRIO: return "TRIO";
    default: return "UNKNOWN";
    }
}

int zel_platform() {
    if (!write_status_request()) return kZelUnknown;
    uint8_t event[kEventBufferSize];
    size_t length = 0;
    if (read_command_complete(event, &length) != 0) return kZelUnknown;
    if (!status_valid(event)) return kZelUnknown;
    memcpy(gStatus, event, sizeof gStatus);
    gMajor = event[6];
    gMinor = event[7];
    log_version(event);
    return zel_platform_of_revision(event[revision_offset(gMajor, gMinor)]);
}

int zel_download_hcd(HcdReader &source) {
    if (!chip_name()) {
        errno = EBADMSG;
        return -1;
    }
    uint8_t packet[kMaxCommandPacket];
    for (;;) {
        size_t size = 0;
        long header = 0;
        switch (source.next(packet, &size, &header)) {
        case HcdReader::Result::End:
            return 0;
        case HcdReader::Result::ShortHeader:
            log().error("Can't read HCI command header 4 bytes, from HCD file!!! result=%zd", static_cast<ssize_t>(header));
            return -1;
        case HcdReader::Result::ShortBody:
            log().error("Packet read FAILED");
            return -1;
        case HcdReader::Result::ReadError:
            log().error("Error reading command payload from file: %s", strerror(errno));
            return -1;
        case HcdReader::Result::Packet:
            break;
        }
        if (packet[0] != 0x01) {
            errno = EBADMSG;
            log().error("No HCI command at first byte-0x01, first byte=0x%x", packet[0]);
            return -1;
        }
        if (write_raw_packet(packet, size) != 0) {
            log().error("FAILED to send Raw Bytes to Device IO");
            return -1;
        }
        const uint16_t opcode = static_cast<uint16_t>(packet[1] | packet[2] << 8);
        if (opcode == kOpUnanswered) {
            pause_ms(3);
            continue;
        }
        if (const int result = wait_command_complete(opcode); result != 0) {
            log().error("Command result code was hosed!");
            return result;
        }
    }
}

int zel_download_hcd_file(const char *path) {
    const int fd = open_command_file(path);
    struct stat st;
    const int statResult = fd >= 0 ? fstat(fd, &st) : -1;
    log().notice("stat_result=%d file path=%s", statResult, path);
    if (statResult != 0) {
        fprintf(stderr, "stat : %s\n", strerror(errno));
    } else {
        char changed[64] = {};
        ctime_r(&st.st_mtime, changed);
        changed[strcspn(changed, "\n")] = '\0';
        log().notice("File last changed:%s File size=%lld Bytes", changed, static_cast<long long>(st.st_size));
    }
    if (fd < 0) {
        log().error("Unable to load HCD, file path=%s", path);
        return -1;
    }
    set_current_firmware_name(path);
    HcdReader reader = file_reader(fd, false);
    const int result = zel_download_hcd(reader);
    close(fd);
    return result;
}

std::vector<uint8_t> get_platform_ptb_table() {
    std::vector<uint8_t> table = {0x01, 0x22, 0xFD, 6, 18, 21, 10, 17, 18, 21};
    const uint8_t levels[24] = {18, 10, 12, 12, 20, 19, 12, 12, 18, 10, 18, 18,
                                24, 19, 24, 24, 18, 10, 12, 12, 20, 19, 12, 12};
    table.insert(table.end(), {0x01, 0x23, 0xFD, 64});
    table.insert(table.end(), levels, levels + sizeof levels);
    table.resize(table.size() + 40, 0);
    table.insert(table.end(), {0x01, 0x24, 0xFD, 16, 38, 38, 38, 38, 38, 38});
    table.resize(table.size() + 10, 0);
    return table;
}

int read_msf_file(const char *path) {
    std::vector<uint8_t> data;
    if (path) {
        fprintf(stderr, "read_msf_file: MSF File %s.\n", path);
        const int fd = open_command_file(path);
        struct stat st;
        const int statResult = fd >= 0 ? fstat(fd, &st) : -1;
        fprintf(stderr, "read_msf_file: stat_result=%d file path=%s\n", statResult, path);
        if (statResult == 0) {
            char changed[64] = {};
            ctime_r(&st.st_mtime, changed);
            changed[strcspn(changed, "\n")] = '\0';
            fprintf(stderr, "read_msf_file: MSF File last changed:%s File size=%lld Bytes\n", changed,
                    static_cast<long long>(st.st_size));
        } else {
            fprintf(stderr, "stat : %s\n", strerror(errno));
        }
        fprintf(stderr, "read_msf_file: Open MSF File\n");
        if (fd < 0) {
            fprintf(stderr, "Unable to open MSF, file path=%s\n", path);
        } else {
            fprintf(stderr, "read_msf_file: Read MSF File to buffer\n");
            uint8_t buffer[4096];
            ssize_t n;
            bool failed = false;
            // Calibration is a few kilobytes; more than a 16-bit length is refused.
            while ((n = read(fd, buffer, sizeof buffer)) > 0 && data.size() <= UINT16_MAX)
                data.insert(data.end(), buffer, buffer + n);
            if (n < 0) {
                failed = true;
                fprintf(stderr, "Error reading msf file: %s\n", strerror(errno));
            }
            fprintf(stderr, "read_msf_file: Read MSF File to buffer. read_result %zu.\n", data.size());
            if (data.size() > UINT16_MAX) {
                fprintf(stderr, "MSF file %s is larger than %d bytes\n", path, UINT16_MAX);
                data.clear();
            } else if (!failed) {
                fprintf(stderr, "MSF EOF found, file path=%s\n", path);
            }
            fprintf(stderr, "read_msf_file: Close MSF File\n");
            close(fd);
            if (failed) data.clear();
        }
    } else {
        uint16_t length = 0;
        device_tree_data("bluetooth-zel-calibration", &data, &length);
    }
    return zel_send_msf(data);
}

int zel_send_msf(const std::vector<uint8_t> &data) {
    if (data.empty()) {
        fprintf(stderr, "No MSF cal data in ioreg.\n");
        return 0;
    }
    const size_t chunks = (data.size() + kMsfChunk - 1) / kMsfChunk;
    fprintf(stderr, "MSF: size %d. numberOfChunks %d. chunkSize %d.\n", static_cast<int>(data.size()),
            static_cast<int>(chunks), static_cast<int>(kMsfChunk));
    for (size_t offset = 0; offset < data.size(); offset += kMsfChunk) {
        const size_t remain = data.size() - offset;
        const size_t length = std::min(remain, kMsfChunk);
        uint8_t parameters[4 + kMsfChunk];
        parameters[0] = static_cast<uint8_t>(offset);
        parameters[1] = static_cast<uint8_t>(offset >> 8);
        parameters[2] = static_cast<uint8_t>(length);
        parameters[3] = remain <= kMsfChunk ? 1 : 0;
        memcpy(parameters + 4, data.data() + offset, length);
        uint8_t response[kEventBufferSize] = {};
        size_t responseLength = 0;
        const int sent = send_and_wait(kOpCalibration, parameters, 4 + length, response, sizeof response,
                                       &responseLength, 0x0E);
        if (sent != 0 || responseLength < 4 || response[3] != 0)
            log().error("MSF Error in Cal data. reason %d", sent != 0 ? sent : response[3]);
    }
    fprintf(stderr, "MSF: Finished sending MSF file to device\n");
    return 0;
}

void reset_zel() {
    gMajor = 8;
    gMinor = 32;
    memset(gStatus, 0, sizeof gStatus);
}

int radioconsole_command_zel(int argc, char **argv, std::string *) {
    opterr = 0;  // unknown options get the command's own message
    int option;
    while ((option = getopt(argc, argv, "+hVWw:b:Ba:An:NptcsSo:OFURQq:Kr")) != -1) {
        switch (option) {
        case 'h':
            print_help(argv[0]);
            return 0;
        case 'V':
            fprintf(stdout,
                    transport_kind() == kTransportKindRegistry
                        ? "Using ZEL Chipset changes (ZEL_BT_SW_%d_%04d_%04d, transport OvrinBTHci)\n\n"
                        : "Using ZEL Chipset changes (ZEL_BT_SW_%d_%04d_%04d)\n\n",
                    9, 27, 25);
            return 0;
        case 'W':
            if (needs_open()) return 1;
            return init_download();
        case 'w':
            return zel_download_hcd_file(optarg);
        case 'b':
            return change_speed(optarg);
        case 'B':
            return change_speed(nullptr);
        case 'a':
            return change_address(optarg);
        case 'A':
            return change_address(nullptr);
        case 'n':
            return change_local_name(optarg);
        case 'N':
            return change_local_name(nullptr);
        case 'p':
            route_sco(true);
            return 0;
        case 't':
            route_sco(false);
            return 0;
        case 'c':
            return capture_acl();
        case 's':
            return capture_sco();
        case 'S':
            return sco_over_hci();
        case 'o':
            return 0;
        case 'O':
            if (needs_open()) return 1;
            pause_ms(chip_name().value_or("") == "ZELFPGA" ? 2000 : 50);
            return 0;
        case 'F':
            if (needs_open()) return 1;
            return boot_download();
        case 'U':
            return status_report();
        case 'R':
            return random_seed();
        case 'Q':
            return read_msf_file(nullptr);
        case 'q':
            return read_msf_file(optarg);
        case 'K':
            return send_zel_power_tables();
        case 'r':
            return run_sequence(1);
        default:
            fprintf(stderr, "Invalid option '%c'\n", optopt);
            break;
        }
    }
    return 0;
}

}  // namespace tools
