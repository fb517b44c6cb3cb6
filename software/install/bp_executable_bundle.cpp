#include "software/install/bp_executable_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/codesign/provisioning_profile.h"
#include "platform/crypto/digest.h"
#include "platform/crypto/random.h"
#include "platform/devicefacts/device_facts.h"
#include "software/install/bp_container.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"
#include "software/install/bp_macho.h"

namespace software {

namespace {

bool isNotFound(const Error &e) {
    return e.domain() == kBPContainerManagerErrorDomain && e.code() == kBPContainerManagerNotFound;
}

// Mode change of the path's last component without following it.
int chmodNoFollow(const std::string &path, mode_t mode) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
        const int e = S_ISLNK(st.st_mode) ? ELOOP : errno;
        ::close(fd);
        return e;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int r = ::chmod(self.c_str(), mode) == 0 ? 0 : errno;
    ::close(fd);
    return r;
}

const std::string &staticIDSuffix() {
    static const std::string *suffix = new std::string(platform::format(
        "%s/%s", platform::devicefacts::stringAnswer("BuildVersion").value_or("(null)"),
        platform::devicefacts::stringAnswer("ReleaseType").value_or("(null)")));
    return *suffix;
}

}  // namespace

int64_t BPDataContainerContentClassForBundleType(uint8_t type) {
    switch (type) {
    case 1: case 2: case 3: case 4: case 5: return 2;
    case 6: return 6;
    case 7: return 4;
    default: return 0;
    }
}

const std::set<std::string> &BPGrandfatheredNonContainerizedIdentifiers() {
    static const std::set<std::string> *set = new std::set<std::string>{
        "com.ovrin.wrist.Activity",     "com.ovrin.wrist.Breathe",      "com.ovrin.wrist.HeartRate",
        "com.ovrin.wrist.Messages",     "com.ovrin.wrist.SetupAssistant", "com.ovrin.wrist.Calendar",
        "com.ovrin.wrist.CameraRemote", "com.ovrin.wrist.Diagnostics",  "com.ovrin.wrist.Home",
        "com.ovrin.wrist.Maps",         "com.ovrin.wrist.Music",        "com.ovrin.wrist.Phone",
        "com.ovrin.wrist.Photos",       "com.ovrin.wrist.Reminders",    "com.ovrin.wrist.RemoteControl",
        "com.ovrin.wrist.Workout",      "com.ovrin.wrist.Stocks",       "com.ovrin.wrist.Weather"};
    return *set;
}

std::string _HashStringForString(const std::string &string) {
    const platform::Bytes digest = platform::crypto::digest(
        platform::crypto::DigestAlgorithm::kMD5,
        platform::crypto::ByteView(reinterpret_cast<const uint8_t *>(string.data()), string.size()));
    std::string out;
    for (uint8_t b : digest) out += platform::format("%02hhx", static_cast<unsigned>(b));
    BPLog(kBPLogDebug, __func__, "Hashed '%@' to '%@'", string, out);
    return out;
}

bool BPExecutableBundle::_validateWithError(Error *error) {
    if (!BPBundle::_validateWithError(error)) return false;
    const auto name = executableName();
    std::optional<std::string> inside;
    if (name && !name->empty()) {
        const std::string candidate = bundleURL() + "/" + *name;
        const std::string base = bundleURL();
        inside = BPFileManager::defaultManager().realPathForURLIfChildOfURL(&candidate, &base);
    }
    if (!inside) {
        const Value::Dictionary details{{BPLegacyErrorStringKey, Value("MissingBundleExecutable")}};
        platform::setError(error, BP_LOGGED_ERROR(11, nullptr, &details,
                                                  "Bundle at path %@ has missing or invalid CFBundleExecutable in its Info.plist",
                                                  bundleURL()));
        return false;
    }
    return true;
}

