#pragma once
// BPBundle: one bundle directory on disk, its Info.plist reduced to the keys
// the installer reads, what kind of bundle it is, its sub-bundles, and
// whether it can be installed on this device. Bundle objects are built from
// the file system on demand and used by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "software/install/bp_error.h"

namespace software {

class BPExecutableBundle;
class BPAddonIndexPluginBundle;

enum BPBundleType : uint8_t {
    BPBundleTypeUnknown = 0,
    BPBundleTypeSystemApp = 1,
    BPBundleTypeInternalApp = 2,
    BPBundleTypeDiskImageApp = 3,
    BPBundleTypeUserApp = 4,
    BPBundleTypeCoreServicesApp = 5,
    BPBundleTypeVPNPlugin = 6,
    BPBundleTypeAppExtension = 7,
    BPBundleTypeFramework = 8,
    BPBundleTypeNBXService = 9,
    BPBundleTypeEmbeddedZidizApp = 10,
    BPBundleTypeSystemAppPlaceholder = 11,
};

std::string BPBundleTypeDescription(uint8_t type);
// Numeric string comparison: runs of digits compare as numbers. <0, 0, >0.
int BPCompareVersionStrings(const std::string &a, const std::string &b);
// The path's last component's extension ("" when none).
std::string BPPathExtension(const std::string &path);

using BPURLPredicate = std::function<bool(const std::string &url)>;

class BPBundle : public std::enable_shared_from_this<BPBundle> {
  public:
    BPBundle() = default;
    virtual ~BPBundle() = default;
    BPBundle(const BPBundle &) = delete;
    BPBundle &operator=(const BPBundle &) = delete;

    // The initialisers: each validates and answers null with the error on
    // failure. T is the class made (the receiving class).
    template <class T = BPBundle>
    static std::shared_ptr<T> initWithBundleParentURLParentSubdirectoryBundleNameError(
        const std::string &parentURL, const std::optional<std::string> &subdirectory, const std::string &name,
        Error *error) {
        auto b = std::make_shared<T>();
        b->bundleParentDirectoryURL_ = parentURL;
        b->bundleParentSubdirectory_ = subdirectory;
        b->bundleName_ = name;
        if (!b->_validateWithError(error)) return nullptr;
        return b;
    }
    template <class T = BPBundle>
    static std::shared_ptr<T> initWithParentBundleParentSubdirectoryBundleNameError(
        const std::shared_ptr<BPBundle> &parent, const std::optional<std::string> &subdirectory,
        const std::string &name, Error *error) {
        auto b = std::make_shared<T>();
        b->bundleName_ = name;
        b->bundleParentSubdirectory_ = subdirectory;
        b->bundleParentDirectoryURL_ = parent->bundleURL();
        b->parentBundleID_ = parent->identifier();
        b->parentBundle_ = parent;
        if (!b->_validateWithError(error)) return nullptr;
        return b;
    }
    template <class T = BPBundle>
    static std::shared_ptr<T> initWithBundleURLError(const std::string &url, Error *error) {
        std::string trimmed = url;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        const size_t slash = trimmed.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
        const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
        return initWithBundleParentURLParentSubdirectoryBundleNameError<T>(parent, std::nullopt, name, error);
    }
    template <class T = BPBundle>
    static std::shared_ptr<T> initWithBundleInDirectoryWithExtensionError(const std::string &directory,
                                                                          const std::string &extension, Error *error) {
        auto url = _URLOfFirstBundleInDirectoryWithExtensionError(directory, extension, error);
        if (!url) return nullptr;
        return initWithBundleURLError<T>(*url, error);
    }
    template <class T = BPBundle>
    static std::shared_ptr<T> bundleForURLError(const std::string &url, Error *error) {
        return initWithBundleURLError<T>(url, error);
    }
    // The sub-bundles in the parent's subdirectory that the predicate (when
    // given) accepts, as instances of T; the first that fails ends the call.
    template <class T = BPBundle>
    static std::optional<std::vector<std::shared_ptr<T>>> bundlesInParentBundleSubDirectoryMatchingPredicateError(
        const std::shared_ptr<BPBundle> &parent, const std::string &subdirectory, const BPURLPredicate &predicate,
        Error *error) {
        auto urls = _subBundleURLs(parent, subdirectory, error);
        if (!urls) return std::nullopt;
        std::vector<std::shared_ptr<T>> out;
        for (const auto &url : *urls) {
            if (predicate && !predicate(url)) continue;
            const size_t slash = url.rfind('/');
            auto b = initWithParentBundleParentSubdirectoryBundleNameError<T>(
                parent, subdirectory, slash == std::string::npos ? url : url.substr(slash + 1), error);
            if (!b) return std::nullopt;
            out.push_back(std::move(b));
        }
        return out;
    }

