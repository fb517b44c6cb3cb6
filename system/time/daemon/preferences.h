#pragma once
// The time daemon's settings: the preference domain "com.ovrin.clocksyncd"
// over registered defaults (the lowest layer: a value stored in the domain
// always wins), and the device questions several defaults depend on.
// Getters read the store at every call, so a change is seen at once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace sys {

inline constexpr const char *kTMPreferencesDomain = "com.ovrin.clocksyncd";
// The device class of a set-top device.
inline constexpr const char *kTMHearthboxDeviceClass = "Hearthbox";
// The device-facts capability that the baseband and the application
// processor can share time.
inline constexpr const char *kTMBasebandTimeSyncCapability = "BasebandAPTimeSync";
// Whether a client running as root is admitted without the entitlement.
inline constexpr const char *kTMAuthorizeRootClientsKey = "AuthorizeRootClients";

// The first server line of an ntp.conf text: the server, the default one
// when the server lies in the default's domain, empty (no server) when the
// text does not start with a server line.
std::optional<std::string> TMParseNtpConf(std::string_view text, const std::string &defaultServer);

class TMPreferences {
  public:
    // Logs of the migration are posted to queue (the main queue when null).
    static std::shared_ptr<TMPreferences> initWithDefaults(std::string domain = kTMPreferencesDomain,
                                                           std::shared_ptr<platform::dispatch::Queue> queue = nullptr);

    bool isInternalBuild() const;
    bool isHearthbox() const;
    bool isWristlet() const;
    bool supportsBasebandAPTimeSync() const;
    bool shouldUseAccurateThresholdsByDefault() const { return isWristlet(); }

    std::string NTPServerAddress() const;
    std::string NTPServerPort() const;
    bool shouldFetchOnWake() const;
    bool shouldCorrectOnWake() const;
    bool shouldCorroborateTimeZones() const;
    double RTCMachSyncInterval() const;
    double RTCWakeUncertainty() const;
    double settimeofdayThreshold() const;
    bool shouldKeepAlive() const;
    bool isAutomaticTimeEnabled() const;
    void setAutomaticTimeEnabled(bool enabled);
    bool isAutomaticTimeZoneEnabled() const;
    void setAutomaticTimeZoneEnabled(bool enabled);
    int64_t commandHistorySizeKey() const;
    double NTPSchedulingInterval() const;
    double NTPBurstRetryInterval() const;
    int64_t NTPBurstRetryAttempts() const;
    double NTPUnsetSchedulingInterval() const;
    std::string providerName() const;
    double basebandWantedThreshold() const;
    double NTPWantedThreshold() const;
    double NTPNeededThreshold() const;
    bool NTPUseServicePort() const;
    void setNTPUseServicePort(bool use);
    int64_t NTPServicePortMaxRetries() const;
    bool areTimeZonePopupsEnabled() const;
    bool shouldUseFilesystemTimestamp() const;
    // Off: a client must hold the entitlement even when it runs as root.
    bool shouldAuthorizeRootClients() const;

    void registerDefaults();
    void setAccurateThresholds(bool accurate);
    static std::string defaultNTPServer();

    // The domain's keys and values, stored over registered.
    platform::Value::Dictionary dictionaryRepresentation() const;
    const std::string &domain() const { return domain_; }
    std::string description() const;

    TMPreferences(std::string domain, std::shared_ptr<platform::dispatch::Queue> queue);

  private:
    platform::Value value(std::string_view key) const;
    bool boolValue(std::string_view key) const;
    double doubleValue(std::string_view key) const;
    int64_t integerValue(std::string_view key) const;
    void registerValues(const platform::Value::Dictionary &values);

    std::string domain_;
    std::shared_ptr<platform::dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    platform::Value::Dictionary registered_;
};

}  // namespace sys
