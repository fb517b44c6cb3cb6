/*
 * Keeps a cached picture of the paired phone and the local wrist apps, and passes changes on to
 * registered observers. The first values come from operations that answer through the two
 * ACDOperationDelegate overrides at the end of the public part; later changes enter through the
 * set and handle methods. Flags are read from atomics, while the other getters return copies.
 * Create a monitor with createWithOptions, then let the main run loop turn until
 * initialSetUpComplete is true before relying on what it reports.
 */
#pragma once
// appchanneld's view of the system: pairing, the active phone, which phone
// apps have a wrist app, and the wrist apps' process and UI states. It
// tells its observers on the main queue.

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "companion/appchannel/acd_operations.h"
#include "platform/dispatch/queue.h"
#include "platform/value/value.h"

namespace platform::appruntime {
// Forward declarations are enough here, because the members that use these types are shared
// pointers and the monitor's destructor is defined out of line.
class BDSApplicationStateMonitor;
class GVQuibApplicationManagerConnection;
}  // namespace platform::appruntime

namespace companion {

// All optional; the defaults do nothing.
class ACDSystemObserver {
  public:
    virtual ~ACDSystemObserver() = default;
    virtual void systemObserverInitialSetUpComplete() {}
    virtual void systemObserverActiveDeviceSwitchStarted() {}
    virtual void systemObserverActiveDeviceConnectedChanged() {}
    virtual void systemObserverPairedListChanged() {}
    virtual void systemObserverRemoteFirstUnlockedChanged() {}
    virtual void systemObserverInstalledApplicationsChanged() {}
    virtual void systemObserverZidizAppUIStatesChanged(const platform::Value &) {}
    virtual void systemObserverAppDidSuspendForBundleID(const std::string &) {}
    virtual void systemObserverAppDidTerminateForBundleID(const std::string &) {}
    virtual void systemObserverProcessStateChangedForBundleID(const std::string &) {}
    virtual std::string observerName() const { return "observer"; }
};

// Inherits enable_shared_from_this, so an instance has to be owned by a shared_ptr;
// shared_from_this throws on one built on the stack.
class ACDSystemMonitor : public ACDOperationDelegate, public std::enable_shared_from_this<ACDSystemMonitor> {
  public:
    struct Options {
        std::shared_ptr<ACDPairingSource> pairing;
        // Follow the registry, app-installation, process and UI-state feeds.
        bool followPlatform = true;
        // Called with a number of seconds wherever the set-up has to wait. Tests pass a function
        // that returns at once, so waits cost them no time.
        ACDSleeper sleeper;
        std::shared_ptr<platform::dispatch::Queue> mainQueue;
    };
    static std::shared_ptr<ACDSystemMonitor> sharedSystemMonitor();
    static std::shared_ptr<ACDSystemMonitor> createWithOptions(Options options);
    ~ACDSystemMonitor() override;

    void addObserver(const std::shared_ptr<ACDSystemObserver> &observer);
    void removeObserver(const ACDSystemObserver *observer);

    // The four flag getters read separate atomics and take no lock. Two calls in a row are not one
    // consistent view, as a change can fall between them.
    bool initialSetUpComplete() const { return initialSetUpComplete_; }
    bool isPaired() const { return isPaired_; }
    std::optional<std::string> pairingID() const;
    // Depends on the pairing ID alone: neither isPaired_ nor the connection flag is consulted, so
    // the service can count as available while the phone is not connected.
    bool appChannelServiceAvailable() const { return pairingID().has_value(); }
    bool activeDeviceConnected() const { return activeDeviceConnected_; }
    bool remoteFirstUnlocked() const { return remoteFirstUnlocked_; }
    // Returns a plain set, so a caller cannot tell an app list that was not retrieved yet from an
    // empty one; companions_ itself can hold that difference.
    std::set<std::string> MalvinApplicationsContainingZidizApp() const;

    void setActiveDeviceConnected(bool connected);
    void setRemoteFirstUnlocked(bool unlocked);
    void handleSwitchStartedByRLY();
    void handleSwitchStartedByQF();
    void handleSwitchCompleted();
    void handlePairingChanged(bool didPair);
    void handleInstalledApplicationsChanged();

