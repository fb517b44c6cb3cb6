#include "companion/settings/tss_server.h"

#include "platform/launch/launch_description.h"
#include "platform/managedconfig/managed_config.h"
#include "platform/notify/named.h"
#include "platform/prefs/prefs.h"

namespace companion {

namespace {

// What each notification hands to the phone.
constexpr const char *kInvertUIDomain = "com.ovrin.tiko";
constexpr const char *kVolumeDomain = "com.ovrin.orbiton";
constexpr const char *kKeyboardDomain = "com.ovrin.Preferences";
// The daemon's own domain, where the wrist's settings UI leaves them.
constexpr const char *kSettingsDomain = "com.ovrin.tikosystemsettings";
// The media server, restarted after a volume restore.
constexpr const char *kMediaServerName = "avhostd";
constexpr const char *kMediaServerJob = "com.ovrin.avhostd";

}  // namespace

void TSSQuibServer::handleInvertedUIChangeNotification() {
    if (!device_.isPaired || !device_.isPaired() || !device_.synchronizeUserDefaultsDomainKeys) return;
    device_.synchronizeUserDefaultsDomainKeys(kInvertUIDomain, {"invertUI"});
}

void TSSQuibServer::handleVolumeChangeNotification() {
    // Backed up, not mirrored: volumes come back to the wrist only by a restore.
    if (!device_.isPaired || !device_.isPaired() || !device_.backupUserDefaultsDomainKeys) return;
    device_.backupUserDefaultsDomainKeys(kVolumeDomain, {"volumes", "volumeMultiplier", "vibeIntensity"});
}

void TSSQuibServer::handleVolumeRestoreNotification() {
    // The media server takes the restored volumes only as it starts; the
    // launcher starts it again on demand.
    if (!device_.stopLaunchJob) return;
    bool wasRunning = false;
    platform::Error error;
    if (device_.stopLaunchJob(kMediaServerJob, &wasRunning, &error)) {
        if (!wasRunning) log().notice("Did not find process: (%s)", kMediaServerName);
    } else if (error.domain() == platform::launch::kErrorDomain && error.code() == platform::launch::kErrorNoSuchJob) {
        log().notice("Did not find process: (%s)", kMediaServerName);
    } else {
        log().error("Failed to stop process: (%s); error: %s", kMediaServerName, error.localizedDescription());
    }
}

void TSSQuibServer::handleSelectedKeyboardChangedNotification() {
    if (!device_.isPaired || !device_.isPaired() || !device_.synchronizeUserDefaultsDomainKeys) return;
    device_.synchronizeUserDefaultsDomainKeys(
        kKeyboardDomain,
        {"KeyboardLastUsed", "KeyboardsCurrentAndNext", "DictationLanguagesLastUsed", "DictationLanguagesEnabled"});
}

void TSSQuibServer::handleBrightnessChangeNotification() {
    auto transaction = device_.brightnessTransactionCreate ? device_.brightnessTransactionCreate() : nullptr;
    if (!transaction) {
        log().error("BDSDisplayBrightnessTransactionCreate() returned nil");
        return;
    }
    platform::prefs::synchronize(kSettingsDomain);
    const platform::Value curve = platform::prefs::copyValue(kSettingsDomain, "brightness-curve");
    const int64_t level = curve.isNumber() ? curve.intValue(1) : 1;
    log().notice("curveLevel: %d; transactionRef: %p", int(level), static_cast<const void *>(transaction.get()));
    if (device_.brightnessCurveSet) device_.brightnessCurveSet(transaction, level);
    transaction.reset();
    platform::notify::post("TikoBrightnessCurveChangedNotification");
}

void TSSQuibServer::handleContinuityChangeNotification() {
    // Allowed unless the key holds a NO.
    const platform::Value value = platform::prefs::copyValue(kSettingsDomain, "continuity-enabled");
    const bool resolved = !(value.isBool() && !value.boolValue());
    log().notice("Resolved value: (%d)", int(resolved));
    if (device_.setBoolValueForSetting)
        device_.setBoolValueForSetting(platform::managedconfig::MCFeatureActivityContinuationAllowed, resolved);
}

void TSSQuibServer::handleSimplePasscodeChangeNotification() {
    // A NO means a complex passcode: the full keyboard.
    const platform::Value value = platform::prefs::copyValue(kSettingsDomain, "simple-passcode");
    const int64_t complexity = value.isBool() && !value.boolValue() ? 1 : 0;
    if (device_.setValueForSetting)
        device_.setValueForSetting(platform::managedconfig::MCSettingPasscodeKeyboardComplexity,
                                   platform::Value(complexity));
}

}  // namespace companion
