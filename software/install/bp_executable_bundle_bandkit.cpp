// Wrist apps inside their companion apps: the kit generation, companion and
// counterpart identifiers, interface resources, the wrist app of each
// generation and the Info.plist keys a wrist app may have.

#include <cstdlib>
#include <mutex>

#include "platform/bundle/bundle.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_log.h"
#include "software/install/bp_process_utilities.h"

namespace software {

namespace {

Value::Dictionary legacy(const char *name) { return {{BPLegacyErrorStringKey, Value(name)}}; }

const std::set<std::string> &allowedKeys(uint8_t version) {
    static std::once_flag once;
    static const std::set<std::string> *v1 = nullptr;
    static const std::set<std::string> *v2 = nullptr;
    std::call_once(once, [] {
        auto first = new std::set<std::string>{
            "CFBundleDevelopmentRegion", "CFBundleDisplayName", "CFBundleExecutable", "CFBundleIconFiles",
            "CFBundleIcons", "CFBundleIdentifier", "CFBundleInfoDictionaryVersion", "CFBundleInfoPlistURL",
            "CFBundleName", "CFBundleNumericVersion", "CFBundlePackageType", "CFBundlePrimaryIcon",
            "CFBundleResourceSpecification", "CFBundleShortVersionString", "CFBundleSignature",
            "CFBundleSupportedPlatforms", "CFBundleVersion", "BuildMachineOSBuild", "DTCompiler", "DTPlatformBuild",
            "DTPlatformName", "DTPlatformVersion", "DTSDKBuild", "DTSDKName", "DTKestrix", "DTKestrixBuild",
            "MinimumOSVersion", "QFUserActivityTypes", "KUICApplicationColors", "KUICApplicationPrimaryColor",
            "PrincipalClass", "UIAppFonts", "UIApplicationDelegateClass", "UIDeviceFamily",
            "UILaunchImageMinimumOSVersion", "UILaunchImageName", "UILaunchImages", "UILaunchImageSize",
            "UIPrerenderedIcon", "UISupportedInterfaceOrientations", "BDKBandkitApp",
            "BDKCompanionAppBundleIdentifier"};
        auto second = new std::set<std::string>(*first);
        second->insert({"CFBundleLocalizations", "UIBackgroundModes", "UIRequiredDeviceCapabilities",
                        "INAlternativeAppNames"});
        v1 = first;
        v2 = second;
    });
    return version == BPBandkitVersion_2_0 ? *v2 : *v1;
}

}  // namespace

bool BPExecutableBundle::isBandkitApp() const { return BPBooleanValue(infoValue("BDKBandkitApp"), false); }

std::optional<std::string> BPExecutableBundle::companionAppIdentifier() const {
    const Value *v = infoValue("BDKCompanionAppBundleIdentifier");
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

std::optional<Value::Array> BPExecutableBundle::counterpartIdentifiers() {
    const uint8_t type = bundleType();
    if (type == BPBundleTypeSystemApp || type == BPBundleTypeSystemAppPlaceholder) {
        const Value *v = infoValue("LSCounterpartIdentifiers");
        if (!v || !v->isArray()) return std::nullopt;
        if (BPArrayContainsOnlyClass(*v, Value::Type::String)) return *v->asArray();
    }
    if (auto companion = companionAppIdentifier()) return Value::Array{Value(*companion)};
    return std::nullopt;
}

bool BPExecutableBundle::_hasResourceWithExtension(const std::string &name, const std::string &extension) {
    if (!cfBundleInstanceTried_) {
        cfBundleInstanceTried_ = true;
        cfBundleInstance_ = platform::bundle::Bundle::bundleWithPathUncached(bundleURL());
    }
    if (!cfBundleInstance_) return false;
    return !static_cast<platform::bundle::Bundle *>(cfBundleInstance_.get())->pathForResourceOfType(name, extension).empty();
}

uint8_t BPExecutableBundle::bandkitVersion() {
    if (!isBandkitApp()) {
        BP_LOG_ERROR("Trying to fetch bandkit version for non-bandkit app %@", identifier().value_or("(null)"));
        return BPBandkitVersionNone;
    }
    if (auto extensions = addonIndexBundlesWithError(nullptr))
        for (const auto &e : *extensions)
            if (e->isBandkitExtension()) return BPBandkitVersion_2_0;
    return BPBandkitVersion_1_0;
}

std::shared_ptr<BPEmbeddedZidizBundle> BPExecutableBundle::bandkitAppBundleForBDKVersionOrEarlerError(uint8_t version,
                                                                                                     Error *error) {
    if (version == BPBandkitVersion_2_0) {
        Error e;
        if (auto app = bandkitV2AppBundleWithError(&e)) return app;
        if (e.domain() == BPInstallerErrorDomain && e.code() == 85) return bandkitV1AppBundleWithError(error);
        platform::setError(error, e);
        return nullptr;
    }
    if (version == BPBandkitVersion_1_0) return bandkitV1AppBundleWithError(error);
    platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Unknown Bandkit version enum value %hhu", version));
    return nullptr;
}

std::shared_ptr<BPEmbeddedZidizBundle> BPExecutableBundle::bandkitV1AppBundleWithError(Error *error) {
    if (bdk1AppBundle_) return bdk1AppBundle_;
    if (bdk1AppBundleError_) {
        platform::setError(error, *bdk1AppBundleError_);
        return nullptr;
    }
    Error e;
    std::shared_ptr<BPEmbeddedZidizBundle> app;
    if (auto extensions = addonIndexBundlesWithError(&e)) {
        auto kit = std::find_if(extensions->begin(), extensions->end(), [](const auto &b) { return b->isBandkitExtension(); });
        if (kit != extensions->end())
            app = (*kit)->bandkitAppBundleWithError(&e);
        else
            e = BP_ERROR(BPInstallerErrorDomain, 85, nullptr, nullptr, "No Bandkit 1.0 app bundle found for app %@",
                         identifier().value_or("(null)"));
    }
    if (app) {
        bdk1AppBundle_ = app;
        return app;
    }
    bdk1AppBundleError_ = e;
    platform::setError(error, e);
    return nullptr;
}

std::shared_ptr<BPEmbeddedZidizBundle> BPExecutableBundle::bandkitV2AppBundleWithError(Error *error) {
    if (bdk2AppBundle_) return bdk2AppBundle_;
    if (bdk2AppBundleError_) {
        platform::setError(error, *bdk2AppBundleError_);
        return nullptr;
    }
    auto answer = [&](std::shared_ptr<BPEmbeddedZidizBundle> app, std::optional<Error> e) {
        if (app) {
            bdk2AppBundle_ = app;
            return app;
        }
        bdk2AppBundleError_ = e;
        if (e) platform::setError(error, *e);
        return std::shared_ptr<BPEmbeddedZidizBundle>();
    };
    const std::string id = identifier().value_or("(null)");
    const std::string folder = bundleURL() + "/Ravav";
    Error listing;
    auto items = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(folder, true, &listing);
    if (!items) {
        if (listing.domain() == platform::kPOSIXErrorDomain && (listing.code() == ENOENT || listing.code() == ENOTDIR))
            return answer(nullptr, BP_ERROR(BPInstallerErrorDomain, 85, nullptr, nullptr,
                                            "No Bandkit 2.0 app bundle found for app %@", id));
        const auto d = legacy("InvalidBandkitApp");
        return answer(nullptr, BP_LOGGED_ERROR(92, &listing, &d, "Could not get contents of directory at %@", folder));
    }
    auto self = shared_from_this();
    std::shared_ptr<BPEmbeddedZidizBundle> taken;
    for (const auto &item : *items) {
        if (BPPathExtension(item.path) != "app") continue;
        const std::string name = item.path.substr(item.path.rfind('/') + 1);
        Error made;
        auto app = initWithParentBundleParentSubdirectoryBundleNameError<BPEmbeddedZidizBundle>(self, std::string("Ravav"),
                                                                                               name, &made);
        if (!app) {
            const auto d = legacy("InvalidBandkitApp");
            return answer(nullptr, BP_LOGGED_ERROR(92, &made, &d, "Could not create bundle for bandkit app at %@", item.path));
        }
        if (!app->isApplicableToKnownCorvelVersion()) {
            BP_LOG_NOTICE("Ignoring Ravav app at %@ because it's not compatible with a known Corvel version", app->bundleURL());
            continue;
        }
        // Dropped entries never count as a second app, so an incompatible
        // one beside a compatible one is passed over in either order.
        if (taken) {
            const auto d = legacy("MultipleBandkitTwoApps");
            return answer(nullptr, BP_LOGGED_ERROR(91, nullptr, &d, "Found Bandkit 2.0 app named %@ when we already found %@",
                                                   name, taken->bundleName()));
        }
        taken = app;
    }
    if (!taken)
        return answer(nullptr,
                      BP_ERROR(BPInstallerErrorDomain, 85, nullptr, nullptr, "No Bandkit 2.0 app bundle found for app %@", id));
    if (!taken->isBandkitApp()) {
        const auto d = legacy("InvalidBandkitApp");
        return answer(nullptr, BP_LOGGED_ERROR(92, nullptr, &d,
                                               "Found Bandkit 2.0 app at %@ but it does not have a BDKBandkitApp key set to true in its Info.plist",
                                               taken->bundleURL()));
    }
    return answer(taken, std::nullopt);
}

bool BPExecutableBundle::hasOnlyAllowedBandkitAppInfoPlistKeysForBandkitVersionError(uint8_t version, Error *error) {
    if (version != BPBandkitVersion_1_0 && version != BPBandkitVersion_2_0) {
        BP_LOG_ERROR("Bandkit version %hhu has no list of allowed Info.plist keys", version);
        std::abort();
    }
    // Property-list keys are strings here, so the not-a-string refusal never arises.
    const auto info = BPLoadInfoPlist(bundleURL(), nullptr);
    if (!info) return true;
    const auto &allowed = allowedKeys(version);
    for (const auto &entry : *info) {
        if (!allowed.count(entry.first)) {
            const auto d = legacy("BandkitAppIllegalInfoPlistKey");
            platform::setError(error, BP_LOGGED_ERROR(99, nullptr, &d, "Bandkit v%d app has disallowed Info.plist key: %@",
                                                      static_cast<int>(version), entry.first));
            return false;
        }
    }
    return true;
}

}  // namespace software
