#pragma once
// powersaverd's daemon object: the privileged half of the shell's power-saving
// mode and display settings. Over "com.ovrin.whirlen.powersaverd" it sets the
// power-management unit's boot properties, keeps the display and screen-on
// variables in NVRAM, erases them, and in store demo mode sets the power
// source's charge path and limits. Only peers holding the service's
// entitlement with a true value are served.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/proxy/connection.h"
#include "platform/proxy/interface.h"
#include "platform/proxy/listener.h"
#include "platform/runtime/runtime.h"

namespace sys {

inline constexpr const char *kEcoModeServiceName = "com.ovrin.whirlen.powersaverd";
inline constexpr const char *kEcoModeEntitlement = "com.ovrin.whirlen.powersaverd";
inline constexpr const char *kWHLEcoModeDaemonNBXDelegate = "WHLEcoModeDaemonNBXDelegate";
// The error a completion gets when the power-management unit is missing or
// one of its properties cannot be set; the code is the registry's status.
inline constexpr const char *kEcoModeErrorDomain = "com.ovrin.whirlen.powersaverd";

inline constexpr const char *kNVRAM24hModeKey = "quav-24h-mode";
inline constexpr const char *kNVRAMDisplayRotationKey = "display-rotation";
inline constexpr const char *kNVRAMUtcOffsetKey = "utc-offset";
inline constexpr const char *kNVRAMScreenOnTimeKey = "screen-on-time";
inline constexpr const char *kNVRAMPowerPathKey = "pwr-path";

std::shared_ptr<platform::proxy::Interface> WHLEcoModeDaemonNBXDelegateInterface();

// The new "screen-on-time" sum: the stored text's integer (a data value; a
// missing one counts as 0, any other type too, setting *unexpected) plus
// the duration, held at the limits of a long.
long EcoModeScreenOnSum(const platform::Value &stored, int32_t duration, bool *unexpected = nullptr);

class WHLEcoModeDaemon : public platform::runtime::QFObject, public platform::proxy::ListenerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(WHLEcoModeDaemon, platform::runtime::QFObject)
    using Id = platform::runtime::Id;
    using Completion = std::function<void(Id error)>;

    // The one daemon object, created (and listening) on first use.
    static std::shared_ptr<WHLEcoModeDaemon> sharedInstance();
    // A daemon of its own listening on listener (tests; null: none).
    static std::shared_ptr<WHLEcoModeDaemon> createWithListener(std::shared_ptr<platform::proxy::Listener> listener);
    ~WHLEcoModeDaemon() override;

    // WHLEcoModeDaemonNBXDelegate.
    void nbxSetEcoModeThermalTrapCompletion(bool ecoMode, bool thermalTrap, Completion completion);
    void nbxSetInfo24hModeDeviceRotatedUpUtcOffsetCompletion(bool is24hMode, bool rotatedUp, int32_t utcOffset,
                                                             Completion completion);
    void nbxSet24hMode(bool is24hMode);
    void nbxSetDeviceRotatedUp(bool rotatedUp);
    void nbxSetUtcOffset(int32_t utcOffset);
    void nbxObliterateSettings(Completion completion);
    void nbxAddScreenOnDuration(int32_t duration);
    void nbxUpdatePowerSettingsForDemoModeWithChargeThrottlingChargeLimitVoltage(bool chargeThrottling,
                                                                                 int32_t chargeLimitVoltage);

    bool listenerShouldAcceptNewConnection(const std::shared_ptr<platform::proxy::Listener> &listener,
                                           const std::shared_ptr<platform::proxy::Connection> &connection) override;

    // Whether a companion is paired; the paired-device registry's answer by
    // default (tests give their own).
    void setPairedCheck(std::function<bool()> check);
    std::shared_ptr<platform::proxy::Listener> nbxListener() const { return nbxListener_; }
    size_t clientCount();

    // Starts the listener on the service name; false when it cannot listen.
    bool nbxStartListener(std::shared_ptr<platform::proxy::Listener> listener = nullptr);

  private:
    void writeDisplayVariable(const char *key, long value);
    bool companionPaired();

    std::shared_ptr<platform::proxy::Listener> nbxListener_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<platform::proxy::Connection>> nbxClients_;
    std::function<bool()> pairedCheck_;
    // The screen-on sum is read and written back: one addition at a time,
    // whichever connection's queue it comes from.
    std::mutex screenOnMutex_;
};

}  // namespace sys
