#pragma once
// The shell's plug-in host: the shell loads the plug-in bundles of its
// plug-ins folder (alert providers, UI providers) into its own process and
// makes one instance of each bundle's principal class. The shell's alert
// host becomes the instance's alert-provider delegate (and bulletin
// delegate, where it takes one) before `init` runs, so a provider that asks
// for an alert while it starts is heard; an instance that gives launch
// placeholders joins the placeholder host (placeholder.h). Code is loaded from that folder
// and nowhere else. Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"

namespace platform::shell {

// A device path, resolved under the data root.
inline constexpr const char *kShellPluginsFolder = "/System/Library/ShellPlugins";

class ShellPluginHost {
  public:
    // Loads every "*.bundle" of folder (a device path); bundles that do not
    // load, or whose principal class cannot be made, are logged and skipped.
    static std::shared_ptr<ShellPluginHost> loadFromFolder(const std::string &folder = kShellPluginsFolder);
    // Makes a plug-in's provider from its class, as a loaded bundle's is.
    runtime::Id adopt(runtime::Class *cls);

    const std::vector<runtime::Id> &providers() const { return providers_; }
    const std::vector<std::string> &loadedBundles() const { return loaded_; }
    // The provider whose class has that name, or null.
    runtime::Id providerNamed(const std::string &className) const;

  private:
    std::vector<runtime::Id> providers_;
    std::vector<std::string> loaded_;
};

}  // namespace platform::shell
