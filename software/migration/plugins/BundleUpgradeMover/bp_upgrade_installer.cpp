/*
 * Answers the upgrade's questions about apps from the app registry, and passes installs, safe
 * harbors and icon rendering on to the platform. Records are looked up anew on each call and the
 * installer object has no fields, so an answer reflects the registry at that moment. Registry
 * paths go through resolve before they are handed out. Each call of the factory makes a new
 * object, while the log handle is shared by the whole process.
 */
#include "software/migration/plugins/BundleUpgradeMover/bp_upgrade_installer.h"

#include <sys/stat.h>

#include <filesystem>

#include "platform/appregistry/app_install.h"
#include "platform/appregistry/app_registry.h"
#include "platform/paths/paths.h"
#include "platform/resources/icon_renderer.h"
#include "software/migration/plugins/BundleUpgradeMover/bp_upgrade_log.h"

namespace software {

namespace {

namespace appregistry = platform::appregistry;

// The icon variant the home screen shows.
constexpr int32_t kHomeScreenIconVariant = 3;

std::string withoutFileScheme(const std::string &url) {
    return url.rfind("file://", 0) == 0 ? url.substr(7) : url;
}

class PlatformInstaller : public BPUpgradeInstaller {
  public:
    bool isApplicationInstalled(const std::string &identifier) override {
        auto record = appregistry::applicationForBundleID(identifier);
        return record && !record->isPlaceholder;
    }

    // None only when the registry has no record. A placeholder's record still gives a proxy,
    // although isApplicationInstalled answers false for it.
    std::optional<BundleProxy> bundleProxyForIdentifier(const std::string &identifier) override {
        auto record = appregistry::applicationForBundleID(identifier);
        if (!record) return std::nullopt;
        appregistry::ApplicationProxy app(*record);
        BundleProxy proxy;
        proxy.bundleIdentifier = record->bundleID;
        proxy.bundleType = record->bundleType;
        if (!record->bundleFolder.empty()) {
            proxy.bundleURL = platform::paths::resolve(record->bundleFolder);
            struct stat st {};
            // lstat does not follow a final link, so a link to a folder does not count as a
            // backing bundle. With no bundle folder on record the flag stays false.
            proxy.foundBackingBundle = ::lstat(proxy.bundleURL.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (const std::string container = app.bundleContainerPath(); !container.empty())
            proxy.bundleContainerURL = platform::paths::resolve(container);
        if (!record->dataContainer.empty()) proxy.dataContainerURL = platform::paths::resolve(record->dataContainer);
        std::map<std::string, std::string> groups;
        // Entries whose URL is no string are skipped. When the property is missing the map is
        // still set, but empty, so callers of this installer meet an empty map rather than none.
        if (auto urls = app.valueForProperty("groupContainerURLs"); urls && urls->asDictionary())
            for (const auto &[group, url] : *urls->asDictionary())
                if (url.asString()) groups[group] = platform::paths::resolve(withoutFileScheme(*url.asString()));
        proxy.groupContainerURLs = std::move(groups);
        return proxy;
    }

    bool installPackage(const std::string &packagePath, const platform::Value &options, const Progress &progress,
                        platform::Error *error) override {
        return appregistry::installPackageWithOptions(packagePath, options, progress, error);
    }

    bool createSafeHarbor(const std::string &harborPath, const std::string &identifier, int64_t containerType,
                          const platform::Value &options) override {
        platform::Error error;
        // The registry takes the harbor path after the identifier and type, while the interface
        // takes it first; all but the type and options are strings, so a swap would compile.
        if (appregistry::createSafeHarborWithIdentifierContainerTypeAndMigrateDataFrom(identifier, containerType,
                                                                                       harborPath, options, &error))
            return true;
        BPUpgradeLog(3, "BPBundleUpgradeMover: The installer refused the safe harbor of %@: %@", identifier, error);
        return false;
    }

    std::optional<platform::Bytes> homeScreenIconPNGForBundle(const std::string &bundlePath) override {
        return platform::resources::renderIcon(bundlePath, kHomeScreenIconVariant);
    }
};

}  // namespace

std::shared_ptr<BPUpgradeInstaller> makePlatformBPUpgradeInstaller() { return std::make_shared<PlatformInstaller>(); }

const platform::log::Handle &bpUpgradeLogHandle() {
    // Made on first use and never deleted, so code that logs during process exit still finds a
    // live handle.
    static auto *h = new platform::log::Handle("com.ovrin.upgradeshiftd", "BundleUpgradeMover");
    return *h;
}

}  // namespace software
