#pragma once
// The app registry as the registry database uses it: plug-in records, their
// registration and the install and uninstall callbacks. The default one is
// the platform's registry service; tests give their own.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/plugin_registry.h"
#include "platform/value/value.h"
#include "software/extensions/exd_plugin.h"

namespace software {

using EXDRegistryRecord = platform::appregistry::PlugInRecord;

class EXDWorkspace {
  public:
    using Records = std::vector<EXDRegistryRecord>;
    using Filter = platform::appregistry::PlugInFilter;
    enum class Event { DidInstall, WillUninstall };
    using Observer = std::function<void(Event, const Records &)>;

    virtual ~EXDWorkspace() = default;
    static std::shared_ptr<EXDWorkspace> defaultWorkspace();

    // None when the registry gave no answer.
    virtual std::optional<Records> installedPlugins() = 0;
    virtual std::optional<Records> pluginsMatching(const platform::Value::Dictionary &query, const Filter &filter) = 0;
    virtual std::optional<EXDRegistryRecord> pluginForUUID(const platform::Value::Uuid &uuid) = 0;
    virtual std::optional<EXDRegistryRecord> pluginAtPath(const std::string &path) = 0;
    // None when no app is at the path.
    virtual std::optional<Records> pluginsOfApplication(const std::string &path) = 0;
    virtual bool registerPlugin(const std::string &path) = 0;
    virtual bool unregisterPlugin(const std::string &path) = 0;
    virtual void clearSchemaCaches() = 0;
    // The callbacks arrive on a queue of the workspace's.
    virtual void observe(Observer observer) = 0;
};

// What the daemon takes from a registry record.
EXDLSData EXDLSDataFromRecord(const EXDRegistryRecord &record);

}  // namespace software
