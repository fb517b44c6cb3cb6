#pragma once
// The shell's application states, shared between processes: which apps run
// in which state with which process, the apps on the main display, and the
// launches the shell was asked for. The shell service corvel-shelld
// ("com.ovrin.corvel-shelld") keeps them; an app reports its own state, and
// a test (or a person with `corvel-shelld set`) drives them like the user.
//
// Who may do what (entitlements of the peer):
//   any signed app      report its own state (its bundle ID is its signing
//                       identifier; the state ends with its connection)
//   anyone              look states up, watch changes, read the layout
//   kLaunchEntitlement  open apps
//   kControlEntitlement set any app's state, read the launches and assertions
//   kAssertionEntitlement keep a process running
//   kTerminationEntitlement end an app and hold its launches off
//
// Protocol (IPC dictionaries, the operation under "requestType"):
//   "report"  {"state"} → {"result"}
//   "set"     {"bundleID", "state", "pid"} → {"result"}
//   "info"    {"bundleID"} or {"pid"} → {"info"?: an info dictionary}
//   "watch"   → {"result"}; then every change comes as an info dictionary
//             under "applicationStateChanged"
//   "layout"  → {"elements": [bundle IDs of the apps in the foreground]}
//   "open"    {"bundleID", "unlockDevice", "activateSuspended",
//             "actions"?: [names]} → {"result", "reason"?}
//   "openURL" {"url"} → {"result"}: an address the shell opens; one of a
//             scheme an installed app's record claims goes to that app's
//             own connection as {"openURL", "sourceApplication"}, or waits
//             for the app's next report when it does not run
//   "launches" → {"launches": [the "open" and "openURL" dictionaries, each
//             with "pid"]}
//   "assert"  {"pid", "name", "flags", "reason"} → {"result", "id"}; held
//             until "release" {"id"} or until the taker's connection ends
//   "assertions" → {"assertions": [{"pid", "name", "holder"}]}
//   "terminate" {"bundleID", "reason"} → {"result", "reason"?}, once the
//             app's process has ended (SIGTERM, SIGKILL after
//             terminationGrace()): a termination assertion, held until the
//             taker's connection ends; while one is held the app's "open"
//             is refused. Only a process that reported its own state is
//             signalled. The reason is 0, 1 or 255.
//   "terminations" → {"terminations": [{"bundleID", "reason", "holder"}]}
//             (kControlEntitlement)
//   "terminateWithReason" {"pid", "namespace", "code", "reason" (text),
//             "flags"} → {"result", "errno"?} (kTerminationEntitlement):
//             the app running as pid ends at once (SIGKILL); ESRCH when no
//             app that reported its own state runs as pid
//   "removeExternalService" {"identifier", "version"} → {"error"}
//             (kTerminationEntitlement): the plug-in process that reported
//             its state under identifier ends (SIGKILL); error 3 (ESRCH)
//             when none runs
//   "busyExtensions" {"bundleIDs": [...]} → {"instances": [{
//             kExtensionBundleIdentifierKey, "pid"}]}: the extension
//             processes among those bundle IDs (running under one, as its
//             state says) that an assertion keeps running
//   "reasonedTerminations" → {"terminations": [{"pid", "bundleID",
//             "namespace", "code", "reason", "flags", "version", "holder"}]}
//             (kControlEntitlement): what the two above ended
//   "lock"    {"locked"} → {"result"}: locks or unlocks the device
//             (kControlEntitlement)
//   "batteryUsage" → {"status", "usageTime", "standbyTime", "trusted",
//             "partiallyCharged"}: the battery's usage and standby seconds
//             as the control set them (all 0 until then)
//   "setBatteryUsage" {the same} → {"result"} (kControlEntitlement)
//   "shutdown" {"reason", "rebootType"} → {"result"} (kShutdownEntitlement):
//             recorded, then a restart asked of the device registry
//   "shutdowns" → {"shutdowns": [{"reason", "rebootType", "pid"}]}
//             (kControlEntitlement)
//   "ui"      {"action", …} → what the action answers (ui_control.h), on
//             the shell's screen (kControlEntitlement)
//   "uiTriggerRegister", "uiTriggerUnregister", "uiTrigger", "uiTriggers":
//             the UI-trigger registry (ui_trigger.h, kUITriggerEntitlement)
//   "dismissSetup" {"png"} → {"result"} (kSetupDismissalEntitlement): the
//             finished setup app hands its last picture (a PNG, at most
//             kMaxDismissalImageSize bytes) and is dismissed; recorded
//   "dismissals" → {"dismissals": [{"png", "pid"}]} (kControlEntitlement)
//   "relaunchForLanguage" → {"result"} (kSetupDismissalEntitlement): the
//             setup app asks to be started again in a new language; it ends
//             itself after the answer, and its launcher starts it again
//   "relaunches" → {"relaunches": [pid, …]} (kControlEntitlement)
//
// The device's lock state is published as the 64-bit state of the named
// notification kLockStateNotification (nonzero while locked); the shell
// posts the name at each change, so readers follow it without asking.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/ipc/connection.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::shell {

