#include "tools/radioconsole/device_identity.h"

#include <cstdlib>
#include <cstring>

#include "platform/devicefacts/device_facts.h"
#include "platform/devreg/devreg.h"
#include "platform/log/log.h"
#include "tools/radioconsole/hci.h"
#include "tools/radioconsole/transport.h"
#include "tools/radioconsole/zel.h"

namespace tools {
namespace {

namespace dr = platform::devreg;

int32_t gVendor = -1;
int32_t gTranslation = -1;
std::optional<std::string> gPlatformHash;
std::optional<std::string> gChip;

// The named node's property, searched below it in the device-tree plane.
platform::Value node_property(const char *node, const char *key) {
    const dr::io_registry_entry_t entry =
        dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, std::string("IODeviceTree:/") + node);
    if (entry == dr::IO_OBJECT_NULL) return {};
    platform::Value value =
        dr::IORegistryEntrySearchCFProperty(entry, dr::kIODeviceTreePlane, key, dr::kIORegistryIterateRecursively);
    dr::IOObjectRelease(entry);
    return value;
}

bool node_exists(const char *node) {
    const dr::io_registry_entry_t entry =
        dr::IORegistryEntryFromPath(dr::kIOMasterPortDefault, std::string("IODeviceTree:/") + node);
    if (entry == dr::IO_OBJECT_NULL) return false;
    dr::IOObjectRelease(entry);
    return true;
}

// A 32-bit number stored as a number or as its four little-endian bytes.
std::optional<uint32_t> number_of(const platform::Value &value) {
    if (auto n = value.asUInt()) return static_cast<uint32_t>(*n);
    if (auto n = value.asInt()) return static_cast<uint32_t>(*n);
    if (const platform::Bytes *bytes = value.asData(); bytes && bytes->size() >= 4)
        return static_cast<uint32_t>((*bytes)[0] | (*bytes)[1] << 8 | (*bytes)[2] << 16 | (*bytes)[3] << 24);
    return std::nullopt;
}

int kind_of(const char *node) {
    const auto n = number_of(node_property(node, "transport-encoding"));
    return n ? static_cast<int>(*n & 0xFFFF) : 7;
}

int32_t fourcc(const char code[5]) {
    return static_cast<int32_t>(static_cast<uint32_t>(code[0]) << 24 | static_cast<uint32_t>(code[1]) << 16 |
                                static_cast<uint32_t>(code[2]) << 8 | static_cast<uint32_t>(code[3]));
}

const char *broadcom_chip(uint16_t subversion) {
    struct Row {
        uint16_t subversion;
        const char *name;
    };
    static constexpr Row kChips[] = {
        {0x2109, "BCM43342A0"}, {0x2118, "BCM20710"},   {0x2123, "BCM4345A0"},  {0x2202, "BCM4330A1"},
        {0x2203, "BCM43342A1"}, {0x4103, "BCM4330B1"},  {0x410D, "BCM4334B1"},  {0x410E, "BCM4355B0"},
        {0x4113, "BCM4330B0"},  {0x411A, "BCM4357B0"},  {0x4207, "BCM4355B2"},  {0x420A, "BCM43430B1"},
        {0x420E, "BCM4357B1"},  {0x4217, "BCM4329B1"},  {0x430A, "BCM4355B3"},  {0x4606, "BCM4324B5"},
        {0x6103, "BCM4355C0"},  {0x610C, "BCM4350C2"},  {0x610D, "BCM4329C0"},  {0x6206, "BCM43452A2"},
        {0x6607, "BCM4350C5"},  {0x8107, "BCM4325"},
    };
    for (const Row &row : kChips)
        if (row.subversion == subversion) return row.name;
    if (subversion != 0x2115 && subversion != 0x4109) return "BCM";
    char name[256] = {};
    uint8_t length = 0;
    if (read_local_name(name, sizeof name - 1, &length, false) != 0) return "BCM";
    if (subversion == 0x2115) {
        if (strstr(name, "4334A")) return "BCM4334A0";
        if (strstr(name, "4364")) return "BCM4364A0";
    } else {
        if (strstr(name, "4345B")) return "BCM4345B1";
        if (strstr(name, "43430B") || strstr(name, "BCM43435B")) return "BCM43430B0";
    }
    return "BCM";
}

}  // namespace

int transport_kind() {
    int kind = kind_of("tervane-bt");
    if (kind == 7) kind = kind_of("bluetooth");
    tool_log().notice("DeviceTree transport = %d", kind);
    return kind;
}

