/*
 * Answers questions about the installation and its pairing from preferences, the paired-device
 * registry and device facts, and writes and reads the pairing string. KWTrestloMagicCodeString
 * joins six fields with "--" and KWAdvertisingInfoFromPayload splits and checks them, so the two
 * must agree on field order, tail and limits. Either one reports failure only by an empty result,
 * a string or a null Value. The attribute controller makes resource names from device facts, with
 * a default for each fact that has no answer.
 */
#include "platform/setuplink/setup_link_functions.h"

#include <cctype>

#include "platform/devicefacts/device_facts.h"
#include "platform/devicefacts/os_variant.h"
#include "platform/pairing/paired_device_registry.h"
#include "platform/prefs/prefs.h"

namespace platform::setuplink {
namespace {

int64_t factOr(const char *key, int64_t fallback) { return devicefacts::intAnswer(key).value_or(fallback); }

constexpr const char *kMagicCodeTail = "2&&2.2.2";
// 48 bytes are 96 hex digits in the string; writer and reader both apply this limit.
constexpr size_t kMaxKeyBytes = 48;

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Accepts one to four decimal digits, so 0 to 9999, which cannot overflow. Signs and spaces are
// refused; leading zeros are not, so "0007" gives 7.
std::optional<int64_t> smallNumber(const std::string &text) {
    if (text.empty() || text.size() > 4) return std::nullopt;
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

bool KWIsInternalInstall() { return osvariant::hasInternalContent("com.ovrin.PairingGuide"); }

bool KWHasPairedDevice() { return !pairing::TRPairedDeviceRegistry::sharedInstance()->getPairedDevices().empty(); }

bool KWPairedSyncComplete() { return prefs::copyValue(kPairedSyncDomain, "InitialSyncComplete").boolValue(); }

int64_t KWPairingGlobalProgress() {
    const int64_t p = prefs::copyValue(kPairedSyncDomain, "GlobalProgress").intValue(0);
    // A missing value counts as 0, and stored values outside the range are clamped: -5 gives 0 and
    // 140 gives 100.
    return p < 0 ? 0 : p > 100 ? 100 : p;
}

bool KWLogPerformanceMetrics() {
    return KWIsInternalInstall() && prefs::copyValue(kSetupLinkPreferencesDomain, "LogPerformanceMetrics").boolValue();
}

int64_t KWVersionNumber() { return 1; }

std::string KWStringRepresentationFromInteger(int64_t value) {
    // One character in base 36: 9 gives "9", 10 gives "A" and 35 gives "Z". Anything outside 0 to
    // 35 gives an empty string.
    if (value < 0 || value > 35) return {};
    return std::string(1, value < 10 ? char('0' + value) : char('A' + value - 10));
}

// Key bytes 0A FF, name "Ab1", material 1 and size 2 give "1--1--Ab1--0AFF--2--2&&2.2.2". For
// KWAdvertisingInfoFromPayload to read the string back, the name must be 1 to 16 ASCII letters or
// digits and both numbers at most 9999.
std::string KWTrestloMagicCodeString(const Bytes &oobKey, const std::string &advertisingName, int64_t material,
                                     int64_t internalSize) {
    if (oobKey.empty() || oobKey.size() > kMaxKeyBytes || advertisingName.empty() || material < 0 || internalSize < 0)
        return {};
    static const char *kHex = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : oobKey) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    std::string s = std::to_string(KWVersionNumber()) + "--" + std::to_string(material) + "--" + advertisingName + "--" +
                    hex + "--" + std::to_string(internalSize) + "--" + kMagicCodeTail;
    if (s.size() > kTrestloMagicCodeMaxLength) return {};
    return s;
}

Value KWAdvertisingInfoFromPayload(const std::string &payload) {
    if (payload.empty() || payload.size() > kTrestloMagicCodeMaxLength) return {};
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() < 6) {
        size_t end = payload.find("--", start);
        // The sixth field takes all that remains, so a surplus "--" ends up in it and fails the
        // comparison with the tail. Too few separators leave fewer than six fields, which is
        // refused as well.
        if (fields.size() == 5 || end == std::string::npos) {
            fields.push_back(payload.substr(start));
            break;
        }
        fields.push_back(payload.substr(start, end - start));
        start = end + 2;
    }
    if (fields.size() != 6 || fields[5] != kMagicCodeTail) return {};
    // The version only has to be a small number; it is passed on in the result and not compared
    // with KWVersionNumber().
    auto version = smallNumber(fields[0]), material = smallNumber(fields[1]), size = smallNumber(fields[4]);
    if (!version || !material || !size) return {};
    const std::string &name = fields[2];
    if (name.empty() || name.size() > 16) return {};
    // The cast to unsigned char is needed because isalnum is undefined for negative values, which
    // a plain char above 127 may have.
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) return {};
    const std::string &hex = fields[3];
    // An even count is required since the loop below reads digits in pairs and would otherwise
    // index past the last one.
    if (hex.empty() || hex.size() % 2 || hex.size() > 2 * kMaxKeyBytes) return {};
    Bytes key;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        // Digits of either case are taken, so "0aff" and "0AFF" give the same key, though writing
        // it again yields upper case.
        if (hi < 0 || lo < 0) return {};
        key.push_back(uint8_t(hi << 4 | lo));
    }
    Value info = Value::dictionary();
    info.set(KWTrestloVersionKey, *version);
    info.set(KWTrestloMaterialKey, *material);
    info.set(KWTrestloAdvertisingNameKey, name);
    info.set(KWTrestloOOBKeyKey, key);
    info.set(KWTrestloInternalSizeKey, *size);
    return info;
}

std::shared_ptr<KWTrestloZidizAttributeController> KWTrestloZidizAttributeController::sharedController() {
    // A function-local static is initialised once, even when several threads make the first call
    // together, and all callers share that one object.
    static const auto shared = std::make_shared<KWTrestloZidizAttributeController>();
    return shared;
}

int64_t KWTrestloZidizAttributeController::material() const { return factOr("DeviceEnclosureMaterial", 1); }
int64_t KWTrestloZidizAttributeController::internalSize() const { return factOr("DeviceInternalSize", 2); }
int64_t KWTrestloZidizAttributeController::edition() const { return factOr("DeviceEdition", 1); }
int64_t KWTrestloZidizAttributeController::hardwareBehavior() const { return factOr("DeviceHardwareBehavior", 0); }

std::string KWTrestloZidizAttributeController::resourceStringForAttributes(const std::string &resource,
                                                                          uint64_t attributes) const {
    return resourceStringMaterialSizeForAttributes(resource, material(), internalSize(), attributes);
}

std::string KWTrestloZidizAttributeController::resourceStringMaterialSizeForAttributes(const std::string &resource,
                                                                                      int64_t material, int64_t size,
                                                                                      uint64_t attributes) const {
    // Each of the three low bits adds one suffix, in the fixed order m, e, s: "face" with
    // attributes 5, material 1 and size 2 becomes "face-m1-s2". Material and size come from the
    // caller, but the edition is read from this device.
    std::string name = resource;
    if (attributes & 1) name += "-m" + std::to_string(material);
    if (attributes & 2) name += "-e" + std::to_string(edition());
    if (attributes & 4) name += "-s" + std::to_string(size);
    return name;
}

std::shared_ptr<KWAutomationUtilManager> KWAutomationUtilManager::sharedManager() {
    static const auto shared = std::make_shared<KWAutomationUtilManager>();
    return shared;
}

}  // namespace platform::setuplink
