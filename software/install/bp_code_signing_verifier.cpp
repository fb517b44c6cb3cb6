#include "software/install/bp_code_signing_verifier.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include "platform/analytics/analytics.h"
#include "platform/codesign/code_signature.h"
#include "platform/crypto/base64.h"
#include "platform/paths/paths.h"
#include "platform/trust/certificate.h"
#include "platform/value/plist.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"
#include "software/install/bp_process_utilities.h"
#include "software/install/bp_signature_agnostic_hasher.h"

namespace software {
namespace cs = platform::codesign;
namespace {

constexpr uint32_t kGenericVerificationFailure = 0xE8008001;

std::mutex &validationLock() {
    static auto *m = new std::mutex;
    return *m;
}

Value::Dictionary verificationDetails(uint32_t number) {
    return {{BPLegacyErrorStringKey, Value("ApplicationVerificationFailed")},
            {BPLibVordlErrorNumberKey, Value(int64_t{number})}};
}

Value::Dictionary stubDetails() { return {{BPLegacyErrorStringKey, Value("InvalidStubExecutable")}}; }

std::string hexOf(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s.push_back(digits[c >> 4]);
        s.push_back(digits[c & 15]);
    }
    return s;
}

std::string describe(const BPSliceHashes &hashes) {
    std::string s = "{";
    for (const auto &[key, value] : hashes) {
        if (s.size() > 1) s += ", ";
        s += std::to_string(key) + " = " + hexOf(value);
    }
    return s + "}";
}

}  // namespace

std::string BPCodeSigningVerifier::errorStringForVordlError(uint32_t error) {
    const uint32_t system = error >> 26, subsystem = (error >> 14) & 0xfff, code = error & 0x3fff;
    if (system == 0x3a && subsystem == 2) return cs::VordlCopyErrorString(error);
    if (system == 0 && subsystem == 3)
        return platform::format("POSIX error %d (%s)", static_cast<int>(code), std::string(std::strerror(static_cast<int>(code))));
    return platform::format("Unknown error: 0x%x", error);
}

std::optional<Value::Dictionary> BPCodeSigningVerifier::_validateSignatureAndCopyInfoForURLWithOptionsError(
    const std::string &path, const Value::Dictionary &options, Error *error) {
    Value::Dictionary info;
    uint32_t number = 0;
    {
        std::lock_guard lock(validationLock());
        BPAssertHighResourceUsage();
        number = cs::VordlValidateSignatureAndCopyInfo(path, options, &info);
        BPClearResourceAssertion();
    }
    if (number != 0) {
        const Value::Dictionary details = verificationDetails(number);
        platform::setError(error, BP_LOGGED_ERROR(13, nullptr, &details, "Failed to verify code signature of %@ : 0x%08x (%@)",
                                                  path, number, errorStringForVordlError(number)));
        return std::nullopt;
    }
    if (info.empty()) {
        const Value::Dictionary details = verificationDetails(kGenericVerificationFailure);
        platform::setError(error, BP_LOGGED_ERROR(13, nullptr, &details,
                                                  "Failed to get info dictionary from VordlValidateSignatureAndCopyInfo "
                                                  "when verifying %@",
                                                  path));
        return std::nullopt;
    }
    return info;
}

std::optional<Bytes> BPCodeSigningVerifier::_loadSystemDetachedSignatureForBundleIDError(const std::string &identifier,
                                                                                      Error *error) {
    const std::string path = BPGlobalConfiguration::sharedInstance().systemAppDetachedSignaturesDirectory() + "/" + identifier;
    Bytes data;
    const bool ok = !BPContainsDotDotPathComponents(identifier) && identifier.find('/') == std::string::npos &&
                    _ReadFile(path, [&](const uint8_t *p, size_t n) {
                        data.insert(data.end(), p, p + n);
                        return true;
                    });
    if (ok) return data;
    const int e = errno ? errno : ENOENT;
    const Error read = BP_POSIX_ERROR(e, "read of %s failed: %s", path, std::string(std::strerror(e)));
    platform::setError(error, BP_LOGGED_ERROR(129, &read, nullptr, "Could not load detached signature data for %@ from %@",
                                              identifier, path));
    return std::nullopt;
}

