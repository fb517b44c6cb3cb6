// The code-signing state of an executable bundle, the signature policy that
// chooses how strictly it is verified, and the container manager's store
// that carries verified information to other processes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/devicefacts/device_facts.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"

namespace software {

namespace {

bool startsWith(const std::string &s, const std::string &prefix) {
    return !prefix.empty() && s.compare(0, prefix.size(), prefix) == 0;
}

bool pushedType(uint8_t type) { return type >= 1 && type <= 7; }

// The store's information is believed only for a bundle that lies in the
// live bundle container it was opened from (or in its parent's): another
// bundle of the same identifier elsewhere is verified on its own.
bool openedFromLiveBundleContainer(const BPBundle &bundle) {
    const BPBundle *b = &bundle;
    std::shared_ptr<BPBundle> holder;
    for (int depth = 0; b && depth < 8; ++depth) {
        if (const auto *exec = dynamic_cast<const BPExecutableBundle *>(b)) {
            if (auto container = exec->bundleContainer()) {
                const auto url = container->containerURL();
                return container->status() == BPContainerStatusLive && url &&
                       startsWith(bundle.bundleURL(), *url + "/");
            }
        }
        holder = b->parentBundle();
        b = holder.get();
    }
    return false;
}

}  // namespace

bool BPExecutableBundle::_shouldValidateAsBuiltIn() {
    auto &config = BPGlobalConfiguration::sharedInstance();
    const std::string &p = bundleParentDirectoryURL_;
    auto beginsWithAny = [&](const std::vector<std::string> &dirs) {
        for (const auto &d : dirs)
            if (startsWith(p, d)) return true;
        return false;
    };
    const std::set<std::string> frameworkSet = config.allFrameworksDirectories();
    const std::vector<std::string> frameworks(frameworkSet.begin(), frameworkSet.end());
    switch (bundleType()) {
    case 1: return p == config.systemAppsDirectory();
    case 2: return p == config.internalAppsDirectory();
    case 3: return p == config.developerAppsDirectory() || startsWith(p, config.factoryMountDirectory());
    case 5: return p == config.coreServicesDirectory();
    case 7:
    case 9: {
        std::vector<std::string> dirs = frameworks;
        for (const auto &d : {config.systemAppsDirectory(), config.coreServicesDirectory(), config.developerAppsDirectory(),
                              config.factoryMountDirectory(), config.internalAppsDirectory()})
            dirs.push_back(d);
        return beginsWithAny(dirs);
    }
    case 8: return beginsWithAny(frameworks);
    default: return false;
    }
}

std::optional<BPCodeSigningInfo> BPExecutableBundle::_codeSigningInfoFromHSM() {
    if (!pushedType(bundleType())) return std::nullopt;
    const std::string id = identifier().value_or("");
    uint64_t code = 1;
    auto answer = BPContainerClient::shared()->copyCodeSigningInfo(id, &code);
    if (!answer) {
        if (code != 21) BP_LOG_ERROR("Failed to get code signing info for %@: %llu", id, static_cast<unsigned long long>(code));
        return std::nullopt;
    }
    if (!answer->isDictionary()) {
        BP_LOG_ERROR("Got non-dictionary response from HSM: %@", *answer);
        return std::nullopt;
    }
    return BPCodeSigningInfo::initWithDictionaryRepresentation(&*answer);
}

std::optional<BPCodeSigningInfo>
BPExecutableBundle::codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
    bool resources, bool online, bool ignoreCache, bool trustCache, Error *error) {
    const std::string id = identifier().value_or("(null)");
    const uint32_t state = codeSignatureVerificationState_;
    if ((state == BPCodeSignatureStatePlaceholder || state == BPCodeSignatureStateVerified) && !ignoreCache) {
        BP_LOG_DEBUG("Returning previously obtained code signing info for %@", id);
        return codeSigningInfo_;
    }
    if (state == BPCodeSignatureStateFailed || state == BPCodeSignatureStateIdentifierMismatch) {
        if (codeSigningInfoError_) platform::setError(error, *codeSigningInfoError_);
        return std::nullopt;
    }
    if (!ignoreCache && openedFromLiveBundleContainer(*this)) {
        if (auto stored = _codeSigningInfoFromHSM()) {
            codeSigningInfo_ = stored;
            codeSignatureVerificationState_ = BPCodeSignatureStateFromContainerManager;
            BP_LOG_DEBUG("Returning cached code signing info for %@", id);
            return stored;
        }
    }
    const bool builtIn = _shouldValidateAsBuiltIn();
    if (builtIn && bundleType() == BPBundleTypeFramework &&
        BPFileManager::defaultManager().itemDoesNotExistAtURL(executableURL())) {
        codeSignatureVerificationState_ = BPCodeSignatureStateFrameworkWithoutExecutable;
        platform::setError(error, BP_ERROR(BPInstallerErrorDomain, 71, nullptr, nullptr,
                                           "Built in framework is expectedly missing its bundle executable."));
        return std::nullopt;
    }
    if (isPlaceholder()) {
        codeSignatureVerificationState_ = BPCodeSignatureStatePlaceholder;
        codeSigningInfo_ = BPCodeSigningInfo("Unsigned Placeholder", "Unsigned Placeholder", identifier(),
                                             BPCopyPlaceholderEntitlements(bundleURL()), true, true, false, true);
        return codeSigningInfo_;
    }
    BPCodeSigningVerifier verifier(verifierBundle());
    if (resources) verifier.validateResources = true;
    if (online) verifier.performOnlineAuthorization = true;

    auto parent = parentBundle();
    const bool removable = isRemovableSystemApp();
    const bool parentRemovable = parent && parent->isRemovableSystemApp();
    bool noteAdhoc = false;
    if (BPGlobalConfiguration::sharedInstance().codeSigningEnforcementIsDisabled()) {
        verifier.allowAdhocSigning = true;
        verifier.verifyTrustCachePresence = false;
        verifier.validateUsingDetachedSignature = false;
        if (removable || parentRemovable) verifier.validateResources = false;
        noteAdhoc = !builtIn && !removable && !parentRemovable;
    } else if (removable) {
        BP_LOG_DEBUG("Validating %@ as removable system app", id);
        verifier.allowAdhocSigning = true;
        verifier.validateUsingDetachedSignature = true;
        verifier.verifyTrustCachePresence = true;
    } else if (parentRemovable) {
        BP_LOG_DEBUG("Validating %@ as sub-bundle of removable system app", id);
        verifier.allowAdhocSigning = true;
        verifier.validateResources = false;
        verifier.validateUsingDetachedSignature = false;
        verifier.verifyTrustCachePresence = true;
    } else if (builtIn) {
        BP_LOG_DEBUG("Validating as built-in: %@", id);
        verifier.allowAdhocSigning = true;
        verifier.verifyTrustCachePresence = true;
        verifier.validateResources = false;
    } else if (platform::devicefacts::boolAnswer(kBPAllowsPossiblyAdhocCodeFact).value_or(false)) {
        BP_LOG_NOTICE("Allowing possibly ad-hoc signed binary at path %@", bundleURL());
        verifier.allowAdhocSigning = true;
    }
    if (!trustCache) verifier.verifyTrustCachePresence = false;

    Error verifyError;
    const bool ok = verifier.performValidationWithError(&verifyError);
    lastVerifier_ = verifier;
    if (!ok) {
        codeSignatureVerificationState_ = BPCodeSignatureStateFailed;
        codeSigningInfoError_ = verifyError;
        platform::setError(error, verifyError);
        return std::nullopt;
    }
    const auto &info = verifier.signingInfo();
    if (info && info->codeInfoIdentifier() && identifier() && *info->codeInfoIdentifier() == *identifier()) {
        codeSignatureVerificationState_ = BPCodeSignatureStateVerified;
        codeSigningInfo_ = info;
        if (noteAdhoc && info->isAdHocSigned())
            BP_LOG_NOTICE("INTERNAL-ONLY BEHAVIOR: allowing bundle at %@ despite its ad-hoc signature because boot-args "
                          "allow it to be runnable.",
                          bundleURL());
        return info;
    }
    codeSignatureVerificationState_ = BPCodeSignatureStateIdentifierMismatch;
    const Value::Dictionary details{{BPLegacyErrorStringKey, Value("MismatchedBundleIDSigningIdentifier")}};
    const Error mismatch = BP_LOGGED_ERROR(77, nullptr, &details,
                                           "Code signing identifier (%@) does not match bundle identifier (%@) for %@",
                                           info && info->codeInfoIdentifier() ? *info->codeInfoIdentifier() : std::string("(null)"),
                                           id, bundleURL());
    codeSigningInfoError_ = mismatch;
    platform::setError(error, mismatch);
    const std::string exe = executableURL();
    const int fd = ::open(exe.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode)) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (::chmod(self.c_str(), 0644) != 0) failure = errno;
        }
        ::close(fd);
    }
    if (failure != 0 && failure != ELOOP)
        BP_LOG_ERROR("Failed to remove execute permissions from bundle executable at %s : %s", exe, std::strerror(failure));
    return std::nullopt;
}

