#pragma once
// What BundleUpgradeMover asks of the app registry and the installer, so
// that tests can stand in for them. The platform's is made on first use.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/value/error.h"
#include "platform/value/value.h"

namespace software {

class BPUpgradeInstaller {
  public:
    // An app's proxy as the registry answers it; paths are file-system paths.
    struct BundleProxy {
        std::string bundleIdentifier, bundleType, bundleURL, bundleContainerURL;
        std::optional<std::string> dataContainerURL;
        // Group identifier → group container.
        std::optional<std::map<std::string, std::string>> groupContainerURLs;
        bool foundBackingBundle = false;
    };
    using Progress = std::function<void(const platform::Value &progress)>;

    virtual ~BPUpgradeInstaller() = default;
    // Installed and not a placeholder.
    virtual bool isApplicationInstalled(const std::string &identifier) = 0;
    virtual std::optional<BundleProxy> bundleProxyForIdentifier(const std::string &identifier) = 0;
    // progress may be empty; it runs before the call returns.
    virtual bool installPackage(const std::string &packagePath, const platform::Value &options,
                                const Progress &progress, platform::Error *error) = 0;
    virtual bool createSafeHarbor(const std::string &harborPath, const std::string &identifier,
                                  int64_t containerType, const platform::Value &options) = 0;
    // The bundle's home-screen icon, PNG-encoded; none when it has none.
    virtual std::optional<platform::Bytes> homeScreenIconPNGForBundle(const std::string &bundlePath) = 0;
};

std::shared_ptr<BPUpgradeInstaller> makePlatformBPUpgradeInstaller();

}  // namespace software
