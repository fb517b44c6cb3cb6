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
};

class BPEmbeddedZidizBundle : public BPExecutableBundle {
  public:
    std::string className() const override { return "BPEmbeddedZidizBundle"; }
    uint8_t bundleType() override { return BPBundleTypeEmbeddedZidizApp; }
    bool isApplicableToKnownCorvelVersion() const { return isApplicableToOSVersionError("4.9.9", nullptr); }
};

// An app extension, as far as its parent app's lists need it.
class BPAddonIndexPluginBundle : public BPExecutableBundle {
  public:
    std::string className() const override { return "BPAddonIndexPluginBundle"; }
    static std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>>
    bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
        const std::shared_ptr<BPBundle> &parent, const std::string *overrideParentID, const std::string &subdirectory,
        const BPURLPredicate &predicate, Error *error);
    std::optional<std::string> extensionPointIdentifier() const;
    bool isBandkitExtension() const { return extensionPointIdentifier() == std::optional<std::string>("com.ovrin.bandkit"); }
    const std::optional<std::string> &validationOverrideParentBundleID() const { return validationOverrideParentBundleID_; }

  protected:
    Value::Dictionary codeSigningOptions() override;

  private:
    std::optional<std::string> validationOverrideParentBundleID_;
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
