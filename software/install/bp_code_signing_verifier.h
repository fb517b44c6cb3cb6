#pragma once
// BPCodeSigningVerifier: one check of a bundle's code signature through the
// platform's code-signature library, turned into a BPCodeSigningInfo; and
// the check of a wrist app's stub executable (its signature, identifier and
// per-slice hashes).
//
// The trusted stub hashes are configuration: kBPTrustedStubHashesFile under
// the data root, the superuser's own, {"V1": {packed CPU key (decimal
// text): Base64 SHA-1}, "V2": {…}}; read once per data root.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "software/install/bp_code_signing_info.h"
#include "software/install/bp_error.h"

namespace software {

inline constexpr const char *kBPTrustedStubHashesFile = "/etc/corvel/bandkit-stub-hashes.plist";
inline constexpr const char *kBPUPPInstallCounterKey = "com.ovrin.BundlePlacement.UPPInstallCounter";

// What the verifier needs of an executable bundle.
struct BPVerifierBundle {
    std::string bundleURL;
    std::string identifier;
    std::string executableURL;
};

using BPSliceHashes = std::map<uint64_t, Bytes>;

class BPCodeSigningVerifier {
  public:
    explicit BPCodeSigningVerifier(BPVerifierBundle bundle) : bundle_(std::move(bundle)) {}

    bool allowAdhocSigning = false;
    bool logResourceVerificationErrors = true;
    bool validateResources = false;
    bool performOnlineAuthorization = false;
    bool validateUsingDetachedSignature = false;
    bool verifyTrustCachePresence = false;

    bool performValidationWithError(Error *error);
    const std::optional<BPCodeSigningInfo> &signingInfo() const { return signingInfo_; }
    const BPVerifierBundle &bundle() const { return bundle_; }
    // The options of the last run's first library call.
    const Value::Dictionary &lastOptions() const { return lastOptions_; }

    static std::string errorStringForVordlError(uint32_t error);
    static std::optional<Value::Dictionary> _validateSignatureAndCopyInfoForURLWithOptionsError(
        const std::string &path, const Value::Dictionary &options, Error *error);
    static std::optional<Bytes> _loadSystemDetachedSignatureForBundleIDError(const std::string &identifier, Error *error);

    static bool validateBandkitV1StubExecutableBundleError(const BPVerifierBundle &bundle, Error *error);
    static bool validateBandkitV2StubExecutableBundleError(const BPVerifierBundle &bundle, Error *error);
    static bool _validateBundleExecutableAgainstStubAtTrustedHashesSectionNameSigningIdentifierError(
        const BPVerifierBundle &bundle, const std::string *stubURL, const BPSliceHashes *trustedHashes,
        const std::string *sectionName, const std::string *signingIdentifier, Error *error);
    static bool _validateStubSignatureWithSigningIDError(const std::string &stubURL, const std::string &signingID,
                                                         Error *error);
    // The configured table of a generation (1 or 2); empty when none.
    static BPSliceHashes trustedStubHashes(int generation);

  private:
    BPVerifierBundle bundle_;
    std::optional<BPCodeSigningInfo> signingInfo_;
    Value::Dictionary lastOptions_;
};

}  // namespace software
