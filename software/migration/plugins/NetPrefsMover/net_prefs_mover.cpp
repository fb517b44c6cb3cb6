/*
 * Brings stored Wi-Fi preferences up to version 6 by running the steps from the stored version on,
 * then clears internal settings and powers the Wi-Fi devices on each run. One client is created
 * per run and passed by reference to the steps, which change networks as copies and hand them back
 * with updateNetwork. The new version is written after all of them, so a run cut short starts
 * again from the old one. Steps return nothing; problems that are noticed go to the log and the
 * migration still reports success.
 */
#include "software/migration/plugins/NetPrefsMover/net_prefs_mover.h"

#include <cstdint>

#include "platform/devicefacts/device_facts.h"
#include "platform/log/log.h"
#include "platform/prefs/prefs.h"
#include "platform/sysconfig/sysconfig.h"

namespace software {

namespace {

using platform::Value;
namespace wifi = platform::wifi;

// Created on first use and never deleted, so it stays valid while other static objects are being
// destroyed.
const platform::log::Handle &console() {
    static auto *h = new platform::log::Handle("com.ovrin.NetPrefsMover", "console");
    return *h;
}

// A value that gives no boolean, such as a missing preference, counts as false.
bool readsTrue(const Value &v) {
    const auto b = v.asBool();
    return b && *b;
}

// No answer counts as not internal, so the internal settings are then cleared.
bool internalInstall() { return platform::devicefacts::boolAnswer("ovrin-internal-install").value_or(false); }

// The stored version as a 32-bit integer (its low bits); a missing one is 0.
// A real counts as the integer it truncates to, and one past any integer
// (or no number at all) as no version: converted as it stands it is
// undefined.
int32_t storedVersion(const Value &v) {
    uint64_t bits = 0;
    if (v.isReal()) {
        const double d = v.realValue();
        // Written as a negated range so that NaN, which fails both comparisons, is turned away
        // too.
        if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return 0;
        // Goes through the signed type first, because converting a negative real straight to
        // unsigned is undefined. 3.9 becomes 3.
        bits = static_cast<uint64_t>(static_cast<int64_t>(d));
    } else if (v.isNumber()) {
        bits = v.isInt() ? static_cast<uint64_t>(v.intValue()) : v.uintValue();
    }
    // Keeps the low 32 bits: 4294967300, which is 2^32 + 4, reads as version 4, and -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(bits));
}

}  // namespace

bool NetPrefsMover::performMigration() {
    auto manager = wifi::Client::create(wifi::kClientTypeNormal);
    // Without a client nothing is changed, the version included, yet the result is true and the
    // migration does not count as failed.
    if (!manager) {
        console().error("failed to create wifi manager client");
        return true;
    }
    const int32_t old = storedVersion(manager->copyProperty(wifi::kPreferencesVersionProperty));
    // Separate ifs, not an else chain, let one step lead to the next: a stored 3 goes through 4
    // and 5 to 6. A value outside 0 to 5 matches no step and is written back as it is. A new step
    // goes at the end and must raise the version by one.
    int32_t version = old;
    // Each row from the stored version on runs, and every later one too.
    if (version == 0) {
        disableAutoJoinAdhocNetworks(*manager);
        version = 1;
    }
    if (version == 1) {
        disableAskToJoin(*manager);
        version = 2;
    }
    if (version == 2) {
        disableWow(*manager);
        removeNetworkChannelList(*manager);
        removeDefaultAcceptedTypeLEAP(*manager);
        version = 3;
    }
    if (version == 3) {
        patchHiddenNetworks(*manager);
        migratePreferencesToWiFiDomain(*manager);
        version = 4;
    }
    if (version == 4) {
        manager->removeOrphanedNetworkSets();
        version = 5;
    }
    if (version == 5) {
        patchCaptiveBypassNetworks(*manager);
        version = 6;
    }
    // Outside the version steps, so these two run even when the version is already 6.
    resetInternalSettings(*manager);
    turnWiFiOn(*manager);
    manager->setProperty(wifi::kPreferencesVersionProperty, Value(int64_t(version)));
    console().notice("NetPrefsMover: updated preferences version from %d to %d", old, version);
    return true;
}

void NetPrefsMover::disableAutoJoinAdhocNetworks(Manager &manager) {
    for (wifi::Network n : manager.knownNetworks()) {
        if (!n.isAdHoc()) continue;
        // `n` is a copy; without updateNetwork the change would be lost at the end of the loop
        // pass.
        n.setState(0);
        manager.updateNetwork(n);
    }
}

void NetPrefsMover::disableAskToJoin(Manager &manager) { manager.setAssociationMode(1); }

void NetPrefsMover::disableWow(Manager &manager) { manager.setProperty(wifi::kEnhancedWoWProperty, Value()); }

void NetPrefsMover::removeNetworkChannelList(Manager &manager) {
    for (wifi::Network n : manager.knownNetworks()) {
        n.setProperty(wifi::kChannelListKey, Value());
        manager.updateNetwork(n);
    }
}

void NetPrefsMover::removeDefaultAcceptedTypeLEAP(Manager &manager) {
    for (wifi::Network n : manager.knownNetworks()) {
        if (!n.isEAP() || n.isFromProfile()) continue;
        const Value types = n.property(wifi::kAcceptEAPTypesKey);
        if (!types.isArray()) continue;
        // Works on a copy of the list. It is written back even when nothing was taken out, and a
        // list that held LEAP alone is stored as an empty array.
        Value::Array kept = *types.asArray();
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->isNumber() && !it->isReal() && it->intValue(-1) == wifi::kEAPTypeLEAP) {
                // erase invalidates the iterator, so the loop has to end here; the first match is
                // the one removed.
                kept.erase(it);
                break;
            }
        }
        n.setProperty(wifi::kAcceptEAPTypesKey, Value(std::move(kept)));
        manager.updateNetwork(n);
    }
}

