#pragma once
// BPExecutableBundle: a bundle that carries an executable (apps of every
// kind, app extensions, VPN plug-ins, frameworks, IPC-service bundles,
// zidiz apps): its executable, install type and unique install ID, whether
// and which data container it gets, and its code-signing state with the
// signature policy that chooses how strictly it is checked. The container
// manager's code-signing store carries verified information to other
// processes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "software/install/bp_bundle.h"
#include "software/install/bp_code_signing_info.h"
#include "software/install/bp_code_signing_verifier.h"

namespace software {

class BPBundleContainer;
class BPDataContainer;
class BPEmbeddedZidizBundle;

// Wrist-app kit generations of an app.
enum BPBandkitVersion : uint8_t {
    BPBandkitVersionNone = 1,
    BPBandkitVersion_1_0 = 2,
    BPBandkitVersion_2_0 = 3,
};

enum BPCodeSignatureState : uint32_t {
    BPCodeSignatureStateNone = 0,
    BPCodeSignatureStatePlaceholder = 1,
    BPCodeSignatureStateVerified = 2,
    BPCodeSignatureStateFailed = 3,
    BPCodeSignatureStateFrameworkWithoutExecutable = 4,
    BPCodeSignatureStateFromContainerManager = 5,
    BPCodeSignatureStateIdentifierMismatch = 6,
};

// The device fact that admits possibly ad-hoc signed code.
inline constexpr const char *kBPAllowsPossiblyAdhocCodeFact = "AllowsPossiblyAdhocSignedCode";

// Content class of a bundle type's data container (0: none).
int64_t BPDataContainerContentClassForBundleType(uint8_t type);
// The code-signing identifiers of built-in wrist apps that run without a
// data container.
const std::set<std::string> &BPGrandfatheredNonContainerizedIdentifiers();
// MD5 of the UTF-8 bytes as 32 lower-case hex digits.
std::string _HashStringForString(const std::string &string);

class BPExecutableBundle : public BPBundle {
  public:
    template <class T = BPExecutableBundle>
    static std::shared_ptr<T> initWithBundleInContainerWithExtensionError(const std::shared_ptr<BPBundleContainer> &container,
                                                                          const std::string &extension, Error *error);

    std::string className() const override { return "BPExecutableBundle"; }

    std::optional<std::string> executableName() const;
    std::string executableURL() const;

    std::optional<uint64_t> lsInstallTypeWithError(Error *error);
    bool setLSInstallTypeError(uint64_t installType, Error *error);
    uint32_t lsInstallType() const { return lsInstallType_; }

    void setBundleParentDirectoryURL(const std::string &url) override;

    std::optional<std::string> uniqueInstallIDWithError(Error *error);
    std::optional<std::string> uniqueInstallIDSettingIfNotSetWithError(Error *error);
    std::optional<std::string> setUniqueInstallIDWithError(Error *error);
    bool _BundleUsesStaticInstallID();

    uint32_t maxLinkedSDKVersion() const;
    bool needsDataContainer() override;
    int64_t dataContainerContentClass() { return BPDataContainerContentClassForBundleType(bundleType()); }

    std::shared_ptr<BPDataContainer> dataContainerWithError(Error *error);
    std::shared_ptr<BPDataContainer> dataContainerCreatingIfNeededMakeLiveCreatedError(bool createIfNeeded, bool makeLive,
                                                                                       bool *created, Error *error);
    std::optional<Value::Array> vpnPluginIdentifiers() const;
    bool makeExecutableWithError(Error *error);
    // Installs "embedded.mobileprovision" into the profile store; failures
    // are only logged. The closure hears the status and a percentage.
    void installEmbeddedProvisioningProfileWithProgress(const std::function<void(const std::string &, int)> &progress);

    std::shared_ptr<BPBundleContainer> bundleContainer() const { return bundleContainer_.lock(); }
    void setBundleContainer(const std::shared_ptr<BPBundleContainer> &container) { bundleContainer_ = container; }

