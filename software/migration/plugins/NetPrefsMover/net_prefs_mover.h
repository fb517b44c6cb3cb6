#pragma once
// NetPrefsMover: after an upgrade, brings the wireless manager's stored
// preferences up to version 6 one step at a time, then clears the
// internal-only settings (customer installs) and powers the interface on
// unless airplane mode is on.

#include <memory>
#include <string>

#include "platform/migration/data_class_migrator.h"
#include "platform/wifi/wifi.h"

namespace software {

inline constexpr int kNetPrefsCurrentVersion = 6;
inline constexpr const char *kNetPrefsDomain = "com.ovrin.preferences";
inline constexpr const char *kHomeDeckDomain = "com.ovrin.homedeck";
inline constexpr const char *kNetPrefsSysconfigClient = "com.ovrin.wifi.manager";

class NetPrefsMover : public platform::migration::DataClassMigrator {
  public:
    PLATFORM_RUNTIME_CLASS(NetPrefsMover, platform::migration::DataClassMigrator)

    std::string dataClassName() const override { return "WiFiManager"; }
    float estimatedDuration() const override { return 10.0f; }
    float migrationProgress() const override { return -1.0f; }
    bool performMigration() override;

    using Manager = platform::wifi::Client;
    void disableAutoJoinAdhocNetworks(Manager &manager);
    void disableAskToJoin(Manager &manager);
    void disableWow(Manager &manager);
    void removeNetworkChannelList(Manager &manager);
    void removeDefaultAcceptedTypeLEAP(Manager &manager);
    void patchHiddenNetworks(Manager &manager);
    void migratePreferencesToWiFiDomain(Manager &manager);
    void patchCaptiveBypassNetworks(Manager &manager);
    void resetInternalSettings(Manager &manager);
    void turnWiFiOn(Manager &manager);
};

}  // namespace software