inline constexpr const char *kShellServiceName = "com.ovrin.corvel-shelld";
inline constexpr const char *kLaunchEntitlement = "com.ovrin.corvel-shelld.launch";
inline constexpr const char *kControlEntitlement = "com.ovrin.corvel-shelld.control";
inline constexpr const char *kAssertionEntitlement = "com.ovrin.corvel-shelld.assertion";
inline constexpr const char *kShutdownEntitlement = "com.ovrin.corvel-shelld.shutdown";
inline constexpr const char *kTerminationEntitlement = "com.ovrin.corvel-shelld.termination";
inline constexpr const char *kSetupDismissalEntitlement = "com.ovrin.corvel-shelld.setup-dismissal";
inline constexpr size_t kMaxDismissalImageSize = 8 * 1024 * 1024;
inline constexpr const char *kShellErrorDomain = "com.ovrin.platform.shell";
enum ShellErrorCode : int64_t {
    kShellErrorUnavailable = 1,  // the service cannot be reached or did not answer
    kShellErrorRefused = 2,      // the service would not take the request
};

// Application states as the shell numbers them.
inline constexpr uint32_t kApplicationStateUnknown = 0;
inline constexpr uint32_t kApplicationStateTerminated = 1;
inline constexpr uint32_t kApplicationStateSuspended = 2;
inline constexpr uint32_t kApplicationStateBackground = 4;
inline constexpr uint32_t kApplicationStateForeground = 8;
inline constexpr uint32_t kApplicationStateForegroundObscured = 32;
inline bool isForegroundState(uint32_t state) {
    return state == kApplicationStateForeground || state == kApplicationStateForegroundObscured;
}

// Keys of an application info dictionary.
inline constexpr const char *kApplicationInfoStateKey = "applicationState";
inline constexpr const char *kApplicationInfoDisplayIDKey = "displayIdentifier";
inline constexpr const char *kApplicationInfoPIDKey = "processIdentifier";

inline constexpr const char *kLockStateNotification = "com.ovrin.homedeck.lockstate";
inline constexpr uint64_t kLockStateUnlocked = 0;
inline constexpr uint64_t kLockStateLocked = 1;

// Launch options of openApplication.
inline constexpr const char *kOpenOptionUnlockDevice = "unlockDevice";
inline constexpr const char *kOpenOptionActivateSuspended = "activateSuspended";
inline constexpr const char *kOpenOptionActions = "actions";
inline constexpr const char *kOpenOptionSequenceNumber = "sequenceNumber";
inline constexpr const char *kOpenOptionCacheIdentifier = "cacheIdentifier";
inline constexpr const char *kOpenOptionPayloadURL = "payloadURL";
inline constexpr const char *kOpenOptionPayloadAnnotation = "payloadAnnotation";
// The action that lets a launched app run in the background for an accessory.
inline constexpr const char *kAccessoryBackgroundTaskAction = "UIAccessoryBackgroundTaskAction";

