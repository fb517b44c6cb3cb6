#pragma once
// What the settings service asks of the device it runs on: installed apps,
// the photo and media libraries, the shell's battery figures and reboot,
// hostgate's value store and the paired-device registry. TSSDevicePort::
// system() reaches the real services; tests give their own functions.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/devreg/backlight.h"
#include "platform/dispatch/queue.h"
#include "platform/runtime/runtime.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace companion {

// The registry's application type of apps the user installed.
inline constexpr const char *kTSSUserApplicationType = "User";
// The registry's bundle type of installed applications.
inline constexpr int64_t kTSSInstalledApplicationsBundleType = 1;
// The hostgate value-store key of the device's name (no domain).
inline constexpr const char *kHostgateDeviceNameKey = "DeviceName";
// Unpair option: the unpair also erases the wrist device.
inline constexpr const char *kTSSObliterateEraseOptionKey = "BDE85C67-0FDD-4A95-A9B9-3CB5DD0C06A2";

struct TSSAppDiskUsage {
    std::optional<uint64_t> staticUsage, dynamicUsage, sharedUsage;
};

// One record the registry enumerates.
struct TSSAppRecord {
    bool isApplicationRecord = true;
    std::string applicationType = kTSSUserApplicationType;
    std::string bundleIdentifier;
    std::optional<std::string> localizedName;
    // Where the app's bundle is; empty when unknown.
    std::string bundleURL;
    // A string, a number or nothing, as the record has them.
    platform::runtime::Id shortVersionString, bundleVersion;
    std::optional<TSSAppDiskUsage> diskUsage;
};

// What the shell's battery-usage query leaves in its outputs.
struct TSSBatteryUsage {
    int status = 0;
    float usageTime = 0, standbyTime = 0;
    uint8_t trusted = 0, partiallyCharged = 0;
};

using TSSHostgateConnection = std::shared_ptr<void>;

struct TSSDevicePort {
    // Records of the bundle type, in the registry's order.
    std::function<std::vector<TSSAppRecord>(int64_t type)> enumerateBundlesOfType;
    // The localized name of the app with this identifier, if one is installed.
    std::function<std::optional<std::string>(const std::string &identifier)> localizedNameForIdentifier;
    // The photo library's size of each kind of the mask, one call per kind
    // on the queue; 0 or all bits set stand for no size.
    std::function<void(const std::shared_ptr<platform::dispatch::Queue> &queue, uint64_t kinds,
                       std::function<void(uint64_t kind, uint64_t size)> callback)>
        photoLibrarySizes;
    // The photo library's count of photos and videos, once, on any thread;
    // nothing when the library has none to tell.
    std::function<void(std::function<void(std::optional<uint64_t>)> callback)> photoAndVideoCount;
    // Tracks of the device's media library of the media type and local flag.
    std::function<uint64_t(uint64_t mediaType, bool isLocal)> trackCount;
    std::function<TSSBatteryUsage()> batteryUsage;

    // hostgate's value store.
    std::function<TSSHostgateConnection()> hostgateConnect;
    std::function<int(const TSSHostgateConnection &, const std::optional<std::string> &domain,
                      const std::string &key, const std::string &value)>
        hostgateSetValue;
    std::function<void(const TSSHostgateConnection &)> hostgateDisconnect;

    // The paired-device registry: its devices' identifiers, and an unpair
    // whose completion runs once it has begun.
    std::function<std::vector<std::string>()> pairedDevices;
    std::function<void(const std::string &device, const platform::Value::Dictionary &options,
                       std::function<void(const std::optional<platform::Error> &)> begun)>
        unpairWithDeviceWithOptions;
    // The shell's system service.
    std::function<void(const std::string &reason, int64_t rebootType)> shutdownWithOptions;

    // The locale and international-preferences libraries; a missing one
    // answers nothing.
    std::function<std::vector<std::string>()> systemLanguages, availableLocaleIdentifiers, supportedCalendars;
    std::function<platform::Value::Dictionary(const std::string &identifier)> componentsFromLocaleIdentifier;
    std::function<std::vector<std::string>(const std::string &identifier)> numberingSystemsForLocaleID;
    std::function<std::optional<std::string>(const std::string &identifier)> defaultCalendarForLocaleID;

    // The radio preferences: airplane mode on this device alone.
    std::function<void(bool enabled)> setAirplaneModeWithoutMirroring;
    // The settings alerts: the one-time explanation of mirroring, and the
    // phone not following.
    std::function<void()> displayAirplaneModeMirroringUserEducationAlert, displayAlertFailedRemoteAirplaneMode;

    // The paired-device registry's word on whether a phone is paired.
    std::function<bool()> isPaired;
    // The preference-sync manager: keys of a domain mirrored to, or backed up
    // on, the phone. A new manager for each call, its result not awaited.
    std::function<void(const std::string &domain, const std::set<std::string> &keys)>
        synchronizeUserDefaultsDomainKeys, backupUserDefaultsDomainKeys;

    // The display services: a brightness transaction (null when none can be
    // had) and the brightness curve set within it.
    std::function<platform::devreg::BDSDisplayBrightnessTransactionRef()> brightnessTransactionCreate;
    std::function<void(const platform::devreg::BDSDisplayBrightnessTransactionRef &, int64_t level)> brightnessCurveSet;
    // The managed-configuration service's settings.
    std::function<void(const std::string &setting, bool value)> setBoolValueForSetting;
    std::function<void(const std::string &setting, const platform::Value &value)> setValueForSetting;
    // The service launcher: ends the running program of a job of this user
    // and data root (platform/launch/job_control.h).
    std::function<bool(const std::string &label, bool *wasRunning, platform::Error *error)> stopLaunchJob;

    // The device's own services.
    static TSSDevicePort system();
};

}  // namespace companion