    uint32_t applicationStateForBundleID(const std::string &bundleID);
    static const char *applicationStateStringForState(uint32_t state);
    // Calls the handler before it returns.
    void zidizAppBundleIDForCompanionAppBundleIDWithCompletionHandler(
        const std::string &companion, const std::function<void(const std::optional<std::string> &)> &handler);
    std::optional<std::string> extensionBundleIDForCompanionAppID(const std::optional<std::string> &companion);
    std::optional<std::string> pairingIDForBTUUID(const std::string &uuid);
    // The extension's data container from the registry, ending in "/".
    std::optional<std::string> dataContainerURLForBundleID(const std::string &bundleID);
    // YES when the extension's capabilities allow background tasks.
    void extensionSupportsBackgroundLaunchWithCompletionHandler(const std::string &bundleID,
                                                                const std::function<void(bool)> &handler);
    // Monitoring is kept as a number per bundle ID and not as a flag, so balance each start with
    // one stop. monitoringCountForBundleID reads the number.
    void startMonitoringBundleID(const std::optional<std::string> &bundleID);
    void stopMonitoringBundleID(const std::optional<std::string> &bundleID);
    void addZidizAppBundleIDUIStateMonitoring(const std::string &bundleID);
    void removeZidizAppBundleIDUIStateMonitoring(const std::string &bundleID);
    size_t monitoringCountForBundleID(const std::string &bundleID);
    // The process-state report of the state monitor ({displayID, applicationState}).
    void handleApplicationStateChange(const platform::Value &report);
    void handleZidizAppUIStatesChanged(const platform::Value &states, const std::optional<platform::Error> &error);

    // Times the initial state was reset (switch starts).
    size_t resetCount() const { return resetCount_; }
    std::string state() const;

    // ACDOperationDelegate
    void onqueueRetrievedPairingStateIsPairedPairingIDPairedDeviceInformationPairedDevicesPairingIDs(
        bool paired, const std::optional<std::string> &pairingID, const std::optional<std::string> &information,
        const std::optional<std::set<std::string>> &pairingIDs) override;
    void onqueueRetrievedInstalledAppsListCurrentlyInstalledAppsMalvinApplicationsContainingZidizApp(
        const platform::Value &installed, const std::set<std::string> &companions) override;

    // Tag that marks the constructor as internal. The constructor itself must be public for
    // std::make_shared to reach it; other code goes through createWithOptions.
    struct Private {};
    ACDSystemMonitor(Private, Options options);

  private:
    using Notice = std::function<void(ACDSystemObserver &)>;
    void start();
    void resetInitialState();
    void setUpInitialState();
    void onqueueHandleSwitchStarted();
    void notifyObservers(const Notice &notice);
    void notifyObserversQueued(Notice notice, bool veryHigh = false);
    void resumeNotifications();
    void addOperation(std::function<void()> work);
    void updateInterest();
    // Turns the weak list into strong references, so an observer cannot be destroyed while the
    // caller walks the result, and the callbacks need not run under mutex_.
    std::vector<std::shared_ptr<ACDSystemObserver>> snapshot();

    Options options_;
    std::shared_ptr<platform::dispatch::Queue> main_;
    // Serial, so operations run one at a time in the order they were added and never overlap each
    // other.
    std::shared_ptr<platform::dispatch::Queue> operationQueue_ =
        platform::dispatch::Queue::createSerial("com.ovrin.appchanneld.operations");

    // Mutable so that const getters such as pairingID can lock it.
    mutable std::mutex mutex_;  // observers, switch flags, pairing values, operations
    // Weak, so registering does not keep an observer alive. Whoever adds an observer must hold it
    // for as long as it wants notices.
    std::vector<std::weak_ptr<ACDSystemObserver>> observers_;
    bool switchNotifiedByRLY_ = false, switchNotifiedByTR_ = false;
    std::optional<std::string> pairingID_, pairedDeviceInformation_;
    std::optional<std::set<std::string>> pairedDevicesPairingIDs_;
    std::optional<std::set<std::string>> companions_;
    std::map<std::string, std::string> extensionCache_;
    std::map<std::string, std::string> zidizAppCache_;
    uint64_t generation_ = 0;  // raised by a reset: operations of an older one are cancelled
    // Weak as well: the list can reach operations still in flight for cancelling without
    // prolonging the life of finished ones.
    std::vector<std::weak_ptr<ACDRetrieveInitialStateOperation>> initialOps_;
    std::atomic<bool> initialSetUpComplete_{false}, isPaired_{false}, activeDeviceConnected_{false},
        remoteFirstUnlocked_{false};
    std::atomic<size_t> resetCount_{0};

    // True from construction, so a new monitor starts with delivery held back; resumeNotifications
    // is the counterpart. The deque below keeps waiting notices in order of arrival.
    bool notifySuspended_ = true;
    std::deque<Notice> pendingNotices_;

    std::mutex monitoredMutex_;
    std::map<std::string, int64_t> monitoredBundleIDs_;
    std::mutex processMutex_;
    std::map<std::string, uint32_t> zidizProcessStates_;

    std::shared_ptr<platform::appruntime::BDSApplicationStateMonitor> stateMonitor_;
    std::shared_ptr<platform::appruntime::GVQuibApplicationManagerConnection> appManager_;
    std::vector<uint64_t> centerTokens_;
    int installToken_ = -1;
};

}  // namespace companion