struct ApplicationInfo {
    std::string bundleID;
    uint32_t state = kApplicationStateUnknown;
    int32_t pid = 0;
};
Value applicationInfoToValue(const ApplicationInfo &info);
std::optional<ApplicationInfo> applicationInfoFromValue(const Value &value);

// Reports changes of every app's state and answers look-ups; the answers
// and changes come on a queue of its own.
class ApplicationStateMonitor : public std::enable_shared_from_this<ApplicationStateMonitor> {
  public:
    using ChangeHandler = std::function<void(const ApplicationInfo &)>;
    using InfoCompletion = std::function<void(std::optional<ApplicationInfo>)>;

    static std::shared_ptr<ApplicationStateMonitor> create();
    ~ApplicationStateMonitor();

    // Starts reporting changes to the handler (replacing an earlier one).
    void setHandler(ChangeHandler handler);
    // No more changes or answers; the monitor cannot be used again.
    void invalidate();
    // The completion runs once: with the info, or empty when the shell
    // knows no such app or cannot be asked.
    void applicationInfoForBundleID(const std::string &bundleID, InfoCompletion completion);
    void applicationInfoForPID(int32_t pid, InfoCompletion completion);

    struct Private {};
    explicit ApplicationStateMonitor(Private);

  private:
    std::shared_ptr<ipc::Connection> connectionLocked();
    void lookUp(Value request, InfoCompletion completion);

    std::mutex mutex_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::shared_ptr<ipc::Connection> connection_;
    ChangeHandler handler_;
    bool invalid_ = false;
};

// The apps on a display. Observers hear the layout once when they are added
// and at every change after.
class DisplayLayoutMonitor : public std::enable_shared_from_this<DisplayLayoutMonitor> {
  public:
    using Observer = std::function<void(const std::vector<std::string> &elements)>;
    static constexpr int kMainDisplay = 0;

    static std::shared_ptr<DisplayLayoutMonitor> sharedMonitorForDisplayType(int type);
    uint64_t addObserver(Observer observer);
    void removeObserver(uint64_t token);

    struct Private {};
    explicit DisplayLayoutMonitor(Private);

  private:
    void publish(std::optional<uint64_t> only);

    std::mutex mutex_;
    std::vector<std::pair<uint64_t, Observer>> observers_;
    uint64_t nextToken_ = 1;
    std::shared_ptr<ApplicationStateMonitor> states_;
};

// The calling app's own state. When the shell's connection ends, the app
// tells a shell started again after kReportRetryInterval, or the
// "ReportRetryInterval" seconds (above 0, at most 60) of the shell's defaults.
bool reportApplicationState(uint32_t state, Error *error = nullptr);
inline constexpr std::chrono::milliseconds kReportRetryInterval{1000};
inline constexpr const char *kReportRetryIntervalKey = "ReportRetryInterval";
// The URLs the shell opens for the calling app (those of a scheme its
// registry record claims) come to the handler, on a queue of the
// connection's, once the app has reported its state; URLs opened while it
// did not run come then.
using OpenURLHandler = std::function<void(const std::string &url, const std::string &sourceApplication)>;
void setOpenURLHandler(OpenURLHandler handler);

struct OpenOptions {
    bool unlockDevice = false;
    bool activateSuspended = false;
    std::vector<std::string> actions;
    // The registry record the caller saw (its sequence number and cache
    // identifier), and what the app is opened with: an address and an
    // annotation (a dictionary) it reads at launch.
    std::optional<int64_t> sequenceNumber;
    std::string cacheIdentifier;
    std::string payloadURL;
    std::optional<Value> payloadAnnotation;
};
// Asks the shell to open the app; the completion runs on a queue of its
// own with an empty error on success.
void openApplication(const std::string &bundleID, const OpenOptions &options,
                     std::function<void(const Error &)> completion);
// Opens asked of this process whose completion has not returned yet (tests
// wait for none before the next case, as a completion may act on shared state).
size_t openApplicationsInFlight();

