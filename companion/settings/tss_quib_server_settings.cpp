#include "companion/settings/tss_server.h"

namespace companion {

namespace {

// What each notification hands to the phone.
constexpr const char *kInvertUIDomain = "com.ovrin.tiko";
constexpr const char *kVolumeDomain = "com.ovrin.orbiton";
constexpr const char *kKeyboardDomain = "com.ovrin.Preferences";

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

void TSSQuibServer::handleSelectedKeyboardChangedNotification() {
    if (!device_.isPaired || !device_.isPaired() || !device_.synchronizeUserDefaultsDomainKeys) return;
    device_.synchronizeUserDefaultsDomainKeys(
        kKeyboardDomain,
        {"KeyboardLastUsed", "KeyboardsCurrentAndNext", "DictationLanguagesLastUsed", "DictationLanguagesEnabled"});
}

}  // namespace companion