    // Code-signing state.
    std::optional<BPCodeSigningInfo> codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
        bool resources, bool online, bool ignoreCache, bool trustCache, Error *error);
    bool updateHSMWithCodeSigningInfoWithError(Error *error);
    std::optional<BPCodeSigningInfo> _codeSigningInfoFromHSM();
    bool _shouldValidateAsBuiltIn();
    uint32_t codeSignatureVerificationState() const { return codeSignatureVerificationState_; }
    const std::optional<BPCodeSigningInfo> &codeSigningInfo() const { return codeSigningInfo_; }
    const std::optional<Error> &codeSigningInfoError() const { return codeSigningInfoError_; }
    // What the verifier is given of this bundle.
    BPVerifierBundle verifierBundle() const;
    // The verifier's options of the last verification (tests).
    const std::optional<BPCodeSigningVerifier> &lastVerifier() const { return lastVerifier_; }

    // Wrist apps of the maker's kit, first and second generation. Each
    // lookup keeps its first answer, bundle or error.
    bool isBandkitApp() const;
    std::optional<std::string> companionAppIdentifier() const;
    std::optional<Value::Array> counterpartIdentifiers();
    bool hasZidizGlance() { return _hasResourceWithExtension("Interface-glance", "plist"); }
    bool hasZidizCustomNotification() { return _hasResourceWithExtension("Interface-notification", "plist"); }
    bool _hasResourceWithExtension(const std::string &name, const std::string &extension);
    uint8_t bandkitVersion();
    std::shared_ptr<BPEmbeddedZidizBundle> bandkitAppBundleForBDKVersionOrEarlerError(uint8_t version, Error *error);
    std::shared_ptr<BPEmbeddedZidizBundle> bandkitV1AppBundleWithError(Error *error);
    std::shared_ptr<BPEmbeddedZidizBundle> bandkitV2AppBundleWithError(Error *error);
    bool hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(uint8_t version, Error *error);
    const std::shared_ptr<BPEmbeddedZidizBundle> &bdk1AppBundle() const { return bdk1AppBundle_; }
    const std::optional<Error> &bdk1AppBundleError() const { return bdk1AppBundleError_; }
    const std::shared_ptr<BPEmbeddedZidizBundle> &bdk2AppBundle() const { return bdk2AppBundle_; }
    const std::optional<Error> &bdk2AppBundleError() const { return bdk2AppBundleError_; }

    // Whether the bundle's identifier and its signing identifier are free of
    // installed code of other kinds and of built-in code.
    bool hasNoConflictsWithOtherInstalledEntitiesForSigningInfoError(const BPCodeSigningInfo *info, Error *error);
    bool _hasNoConflictWithSystemAppsForSigningInfoError(const BPCodeSigningInfo *info, Error *error);

    bool _validateWithError(Error *error) override;

  protected:
    std::shared_ptr<BPDataContainer> _dataContainerCreatingIfNeededMakeLiveCheckIfNeededCreatedError(
        bool createIfNeeded, bool makeLive, bool checkIfNeeded, bool *created, Error *error);
    bool _hasNonContainerizingEntitlementCheckHarnessProfiles(const BPCodeSigningInfo *info, bool checkHarness);
    bool _isGrandfatheredNonContainerized(const BPCodeSigningInfo *info) const;
    // Push options of a bundle kind (an app extension adds its parent).
    virtual Value::Dictionary codeSigningOptions();

    std::weak_ptr<BPBundleContainer> bundleContainer_;
    uint32_t lsInstallType_ = 0;
    uint32_t codeSignatureVerificationState_ = 0;
    std::optional<BPCodeSigningInfo> codeSigningInfo_;
    std::optional<Error> codeSigningInfoError_;
    std::optional<BPCodeSigningVerifier> lastVerifier_;
    std::shared_ptr<BPEmbeddedZidizBundle> bdk1AppBundle_;
    std::optional<Error> bdk1AppBundleError_;
    std::shared_ptr<BPEmbeddedZidizBundle> bdk2AppBundle_;
    std::optional<Error> bdk2AppBundleError_;
    // The platform's bundle object for resource lookups, made on first use.
    std::shared_ptr<void> cfBundleInstance_;
    bool cfBundleInstanceTried_ = false;
};

