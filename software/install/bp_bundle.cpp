#include "software/install/bp_bundle.h"

#include <algorithm>
#include <cctype>

#include "platform/devicefacts/device_facts.h"
#include "software/install/bp_code_signing_info.h"
#include "software/install/bp_executable_bundle.h"
#include "software/install/bp_file_manager.h"
#include "software/install/bp_global_configuration.h"
#include "software/install/bp_log.h"
#include "software/install/bp_process_utilities.h"

namespace software {

namespace {

Value::Dictionary legacy(const char *name) { return {{BPLegacyErrorStringKey, Value(name)}}; }

bool startsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::optional<int64_t> integerOf(const Value &v) {
    if (v.isInt() || v.isUInt()) return v.intValue();
    if (v.isString()) {
        const std::string &s = *v.asString();
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        const size_t start = i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        if (i == s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        return std::strtoll(s.c_str() + start, nullptr, 10);
    }
    return std::nullopt;
}

// Twelve platform framework bundles that are never installed as sub-bundles.
const std::set<std::string> &blacklistedFrameworks() {
    static const std::set<std::string> *set = new std::set<std::string>{
        "/System/Library/Frameworks/UIKit.framework",
        "/System/Library/Frameworks/Foundation.framework",
        "/System/Library/Frameworks/CoreFoundation.framework",
        "/System/Library/Frameworks/Security.framework",
        "/System/Library/PrivateFrameworks/CNS.framework",
        "/System/Library/PrivateFrameworks/BandKit.framework",
        "/System/Library/PrivateFrameworks/HomeSiloManager.framework",
        "/System/Library/PrivateFrameworks/BundlePlacement.framework",
        "/System/Library/PrivateFrameworks/FactWell.framework",
        "/System/Library/PrivateFrameworks/AppRegistry.framework",
        "/System/Library/PrivateFrameworks/CodeSignature.framework",
        "/System/Library/PrivateFrameworks/ConsentFramework.framework",
    };
    return *set;
}

}  // namespace

std::string BPBundleTypeDescription(uint8_t type) {
    switch (type) {
    case BPBundleTypeSystemApp: return "System App";
    case BPBundleTypeInternalApp: return "Internal App";
    case BPBundleTypeDiskImageApp: return "Disk Image App";
    case BPBundleTypeUserApp: return "User App";
    case BPBundleTypeVPNPlugin: return "VPN Plugin";
    case BPBundleTypeAppExtension: return "App Extension";
    case BPBundleTypeFramework: return "Framework";
    case BPBundleTypeNBXService: return "NBXService";
    case BPBundleTypeEmbeddedZidizApp: return "Embedded Ravav App";
    case BPBundleTypeSystemAppPlaceholder: return "System App Placeholder";
    default: return "Unknown";
    }
}

int BPCompareVersionStrings(const std::string &a, const std::string &b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            size_t ie = i, je = j;
            while (ie < a.size() && a[ie] == '0') ++ie;
            while (je < b.size() && b[je] == '0') ++je;
            size_t ae = ie, be = je;
            while (ae < a.size() && std::isdigit(static_cast<unsigned char>(a[ae]))) ++ae;
            while (be < b.size() && std::isdigit(static_cast<unsigned char>(b[be]))) ++be;
            if (ae - ie != be - je) return ae - ie < be - je ? -1 : 1;
            const int c = a.compare(ie, ae - ie, b, je, be - je);
            if (c != 0) return c < 0 ? -1 : 1;
            i = ae;
            j = be;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

std::string BPPathExtension(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return last.substr(dot + 1);
}

const std::set<std::string> &BPBundle::infoPlistKeys() {
    static const std::set<std::string> *keys = new std::set<std::string>{
        "CFBundleExecutable", "CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion",
        "CFBundlePackageType", "CFBundleName", "CFBundleDisplayName", "UIVPNPlugin", "VPNPlugin",
        "MinimumProductVersion", "MinimumOSVersion", "UIDeviceFamily", "InstallDeviceClasses", "UIBackgroundModes",
        "NBXService", "QFExtension", "UIRequiredDeviceCapabilities", "UISupportedDevices", "SupportedDevices",
        "BDKCompanionAppBundleIdentifier", "DSTComplicationPrincipalClass", "DSTComplicationSupportedFamilies",
        "BDKBandkitApp", "LSApplicationLaunchProhibited", "LSCounterpartIdentifiers"};
    return *keys;
}

const Value *BPBundle::infoValue(const char *key) const {
    if (!infoPlistSubset_) return nullptr;
    auto it = infoPlistSubset_->find(key);
    return it == infoPlistSubset_->end() ? nullptr : &it->second;
}

bool BPBundle::_validateWithError(Error *error) {
    if (!infoPlistSubset_) infoPlistSubset_ = BPLoadInfoPlist(bundleURL(), &infoPlistKeys());
    if (!infoPlistSubset_) {
        const auto details = legacy("PackageInspectionFailed");
        platform::setError(error, BP_LOGGED_ERROR(35, nullptr, &details,
                                                  "Failed to load Info.plist from bundle at path %@", bundleURL()));
        return false;
    }
    const Value *id = infoValue("CFBundleIdentifier");
    if (!id || !id->isString() || id->asString()->empty()) {
        const auto details = legacy("MissingBundleIdentifier");
        platform::setError(error, BP_LOGGED_ERROR(12, nullptr, &details,
                                                  "Bundle at path %@ did not have a CFBundleIdentifier in its Info.plist",
                                                  bundleURL()));
        return false;
    }
    if (id->asString()->find('/') != std::string::npos) {
        const auto details = legacy("PackageInspectionFailed");
        platform::setError(error, BP_LOGGED_ERROR(69, nullptr, &details,
                                                  "Bundle at path %@ had an invalid CFBundleIdentifier in its Info.plist: %@",
                                                  bundleURL(), *id->asString()));
        return false;
    }
    return true;
}

std::optional<std::string> BPBundle::_URLOfFirstBundleInDirectoryWithExtensionError(const std::string &directory,
                                                                                   const std::string &extension,
                                                                                   Error *error) {
    Error listError;
    auto items = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(directory, true,
                                                                                                   &listError);
    if (!items) {
        platform::setError(error, BP_LOGGED_ERROR(36, &listError, nullptr,
                                                  "Failed to scan for bundles with extension %@ in directory %@",
                                                  extension, directory));
        return std::nullopt;
    }
    for (const auto &item : *items)
        if (BPPathExtension(item.path) == extension) return item.path;
    platform::setError(error, BP_LOGGED_ERROR(36, nullptr, nullptr,
                                              "Failed to locate a bundle with extension %@ in directory %@", extension,
                                              directory));
    return std::nullopt;
}

std::optional<std::vector<std::string>> BPBundle::_subBundleURLs(const std::shared_ptr<BPBundle> &parent,
                                                                const std::string &subdirectory, Error *error) {
    const std::string directory = parent->bundleURL() + "/" + subdirectory;
    Error listError;
    auto items = BPFileManager::defaultManager().urlsForItemsInDirectoryAtURLIgnoringSymlinksError(directory, true,
                                                                                                   &listError);
    if (!items) {
        if (listError.domain() == platform::kPOSIXErrorDomain && listError.code() == ENOENT)
            return std::vector<std::string>{};
        platform::setError(error, BP_LOGGED_ERROR(54, &listError, nullptr, "Failed to discover bundles in directory %@",
                                                  directory));
        return std::nullopt;
    }
    std::vector<std::string> urls;
    for (const auto &item : *items) urls.push_back(item.path);
    return urls;
}

std::optional<std::string> BPBundle::identifier() const {
    const Value *v = infoValue("CFBundleIdentifier");
    if (!v || !v->isString()) return std::nullopt;
    return *v->asString();
}

std::string BPBundle::bundleURL() const {
    std::string url = bundleParentDirectoryURL_;
    auto append = [&](const std::string &part) {
        if (url.empty() || url.back() != '/') url += '/';
        url += part;
    };
    if (bundleParentSubdirectory_) append(*bundleParentSubdirectory_);
    append(bundleName_);
    return url;
}

uint8_t BPBundle::bundleType() {
    const auto id = identifier();
    if (!id) return 0;
    if (bundleType_ != 0) return bundleType_;
    const std::string extension = BPPathExtension(bundleURL());
    uint8_t type = 0;
    if (extension == "app") {
        auto &config = BPGlobalConfiguration::sharedInstance();
        const std::string &p = bundleParentDirectoryURL_;
        if (p == config.systemAppsDirectory()) type = 1;
        else if (p == config.internalAppsDirectory()) type = 2;
        else if (p == config.developerAppsDirectory()) type = 3;
        else if (startsWith(p, config.factoryMountDirectory())) type = 3;
        else if (startsWith(p, config.coreServicesDirectory())) type = 5;
        else if (startsWith(p, config.systemAppPlaceholdersDirectory())) type = 11;
        else if (config.systemAppBundleIDToInfoMap().count(*id)) type = 1;
        else if (config.systemAppPlaceholderBundleIDToInfoMap().count(*id)) type = 1;
        else if (config.coreServicesAppBundleIDToInfoMap().count(*id)) type = 5;
        else if (config.internalAppBundleIDToInfoMap().count(*id)) type = 2;
        else if (config.diskImageAppBundleIDToInfoMap().count(*id)) type = 3;
        else type = 4;
    } else if (extension == "vpnplugin") {
        type = 6;
    } else if (extension == "appex") {
        type = 7;
    } else if (extension == "framework") {
        type = 8;
    } else if (extension == "nbx") {
        type = 9;
    }
    bundleType_ = type;
    return type;
}

std::optional<std::string> BPBundle::minimumOSVersion() const {
    if (const Value *v = infoValue("MinimumOSVersion"); v && v->isString()) return *v->asString();
    if (const Value *v = infoValue("MinimumProductVersion"); v && v->isString()) return *v->asString();
    return std::nullopt;
}

std::optional<Value::Array> BPBundle::deviceFamilies() const {
    const Value *v = infoValue("UIDeviceFamily");
    if (!v || !v->isArray()) return std::nullopt;
    return *v->asArray();
}

std::optional<Value::Array> BPBundle::supportedDevices() const {
    if (const Value *v = infoValue("UISupportedDevices"); v && v->isArray()) return *v->asArray();
    if (const Value *v = infoValue("SupportedDevices"); v && v->isArray()) return *v->asArray();
    return std::nullopt;
}

bool BPBundle::isPlaceholder() {
    return BPFileManager::defaultManager().bundleAtURLIsPlaceholder(bundleURL()) ||
           bundleType() == BPBundleTypeSystemAppPlaceholder;
}

bool BPBundle::isLaunchProhibited() const {
    const Value *v = infoValue("LSApplicationLaunchProhibited");
    if (!v) return false;
    if (v->isBool() || v->isInt() || v->isUInt() || v->isReal()) return v->boolValue();
    if (v->isString()) return *v->asString() == "YES";
    return false;
}

bool BPBundle::isRemovableSystemApp() const {
    const auto id = identifier();
    return id && BPGlobalConfiguration::sharedInstance().systemAppPlaceholderBundleIDToInfoMap().count(*id);
}

std::string BPBundle::description() {
    return platform::format("<%s : path = %s identifier = %s type = %s>", className(), bundleURL(),
                            identifier().value_or("(null)"), bundleTypeDescription());
}

std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>>
BPBundle::addonIndexBundlesSkippingPlatformValidationWithError(bool skip, Error *error) {
    if (addonIndexBundles_) return addonIndexBundles_;
    auto self = shared_from_this();
    auto isAppex = [](const std::string &url) { return BPPathExtension(url) == "appex"; };
    auto found = BPAddonIndexPluginBundle::bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
        self, nullptr, "PlugIns", isAppex, error);
    if (!found) return std::nullopt;
    std::vector<std::shared_ptr<BPAddonIndexPluginBundle>> list = std::move(*found);
    if (isZidizApp()) {
        auto kit = std::find_if(list.begin(), list.end(), [](const auto &b) { return b->isBandkitExtension(); });
        if (kit != list.end()) {
            const auto kitID = (*kit)->identifier();
            auto nested = BPAddonIndexPluginBundle::bundlesInParentBundleOverrideParentBundleIDForValidationSubDirectoryMatchingPredicateError(
                self, kitID ? &*kitID : nullptr, "PlugIns/" + (*kit)->bundleName() + "/PlugIns", isAppex, error);
            if (!nested) return std::nullopt;
            list.insert(list.end(), nested->begin(), nested->end());
        }
    }
    if (!skip) {
        std::vector<std::shared_ptr<BPAddonIndexPluginBundle>> kept;
        for (const auto &b : list) {
            if (!b->isApplicableToCurrentOSVersionWithError(nullptr)) {
                BPLog(kBPLogNotice, __func__, "Ignoring plugin at %@ because it doesn't work on this OS version",
                      b->bundleURL());
                continue;
            }
            Error capabilities;
            if (b->isApplicableToCurrentDeviceCapabilitiesWithError(&capabilities)) {
                kept.push_back(b);
                continue;
            }
            const auto minimum = b->minimumOSVersion();
            if (minimum && BPCompareVersionStrings(*minimum, "8.2") < 0 &&
                capabilities.domain() == BPInstallerErrorDomain && capabilities.code() == 66) {
                kept.push_back(b);
                continue;
            }
            BPLog(kBPLogDebug, __func__, "Ignoring plugin %@ because it is not applicable to this device's capabilities: %@",
                  b->identifier().value_or("(null)"), capabilities);
        }
        list = std::move(kept);
    }
    addonIndexBundles_ = list;
    return addonIndexBundles_;
}

std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> BPBundle::frameworkBundlesWithError(Error *error) {
    if (frameworkBundles_) return frameworkBundles_;
    auto found = BPExecutableBundle::bundlesInParentBundleSubDirectoryMatchingPredicateError<BPExecutableBundle>(
        shared_from_this(), "Frameworks",
        [](const std::string &url) { return BPPathExtension(url) == "framework" && !bundleIsBlacklisted(url); }, error);
    if (!found) return std::nullopt;
    frameworkBundles_ = std::move(found);
    return frameworkBundles_;
}

std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> BPBundle::nbxServiceBundlesWithError(Error *error) {
    if (nbxServiceBundles_) return nbxServiceBundles_;
    auto found = BPExecutableBundle::bundlesInParentBundleSubDirectoryMatchingPredicateError<BPExecutableBundle>(
        shared_from_this(), "NBXServices", [](const std::string &url) { return BPPathExtension(url) == "nbx"; }, error);
    if (!found) return std::nullopt;
    nbxServiceBundles_ = std::move(found);
    return nbxServiceBundles_;
}

bool BPBundle::bundleIsBlacklisted(const std::string &url) {
    if (!blacklistedFrameworks().count(url)) return false;
    BPLog(kBPLogDebug, __func__, "Blacklisting %@", url);
    return true;
}

void BPBundle::setBundleParentDirectoryURL(const std::string &url) {
    bundleParentDirectoryURL_ = url;
    const std::string mine = bundleURL();
    if (addonIndexBundles_)
        for (const auto &b : *addonIndexBundles_) b->setBundleParentDirectoryURL(mine);
    if (frameworkBundles_)
        for (const auto &b : *frameworkBundles_) b->setBundleParentDirectoryURL(mine);
    if (nbxServiceBundles_)
        for (const auto &b : *nbxServiceBundles_) b->setBundleParentDirectoryURL(mine);
}

bool BPBundle::isCompatibleWithDeviceFamily(int64_t family) const {
    const auto families = deviceFamilies();
    if (!families) return false;
    for (const auto &f : *families)
        if (auto n = integerOf(f); n && *n == family) return true;
    return false;
}

bool BPBundle::isApplicableToCurrentDeviceFamilyWithError(Error *error) const {
    if (BPGlobalConfiguration::sharedInstance().skipDeviceFamilyCheck() || !deviceFamilies()) return true;
    const Value answer = platform::devicefacts::copyAnswer("SupportedDeviceFamilies");
    const auto details = legacy("DeviceFamilyNotSupported");
    if (!answer.isArray()) {
        platform::setError(error, BP_LOGGED_ERROR(10, nullptr, &details, "Couldn't fetch list of supported device families."));
        return false;
    }
    for (const auto &f : *answer.asArray())
        if (auto n = integerOf(f); n && isCompatibleWithDeviceFamily(*n)) return true;
    platform::setError(error, BP_LOGGED_ERROR(10, nullptr, &details, "This app was not built to support this device family"));
    return false;
}

bool BPBundle::isApplicableToCurrentOSVersionWithError(Error *error) const {
    const auto version = platform::devicefacts::stringAnswer("ProductVersion");
    if (!version) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "Could not get the product version from FactWell."));
        return false;
    }
    return isApplicableToOSVersionError(*version, error);
}

