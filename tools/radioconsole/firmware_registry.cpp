#include "tools/radioconsole/firmware_registry.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "tools/radioconsole/device_identity.h"
#include "tools/radioconsole/interpreter.h"
#include "tools/radioconsole/transport.h"
#include "tools/radioconsole/vendor_common.h"

namespace tools {
namespace {

struct Registry {
    std::vector<FirmwareEntry> entries;
    int selected = -1;
    std::map<std::string, std::array<uint8_t, kRegulatorySize>> regulatory;
    std::string currentFirmware;
};

// Filled before main by the built-in table and never destroyed, since
// registrations may run from static initialisers.
Registry &registry() {
    static Registry *instance = new Registry();
    return *instance;
}

const char *const kSequenceWords[] = {"", "boot", "init", "deepsleep"};

// Runs the script's lines quietly; false when it cannot be opened.
bool run_script_quietly(const std::string &path) {
    FILE *file = fopen(path.c_str(), "re");
    if (!file) return false;
    char line[1024];
    while (fgets(line, sizeof line, file)) {
        const size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n') line[length - 1] = '\0';
        if (line[0] != '\0') execute_line(line, nullptr);
    }
    fclose(file);
    return true;
}

}  // namespace

int register_firmware(const std::string &platform, const std::string &chip, const std::string &vendor,
                      SequenceRoutine boot, SequenceRoutine init, SequenceRoutine deepsleep,
                      const std::string &firmware, uint32_t imageSize, const uint8_t *image) {
    Registry &r = registry();
    if (r.entries.size() >= kMaxFirmwareEntries) {
        tool_log().error("Out of memory, can't add %s_%s_%s.", platform.c_str(), chip.c_str(), vendor.c_str());
        return kFirmwareRegistryFull;
    }
    FirmwareEntry entry;
    entry.platform = platform;
    entry.chip = chip;
    entry.vendor = vendor;
    entry.firmware = firmware;
    entry.imageSize = imageSize;
    entry.image = image;
    entry.boot = std::move(boot);
    entry.init = std::move(init);
    entry.deepsleep = std::move(deepsleep);
    r.entries.push_back(std::move(entry));
    return 0;
}

size_t firmware_entry_count() { return registry().entries.size(); }

int find_firmware(const std::string &platform, const std::optional<std::string> &chip, const std::string &vendor) {
    Registry &r = registry();
    if (r.selected >= 0) return r.selected;
    for (size_t i = 0; i < r.entries.size(); ++i) {
        const FirmwareEntry &e = r.entries[i];
        if (e.platform != platform || (chip && e.chip != *chip) || (e.vendor != vendor && e.vendor != "ALL")) continue;
        if (chip) r.selected = static_cast<int>(i);
        return static_cast<int>(i);
    }
    return -1;
}

long read_firmware_image(size_t count, uint8_t *buffer) {
    const auto hash = platform_hash();
    if (!hash) return -1;
    const int index = find_firmware(*hash, chip_name(), module_vendor_name(module_vendor()));
    if (index < 0) return -1;
    FirmwareEntry &entry = registry().entries[static_cast<size_t>(index)];
    if (entry.cursor >= entry.imageSize) {
        entry.cursor = 0;
        return 0;
    }
    const size_t n = std::min(count, entry.imageSize - entry.cursor);
    memcpy(buffer, entry.image + entry.cursor, n);
    entry.cursor += n;
    return static_cast<long>(n);
}

void rewind_firmware_image() {
    Registry &r = registry();
    if (r.selected >= 0) r.entries[static_cast<size_t>(r.selected)].cursor = 0;
}

std::optional<std::string> selected_firmware_name() {
    const auto hash = platform_hash();
    if (!hash) return std::nullopt;
    const int index = find_firmware(*hash, chip_name(), module_vendor_name(module_vendor()));
    if (index < 0) return std::nullopt;
    return registry().entries[static_cast<size_t>(index)].firmware;
}

std::string current_firmware_name() { return registry().currentFirmware; }
void set_current_firmware_name(const std::string &name) { registry().currentFirmware = name.substr(0, 1023); }

int register_regulatory(const std::string &platform, const uint8_t blob[kRegulatorySize]) {
    std::array<uint8_t, kRegulatorySize> copy;
    memcpy(copy.data(), blob, kRegulatorySize);
    registry().regulatory.emplace(platform, copy);  // the first one stays
    tool_log().debug("Regulatory data added for %s", platform.c_str());
    return 0;
}

int copy_regulatory(const std::string &platform, uint8_t blob[kRegulatorySize]) {
    const auto found = registry().regulatory.find(platform);
    if (found == registry().regulatory.end()) {
        tool_log().notice("Regulatory data for %s does not exist", platform.c_str());
        return kRegulatoryMissing;
    }
    memcpy(blob, found->second.data(), kRegulatorySize);
    return 0;
}

const char *module_vendor_name(int32_t code) {
    switch (code) {
    case kVendorMurata: return "MUR";
    case kVendorTDK: return "TDK";
    case kVendorUSI: return "USI";
    case kVendorMitsumi: return "MIT";
    case kVendorSemco: return "SMC";
    case kVendorTaiyo: return "TY";
    default: return "ALL";
    }
}

int run_sequence(int sequence) {
    const auto hash = platform_hash();
    if (!hash) return kSequenceNoFirmware;
    const std::optional<std::string> chip = chip_name();
    int32_t vendor = module_vendor();

    // Vendor and internal builds may replace a sequence by a script file.
    const auto release = platform::devicefacts::stringAnswer("ReleaseType");
    if (release && (*release == "Vendor" || *release == "Internal") && sequence >= 1 && sequence <= 3) {
        const std::string path = platform::paths::resolve(
            platform::format("/etc/radioconsole/%s.%s.script", hash->c_str(), kSequenceWords[sequence]));
        if (run_script_quietly(path)) return 0;
    }

    int index = find_firmware(*hash, chip, module_vendor_name(vendor));
    for (int attempt = 0; index < 0 && vendor == -1 && attempt < 10; ++attempt) {
        tool_log().notice("No WiFi - Iteration %d", attempt);
        pause_ms(500);
        vendor = module_vendor();
        index = find_firmware(*hash, chip, module_vendor_name(vendor));
    }
    if (index < 0) {
        tool_log().error("Error - no firmware for this platform.  Looking for %s %s %s", hash->c_str(),
                         chip.value_or("").c_str(), module_vendor_name(vendor));
        return vendor == -1 ? kSequenceVendorUnknown : kSequenceNoFirmware;
    }
    if (sequence < 1 || sequence > 3) return kSequenceBadNumber;
    FirmwareEntry &entry = registry().entries[static_cast<size_t>(index)];
    SequenceRoutine &routine = sequence == 1 ? entry.boot : sequence == 2 ? entry.init : entry.deepsleep;
    if (!routine) return kSequenceNoRoutine;
    return routine(entry);
}

SequenceRoutine command_list(std::initializer_list<const char *> lines) {
    auto list = std::make_shared<std::vector<std::string>>(lines.begin(), lines.end());
    return [list](FirmwareEntry &) {
        int status = 0;
        for (const std::string &line : *list) {
            status = execute_line(line, nullptr);
            if (status != 0) return status;
        }
        return status;
    };
}

void reset_firmware_registry() {
    Registry &r = registry();
    r.entries.clear();
    r.selected = -1;
    r.regulatory.clear();
    r.currentFirmware.clear();
}

}  // namespace tools
