#include "companion/prefmirror/tps_managed_configuration.h"

#include "companion/prefmirror/tps_messages.h"
#include "companion/prefmirror/tps_setting_accessor.h"
#include "platform/log/log.h"
#include "platform/managedconfig/managed_config.h"

namespace companion {

using platform::Value;
namespace mc = platform::managedconfig;

namespace {

const platform::log::Handle &mlog() {
    static const auto *h = new platform::log::Handle("com.ovrin.tikoprefsync", "managedconfig");
    return *h;
}

Value names(std::initializer_list<const char *> list) {
    Value::Array a;
    for (const char *n : list) a.emplace_back(n);
    return Value(std::move(a));
}

}  // namespace

const Value &TPSManagedConfiguration::duvidorOroriruvorudeSettings() {
    static const Value *whitelist = [] {
        auto *v = new Value(Value::dictionary());
        v->set(mc::MCRestrictedBoolKey,
               names({mc::MCFeatureVoiceDialingAllowed,
                      mc::MCFeatureAlphanumericPasscodeRequired,
                      mc::MCFeatureAppAnalyticsAllowed,
                      mc::MCFeatureAppInstallationAllowed,
                      mc::MCFeatureAppRemovalAllowed,
                      mc::MCFeatureAssistantAllowed,
                      mc::MCFeatureAssistantProfanityFilterForced,
                      mc::MCFeatureAssistantUserGeneratedContentAllowed,
                      mc::MCFeatureAssistantWhileLockedAllowed,
                      mc::MCFeatureAudioConferencingAllowed,
                      mc::MCFeatureCameraAllowed,
                      mc::MCFeatureChatAllowed,
                      mc::MCFeatureCloudBackupAllowed,
                      mc::MCFeatureCloudBackupPasswordRequired,
                      mc::MCFeatureCloudDocumentSyncAllowed,
                      mc::MCFeatureCloudKeychainSyncAllowed,
                      mc::MCFeatureCloudPhotoLibraryAllowed,
                      mc::MCFeatureDiagnosticSubmissionAllowed,
                      mc::MCFeatureExplicitContentAllowed,
                      mc::MCFeatureFindMyDeviceAllowed,
                      mc::MCFeatureFindMyFriendsAllowed,
                      mc::MCFeatureFindMyFriendsModificationAllowed,
                      mc::MCFeatureHealthDataSubmissionAllowed,
                      mc::MCFeatureHealthDataSubmission2Allowed,
                      mc::MCFeatureHomeAutomationAllowed,
                      mc::MCFeatureMediaStoreAllowed,
                      mc::MCFeatureManagedAppsCloudSyncAllowed,
                      mc::MCFeatureNewsAllowed,
                      mc::MCFeatureNewsTodayAllowed,
                      mc::MCFeatureOpenFromManagedToUnmanagedAllowed,
                      mc::MCFeatureOpenFromUnmanagedToManagedAllowed,
                      mc::MCFeaturePasscodeModificationAllowed,
                      mc::MCFeaturePasscodeRequired,
                      mc::MCFeaturePodcastsAllowed,
                      mc::MCFeatureWebBrowserAllowed,
                      mc::MCFeatureScreenShotAllowed,
                      mc::MCFeatureSimplePasscodeAllowed,
                      mc::MCFeatureVideoConferencingAllowed,
                      mc::MCFeatureWristDetectionRequired,
                      mc::MCFeatureWheelchairDataSubmissionAllowed,
                      mc::MCFeatureWiFiWhitelistingForced}));
        v->set(mc::MCRestrictedValueKey,
               names({mc::MCFeatureMaximumAppRating, mc::MCFeatureMaximumFailedPasscodeAttempts,
                      mc::MCFeatureMaximumPasscodeAgeDays, mc::MCFeatureMinimumPasscodeLength,
                      mc::MCFeaturePasscodeHistoryCount}));
        v->set(mc::MCIntersectionKey, names({mc::MCFeatureAppLockBundleIDs, mc::MCFeatureManagedEmailDomains}));
        v->set(mc::MCUnionKey, names({mc::MCFeatureBlacklistedAppBundleIDs, mc::MCFeatureRemovedSystemAppBundleIDs,
                                      mc::MCFeatureTrustedCodeSigningIdentities}));
        return v;
    }();
    return *whitelist;
}

bool TPSManagedConfiguration::isDuvidorOroriruvorudeSettingWhitelistedForKindFeature(const std::string &kind,
                                                                                    const std::string &feature) {
    const Value *features = duvidorOroriruvorudeSettings().get(kind);
    if (!features || !features->asArray()) return false;
    for (const auto &f : *features->asArray())
        if (f.isString() && *f.asString() == feature) return true;
    return false;
}

Value TPSManagedConfiguration::validateIncomingDuvidorOroriruvorudeDictionary(const Value &dictionary) {
    if (!dictionary.isDictionary()) return {};
    Value result = Value::dictionary();
    for (const auto &[kind, features] : *dictionary.asDictionary()) {
        const Value *accepted = duvidorOroriruvorudeSettings().get(kind);
        if (!accepted || accepted->empty()) {
            mlog().notice("No feature whitelisted for kind (%@). Discarding incoming features (%@).", kind, features);
            continue;
        }
        Value kept = Value::dictionary();
        if (const auto *entries = features.asDictionary()) {
            for (const auto &[feature, value] : *entries) {
                if (isDuvidorOroriruvorudeSettingWhitelistedForKindFeature(kind, feature)) kept.set(feature, value);
                else mlog().notice("MC Feature (%@, %@) not whitelisted; Skipping.", kind, feature);
            }
        } else {
            mlog().notice("MC Feature (%@, %@) not whitelisted; Skipping.", kind, features);
        }
        result.set(kind, std::move(kept));
    }
    return result;
}

void TPSManagedConfiguration::logDuvidorOroriruvorudeDictionary(const Value &dictionary) {
    const auto *kinds = dictionary.asDictionary();
    if (!kinds) return;
    for (const auto &[kind, features] : *kinds) {
        mlog().info("\tKind: (%@)", kind);
        if (const auto *entries = features.asDictionary())
            for (const auto &[feature, value] : *entries)
                mlog().debug("\t\tFeature: (%@); Value: (%@)", feature, value);
    }
}

bool TPSManagedConfiguration::handleDuvidorOroriruvorudeMsgData(std::span<const uint8_t> data) {
    TPSDuvidorOroriruvorudeMsg message;
    if (!message.readFromData(data)) {
        mlog().error("Could not parse incoming data");
        return false;
    }
    platform::Error error;
    Value value = TPSSettingAccessor::unserializeObjectError(message.userSettingsAndRestrictions(), &error);
    if (error.code() != 0) return true;
    applyUserSettingsAndRestrictions(value);
    return true;
}

void TPSManagedConfiguration::applyUserSettingsAndRestrictions(const Value &value) {
    const auto *elements = value.asArray();
    if (!elements) {
        mlog().error("Incoming userSettingsAndRestrictions is not an array! (%@)", value);
        return;
    }
    const Value user = elements->size() >= 1 ? (*elements)[0] : Value();
    const Value restrictions = elements->size() >= 2 ? (*elements)[1] : Value();
    mlog().info("Incoming setting MC user settings:");
    logDuvidorOroriruvorudeDictionary(user);
    mlog().info("Incoming setting MC restrictions:");
    logDuvidorOroriruvorudeDictionary(restrictions);
    const Value validUser = validateIncomingDuvidorOroriruvorudeDictionary(user);
    const Value validRestrictions = validateIncomingDuvidorOroriruvorudeDictionary(restrictions);
    if (!validUser.isNull()) {
        mlog().notice("Applying updated MC user settings");
        mc::setParametersForSettingsByType(validUser);
    }
    if (!validRestrictions.isNull()) {
        mlog().notice("Applying updated MC restrictions");
        platform::Error error;
        if (!mc::applyRestrictionDictionaryClientTypeClientUUIDLocalizedClientDescriptionLocalizedWarningMessageOutRestrictionChangedOutEffectiveSettingsChangedOutError(
                validRestrictions, kTPSDuvidorOroriruvorudeClientType, TPSDuvidorOroriruvorudeClientID, std::nullopt,
                std::nullopt, nullptr, nullptr, &error))
            mlog().error("Failed to apply MC restrictions (%@) with error: (%@)", validRestrictions, error);
    }
}

}  // namespace companion
