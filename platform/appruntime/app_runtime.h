#pragma once
// The wrist-app runtime as its clients see it: the UI states and process
// states of wrist apps and the capabilities of app extensions, and which
// extension belongs to which phone app (from the application registry).
//
// Process states are the shell's application states, kept by corvel-shelld
// (platform/shell/app_states.h); setting one takes the shell's control
// entitlement. UI states and capabilities live in one property list,
// paths::resolve(kStateFile):
//   {"ui": {bundle: {"1": bool, "2": bool, "4": bool, "8": bool}},
//    "capabilities": {bundle: dictionary}}
// The control functions (tests, a person) change it under a lock file,
// write it whole and post kStateChangedNotification; the connections and
// the state monitor read it again on that post and report what changed.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/shell/app_states.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::appruntime {

inline constexpr const char *kStateFile = "/var/db/appruntime/state.plist";
inline constexpr const char *kStateChangedNotification = "com.ovrin.appruntime.state-changed";

// UI-state flags, keys of an app's UI-state dictionary.
inline constexpr int64_t kUIStateAppActive = 1;
inline constexpr int64_t kUIStateNotificationActive = 2;
inline constexpr int64_t kUIStateNotificationCreating = 4;
inline constexpr int64_t kUIStateActiveInBackground = 8;

// Process states: the shell's numbers. The shell keeps no process-server
// state; setting one is refused.
enum BDSApplicationState : uint32_t {
    BDSApplicationStateUnknown = shell::kApplicationStateUnknown,
    BDSApplicationStateTerminated = shell::kApplicationStateTerminated,
    BDSApplicationStateBackgroundTaskSuspended = shell::kApplicationStateSuspended,
    BDSApplicationStateBackgroundRunning = shell::kApplicationStateBackground,
    BDSApplicationStateForegroundRunning = shell::kApplicationStateForeground,
    BDSApplicationStateProcessServer = 16,
    BDSApplicationStateForegroundRunningObscured = shell::kApplicationStateForegroundObscured,
};
inline constexpr const char *BDSApplicationStateDisplayIDKey = "displayID";
inline constexpr const char *BDSApplicationStateKey = "applicationState";
inline constexpr const char *GVExtensionBackgroundTaskSupportKey = "backgroundTaskSupport";

// --- The control ---
// flags: a bit set of the kUIState… values.
bool setUIStateForBundleID(const std::string &bundleID, int64_t flags, Error *error = nullptr);
bool setProcessStateForBundleID(const std::string &bundleID, uint32_t state, Error *error = nullptr);
bool setExtensionCapabilitiesForBundleID(const std::string &bundleID, const Value &capabilities,
                                         Error *error = nullptr);

// The state file as it is now (an empty dictionary when there is none).
Value readState();

// The application-manager connection: UI states and extension capabilities.
class GVQuibApplicationManagerConnection : public std::enable_shared_from_this<GVQuibApplicationManagerConnection> {
  public:
    // The UI-state dictionary {bundle: {1: bool, 2: …}} of the observed
    // apps, or an error.
    using UIStateCallback = std::function<void(const Value &states, const std::optional<Error> &error)>;

    static std::shared_ptr<GVQuibApplicationManagerConnection> sharedConnection();
    // A connection of its own (tests).
    static std::shared_ptr<GVQuibApplicationManagerConnection> create();
    ~GVQuibApplicationManagerConnection();

    // The callback runs on a queue of the connection's after each change of
    // an observed app's UI state, and once at the start of observing.
    void startObservingBandkitApplicationUIActiveStateInfoInterestedStateTypesCallback(
        const std::set<std::string> &bundleIDs, int64_t interestedStateTypes, UIStateCallback callback);
    void addObservedBandkitApplicationUIActiveState(const std::string &bundleID);
    void removeObservedBandkitApplicationUIActiveState(const std::string &bundleID);
    // The extension's capabilities, or an empty dictionary; the completion
    // runs before the call returns.
    void fetchExtensionCapabilitiesForAppBundleIDCompletionBlock(
        const std::string &bundleID, const std::function<void(const Value &, const std::optional<Error> &)> &completion);

    struct State;

  private:
    GVQuibApplicationManagerConnection();
    void changed();
    std::shared_ptr<State> s_;
};

// The companion connection: app extensions and their phone apps, from the
// application registry.
class GVCompanionConnection {
  public:
    static GVCompanionConnection &sharedConnection();
    std::optional<std::string> companionApplicationBundleIdentifierForExtensionIdentifier(
        const std::string &extensionBundleID) const;
    std::optional<std::string> extensionIdentifieForCompanionApplicationBundleIdentifier(
        const std::string &companionBundleID) const;
};

// The process-state feed of the interested bundle identifiers. Each report
// is {BDSApplicationStateDisplayIDKey: bundle, BDSApplicationStateKey: state}
// and is sent on a queue of the monitor's when an interested app's state
// changes.
class BDSApplicationStateMonitor : public std::enable_shared_from_this<BDSApplicationStateMonitor> {
  public:
    using Handler = std::function<void(const Value &report)>;
    static std::shared_ptr<BDSApplicationStateMonitor> create();
    ~BDSApplicationStateMonitor();

    void updateInterestedBundleIDs(const std::vector<std::string> &bundleIDs);
    void setHandler(Handler handler);
    uint32_t applicationStateForApplication(const std::string &bundleID) const;
    std::string description() const;

    struct State;

  private:
    BDSApplicationStateMonitor();
    std::shared_ptr<State> s_;
};

}  // namespace platform::appruntime
