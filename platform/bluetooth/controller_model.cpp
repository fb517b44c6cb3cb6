/*
 * Plays the controller's side of an HCI conversation, one command at a time. command() records the
 * packet, picks a case by opcode, builds the return parameters with the little-endian helpers and
 * has complete() wrap them as an event. The cases read the version, status, name and address that
 * the setters left behind, and some commands write the name or address back. Speed changes wait
 * until the answer is built.
 */
#include "platform/bluetooth/controller_model.h"

#include <algorithm>
#include <cstring>

namespace platform::bluetooth {
namespace {

constexpr uint16_t kManufacturerCSR = 10;
constexpr uint16_t kManufacturerZel = 76;
constexpr uint16_t kManufacturerBroadcom = 15;

struct ChipRow {
    const char *name;
    uint16_t subversion;
};
constexpr ChipRow kBroadcomChips[] = {
    {"BCM43342A0", 0x2109}, {"BCM20710", 0x2118},   {"BCM4345A0", 0x2123},  {"BCM4330A1", 0x2202},
    {"BCM43342A1", 0x2203}, {"BCM4330B1", 0x4103},  {"BCM4334B1", 0x410D},  {"BCM4355B0", 0x410E},
    {"BCM4330B0", 0x4113},  {"BCM4357B0", 0x411A},  {"BCM4355B2", 0x4207},  {"BCM43430B1", 0x420A},
    {"BCM4357B1", 0x420E},  {"BCM4329B1", 0x4217},  {"BCM4355B3", 0x430A},  {"BCM4324B5", 0x4606},
    {"BCM4355C0", 0x6103},  {"BCM4350C2", 0x610C},  {"BCM4329C0", 0x610D},  {"BCM43452A2", 0x6206},
    {"BCM4350C5", 0x6607},  {"BCM4325", 0x8107},
};

void put16(Bytes &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Input that ends too soon reads as 0, which command() takes as no speed change. The bytes 00 C2
// 01 00 give 0x0001C200, or 115200. The top byte is widened before its shift because 0x80 or more
// shifted by 24 does not fit a signed int.
uint32_t get32(const Bytes &b, size_t at) {
    if (b.size() < at + 4) return 0;
    return static_cast<uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t get16(const Bytes &b, size_t at) {
    if (b.size() < at + 2) return 0;
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

// Wraps return parameters as a Command Complete event. The length byte also counts the four bytes
// before the parameters, so 251 is the most that fits: 4 + 251 = 255. The version answer has 8
// parameter bytes, giving a length of 12 and 15 bytes in all.
Bytes complete(uint16_t opcode, uint8_t status, const Bytes &parameters) {
    const size_t count = std::min<size_t>(parameters.size(), 251);
    Bytes event(7 + count);
    event[0] = 0x04;
    event[1] = 0x0E;
    event[2] = static_cast<uint8_t>(4 + count);
    event[3] = 0x01;
    event[4] = static_cast<uint8_t>(opcode);
    event[5] = static_cast<uint8_t>(opcode >> 8);
    event[6] = status;
    if (count) memcpy(event.data() + 7, parameters.data(), count);
    return event;
}

}  // namespace

bool ControllerModel::setChip(const std::string &chip) {
    // Filled in locally and stored at the end, so an unknown name leaves version_ as it was.
    Version version;
    if (chip == "CSR") {
        version.manufacturer = kManufacturerCSR;
    } else if (chip == "ZELFPGA" || chip == "ZELBGA" || chip == "ZELTRIO" || chip == "OVRIN_M1") {
        version.manufacturer = kManufacturerZel;
        version.lmpSubversion = 0x0001;
        zel_.revision = chip == "ZELFPGA" ? 0xFF : chip == "ZELTRIO" ? 0x0F : 0x20;
    } else {
        const auto *row = std::find_if(std::begin(kBroadcomChips), std::end(kBroadcomChips),
                                       [&](const ChipRow &r) { return chip == r.name; });
        if (row == std::end(kBroadcomChips)) return false;
        version.manufacturer = kManufacturerBroadcom;
        version.lmpSubversion = row->subversion;
        announce_ = chip == "BCM4325" || chip == "BCM4329B1" || chip == "BCM4329C0" || chip == "BCM20710";
    }
    version_ = version;
    return true;
}

void ControllerModel::powerCycle() {
    speed_ = kPowerOnSpeed;
    launched_ = false;
}

std::vector<Bytes> ControllerModel::command(const Bytes &packet) {
    packets_.push_back(packet);
    // The packet is already recorded here, so malformed ones show up in packets() too. The length
    // byte at index 3 is not checked; whatever follows it counts as parameters.
    if (packet.size() < 4 || packet[0] != 0x01) return {};
    const uint16_t opcode = static_cast<uint16_t>(packet[1] | packet[2] << 8);
    const Bytes p(packet.begin() + 4, packet.end());
    // Comes before the switch, so a failing command changes no state, and even an opcode that
    // normally gets no answer is answered with the failure.
    if (failing_.count(opcode)) return {complete(opcode, 0x0C, {})};

    Bytes out;
    uint8_t status = 0;
    std::vector<Bytes> extra;
    std::optional<uint32_t> newSpeed;
    switch (opcode) {
    // The standard commands.
    case 0x1001:
        out = {version_.hciVersion, static_cast<uint8_t>(version_.hciRevision),
               static_cast<uint8_t>(version_.hciRevision >> 8), version_.lmpVersion};
        put16(out, version_.manufacturer);
        put16(out, version_.lmpSubversion);
        break;
    case 0x0C14:
        out.assign(248, 0);
        // Copying at most 247 of the 248 bytes keeps a terminating zero after the longest name.
        memcpy(out.data(), name_.data(), std::min<size_t>(name_.size(), 247));
        break;
    case 0x0C13:
        // Up to the first zero; a command with no name carries no bytes at all.
        name_.assign(p.begin(), std::find(p.begin(), p.end(), uint8_t{0}));
        break;
    case 0x1009:
        out.assign(address_.rbegin(), address_.rend());
        break;
    case 0x0C03:
    case 0x1803:
    case 0x0C05:
    case 0x0C1A:
        break;

    // The maker's own family.
    case 0xFE1F: {
        // Software major, minor, then the layout the version implies.
        out = {zel_.major, zel_.minor};
        const bool threePart = zel_.major >= 2 || (zel_.major == 1 && zel_.minor >= 11);
        const bool defaultBga = zel_.major == 8 && zel_.minor == 32;
        if (threePart && !defaultBga) out.push_back(zel_.patch);
        out.push_back(zel_.revision);
        out.push_back(0x01);  // chip mode
        out.insert(out.end(), {0x26, 0x00, 0x01, 0x02, 0x03, 0x00, 0x00, 0x01, 0x00});
        put32(out, 0x002DC6C0);              // UART rate
        out.insert(out.end(), {0x04, 0x19, 0x00, 0x26, 0x00, 0x01});
        put16(out, 0x0107);                  // RTL version
        put32(out, 0xF00DF00D);              // FPGA user code
        put32(out, zel_.macBinId);
        put32(out, 0x00000042);              // PHY bin id
        // The fields above come to 38 bytes with the patch byte and 37 without it. Padding both to
        // 57 keeps the event's length byte the same, 4 + 57 = 61.
        out.resize(57, 0);                   // a reported length of 61
        break;
    }
    case 0xFFF8:
        for (uint16_t v : {1, 2, 3, 4}) put16(out, v);
        out.insert(out.end(), {5, 6, 7, 8});
        break;
    case 0xFF36:
        newSpeed = get32(p, 0);
        break;
    case 0xFC06:
        if (p.size() >= 6) std::copy(p.begin(), p.begin() + 6, address_.begin());
        break;
    case 0xFE10:  // SCO routing, never answered
    case 0xFF83:  // the download's unanswered command
        return {};
    case 0xFE44:
    case 0xFE11:
    case 0xFF0B:
    case 0xFD17:
    case 0xFD22:
    case 0xFD23:
    case 0xFD24:
    case 0xFD31:
    case 0xFD1B:
        break;

    // The chip maker's family.
    case 0xFC2E:
        if (announce_) extra.push_back({'0', '1'});
        break;
    case 0xFC18:
        newSpeed = get32(p, 2);
        break;
    case 0xFC01:
        // Stores the first six bytes reversed, as address_ is most significant first. With 8
        // parameter bytes the start skips the last two, so p[5] lands in front and p[0] at the
        // end.
        if (p.size() >= 6) std::copy(p.rbegin() + static_cast<long>(p.size() - 6), p.rend(), address_.begin());
        break;
    case 0xFC4E:  // launch RAM: the new firmware starts at the power-on speed
        launched_ = true;
        // An empty entry is a marker for the loop below, which resets the speed instead of sending
        // it.
        extra.push_back({});
        break;
    case 0xFCFF: {
        // Readings from 7 on: one byte per MHz from start to stop.
        out = {0x00, 0x00, 0x00};
        const uint16_t start = get16(p, 5), stop = get16(p, 7);
        size_t count = stop >= start ? static_cast<size_t>(stop - start) + 1 : 0;
        // From 2402 to 2480 there are 79 readings. The cap leaves room for the three leading bytes
        // within complete()'s 251, and the min on the next line keeps the subtraction from
        // wrapping below zero.
        count = std::min<size_t>(count, 248);
        count -= std::min(count, rssiShortfall_);
        // Read as signed bytes, these run from -40 down to -89 and then start over.
        for (size_t i = 0; i < count; ++i) out.push_back(static_cast<uint8_t>(256 - 40 - (i % 50)));
        break;
    }
    case 0xFC00: {
        // The power reading comes as a vendor event, not a Command Complete.
        Bytes event = {0x04, 0xFF, 15, 0xF0, 0x00, 0x03};
        put32(event, 1234);
        event.resize(3 + 15, 0);
        return {event};
    }
    case 0xFC27:
    case 0xFFAA:
    case 0xFC19:
    case 0xFC61:
    case 0xFC1C:
    case 0xFC4C:
    case 0xFD97:
    case 0xFD18:
    case 0xFD1E:
    case 0xFD98:
        break;
    default:
        status = 0x01;  // unknown HCI command
        break;
    }
    std::vector<Bytes> answer = {complete(opcode, status, out)};
    // Applied once the answer exists, since the host still hears that answer at the old speed.
    // Zero, which a short packet also yields, is ignored.
    if (newSpeed && *newSpeed) {
        speed_ = *newSpeed;
        speeds_.push_back(speed_);
    }
    for (Bytes &e : extra) {
        if (e.empty()) {
            speed_ = kPowerOnSpeed;
            speeds_.push_back(speed_);
        } else {
            answer.push_back(std::move(e));
        }
    }
    return answer;
}

}  // namespace platform::bluetooth
