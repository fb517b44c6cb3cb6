#pragma once
// Fixed answers about what this device supports, the OS version, and the
// debug-logging switch ACPLoggingEnabled that guards the daemon's debug lines
// (boolean "ACPLogging", from the daemon's defaults and the suite
// "com.ovrin.Preferences"; reread on
// "com.ovrin.acpd.LoggingPreferencesChangedNotification").

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "accessory/session/logging.h"

namespace accessory {

class Acp2Platform {
  public:
    static Acp2Platform &GetInstance();

    void loadLoggingPreferences();
    // Read from any queue; a stale answer only affects logging.
    bool ACPLoggingEnabled() const { return _ACPLoggingEnabled.load(std::memory_order_relaxed); }

    // The device-facts "ProductVersion", none when it has no string answer.
    std::optional<std::string> OSVersion() const;
    // The device-facts boolean "slatrel" (tablets).
    static bool IsSlatrel();
    // "Media/Melisto_Control/Device" under the shared-resources folder.
    static std::string accessoryHomeDirectory();

    bool SupportRestoreVolumeOnExit() const { return false; }
    bool SupportNestedPlaylist() const { return true; }
    bool SupportsSavantMixes() const { return true; }
    bool SupportsMelistoU() const { return true; }
    bool SupportsVideoBrowsing() const { return true; }
    bool SupportsDisplayPort() const { return false; }
    bool SupportsDisplayPortToHDMI() const { return SupportsDisplayPort(); }
    bool SupportsApplicationAutolaunch() const { return true; }
    bool SupportsAccessibilityOverAcp() const { return true; }
    bool SupportsAccessibilityPreference() const { return true; }
    bool SupportsAccessibilityHelptap() const { return true; }
    bool SupportsSavantPlaylist() const { return true; }
    // The device-facts boolean "DeviceSupports9Pin".
    bool HasQ31() const;
    bool HasVideoOut() const { return true; }
    bool HasLineIn() const { return false; }
    bool HasLineOut() const { return true; }
    bool HasUSBDigitalAudioIn() const { return true; }
    bool HasUSBDigitalAudioOut() const { return true; }
    bool SupportsUSBHostMode() const { return true; }
    bool SupportsUSBHostModeAudioOutput() const { return true; }
    bool SupportsUSBHostModeAudioInput() const { return true; }

    Acp2Platform();  // loads the preferences; GetInstance also observes their changes
    ~Acp2Platform();
    Acp2Platform(const Acp2Platform &) = delete;
    Acp2Platform &operator=(const Acp2Platform &) = delete;

  private:
    std::atomic<bool> _ACPLoggingEnabled{false};
    int notifyToken_ = -1;
};

// A debug line of the daemon, written only while ACPLoggingEnabled is on.
template <class... A>
void Acp2LogDebug(int category, std::string_view fmt, const A &...args) {
    if (Acp2Platform::GetInstance().ACPLoggingEnabled()) Acp2Log(category, "#green", fmt, args...);
}
}  // namespace accessory