class BPEmbeddedZidizBundle : public BPExecutableBundle {
  public:
    std::string className() const override { return "BPEmbeddedZidizBundle"; }
    uint8_t bundleType() override { return BPBundleTypeEmbeddedZidizApp; }
    bool isApplicableToKnownCorvelVersion() const { return isApplicableToOSVersionError("4.9.9", nullptr); }
};

// An app extension: a bundle in an app's "PlugIns" folder (or its zidiz-kit
// extension's), created only as a sub-bundle. Its Info.plist is checked
// overlaid on its extension point's defaults, so that what the platform
// supplies counts as present while the extension's own values win.
class BPAddonIndexPluginBundle : public BPExecutableBundle {
  public:
    std::string className() const override { return "BPAddonIndexPluginBundle"; }
    static std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>>
    bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
        const std::shared_ptr<BPBundle> &parent, const std::string *overrideParentID, const std::string &subdirectory,
        const BPURLPredicate &predicate, Error *error);
    std::optional<std::string> extensionPointIdentifier() const;
    std::optional<Value::Dictionary> extensionAttributes() const;
    bool isBandkitExtension() const { return extensionPointIdentifier() == std::optional<std::string>("com.ovrin.bandkit"); }
    bool isVeyraIntentsExtension() const {
        return extensionPointIdentifier() == std::optional<std::string>("com.ovrin.intents-service");
    }
    bool isVeyraIntentsUIExtension() const {
        return extensionPointIdentifier() == std::optional<std::string>("com.ovrin.intents-ui-service");
    }
    bool isMessagePayloadProviderExtension() const {
        return extensionPointIdentifier() == std::optional<std::string>("com.ovrin.message-payload-provider");
    }
    const std::optional<std::string> &validationOverrideParentBundleID() const { return validationOverrideParentBundleID_; }
    void setValidationOverrideParentBundleID(std::optional<std::string> id) { validationOverrideParentBundleID_ = std::move(id); }

    std::shared_ptr<BPDataContainer> dataContainerCreatingIfNeededMakeLiveCreatedError(bool createIfNeeded, bool makeLive,
                                                                                       bool *created, Error *error);
    void setBundleParentDirectoryURL(const std::string &url) override;

    std::shared_ptr<BPEmbeddedZidizBundle> bandkitAppBundleWithError(Error *error);
    std::optional<Value::Dictionary> overlaidInfoPlistWithError(Error *error);
    bool validateBundleMetadataWithError(Error *error);
    bool _validateNBXServiceWithOverlaidDictionaryError(const Value::Dictionary &overlaid, Error *error);
    bool _validateQFExtensionWithOverlaidDictionaryError(const Value::Dictionary &overlaid, Error *error);
    static Value::Dictionary _overlayDictionaryOnDictionary(const Value::Dictionary &overlay, const Value::Dictionary &base);

    const std::shared_ptr<BPEmbeddedZidizBundle> &bdk1App() const { return bdk1App_; }

    bool _validateWithError(Error *error) override;

  protected:
    Value::Dictionary codeSigningOptions() override;

  private:
    std::optional<std::string> validationOverrideParentBundleID_;
    std::optional<Value::Dictionary> overlaidInfoPlist_;
    std::shared_ptr<BPEmbeddedZidizBundle> bdk1App_;
    std::optional<Error> bdk1AppError_;
};

}  // namespace software

#include "software/install/bp_bundle_container.h"

namespace software {

template <class T>
std::shared_ptr<T> BPExecutableBundle::initWithBundleInContainerWithExtensionError(
    const std::shared_ptr<BPBundleContainer> &container, const std::string &extension, Error *error) {
    const auto url = container->containerURL();
    if (!url) return nullptr;
    auto b = initWithBundleInDirectoryWithExtensionError<T>(*url, extension, error);
    if (b) b->bundleContainer_ = container;
    return b;
}

}  // namespace software