bool BPBundle::isApplicableToOSVersionError(const std::string &version, Error *error) const {
    const auto minimum = minimumOSVersion();
    if (!minimum) return true;
    if (isZidizApp() && startsWith(*minimum, "8.2")) return true;
    if (BPCompareVersionStrings(version, *minimum) >= 0) return true;
    const auto details = legacy("DeviceOSVersionTooLow");
    platform::setError(error, BP_ERROR(BPInstallerErrorDomain, 9, nullptr, &details,
                                       "The system version is lower than the minimum OS version specified for bundle at %@. Have %@; need %@",
                                       bundleURL(), version, *minimum));
    return false;
}

bool BPBundle::isApplicableToCurrentDeviceCapabilitiesWithError(Error *error) const {
    const Value *required = infoValue("UIRequiredDeviceCapabilities");
    if (!required) return true;
    auto result = BPCapabilitiesManager::defaultManager().checkCapabilitiesWithOptionsError(*required, nullptr, error);
    if (!result) return false;
    auto match = result->find("CapabilitiesMatch");
    if (match != result->end() && (match->second.isBool() || match->second.isInt() || match->second.isUInt()) &&
        match->second.boolValue())
        return true;
    platform::setError(error, BP_ERROR(BPInstallerErrorDomain, 67, nullptr, nullptr,
                                       "Device capabilities do not match requirements: %@", Value(*result)));
    return false;
}

