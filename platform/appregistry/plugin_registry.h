#pragma once
// Plug-in records of the app registry: app extensions registered by the
// path of their bundle (in an application folder or under /System), each
// with a UUID of its registration. The registry reads the bundle's
// Info.plist, the entitlements of its executable, finds its containing app
// among the registered apps (or their placeholders) and asks the container
// manager for its data container (class 4). Registering the same folder
// again replaces the record under a new UUID: watchers hear the old one
// uninstalled and the new one installed. Every change raises the
// registry's sequence number (knowledgeState).
//
// Who may do what: anyone looks plug-ins up; kInstallEntitlement registers
// and unregisters them and clears the schema caches.
//
// Protocol (besides app_registry.h's):
//   "registerPlugin"   {"path"} → {"result", "plugin"?}
//   "unregisterPlugin" {"path"} → {"result"}
//   "plugins"          {"uuid"? | "path"? | "application"?, "summary"?} → {"plugins": [records]}
//                      (no key: every plug-in; "application": the bundle
//                      path of an app, its plug-ins; "summary": records
//                      without their Info and plug-in dictionaries)
//   "clearSchemaCaches" → {"result"}
//   watchers also get {"pluginsDidInstall": [records]} and
//   {"pluginsWillUninstall": [records]}

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appregistry/app_registry.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appregistry {

// Folders a plug-in bundle may be registered in besides kApplicationFolders;
// a plug-in there, or in "/Applications", lies on the system partition.
inline constexpr const char *kSystemFolder = "/System";

struct PlugInRecord {
    Value::Uuid uuid;
    std::string plugInIdentifier;  // its Info "CFBundleIdentifier"
    std::string bundleIdentifier;
    std::string bundleVersion;                 // "CFBundleVersion", "" without one
    std::string bundleFolder;                  // device path
    std::string bundlePath;                    // the folder on this machine, resolved
    Value::Dictionary plugInDictionary;        // its Info "QFExtension"
    double registrationDate = 0;               // seconds since 1970
    bool onSystemPartition = false;
    std::string localizedName, localizedShortName;
    // The registered app whose bundle holds this one; empty: none.
    std::string containingIdentifier;
    std::string containingBundlePath;
    std::string containingLocalizedName;
    bool containingIsApplication = true;
    bool containingIsPlaceholder = false;
    std::string originalIdentifier;
    Value::Dictionary entitlements;
    // Who signed its executable (the signing certificate's SHA-256, in hex);
    // empty when it is not validly signed.
    std::string signer;
    std::string dataContainerPath;  // class 4; empty: none
    Value::Dictionary infoDictionary;
    // A summary: without its Info and plug-in dictionaries (plugInsMatching's
    // answers, for callers that keep whole records by UUID).
    bool isSummary = false;

    bool hasContainingBundle() const { return !containingIdentifier.empty(); }
    std::string description() const;
};
// summary: as a summary, whatever the record is.
Value plugInRecordToValue(const PlugInRecord &record, bool summary = false);
std::optional<PlugInRecord> plugInRecordFromValue(const Value &value);

// Look-ups; empty (with error) when the service cannot be asked.
std::vector<PlugInRecord> installedPlugIns(Error *error = nullptr);
// The plug-ins the filter accepts (given each one's identifier,
// entitlements and signer), as summaries; the query's keys are the
// caller's to evaluate.
using PlugInFilter = std::function<bool(const std::string &identifier, const Value::Dictionary &entitlements,
                                        const std::string &signer)>;
std::vector<PlugInRecord> plugInsMatching(const Value::Dictionary &query, const PlugInFilter &filter,
                                          Error *error = nullptr);
std::optional<PlugInRecord> plugInForUUID(const Value::Uuid &uuid, Error *error = nullptr);
// path: the bundle folder on this machine or its device path.
std::optional<PlugInRecord> plugInAtPath(const std::string &path, Error *error = nullptr);
// The plug-ins inside the app at the bundle path; none when no app is there.
std::optional<std::vector<PlugInRecord>> plugInsOfApplicationAtPath(const std::string &path, Error *error = nullptr);

// The control side.
std::optional<PlugInRecord> registerPlugInAtPath(const std::string &path, Error *error = nullptr);
bool unregisterPlugInAtPath(const std::string &path, Error *error = nullptr);
bool clearSchemaCaches(Error *error = nullptr);

// Hears of plug-ins registered and about to be removed, on a queue of its
// own, until released.
class PlugInObserver {
  public:
    enum class Event { DidInstall, WillUninstall };
    using Handler = std::function<void(Event, const std::vector<PlugInRecord> &)>;
    static std::unique_ptr<PlugInObserver> create(Handler handler);
    ~PlugInObserver();
    void invalidate();

    struct Private {};
    PlugInObserver(Private, std::shared_ptr<WorkspaceObserver> observer);

  private:
    std::shared_ptr<WorkspaceObserver> observer_;
};

// For the service core: the device path of a folder given on this machine
// or as a device path.
std::string plugInDevicePath(const std::string &path);

}  // namespace platform::appregistry