void NetPrefsMover::patchHiddenNetworks(Manager &manager) {
    std::vector<wifi::Network> networks = manager.knownNetworks();
    // Sorting comes first because the loop keeps the flag by position: the first three hidden
    // networks stay directed and later ones lose it. With five hidden ones, two are changed and
    // the log shows 5, the number found.
    wifi::sortByLastUse(networks);
    int hidden = 0;
    for (wifi::Network &n : networks) {
        if (!n.isDirected()) continue;
        if (++hidden <= 3) continue;
        n.setDirected(false);
        manager.updateNetwork(n);
    }
    console().notice("%s #%d", std::string("-[NetPrefsMover patchHiddenNetworks:]"), hidden);
}

void NetPrefsMover::migratePreferencesToWiFiDomain(Manager &manager) {
    namespace prefs = platform::prefs;
    const struct {
        const char *key, *property;
    } moved[] = {
        {"WiFiSettingsLogging", wifi::kSettingsLoggingEnabledProperty},
        {"WiFiATJPickerLogging", wifi::kATJPickerLoggingEnabledProperty},
        {"HDWiFiDontAskShown", wifi::kATJPickerDontAskShownProperty},
    };
    for (const auto &m : moved) {
        // A stored true is carried over; false or missing leaves the new property alone. The old
        // key goes in either case, so the value has to be read before the removal.
        if (readsTrue(prefs::copyValue(kNetPrefsDomain, m.key))) manager.setProperty(m.property, Value(true));
        prefs::removeValue(kNetPrefsDomain, m.key);
    }
    prefs::removeValue(kNetPrefsDomain, "ShowUnprovisionedHS20Networks");
    prefs::removeValue(kNetPrefsDomain, "WiFiKnownNetworks");
    // The result is logged and nothing more: the version moves on to 4 even if the removals could
    // not be written.
    const bool synced = prefs::synchronize(kNetPrefsDomain);
    console().notice("%s: %s", std::string("-[NetPrefsMover migratePreferencesToWiFiDomain:]"),
                     std::string(synced ? "successful" : "failed"));
}

void NetPrefsMover::patchCaptiveBypassNetworks(Manager &manager) {
    for (wifi::Network n : manager.knownNetworks()) {
        if (n.isFromProfile() || n.isFromCarrierBundle()) continue;
        n.setProperty(wifi::kCaptiveBypassKey, Value());
        manager.updateNetwork(n);
    }
}

void NetPrefsMover::resetInternalSettings(Manager &manager) {
    const std::string method = "-[NetPrefsMover resetInternalSettings:]";
    if (internalInstall()) {
        console().notice("%s: skip it for internal builds...", method);
        return;
    }
    platform::prefs::removeValue(kHomeDeckDomain, "HDShowRSSI");
    const bool synced = platform::prefs::synchronize(kHomeDeckDomain);
    console().notice("%s: %s", method, std::string(synced ? "successful" : "failed"));
    // Two of these, the settings and picker logging, may have been set by
    // migratePreferencesToWiFiDomain earlier in the same run. They last on internal installs
    // alone, where this method returns before reaching them.
    for (const char *property :
         {wifi::kShowUnprovisionedHS20Property, wifi::kShowKnownNetworksUIProperty, wifi::kLoggingEnabledProperty,
          wifi::kDriverLoggingEnabledProperty, wifi::kFileLoggingEnabledProperty,
          wifi::kFileLoggingProtectionClassProperty, wifi::kSettingsLoggingEnabledProperty,
          wifi::kATJPickerLoggingEnabledProperty})
        manager.setProperty(property, Value());
}

void NetPrefsMover::turnWiFiOn(Manager &manager) {
    auto radios = platform::sysconfig::Preferences::create(kNetPrefsSysconfigClient, wifi::kRadiosStoreFile);
    // If the store cannot be opened, or the key is missing or not a boolean, airplane mode counts
    // as off and the devices are powered on.
    if (radios) {
        const Value airplane = radios->getValue(wifi::kAirplaneModeKey);
        if (airplane.isBool() && airplane.boolValue()) {
            console().notice("NetPrefsMover: in airplane mode, not turning WiFi on");
            return;
        }
    }
    for (const std::string &device : manager.devices()) manager.setDevicePower(device, true);
}

PLATFORM_RUNTIME_REGISTER(NetPrefsMover) {}

}  // namespace software