// A keep-running assertion for a process: held until it is released or
// dropped, or the taking process ends.
class ProcessAssertion {
  public:
    // Null (with error) when the shell refuses or cannot be asked.
    static std::unique_ptr<ProcessAssertion> acquire(int32_t pid, const std::string &name, uint32_t flags,
                                                     uint32_t reason, Error *error = nullptr);
    ~ProcessAssertion();
    ProcessAssertion(const ProcessAssertion &) = delete;
    ProcessAssertion &operator=(const ProcessAssertion &) = delete;
    // Asks without waiting: handler(acquired) runs once, on a queue of its
    // own, possibly before this returns. The object holds the assertion once
    // acquired, until invalidate or its end; one invalidated first releases
    // what it gets at once.
    static std::shared_ptr<ProcessAssertion> requestWithHandler(int32_t pid, const std::string &name, uint32_t flags,
                                                                uint32_t reason, std::function<void(bool)> handler);
    void invalidate();
    bool isInvalidated() {
        std::lock_guard lock(mutex_);
        return invalid_;
    }
    int32_t pid() const { return pid_; }
    const std::string &name() const { return name_; }

    ProcessAssertion(uint64_t id, int32_t pid, std::string name) : id_(id), pid_(pid), name_(std::move(name)) {}

  private:
    std::mutex mutex_;
    uint64_t id_;
    int32_t pid_;
    std::string name_;
    bool invalid_ = false;
};

// Why an app is ended and held off.
enum TerminationReason : uint32_t {
    kTerminationReasonInstallation = 0,
    kTerminationReasonCacheDeletion = 1,
    kTerminationReasonCritical = 255,
};
// How long an app has after SIGTERM before it is killed.
inline constexpr std::chrono::milliseconds kTerminationGrace{2000};
// The shell's defaults (kShellServicesDomain) may set that wait for a
// termination assertion, in seconds (0 to 60); kTerminationGrace otherwise.
inline constexpr const char *kTerminationGraceKey = "TerminationGrace";
// The wait as the defaults give it now.
std::chrono::milliseconds terminationGrace();
// A wait in seconds (0 to 60) under the key of the shell's defaults, as
// they are now; `unset` when it is not given or out of range.
std::chrono::milliseconds shellDefaultsWait(const char *key, std::chrono::milliseconds unset);
// The same for a pause before trying again, which is never none: `unset`
// also for 0, so a shell that is not there is not asked in a busy loop.
std::chrono::milliseconds shellDefaultsPause(const char *key, std::chrono::milliseconds unset);

// Ends an app's process and keeps it from launching while held. The shell
// answers once: the handler runs on a queue of its own with an empty error
// when the app is ended and held, else why not (the assertion then holds
// nothing). Held until invalidate, or until the object or the taking
// process goes.
class TerminationAssertion {
  public:
    using AcquisitionHandler = std::function<void(const Error &)>;
    // Null (with error) when the shell cannot be asked.
    static std::shared_ptr<TerminationAssertion> acquire(const std::string &bundleID, uint32_t reason,
                                                         AcquisitionHandler handler, Error *error = nullptr);
    ~TerminationAssertion();
    TerminationAssertion(const TerminationAssertion &) = delete;
    TerminationAssertion &operator=(const TerminationAssertion &) = delete;
    void invalidate();
    const std::string &bundleID() const { return bundleID_; }

    TerminationAssertion(std::string bundleID, std::shared_ptr<ipc::Connection> connection)
        : bundleID_(std::move(bundleID)), connection_(std::move(connection)) {}

  private:
    std::string bundleID_;
    std::mutex mutex_;
    std::shared_ptr<ipc::Connection> connection_;
};

// The pid of the app while it runs; none when it does not, or when the
// shell cannot be asked (then with error).
std::optional<int32_t> pidForApplication(const std::string &bundleID, Error *error = nullptr);
// Ends the app running as pid, recording why. 0, or -1 with errno: ESRCH
// when no such app runs, EPERM when refused, EIO when the shell cannot be
// asked.
int terminateWithReason(int32_t pid, uint32_t reasonNamespace, uint64_t code, const std::string &reason,
                        uint64_t flags);