bool BPBundle::thinningMatchesCurrentDeviceWithError(Error *error) const {
    const auto devices = supportedDevices();
    auto &config = BPGlobalConfiguration::sharedInstance();
    if (!devices || config.skipThinningCheck()) return true;
    for (const auto &d : *devices) {
        if (!d.isString()) {
            const auto details = legacy("InvalidSupportedDevices");
            platform::setError(error, BP_LOGGED_ERROR(87, nullptr, &details,
                                                      "SupportedDevices Info.plist key does not contain only string values."));
            return false;
        }
    }
    auto contains = [&](const std::string &s) {
        return std::any_of(devices->begin(), devices->end(), [&](const Value &d) { return *d.asString() == s; });
    };
    const auto productType = platform::devicefacts::stringAnswer("ProductType");
    if (!productType) {
        platform::setError(error, BP_LOGGED_ERROR(4, nullptr, nullptr, "FWCopyAnswer for kFWOProductType returned NULL"));
        return false;
    }
    if (contains(*productType)) return true;
    const Value traits = platform::devicefacts::copyAnswer("ArtworkTraits");
    if (!traits.isDictionary()) {
        BPLog(kBPLogDebug, __func__, "Failed to get artwork traits from factwell.");
    } else {
        const Value *fallback = traits.get("CompatibleDeviceFallback");
        const std::string text = fallback && fallback->isString() ? *fallback->asString() : std::string("(null)");
        if (fallback && fallback->isString() && contains(text)) {
            BPLog(kBPLogDebug, __func__, "Matched thinning based on fallback %@", text);
            return true;
        }
        BPLog(kBPLogDebug, __func__, "Fallback %@ did not match supported devices.", text);
    }
    const auto alternate = config.alternateThinningModelIdentifier();
    if (alternate && contains(*alternate)) {
        BPLog(kBPLogDebug, __func__, "Matched thinning based on defaults override %@", *alternate);
        return true;
    }
    BPLog(kBPLogDebug, __func__, "Defaults override %@ did not match supported devices.", alternate.value_or("(null)"));
    const auto details = legacy("DeviceNotSupportedByThinning");
    platform::setError(error, BP_LOGGED_ERROR(86, nullptr, &details, "Device %@ not in SupportedDevices list for %@ : %@",
                                              *productType, identifier().value_or("(null)"), Value(*devices)));
    return false;
}

}  // namespace software
