#include "accessory/session/shared_helpers.h"

#include <strings.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <random>

#include "accessory/session/logging.h"
#include "accessory/session/preferences.h"
#include "platform/appregistry/app_registry.h"

namespace accessory {
namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Model numbers of the maker's own accessories.
constexpr const char *kHiddenModelNumbers[17] = {
    "OVR1001", "OVR1002", "OVR1003", "OVR1004", "OVR1005", "OVR1006", "OVR1007", "OVR1008", "OVR1009",
    "OVR1010", "OVR1011", "OVR1012", "OVR1013", "OVR1014", "OVR1015", "OVR1016", "OVR1017",
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

}  // namespace

uint8_t Acp2ConnectionIDTagForDaemon(std::string_view identifier) {
    if (equalsIgnoringCase(identifier, "com.ovrin.acpd")) return 1;
    if (equalsIgnoringCase(identifier, "com.ovrin.accylinkd")) return 2;
    Acp2Log(kAcp2LogCategoryCore, "#red", "%s:%s unknown daemon %s creating connectionID", "shared_helpers.cpp",
            "Generate32BitConnectionID", identifier);
    return 0xFF;
}

uint32_t Acp2ConnectionIDAfter(uint32_t previous, uint8_t tag) {
    uint32_t next = previous + (((previous & 0xFFFFFF) == 0xFFFFFF) ? 2 : 1);
    return (next & 0xFFFFFF) | (static_cast<uint32_t>(tag) << 24);
}

uint32_t Generate32BitConnectionID() {
    // Connections are made from the ports' link queues and the IPC queue, so
    // the counter moves atomically.
    static std::atomic<uint32_t> counter{[] {
        std::random_device rd;
        return static_cast<uint32_t>(rd());
    }()};
    uint8_t tag = Acp2ConnectionIDTagForDaemon(Acp2MainBundleIdentifier());
    uint32_t previous = counter.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = Acp2ConnectionIDAfter(previous, tag);
    } while (!counter.compare_exchange_weak(previous, next, std::memory_order_relaxed));
    return next;
}

bool isApplicationInstalled(const char *bundleIdentifier) {
    if (!bundleIdentifier || !*bundleIdentifier) return false;
    return platform::appregistry::applicationForBundleID(bundleIdentifier).has_value();
}

bool shouldHideAccessoryFromSettings(const char *modelNumber) {
    if (!modelNumber || !*modelNumber) return false;
    for (const char *model : kHiddenModelNumbers)
        if (equalsIgnoringCase(modelNumber, model)) return true;
    return false;
}

bool isAccessoryUsageLoggingEnabled() { return Acp2GetPreferenceBool("com.ovrin.accycarrierd", "Verdessa"); }

std::string convertQFDataToHexString(const platform::Bytes &data, std::string_view fmt) {
    std::string out;
    for (uint8_t b : data) out += platform::format(fmt, b);
    return out;
}

std::optional<platform::Bytes> convertQFStringToQFData(const std::string *string) {
    if (!string) {
        Acp2CoreLog(platform::log::Level::Error, "ERROR: %s called with nil string", "convertQFStringToQFData");
        return std::nullopt;
    }
    platform::Bytes out(string->size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(hexDigit((*string)[2 * i]) << 4 | hexDigit((*string)[2 * i + 1]));
    return out;
}

int64_t getPreferenceIntegerValue(std::string_view domain, std::string_view key) {
    platform::Value v = Acp2CopyPreferenceValue(domain, key);
    if (auto i = v.asInt()) return *i;
    if (auto u = v.asUInt()) return static_cast<int64_t>(*u);
    if (auto b = v.asBool()) return *b ? 1 : 0;
    if (v.isReal()) {
        double d = v.realValue();
        if (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) return static_cast<int64_t>(d);
    }
    return 0;
}

}  // namespace accessory