// Ends the running plug-in process of the identifier and version; the
// completion runs on queue with 0, 3 (ESRCH) when none runs, or another
// errno (EPERM refused, EIO the shell cannot be asked).
void removeExternalService(const std::string &identifier, const std::string &version,
                           std::shared_ptr<dispatch::Queue> queue, std::function<void(int64_t error)> completion);
// The key of a busy extension instance's bundle identifier.
inline constexpr const char *kExtensionBundleIdentifierKey = "ExtensionBundleIdentifier";
// The extension processes among the bundle identifiers that a process
// assertion holds (busy): one dictionary each, its bundle identifier under
// kExtensionBundleIdentifierKey and its "pid". None, with error, when the
// shell cannot be asked.
std::optional<Value::Array> busyExtensionInstances(const std::vector<std::string> &bundleIDs, Error *error = nullptr);
struct ReasonedTermination {
    int32_t pid = 0;
    std::string bundleID;
    uint32_t reasonNamespace = 0;
    uint64_t code = 0;
    std::string reason;
    uint64_t flags = 0;
    std::string version;  // of a removed plug-in service
    int64_t holderPid = 0;
};
std::vector<ReasonedTermination> reasonedTerminations(Error *error = nullptr);

struct HeldTermination {
    std::string bundleID;
    uint32_t reason = 0;
    int64_t holderPid = 0;
};
std::vector<HeldTermination> terminationAssertions(Error *error = nullptr);

// Asks the shell to open an address (the store's, for one); the completion
// runs on a queue of its own with an empty error on success.
void openSensitiveURL(const std::string &url, std::function<void(const Error &)> completion);

// True while the device is locked, as the shell last published it.
bool isDeviceLocked();

// --- The control side (tests, the control tool) ---
bool setApplicationState(const ApplicationInfo &info, Error *error = nullptr);
struct Launch {
    std::string bundleID;  // empty for an address
    std::string url;
    OpenOptions options;
    int64_t requesterPid = 0;
};
std::vector<Launch> launches(Error *error = nullptr);
// Locks or unlocks the device as the user would.
bool setDeviceLocked(bool locked, Error *error = nullptr);

struct HeldAssertion {
    int32_t pid = 0;
    std::string name;
    int64_t holderPid = 0;
};
std::vector<HeldAssertion> processAssertions(Error *error = nullptr);

// The battery-usage query of the shell's service port.
struct BatteryUsage {
    int32_t status = 0;  // 0 when the shell answered
    float usageTime = 0, standbyTime = 0;  // seconds
    bool trusted = false, partiallyCharged = false;
};
// The status, kShellErrorUnavailable or kShellErrorRefused when the shell
// gave no figures; usage is written only when it did.
int32_t batteryUsage(BatteryUsage *usage);
bool setBatteryUsage(const BatteryUsage &usage, Error *error = nullptr);

// The system service's shutdown: the device restarts (reboot type 1) or
// powers off (any other type).
struct ShutdownOptions {
    std::string reason;
    int64_t rebootType = 0;
};
bool shutdownWithOptions(const ShutdownOptions &options, Error *error = nullptr);
struct Shutdown {
    ShutdownOptions options;
    int64_t requesterPid = 0;
};
std::vector<Shutdown> shutdowns(Error *error = nullptr);
// One action on the shell's screen (ui_control.h has them): its answer, or
// null with error.
Value uiControl(const Value &request, Error *error = nullptr);

// The setup app's dismissal with its last picture (PNG), and those recorded.
bool dismissSetupWithImage(const Bytes &png, Error *error = nullptr);
struct SetupDismissal {
    Bytes png;
    int64_t requesterPid = 0;
};
std::vector<SetupDismissal> setupDismissals(Error *error = nullptr);
// The setup app's relaunch for a language change, and the pids that asked.
bool relaunchSetupForLanguageChange(Error *error = nullptr);
std::vector<int64_t> setupRelaunches(Error *error = nullptr);

}  // namespace platform::shell