std::optional<std::string> BPExecutableBundle::executableName() const {
    const Value *v = infoValue("CFBundleExecutable");
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

std::string BPExecutableBundle::executableURL() const { return bundleURL() + "/" + executableName().value_or(""); }

BPVerifierBundle BPExecutableBundle::verifierBundle() const {
    return BPVerifierBundle{bundleURL(), identifier().value_or(""), executableURL()};
}

std::optional<uint64_t> BPExecutableBundle::lsInstallTypeWithError(Error *error) {
    if (lsInstallType_ != 0) return lsInstallType_;
    return BPFileManager::defaultManager().installTypeForBundleError(bundleURL(), error);
}

bool BPExecutableBundle::setLSInstallTypeError(uint64_t installType, Error *error) {
    lsInstallType_ = static_cast<uint32_t>(installType);
    return BPFileManager::defaultManager().setInstallTypeOnBundleError(installType, bundleURL(), error);
}

void BPExecutableBundle::setBundleParentDirectoryURL(const std::string &url) {
    BPBundle::setBundleParentDirectoryURL(url);
    if (bdk2AppBundle_) bdk2AppBundle_->setBundleParentDirectoryURL(bundleURL());
}

bool BPExecutableBundle::_BundleUsesStaticInstallID() {
    const uint8_t type = bundleType();
    if (type == 1 || type == 2 || type == 3 || type == 5) return !bundleContainer();
    return false;
}

std::optional<std::string> BPExecutableBundle::uniqueInstallIDWithError(Error *error) {
    const uint8_t type = bundleType();
    if (type < 1 || (type > 5 && type != 10)) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Unique install ID requested for non-app bundle %@",
                                                  description()));
        return std::nullopt;
    }
    if (_BundleUsesStaticInstallID())
        return _HashStringForString(platform::format("%s/%s", identifier().value_or(""), staticIDSuffix()));
    return BPFileManager::defaultManager().uniqueInstallIDForBundleError(bundleURL(), error);
}

std::optional<std::string> BPExecutableBundle::uniqueInstallIDSettingIfNotSetWithError(Error *error) {
    Error e;
    auto id = uniqueInstallIDWithError(&e);
    if (id) return id;
    if (e.domain() == platform::kPOSIXErrorDomain && (e.code() == 93 || e.code() == ENODATA))
        return setUniqueInstallIDWithError(error);
    platform::setError(error, e);
    return std::nullopt;
}

std::optional<std::string> BPExecutableBundle::setUniqueInstallIDWithError(Error *error) {
    const uint8_t type = bundleType();
    if (type < 1 || (type > 5 && type != 10)) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Trying to set unique install ID for non-app bundle %@",
                                                  description()));
        return std::nullopt;
    }
    uint32_t random = 0;
    platform::crypto::randomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t *>(&random), sizeof random));
    const std::string id = _HashStringForString(platform::format("%s/%f/%u", identifier().value_or(""),
                                                                 Value::Date::now().secondsSinceReference, random));
    BP_LOG_DEBUG("Setting unique install ID for %@ to %@", identifier().value_or("(null)"), id);
    if (!BPFileManager::defaultManager().setUniqueInstallIDOnBundleError(&id, bundleURL(), error)) return std::nullopt;
    return id;
}

uint32_t BPExecutableBundle::maxLinkedSDKVersion() const { return max_linked_sdk_version_of_file(executableURL().c_str()); }

bool BPExecutableBundle::_isGrandfatheredNonContainerized(const BPCodeSigningInfo *info) const {
    return info && info->codeInfoIdentifier() && BPGrandfatheredNonContainerizedIdentifiers().count(*info->codeInfoIdentifier());
}

bool BPExecutableBundle::_hasNonContainerizingEntitlementCheckHarnessProfiles(const BPCodeSigningInfo *info,
                                                                              bool checkHarness) {
    if (!info) return false;
    const Value::Dictionary *ents = info->entitlements() ? &*info->entitlements() : nullptr;
    const char *rule = nullptr;
    if (BPHasNoContainerEntitlement(ents)) rule = "%@ was grandfathered but has no-container entitlement";
    else if (BPHasNoSandboxEntitlement(ents)) rule = "%@ was grandfathered but has no-sandbox entitlement";
    else if (checkHarness && BPHasHarnessProfilesEntitlement(ents))
        rule = "%@ was grandfathered but has harness-profiles entitlement";
    if (!rule) return false;
    if (_isGrandfatheredNonContainerized(info)) BPLog(kBPLogDebug, __func__, rule, identifier().value_or("(null)"));
    return true;
}