bool BPExecutableBundle::updateHSMWithCodeSigningInfoWithError(Error *error) {
    const uint32_t state = codeSignatureVerificationState_;
    if (state != BPCodeSignatureStatePlaceholder && state != BPCodeSignatureStateVerified) {
        BP_LOG_ERROR("Not pushing signing info to HSM because state was %lu", static_cast<unsigned long>(state));
        return true;
    }
    if (!pushedType(bundleType()) || !codeSigningInfo_) return true;
    const Value::Dictionary options = codeSigningOptions();
    const Value::Dictionary stored = codeSigningInfo_->dictionaryRepresentation();
    const std::string id = identifier().value_or("");
    BP_LOG_DEBUG("Updating HSM with signing info for %@ : %@; options %@", id, Value(stored), Value(options));
    const uint64_t result = BPContainerClient::shared()->setCodeSigningInfo(id, stored, options);
    if (result != 1) {
        const Error underlying = Error::make(kBPContainerManagerErrorDomain, static_cast<int64_t>(result),
                                             platform::format("The container manager answered %llu",
                                                              static_cast<unsigned long long>(result)));
        platform::setError(error, BP_LOGGED_ERROR(110, &underlying, nullptr,
                                                  "Failed to set code signing info with HSM for %@, isPlaceholder: %c", id,
                                                  state == BPCodeSignatureStatePlaceholder ? 'Y' : 'N'));
        return false;
    }
    return true;
}

}  // namespace software