uint32_t device_tree_speed() {
    if (const char *text = getenv("BT_BAUDRATE")) return static_cast<uint32_t>(strtoul(text, nullptr, 0));
    const auto speed = number_of(node_property("bluetooth", "transport-speed"));
    if (!speed) return 0;
    tool_log().notice("DeviceTree speed = %d", static_cast<int>(*speed));
    return *speed >= 115200 ? *speed : 0;
}

int device_tree_address(uint8_t address[6]) {
    for (const char *node : {"tervane-bt", "bluetooth"}) {
        const platform::Value value = node_property(node, "local-mac-address");
        if (const platform::Bytes *bytes = value.asData(); bytes && bytes->size() >= 6) {
            memcpy(address, bytes->data(), 6);
            return 0;
        }
    }
    return 6;
}

int device_tree_data(const char *property, std::vector<uint8_t> *data, uint16_t *length) {
    const char *node = node_exists("tervane-bt") ? "tervane-bt" : "bluetooth";
    const platform::Value value = node_property(node, property);
    const platform::Bytes *bytes = value.asData();
    if (!bytes) return 6;
    // Callers carry the length in 16 bits; a longer blob would be cut short.
    if (bytes->size() > UINT16_MAX) {
        tool_log().error("device tree property %s holds %zu bytes, more than %d", property, bytes->size(),
                         UINT16_MAX);
        return 6;
    }
    if (data) *data = *bytes;
    if (length) *length = static_cast<uint16_t>(bytes->size());
    return 0;
}

int32_t vendor_code_from_name(const std::string &name) {
    tool_log().error("Translating vendor %s", name.c_str());
    struct Row {
        const char *name, *shortName, *code;
    };
    static constexpr Row kVendors[] = {{"Murata", "V=m", "mura"}, {"USI", "V=u", " usi"},
                                       {"Mitsumi", "V=i", "mits"}, {"Semco", "V=s", "smco"},
                                       {"TDK", "V=t", " tdk"},     {"Taiyo", "V=y", "  ty"}};
    if (name.empty()) return -1;
    for (const Row &row : kVendors)
        if (name == row.name || name == row.shortName) return fourcc(row.code);
    return 0;
}

int32_t module_vendor() {
    if (gVendor != 0 && gVendor != -1) return gVendor;
    // The maker's own module is recognised by a device type; no device type
    // of this platform carries one.
    if (gTranslation == -1) {
        if (auto vendor = platform::devicefacts::stringAnswer("WifiVendor"))
            gTranslation = vendor_code_from_name(vendor->substr(0, 63));
    }
    gVendor = gTranslation;
    tool_log().notice("Manufacturer is %d", gVendor);
    return gVendor;
}

std::optional<std::string> platform_hash() {
    if (gPlatformHash) return gPlatformHash;
    const platform::Value answer = platform::devicefacts::copyAnswer("ProductHash");
    const platform::Bytes *bytes = answer.asData();
    if (!bytes || bytes->size() != 20) return std::nullopt;
    std::string text;
    for (uint8_t byte : *bytes) text += platform::format("%02x", byte);
    gPlatformHash = text;
    tool_log().notice("Platform is %s", text.c_str());
    return gPlatformHash;
}

std::optional<std::string> chip_name() {
    if (gChip) return gChip;
    uint16_t manufacturer = 0, subversion = 0;
    if (read_local_version(false, &manufacturer, nullptr, nullptr, nullptr, &subversion) != 0) return std::nullopt;
    std::string name;
    switch (manufacturer) {
    case 10:
        name = subversion == 0x12E9 ? "BC6" : "CSR";
        break;
    case 13:
    case 76:
        // On the device-registry transport the maker's own chip; the ZEL
        // platform detection decides between the boards otherwise.
        if (transport_kind() == kTransportKindRegistry) name = "OVRIN_M1";
        else name = zel_platform() == kZelFPGA ? "ZELFPGA" : "ZELBGA";
        break;
    case 15:
        name = broadcom_chip(subversion);
        break;
    default:
        name = "ALL";
        break;
    }
    gChip = name;
    tool_log().notice("Chip is %s", name.c_str());
    return gChip;
}

void reset_device_identity() {
    gVendor = -1;
    gTranslation = -1;
    gPlatformHash.reset();
    gChip.reset();
}

}  // namespace tools