bool BPExecutableBundle::needsDataContainer() {
    Error ignored;
    const auto info =
        codeSigningInfoByValidatingResourcesPerformingOnlineAuthorizationIgnoringCachedSigningInfoCheckingTrustCacheIfApplicableError(
            false, false, false, false, &ignored);
    const BPCodeSigningInfo *i = info ? &*info : nullptr;
    const Value::Dictionary *ents = i && i->entitlements() ? &*i->entitlements() : nullptr;
    const std::string id = identifier().value_or("(null)");
    switch (bundleType()) {
    case 1:
        if (!i) {
            BP_LOG_ERROR("Failed to verify code signature for this system app, %@. Because of that, we don't have "
                         "entitlements or signing info so we'll assume that it requires a container.",
                         id);
            return true;
        }
        if (BPHasContainerRequiredEntitlement(ents)) {
            if (_isGrandfatheredNonContainerized(i))
                BP_LOG_DEBUG("%@ was grandfathered but has container required entitlement", id);
            return true;
        }
        if (_hasNonContainerizingEntitlementCheckHarnessProfiles(i, true)) return false;
        return !_isGrandfatheredNonContainerized(i);
    case 2:
    case 5:
        if (!i) {
            BP_LOG_ERROR("Failed to verify code signature for this internal, disk image, or core services app, %@. "
                         "Because of that, we don't have entitlements or signing info so we'll assume that it does NOT "
                         "require a container.",
                         id);
            return false;
        }
        return BPHasContainerRequiredEntitlement(ents);
    case 3: case 8: case 9: case 10: case 11:
        return false;
    case 4:
        return !_hasNonContainerizingEntitlementCheckHarnessProfiles(i, false);
    case 6:
    case 7:
        return true;
    default:
        // An outside bundle of an unknown kind: no container, never an end
        // of the helper.
        (void)BP_LOGGED_ERROR(4, nullptr, nullptr, "Unhandled bundle type %hhu", static_cast<unsigned>(bundleType()));
        return false;
    }
}

std::shared_ptr<BPDataContainer> BPExecutableBundle::_dataContainerCreatingIfNeededMakeLiveCheckIfNeededCreatedError(
    bool createIfNeeded, bool makeLive, bool checkIfNeeded, bool *created, Error *error) {
    if (checkIfNeeded && !needsDataContainer()) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Asked for data container for %@ but none is needed.",
                                                  bundleURL()));
        return nullptr;
    }
    Error e;
    auto container = BPDataContainer::dataContainerForExecutableBundleCreateIfNeededTemporaryCreatedError(
        *this, createIfNeeded, false, created, &e);
    const std::string id = identifier().value_or("(null)");
    if (!container) {
        if (!(createIfNeeded == false && isNotFound(e))) BP_LOG_ERROR("Failed to get data container for identifier %@ : %@", id, e);
        platform::setError(error, e);
        return nullptr;
    }
    if (createIfNeeded && makeLive) {
        Error live;
        if (!container->makeContainerLiveWithError(&live)) {
            BP_LOG_ERROR("Failed to make new data container for app/vpnplugin %@ live: %@", id, live);
            BPContainerClient::shared()->destroy(*container->container(), [id](const std::optional<Error> &de) {
                if (de)
                    BPLog(kBPLogError, "_dataContainerCreatingIfNeededMakeLiveCheckIfNeededCreatedError",
                          "Failed to destroy aborted temp container for app/vpnplugin %@ : %@", id, *de);
            });
            platform::setError(error, live);
            return nullptr;
        }
    }
    return container;
}

std::shared_ptr<BPDataContainer> BPExecutableBundle::dataContainerWithError(Error *error) {
    return _dataContainerCreatingIfNeededMakeLiveCheckIfNeededCreatedError(false, false, false, nullptr, error);
}

