#pragma once
// Whether the paired phone has been unlocked since its boot, as its daemon
// last said, kept across restarts and handed to the system monitor; and this
// device's own state, taken from the key bag and sent when asked or when it
// changes. Everything runs on the main queue.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "companion/appchannel/acd_proto_messages.h"
#include "companion/appchannel/acd_system_monitor.h"
#include "platform/value/value.h"

namespace companion {

// What the manager asks of the daemon core: the three sends on the second
// relay service (dropped while the service is unavailable).
class ACDFirstUnlockCore {
  public:
    virtual ~ACDFirstUnlockCore() = default;
    virtual void sendFirstUnlockState(const ACDProtoFirstUnlockState &message) = 0;
    virtual void sendFirstUnlockRequest(const ACDProtoFirstUnlockRequest &message) = 0;
    virtual void sendFirstUnlockAck(const ACDProtoFirstUnlockAck &message) = 0;
};

inline constexpr const char *kACDPreferencesDomain = "com.ovrin.appchanneld";
inline constexpr const char *kACDRemoteFirstUnlockStateKey = "ACDRemoteFirstUnlockState";
inline constexpr const char *kACDRemoteAcknowledgedStateKey = "ACDRemoteAcknowledgedState";

class ACDFirstUnlockManager : public ACDSystemObserver, public std::enable_shared_from_this<ACDFirstUnlockManager> {
  public:
    struct Options {
        // How long after start a missing phone state is asked for.
        std::chrono::milliseconds requestDelay{std::chrono::seconds(5)};
        // This device's own state; the key bag's when unset.
        std::function<bool()> localUnlockedSinceBoot;
        std::string domain = kACDPreferencesDomain;
    };
    static std::shared_ptr<ACDFirstUnlockManager> createWithMonitorCoreOptions(std::shared_ptr<ACDSystemMonitor> monitor,
                                                                              std::weak_ptr<ACDFirstUnlockCore> core,
                                                                              Options options);

    bool remoteDeviceFirstUnlocked() const { return remoteDeviceFirstUnlocked_; }
    bool receivedFirstUnlockState() const { return receivedFirstUnlockState_; }
    const std::optional<bool> &localDeviceFirstUnlocked() const { return localDeviceFirstUnlocked_; }
    std::string state() const;

    void initializeRemoteFirstUnlockState();
    void requestFirstUnlockStateIfNeccessary();
    void sendFirstUnlockRequest();
    void handleFirstUnlockState(const platform::Bytes &data);
    void handleFirstUnlockRequest(const platform::Bytes &data);
    void handleFirstUnlockAck(const platform::Bytes &data);
    void sendFirstUnlockState();
    void sendFirstUnlockAck(bool state);
    void setRemoteDeviceFirstUnlocked(bool unlocked);

    // This device's own state: read from the key bag at start and at the
    // first-unlock event, and sent to the phone when it is new.
    void updateLocalFirstUnlockState();
    void handlLocalFirstUnlockStateChanged();
    void sendStateIfNeccessary();

    void saveRemoteFirstUnlockState();
    std::optional<bool> loadRemoteFirstUnlockState() const;
    void saveRemoteAcknowledgedState(const std::optional<bool> &state);
    std::optional<bool> loadRemoteAcknowledgedState() const;
    void clearRemoteAcknowledgedState();

    // ACDSystemObserver
    void systemObserverPairedListChanged() override;
    std::string observerName() const override { return "ACDFirstUnlockManager"; }

    struct Private {};
    ACDFirstUnlockManager(Private, std::shared_ptr<ACDSystemMonitor> monitor, std::weak_ptr<ACDFirstUnlockCore> core,
                          Options options);

  private:
    void init();

    std::shared_ptr<ACDSystemMonitor> monitor_;
    std::weak_ptr<ACDFirstUnlockCore> core_;
    Options options_;
    bool remoteDeviceFirstUnlocked_ = false;
    bool receivedFirstUnlockState_ = false;
    std::optional<bool> localDeviceFirstUnlocked_;
};

}  // namespace companion
