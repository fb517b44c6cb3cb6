#pragma once
// The registry of installed apps and app extensions: each one's bundle ID,
// display name, the accessory protocols it declares, its background modes,
// and for wrist apps its kind, companion phone app, containing app,
// framework version, containers, executable and disk usage; its bundle
// folder and type, vendor and item names, state flags and tags. The
// registry service corvel-appregistryd ("com.ovrin.corvel-appregistryd")
// keeps them in a property list under the data root; a test (or a person
// with `corvel-appregistryd install`) installs and removes apps. Watchers
// hear of each install, removal and state change, and every change also
// posts the named notification kApplicationsChangedNotification.
//
// The registry's knowledge is a UUID and a sequence number: every change
// raises the number and stamps the changed records with it; a rebuild makes
// a new UUID and reports every app as installed again.
//
// Who may do what (entitlements of the peer):
//   anyone               look apps up, list them, watch, read the knowledge
//   kInstallEntitlement  install and remove apps, set their state, rebuild
//
// Protocol (IPC dictionaries, the operation under "requestType"):
//   "install"   {"application": a record} → {"result"}; a record with a
//               bundle folder outside the application folders is refused
//   "uninstall" {"bundleID"} → {"result"}
//   "setState"  {"bundleID", "restricted"?, "removedSystemApp"?, "valid"?} → {"result"}
//   "rebuild"   → {"result"}
//   "knowledge" → {"knowledgeUUID", "sequenceNumber"}
//   "lookUp"    {"bundleID"} → {"application"?}
//   "list"      → {"applications": [records]}
//   "declaring" {"protocol"} → {"bundleIDs": [apps declaring it, ignoring case]}
//   "companion" {"companionAppIdentifier", "kind"} → {"application"?}
//   "executable" {"executable"} → {"application"?}, paths compared canonical
//   "scheme"    {"scheme"} → {"application"?}: the app claiming the URL scheme
//   "watch"     → {"result"}; then {"applicationsDidInstall": [records]},
//               {"applicationsDidUninstall": [records]} and
//               {"applicationStateDidChange": [records]}

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appregistry {

struct PlugInRecord;

inline constexpr const char *kServiceName = "com.ovrin.corvel-appregistryd";
inline constexpr const char *kInstallEntitlement = "com.ovrin.corvel-appregistryd.install";
inline constexpr const char *kRegistryFile = "/var/mobile/Library/AppRegistry/Applications.plist";
inline constexpr const char *kApplicationsChangedNotification = "com.ovrin.appregistry.applications-changed";
// A distributed notification for each removal: user info {"bundleIDs": [..]}.
inline constexpr const char *kApplicationUninstalledNotification = "com.ovrin.appregistry.application-uninstalled";
inline constexpr const char *kErrorDomain = "com.ovrin.platform.appregistry";
enum ErrorCode : int64_t {
    kErrorUnavailable = 1,  // the service cannot be reached or did not answer
    kErrorRefused = 2,      // the service would not take the request
};
// The background mode of apps that talk to accessories while in the background.
inline constexpr const char *kBackgroundModeExternalAccessory = "external-accessory";
inline constexpr const char *kKindApplication = "application";
inline constexpr const char *kKindExtension = "extension";
// The bundle type of installed apps and extensions when enumerating.
inline constexpr int64_t kBundleTypeInstalled = 1;
// A record's bundle type: an app the user installed, one of the system's,
// or one for the maker's own use on the device (never synced off it).
inline constexpr const char *kBundleTypeUser = "User";
inline constexpr const char *kBundleTypeSystem = "System";
inline constexpr const char *kBundleTypeInternal = "Internal";
// The device folders app bundles are installed in.
inline constexpr const char *kApplicationFolders[] = {"/Applications", "/var/containers/Bundle/Application",
                                                      "/OvrinInternal/Applications"};

// Stored keys: the field names. Records written before the wrist-app fields
// existed read as applications with those fields empty. (The fields after
// backgroundModes have initialisers so that brace-initialised records of
// the first four stay warning-free.)
struct ApplicationRecord {
    std::string bundleID;
    std::string displayName;
    std::vector<std::string> supportedAccessoryProtocols;
    std::vector<std::string> backgroundModes;
    std::string kind = kKindApplication;  // kKindApplication or kKindExtension
    std::string companionAppIdentifier{};   // the phone app this one pairs with
    std::string containingAppIdentifier{};  // for an extension, its wrist app
    int64_t wristKitVersion = 0;
    std::string dataContainer{};
    std::vector<std::string> groupContainers{};
    std::string executable{};  // the program it runs: how a connecting process is told apart
    int64_t diskUsage = 0;
    std::string bundleFolder{};  // device path of its bundle, in an application folder; empty: none
    std::string bundleType = kBundleTypeUser;
    uint64_t sequenceNumber = 0;  // the registry's sequence number at its last change
    std::string vendorName{};
    std::string itemName{};
    bool isRestricted = false;
    bool isRemovedSystemApp = false;
    bool isValid = true;  // its state is whole (an app being installed is not)
    std::vector<std::string> tags{};
    // Known to the registry before its bundle is on the device (a wrist
    // app's companion shown ahead of its install, say).
    bool isPlaceholder = false;
    // The URL schemes it opens (its Info.plist's), lower case.
    std::vector<std::string> urlSchemes{};
    // Who signed it (empty: nobody's), and the SDK it was built against
    // ("11.2"; empty when unknown).
    std::string teamIdentifier{};
    std::string sdkVersion{};

    bool isApplication() const { return kind == kKindApplication; }
    // A wrist app built on the wrist-app framework (a guest app).
    bool isBandkitApp() const { return isApplication() && wristKitVersion > 0; }
    bool isExtension() const { return kind == kKindExtension; }
    std::string description() const;
    // The same app as installed: the sequence number the registry stamps is
    // not compared.
    bool operator==(const ApplicationRecord &other) const;
};
Value applicationRecordToValue(const ApplicationRecord &record);
std::optional<ApplicationRecord> applicationRecordFromValue(const Value &value);

// The registry's knowledge: which app database, and how far it has come.
struct KnowledgeState {
    Value::Uuid uuid;
    uint64_t sequenceNumber = 0;
    bool operator==(const KnowledgeState &) const = default;
};
std::optional<KnowledgeState> knowledgeState(Error *error = nullptr);

// Look-ups; empty (with error) when the service cannot be asked.
std::optional<ApplicationRecord> applicationForBundleID(const std::string &bundleID, Error *error = nullptr);
std::vector<ApplicationRecord> installedApplications(Error *error = nullptr);
std::vector<std::string> applicationsDeclaringProtocol(const std::string &protocol, Error *error = nullptr);
// Sorted by bundle ID; only kBundleTypeInstalled has bundles.
std::vector<ApplicationRecord> enumerateBundlesOfType(int64_t type, Error *error = nullptr);
// The wrist application, or the extension, whose companion is the phone app.
std::optional<ApplicationRecord> applicationProxyForCompanionIdentifier(const std::string &companion,
                                                                        Error *error = nullptr);
std::optional<ApplicationRecord> extensionForCompanionIdentifier(const std::string &companion, Error *error = nullptr);
// The extensions the app contains; empty (with error) when the service
// cannot be asked.
std::vector<ApplicationRecord> pluginsOfApplication(const std::string &bundleID, Error *error = nullptr);
// The app whose record claims the URL scheme (compared ignoring case).
std::optional<ApplicationRecord> applicationForURLScheme(const std::string &scheme, Error *error = nullptr);
// The URL schemes an app's Info.plist declares ("CFBundleURLTypes" entries'
// "CFBundleURLSchemes", and a "CFBundleURLSchemes" of its own), lower case.
std::vector<std::string> urlSchemesOfInfoDictionary(const Value &info);
// The app or extension whose executable is this file.
std::optional<ApplicationRecord> recordForExecutable(const std::string &executable, Error *error = nullptr);

// The control side.
bool installApplication(const ApplicationRecord &record, Error *error = nullptr);
bool uninstallApplication(const std::string &bundleID, Error *error = nullptr);
// Flags left empty keep their value.
struct ApplicationStateChange {
    std::optional<bool> isRestricted{}, isRemovedSystemApp{}, isValid{};
};
bool setApplicationState(const std::string &bundleID, const ApplicationStateChange &change, Error *error = nullptr);
bool rebuildRegistry(Error *error = nullptr);

// A watcher whose registry is not back asks it again a second later, or as
// many seconds later as this key of the app registry settings says.
inline constexpr const char *kSettingsDomain = "com.ovrin.appregistry";
inline constexpr const char *kWatchRetryDelayKey = "WatchRetryDelay";

// Hears of installs and removals, on a queue of its own, until invalidated;
// a registry that ends and starts again is asked to watch once more.
class WorkspaceObserver : public std::enable_shared_from_this<WorkspaceObserver> {
  public:
    enum class Event { DidInstall, DidUninstall, StateDidChange };
    using Handler = std::function<void(Event, const std::vector<ApplicationRecord> &)>;
    // Every event as sent, for the plug-in events (plugin_registry.h).
    using EventHandler = std::function<void(const Value &event)>;
    static std::shared_ptr<WorkspaceObserver> create(Handler handler, EventHandler events = nullptr);
    ~WorkspaceObserver();
    void invalidate();
    // Called each time a registry that ended watches again for this
    // observer: what it changed meanwhile (at its start) was told to no one.
    void setWatchedAgainHandler(std::function<void()> handler);

    struct Private {};
    WorkspaceObserver(Private, Handler handler);

  private:
    static constexpr int kWatchAttempts = 30;
    void watchAgain(int attempts);

    std::mutex mutex_;
    Handler handler_;
    EventHandler events_;
    std::function<void()> watchedAgain_;
    std::shared_ptr<ipc::Connection> connection_;
};

// The service core corvel-appregistryd runs (tests run one in process).
// Everything runs on the listener's queue. At its start it takes in the
// system's own apps (systemApplicationRecords in workspace.h).
class AppRegistryServer : public std::enable_shared_from_this<AppRegistryServer> {
  public:
    static std::shared_ptr<AppRegistryServer> createWithListener(std::shared_ptr<ipc::Listener> listener);
    ~AppRegistryServer();
    void cancel();

    struct Private {};
    AppRegistryServer(Private, std::shared_ptr<ipc::Listener> listener);

  private:
    void serve(const std::shared_ptr<ipc::Connection> &peer);
    void handle(const std::shared_ptr<ipc::Connection> &peer, const Value &message);
    void peerGone(const ipc::Connection *peer);
    bool save();
    void tell(const char *event, const std::vector<ApplicationRecord> &records);
    void change(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                Value &reply);
    void lookUp(const Value &message, Value &reply) const;
    // Plug-in records (plugin_registry_server.cpp): false when the request
    // is no plug-in request.
    bool plugInRequest(const std::shared_ptr<ipc::Connection> &peer, const std::string &type, const Value &message,
                       Value &reply);
    void loadPlugIns(const Value &stored);
    void savePlugIns(Value &stored) const;
    void tellPlugIns(const char *event, const std::vector<PlugInRecord> &records);

    std::shared_ptr<ipc::Listener> listener_;
    std::shared_ptr<dispatch::Queue> queue_;
    // On queue_.
    std::vector<ApplicationRecord> apps_;
    std::vector<PlugInRecord> plugins_;
    KnowledgeState knowledge_;
    // The file was there and could not be read: what it holds is unknown,
    // so it is never written over and every change is refused.
    bool unreadable_ = false;
    std::vector<std::shared_ptr<ipc::Connection>> peers_;
    std::vector<std::weak_ptr<ipc::Connection>> watchers_;
    bool cancelled_ = false;
};

}  // namespace platform::appregistry