std::shared_ptr<BPDataContainer> BPExecutableBundle::dataContainerCreatingIfNeededMakeLiveCreatedError(
    bool createIfNeeded, bool makeLive, bool *created, Error *error) {
    return _dataContainerCreatingIfNeededMakeLiveCheckIfNeededCreatedError(createIfNeeded, makeLive, true, created, error);
}

std::optional<Value::Array> BPExecutableBundle::vpnPluginIdentifiers() const {
    if (auto a = BPArrayifyThing(infoValue("VPNPlugin"), Value::Type::String)) return a;
    return BPArrayifyThing(infoValue("UIVPNPlugin"), Value::Type::String);
}

bool BPExecutableBundle::makeExecutableWithError(Error *error) {
    if (isLaunchProhibited() || isPlaceholder()) return true;
    const std::string path = executableURL();
    if (const int e = chmodNoFollow(path, 0755)) {
        const Error posix = BP_POSIX_ERROR(e, "chmod failed: %s", std::strerror(e));
        const Value::Dictionary details{{BPLegacyErrorStringKey, Value("ExecutableTwiddleFailed")}};
        platform::setError(error, BP_LOGGED_ERROR(4, &posix, &details, "Failed to chmod %@ : %s", path, std::strerror(e)));
        return false;
    }
    return true;
}

void BPExecutableBundle::installEmbeddedProvisioningProfileWithProgress(
    const std::function<void(const std::string &, int)> &progress) {
    const std::string path = bundleURL() + "/embedded.mobileprovision";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        const int e = errno;
        if (e != ENOENT) BP_LOG_ERROR("Could not stat %s: %s", path, std::strerror(e));
        return;
    }
    if (progress) progress("InstallingEmbeddedProfile", 0);
    Error error;
    auto profile = S_ISREG(st.st_mode) ? platform::codesign::VordlProvisioningProfileCreateWithFile(path, &error) : nullptr;
    if (!profile) {
        BP_LOG_ERROR("Could not load profile at path %@", path);
        return;
    }
    const uint32_t result = platform::codesign::VordlInstallProvisioningProfile(*profile);
    if (result != 0)
        BP_LOG_ERROR("Could not install embedded profile: 0x%08x (%@)", result,
                     BPCodeSigningVerifier::errorStringForVordlError(result));
}

Value::Dictionary BPExecutableBundle::codeSigningOptions() {
    Value::Dictionary options{{"com.ovrin.HomeSiloManager.DataContainerClass", Value(dataContainerContentClass())}};
    if (isPlaceholder()) options["com.ovrin.HomeSiloManager.PlaceholderEntitlements"] = Value(true);
    return options;
}

// App extensions.

std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>>
BPAddonIndexPluginBundle::bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
    const std::shared_ptr<BPBundle> &parent, const std::string *overrideParentID, const std::string &subdirectory,
    const BPURLPredicate &predicate, Error *error) {
    auto list = bundlesInParentBundleSubDirectoryMatchingPredicateError<BPAddonIndexPluginBundle>(parent, subdirectory,
                                                                                                 predicate, error);
    if (!list) return std::nullopt;
    if (overrideParentID)
        for (auto &b : *list) b->validationOverrideParentBundleID_ = *overrideParentID;
    return list;
}

std::optional<std::string> BPAddonIndexPluginBundle::extensionPointIdentifier() const {
    const Value *e = infoValue("QFExtension");
    if (!e || !e->isDictionary()) return std::nullopt;
    const Value *p = e->get("QFExtensionPointIdentifier");
    if (!p || !p->isString()) return std::nullopt;
    return *p->asString();
}

Value::Dictionary BPAddonIndexPluginBundle::codeSigningOptions() {
    Value::Dictionary options = BPExecutableBundle::codeSigningOptions();
    if (auto parent = parentBundle(); parent && parent->identifier())
        options["com.ovrin.HomeSiloManager.ParentBundleID"] = Value(*parent->identifier());
    else if (parentBundleID_)
        options["com.ovrin.HomeSiloManager.ParentBundleID"] = Value(*parentBundleID_);
    return options;
}

}  // namespace software