bool BPCodeSigningVerifier::performValidationWithError(Error *error) {
    if (verifyTrustCachePresence) allowAdhocSigning = true;
    Value::Dictionary options{
        {cs::kVordlOptionValidateSignatureOnly, Value(!validateResources || validateUsingDetachedSignature)},
        {cs::kVordlOptionLogResourceErrors, Value(logResourceVerificationErrors)},
        {cs::kVordlOptionAllowAdHocSigning, Value(allowAdhocSigning)},
        {cs::kVordlOptionOnlineAuthorization, Value(performOnlineAuthorization)}};
    if (verifyTrustCachePresence) options[cs::kVordlOptionTrustCacheOnly] = Value(true);
    lastOptions_ = options;
    BP_LOG_DEBUG("Verifying signature of %@ with options %@", bundle_.bundleURL, Value(options));
    auto info = _validateSignatureAndCopyInfoForURLWithOptionsError(bundle_.bundleURL, options, error);
    if (!info) return false;
    if (validateResources && validateUsingDetachedSignature) {
        auto detached = _loadSystemDetachedSignatureForBundleIDError(bundle_.identifier, error);
        if (!detached) return false;
        BP_LOG_DEBUG("Verifying resources using detached signature for %@", bundle_.bundleURL);
        const Value::Dictionary second{{cs::kVordlOptionValidateSignatureOnly, Value(false)},
                                       {cs::kVordlOptionLogResourceErrors, Value(logResourceVerificationErrors)},
                                       {cs::kVordlOptionAllowAdHocSigning, Value(false)},
                                       {cs::kVordlOptionOnlineAuthorization, Value(false)},
                                       {cs::kVordlOptionDetachedSignature, Value(std::move(*detached))},
                                       {cs::kVordlOptionUseSoftwareSigningCertificate, Value(true)}};
        if (!_validateSignatureAndCopyInfoForURLWithOptionsError(bundle_.bundleURL, second, error)) return false;
    }
    auto get = [&](const char *key) -> const Value * {
        auto it = info->find(key);
        return it == info->end() ? nullptr : &it->second;
    };
    bool validatedByProfile = false;
    if (const Value *v = get(cs::kVordlInfoValidatedByProfile); v && (v->isBool() || v->isNumber()))
        validatedByProfile = BPBooleanValue(v, false);
    else if (!allowAdhocSigning)
        BP_LOG_ERROR("Could not extract validated by profile key for %@", bundle_.bundleURL);
    std::optional<std::string> identifier;
    if (const Value *v = get(cs::kVordlInfoSigningIdentifier); v && v->isString()) identifier = *v->asString();
    else BP_LOG_ERROR("Could not get code info identifier from %@", bundle_.bundleURL);
    std::optional<Value::Dictionary> entitlements;
    if (const Value *v = get(cs::kVordlInfoEntitlements); v && v->isDictionary()) entitlements = *v->asDictionary();
    else BP_LOG_DEBUG("Could not get entitlements from %@", bundle_.bundleURL);

    const Value::Dictionary details = verificationDetails(kGenericVerificationFailure);
    std::optional<std::string> signerIdentity, signerOrganization;
    bool adHoc = false;
    if (const Value *v = get(cs::kVordlInfoSignerCertificate); v && v->isData()) {
        auto certificate = platform::trust::Certificate::fromDER(*v->asData());
        if (!certificate) {
            platform::setError(error, BP_LOGGED_ERROR(13, nullptr, &details, "Could not create certificate from data for %@",
                                                      bundle_.bundleURL));
            return false;
        }
        const std::string summary = certificate->subjectSummary();
        if (summary.empty()) {
            platform::setError(error, BP_LOGGED_ERROR(13, nullptr, &details, "Could not extract signer identity for %@",
                                                      bundle_.bundleURL));
            return false;
        }
        const std::vector<std::string> organizations = certificate->organizations();
        if (organizations.empty()) {
            platform::setError(error, BP_LOGGED_ERROR(13, nullptr, &details, "Could not extract signer organizations for %@",
                                                      bundle_.bundleURL));
            return false;
        }
        if (organizations.size() > 1) {
            Value::Array list;
            for (const auto &o : organizations) list.emplace_back(o);
            BP_LOG_NOTICE("Multiple signer organizations found for %@; picking the first one of %@", bundle_.bundleURL,
                          Value(std::move(list)));
        }
        signerIdentity = summary;
        signerOrganization = organizations.front();
    } else if (allowAdhocSigning) {
        adHoc = true;
    } else {
        platform::setError(error, BP_LOGGED_ERROR(13, nullptr, &details, "Failed to extract signer identity from %@",
                                                  bundle_.bundleURL));
        return false;
    }
    const bool byUPP = BPBooleanValue(get(cs::kVordlInfoValidatedByUniversalProfile), false);
    if (byUPP) platform::analytics::addValueForScalarKey(kBPUPPInstallCounterKey, 1);
    const bool byFreeProfile = BPBooleanValue(get(cs::kVordlInfoValidatedByLocalProfile), false);
    signingInfo_ = BPCodeSigningInfo(signerIdentity, signerOrganization, identifier, entitlements, validatedByProfile,
                                     byUPP, adHoc, byFreeProfile);
    return true;
}

