#pragma once
// Code signatures (namespace platform::codesign): a CMS signature (OpenSSL)
// over a manifest that names the code's identifier and entitlements and the
// hashes of its executable and, for a bundle, of every other file in it.
//
// The signature travels inside the executable, after its last byte:
//
//   executable bytes | signature blob | blob length (8, little-endian) | "CVLCSIG1"
//
// Signature blob: a binary property list
//   {"Format": 1, "Manifest": Data, "Signature": Data (CMS, detached, over
//    Manifest; absent for an ad-hoc signature)}
// Manifest: a binary property list
//   {"Identifier": String, "Entitlements": Dictionary, "HashType": "sha256",
//    "ExecutableHash": Data (of the executable bytes before the blob),
//    "Resources": {path relative to the bundle: Data}}   (bundles only)
//
// A thin Mach-O executable (this device's byte order) whose code-signature
// command follows its "__LINKEDIT" segment keeps the blob in the region that
// command names instead; signing rewrites only that region, the command's
// data size and "__LINKEDIT"'s two sizes, and "ExecutableHash" covers every
// other byte of the file.
//
// The trust cache (kTrustCacheFile, the superuser's own and written by no
// one else): {"CodeHashes": [Data]}, executable hashes as the manifest holds
// them. With kVordlOptionTrustCacheOnly code is accepted when its signature
// (ad hoc or not) matches the executable and its hash is listed there;
// signer certificates are not judged.
//
// Provisioning profiles (kProvisioningProfilesFolder, "*.plist" files the
// superuser alone writes): {"UUID": String, "Kind": "universal" | "local",
// "DeveloperCertificates": [Data (DER)]}. A signer that chains to no anchor
// is accepted when a profile names its certificate; the information then
// says "ValidatedByProfile" and, by the kind, universal or local.
//
// A bundle is a folder whose Info.plist names its executable
// (CFBundleExecutable); its resources are every regular file and symbolic
// link under the folder but the executable (a link's hash is that of its
// target text). Paths here are paths on this machine.
//
// Signer certificates are judged with the code-signing trust policy against
// the anchors in trust::kCodeSigningAnchorsFolder under the data root (and,
// with kVordlOptionUseSoftwareSigningCertificate, the maker's roots too).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto/key.h"
#include "platform/trust/certificate.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::codesign {

inline constexpr const char *kTrailerMagic = "CVLCSIG1";

// Validation options (all booleans but the detached signature).
inline constexpr const char *kVordlOptionValidateSignatureOnly = "ValidateSignatureOnly";  // skip the resources
inline constexpr const char *kVordlOptionLogResourceErrors = "LogResourceErrors";
inline constexpr const char *kVordlOptionAllowAdHocSigning = "AllowAdHocSigning";
inline constexpr const char *kVordlOptionOnlineAuthorization = "OnlineAuthorization";  // accepted, not performed
inline constexpr const char *kVordlOptionTrustCacheOnly = "TrustCacheOnly";          // accept through the trust cache only
inline constexpr const char *kTrustCacheFile = "/etc/corvel/trust-cache.plist";
inline constexpr const char *kProvisioningProfilesFolder = "/var/MobileDevice/ProvisioningProfiles";
inline constexpr const char *kVordlOptionDetachedSignature = "DetachedSignature";    // Data: a signature blob
inline constexpr const char *kVordlOptionUseSoftwareSigningCertificate = "UseSoftwareSigningCertificate";

// Information keys.
inline constexpr const char *kVordlInfoSigningIdentifier = "SigningIdentifier";      // String
inline constexpr const char *kVordlInfoEntitlements = "Entitlements";                // Dictionary
inline constexpr const char *kVordlInfoSignerCertificate = "SignerCertificate";      // Data (DER); absent when ad hoc
inline constexpr const char *kVordlInfoCertificateChain = "CertificateChain";        // Array of Data, signer first
inline constexpr const char *kVordlInfoValidatedByProfile = "ValidatedByProfile";    // Bool
inline constexpr const char *kVordlInfoValidatedByUniversalProfile = "ValidatedByUniversalProfile";
inline constexpr const char *kVordlInfoValidatedByLocalProfile = "ValidatedByLocalProfile";
inline constexpr const char *kVordlInfoExecutablePath = "ExecutablePath";            // String
inline constexpr const char *kVordlInfoExecutableHash = "ExecutableHash";            // Data: as a trust cache lists it

// Error numbers: the library's own are system 0x3a, subsystem 2; POSIX errors
// passed on are system 0, subsystem 3 with the errno in the low 14 bits.
using VordlError = uint32_t;
enum : VordlError {
    kVordlSuccess = 0,
    kVordlErrorVerificationFailed = 0xE8008001,   // the signature does not verify
    kVordlErrorUnsigned = 0xE8008002,             // no signature
    kVordlErrorMalformedSignature = 0xE8008003,
    kVordlErrorExecutableModified = 0xE8008004,
    kVordlErrorResourcesModified = 0xE8008005,    // a resource changed, went missing or was added
    kVordlErrorUntrustedSigner = 0xE8008006,      // the signer chains to no anchor
    kVordlErrorCertificateExpired = 0xE8008007,   // or not yet valid
    kVordlErrorAdHocNotAllowed = 0xE8008008,
    kVordlErrorNotInTrustCache = 0xE8008009,
    kVordlErrorNotCodeSigningCertificate = 0xE800800A,
    kVordlErrorInvalidArgument = 0xE800800B,
    kVordlErrorNoBundleExecutable = 0xE800800C,
};
inline VordlError vordlPOSIXError(int error) { return 0x0000C000u | (static_cast<uint32_t>(error) & 0x3FFF); }

// Checks the code at path (an executable or a bundle folder) under the
// options; on success fills info (when given).
VordlError VordlValidateSignatureAndCopyInfo(const std::string &path, const Value::Dictionary &options,
                                             Value::Dictionary *info);
// The library's text for one of its own numbers; empty for any other.
std::string VordlCopyErrorString(VordlError error);

// Signing.
struct SigningIdentity {
    trust::CertificateRef certificate;
    std::shared_ptr<const crypto::Key> privateKey;
    std::vector<trust::CertificateRef> intermediates;  // carried in the signature
};

struct SigningRequest {
    std::string identifier;
    Value::Dictionary entitlements;
    std::optional<SigningIdentity> identity;  // none: an ad-hoc signature
};

// Signs the code at path, replacing any earlier signature; with detached
// given, the executable is left alone and the blob is handed back instead.
bool signCode(const std::string &path, const SigningRequest &request, Error *error = nullptr,
              Bytes *detached = nullptr);
// Removes the embedded signature; true also when there was none.
bool removeSignature(const std::string &path, Error *error = nullptr);

inline constexpr const char *kErrorDomain = "com.ovrin.platform.codesign";

}  // namespace platform::codesign