    // Queries.
    std::optional<std::string> identifier() const;
    std::string bundleURL() const;
    virtual uint8_t bundleType();
    std::string bundleTypeDescription() { return BPBundleTypeDescription(bundleType()); }
    std::optional<std::string> minimumOSVersion() const;
    std::optional<Value::Array> deviceFamilies() const;
    std::optional<Value::Array> supportedDevices() const;
    virtual bool needsDataContainer() { return false; }
    bool isZidizApp() const { return isCompatibleWithDeviceFamily(4); }
    bool isPlaceholder();
    bool isLaunchProhibited() const;
    bool isRemovableSystemApp() const;
    virtual std::string className() const { return "BPBundle"; }
    std::string description();

    const std::optional<Value::Dictionary> &infoPlistSubset() const { return infoPlistSubset_; }
    const std::string &bundleParentDirectoryURL() const { return bundleParentDirectoryURL_; }
    const std::optional<std::string> &parentBundleID() const { return parentBundleID_; }
    const std::string &bundleName() const { return bundleName_; }
    const std::optional<std::string> &bundleParentSubdirectory() const { return bundleParentSubdirectory_; }
    std::shared_ptr<BPBundle> parentBundle() const { return parentBundle_.lock(); }

    // Sub-bundles, computed once.
    std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>> addonIndexBundlesSkippingPlatformValidationWithError(
        bool skip, Error *error);
    std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>> addonIndexBundlesWithError(Error *error) {
        return addonIndexBundlesSkippingPlatformValidationWithError(false, error);
    }
    std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> frameworkBundlesWithError(Error *error);
    std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> nbxServiceBundlesWithError(Error *error);
    void setAddonIndexBundles(std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>> v) {
        addonIndexBundles_ = std::move(v);
    }
    void setFrameworkBundles(std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> v) {
        frameworkBundles_ = std::move(v);
    }
    void setNbxServiceBundles(std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> v) {
        nbxServiceBundles_ = std::move(v);
    }
    // The rules across all extensions of an app.
    bool validatePluginMetadataWithError(Error *error);
    // The intents the app's voice-assistant intents extensions serve; none
    // when it has no such extension (or they cannot be listed).
    std::optional<std::set<std::string>> veyraIntents();

    // Moves the bundle; loaded sub-bundles follow.
    virtual void setBundleParentDirectoryURL(const std::string &url);

    // Applicability to this device.
    bool isApplicableToCurrentDeviceFamilyWithError(Error *error) const;
    bool isApplicableToCurrentOSVersionWithError(Error *error) const;
    bool isApplicableToOSVersionError(const std::string &version, Error *error) const;
    bool isApplicableToCurrentDeviceCapabilitiesWithError(Error *error) const;
    bool thinningMatchesCurrentDeviceWithError(Error *error) const;
    bool isCompatibleWithDeviceFamily(int64_t family) const;
    static bool bundleIsBlacklisted(const std::string &url);

    static std::optional<std::string> _URLOfFirstBundleInDirectoryWithExtensionError(const std::string &directory,
                                                                                    const std::string &extension,
                                                                                    Error *error);
    // The 25 Info.plist keys kept.
    static const std::set<std::string> &infoPlistKeys();

    virtual bool _validateWithError(Error *error);

  protected:
    static std::optional<std::vector<std::string>> _subBundleURLs(const std::shared_ptr<BPBundle> &parent,
                                                                  const std::string &subdirectory, Error *error);
    const Value *infoValue(const char *key) const;

    uint8_t bundleType_ = 0;
    std::optional<Value::Dictionary> infoPlistSubset_;
    std::string bundleParentDirectoryURL_;
    std::optional<std::string> parentBundleID_;
    std::string bundleName_;
    std::optional<std::string> bundleParentSubdirectory_;
    std::weak_ptr<BPBundle> parentBundle_;
    std::optional<std::vector<std::shared_ptr<BPAddonIndexPluginBundle>>> addonIndexBundles_;
    std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> frameworkBundles_;
    std::optional<std::vector<std::shared_ptr<BPExecutableBundle>>> nbxServiceBundles_;
};

}  // namespace software