BPSliceHashes BPCodeSigningVerifier::trustedStubHashes(int generation) {
    static std::mutex mutex;
    static std::map<std::string, std::map<int, BPSliceHashes>> byRoot;
    const std::string path = platform::paths::resolve(kBPTrustedStubHashesFile);
    std::lock_guard lock(mutex);
    auto found = byRoot.find(path);
    if (found == byRoot.end()) {
        std::map<int, BPSliceHashes> tables;
        struct stat st {};
        // Configuration only the superuser writes.
        if (::stat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0) {
            if (auto file = platform::plist::readFile(path); file && file->isDictionary()) {
                for (int g : {1, 2}) {
                    const Value *table = file->get(g == 1 ? "V1" : "V2");
                    if (!table || !table->isDictionary()) continue;
                    for (const auto &[key, value] : *table->asDictionary()) {
                        const auto *text = value.asString();
                        auto bytes = text ? platform::crypto::base64Decode(*text) : std::nullopt;
                        char *end = nullptr;
                        const unsigned long long packed = std::strtoull(key.c_str(), &end, 10);
                        if (bytes && bytes->size() == 20 && end && *end == '\0') tables[g][packed] = *bytes;
                    }
                }
            }
        } else if (::stat(path.c_str(), &st) == 0) {
            BP_LOG_ERROR("Ignoring trusted stub hashes at %@: not the superuser's own", path);
        }
        found = byRoot.emplace(path, std::move(tables)).first;
    }
    auto it = found->second.find(generation);
    return it == found->second.end() ? BPSliceHashes{} : it->second;
}

bool BPCodeSigningVerifier::validateBandkitV1StubExecutableBundleError(const BPVerifierBundle &bundle, Error *error) {
    BP_LOG_DEBUG("Validating executable at %@", bundle.executableURL);
    const std::string stub = bundle.bundleURL + "/_BandkitStub/BDK", section = "__bandkit", id = "com.ovrin.BDK";
    const BPSliceHashes trusted = trustedStubHashes(1);
    return _validateBundleExecutableAgainstStubAtTrustedHashesSectionNameSigningIdentifierError(bundle, &stub, &trusted,
                                                                                              &section, &id, error);
}

bool BPCodeSigningVerifier::validateBandkitV2StubExecutableBundleError(const BPVerifierBundle &bundle, Error *error) {
    BP_LOG_DEBUG("Validating executable at %@", bundle.executableURL);
    const std::string stub = bundle.bundleURL + "/_BandkitStub/BDK", section = "__bandkit", id = "com.ovrin.BDK";
    const BPSliceHashes trusted = trustedStubHashes(2);
    return _validateBundleExecutableAgainstStubAtTrustedHashesSectionNameSigningIdentifierError(bundle, &stub, &trusted,
                                                                                              &section, &id, error);
}

