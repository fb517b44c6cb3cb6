#pragma once
// The device settings service's side of the usage bundles, for tests of the
// bundles: it loads them as the service does and calls them through the
// usage-bundle protocol (TSSUsageBundleProtocol).
//
// load() lists "/System/Library/UsageBundles" and then
// "/OvrinInternal/Library/UsageBundles" under the data root, takes every
// entry whose extension is "bundle", loads it, and keeps one instance (plain
// initialisation) of each principal class that conforms to the protocol, in
// discovery order. The process must be a plug-in host exporting what the
// bundles call.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/value/error.h"

namespace corvel::testing {

class UsageBundleLoader {
  public:
    struct Usage {
        std::string bundleIdentifier;
        std::string name;  // the bundle's own, else the identifier
        std::vector<std::pair<std::string, uint64_t>> categories;
        bool purgeable = false;
    };
    struct PurgeOutcome {
        bool found = false;
        bool purgeable = false;
        bool implementsPurge = false;
        std::optional<platform::Error> error;
    };

    // Once; later calls do nothing.
    void load();
    const std::vector<platform::runtime::Id> &instances() const { return instances_; }
    // One usage request: every bundle that reports, in order.
    std::vector<Usage> usages();
    std::optional<Usage> usageOf(const std::string &bundleIdentifier);
    PurgeOutcome purge(const std::string &bundleIdentifier);

  private:
    bool loaded_ = false;
    std::vector<platform::runtime::Id> instances_;
};

}  // namespace corvel::testing