bool BPCodeSigningVerifier::_validateStubSignatureWithSigningIDError(const std::string &stubURL,
                                                                     const std::string &signingID, Error *error) {
    const Value::Dictionary options{{cs::kVordlOptionValidateSignatureOnly, Value(true)},
                                    {cs::kVordlOptionUseSoftwareSigningCertificate, Value(true)}};
    auto info = _validateSignatureAndCopyInfoForURLWithOptionsError(stubURL, options, error);
    if (!info) return false;
    const Value::Dictionary details = stubDetails();
    auto profile = info->find(cs::kVordlInfoValidatedByProfile);
    if (BPBooleanValue(profile == info->end() ? nullptr : &profile->second, false)) {
        platform::setError(error, BP_LOGGED_ERROR(72, nullptr, &details, "Executable stub at %@ not signed by Ovrin.", stubURL));
        return false;
    }
    auto id = info->find(cs::kVordlInfoSigningIdentifier);
    const std::string *found = id != info->end() ? id->second.asString() : nullptr;
    if (!found || *found != signingID) {
        platform::setError(error, BP_LOGGED_ERROR(72, nullptr, &details,
                                                  "Executable stub at %@ had unexpected signing identifier '%@'; expected %@.",
                                                  stubURL, found ? *found : std::string("(null)"), signingID));
        return false;
    }
    return true;
}

bool BPCodeSigningVerifier::_validateBundleExecutableAgainstStubAtTrustedHashesSectionNameSigningIdentifierError(
    const BPVerifierBundle &bundle, const std::string *stubURL, const BPSliceHashes *trustedHashes,
    const std::string *sectionName, const std::string *signingIdentifier, Error *error) {
    const Value::Dictionary details = stubDetails();
    BPSliceHashes trusted = trustedHashes ? *trustedHashes : BPSliceHashes{};
    if (stubURL && signingIdentifier && BPFileManager::defaultManager().itemExistsAtURL(*stubURL)) {
        if (!_validateStubSignatureWithSigningIDError(*stubURL, *signingIdentifier, error)) return false;
        BPSignatureAgnosticHasher stubHasher(*stubURL, sectionName ? std::optional<std::string>(*sectionName) : std::nullopt);
        Error hashError;
        if (!stubHasher.performHashWithError(&hashError)) {
            platform::setError(error, BP_LOGGED_ERROR(72, &hashError, &details, "Unable to compute hash for stub %@", *stubURL));
            return false;
        }
        if (sectionName && !stubHasher.hasNamedSection()) {
            platform::setError(error, BP_LOGGED_ERROR(72, nullptr, &details, "Stub %@ does not have required section %@",
                                                      *stubURL, *sectionName));
            return false;
        }
        BP_LOG_DEBUG("Using trusted hashes from stub at %@", *stubURL);
        trusted = stubHasher.hashes();
    }
    BPSignatureAgnosticHasher hasher(bundle.executableURL, std::nullopt);
    Error hashError;
    if (!hasher.performHashWithError(&hashError)) {
        platform::setError(error, BP_LOGGED_ERROR(72, &hashError, &details, "Unable to compute hash for executable %@",
                                                  bundle.executableURL));
        return false;
    }
    if (hasher.hashes().empty()) {
        platform::setError(error, BP_LOGGED_ERROR(72, nullptr, &details, "Unable to get hashes for executable %@",
                                                  bundle.executableURL));
        return false;
    }
    BPSliceHashes working = hasher.hashes();
    for (const auto &[key, value] : trusted) {
        auto it = working.find(key);
        if (it == working.end()) continue;
        if (it->second != value) {
            int32_t type = 0, subtype = 0;
            BPSignatureAgnosticHasher::unpackPackedCpuTypeAndSubTypeCputypeSubtype(key, &type, &subtype);
            platform::setError(error, BP_LOGGED_ERROR(72, nullptr, &details,
                                                      "Executable at %@ did not match stub hash for cputype %d cpusubtype "
                                                      "%d: %@ != %@",
                                                      bundle.executableURL, type, subtype, hexOf(value), hexOf(it->second)));
            return false;
        }
        working.erase(it);
    }
    if (!working.empty()) {
        platform::setError(error, BP_LOGGED_ERROR(72, nullptr, &details,
                                                  "Did not validate all slice hashes on executable %@; unchecked hashes: %@",
                                                  bundle.executableURL, describe(working)));
        return false;
    }
    return true;
}

}  // namespace software
