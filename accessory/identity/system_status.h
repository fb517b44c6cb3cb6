#pragma once
// The daemon's system-status object: the hold switch (the device's lock
// state, as the shell publishes it), device facts accessories are told, and
// the daemon's one user of the Bluetooth stack: accessories' Bluetooth
// components are registered with it, connected and disconnected as the
// accessory asks, and the profiles connected on each are reported to the
// accessories that asked (_registeredComponents).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "accessory/identity/identification_components.h"
#include "platform/bluetooth/bluetooth.h"
#include "platform/dispatch/queue.h"

namespace accessory {

class Acp2Connection;

// Posted in the process when the hold switch goes off (the device unlocks).
inline constexpr const char *kAcp2SystemStatusHoldSwitchStateChange = "Acp2SystemStatusHoldSwitchStateChange";

// Which Bluetooth transport components each connection wants status reports
// for. Every operation runs synchronously on "com.ovrin.accylinkd.addressesQ".
class _registeredComponents {
  public:
    static _registeredComponents &sharedInstance();

    // The connection hears the reports (held weakly).
    void registerComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &component,
                                          uint32_t connectionID, const std::shared_ptr<Acp2Connection> &connection = nullptr);
    void unregisterComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &component,
                                            uint32_t connectionID);
    bool isComponentRegisteredForConnectionID(const std::shared_ptr<Acp2TransportComponent> &component,
                                              uint32_t connectionID);
    void clearRegisteredComponentsForConnectionID(uint32_t connectionID);
    // Reports the registered components whose address is in the set (all of
    // them without a set).
    void iterateRegisteredComponentsForKnownAddressesAllOFF(const std::optional<std::set<platform::Bytes>> &addresses,
                                                            bool allOff);
    uint8_t modeForMACAddress(const platform::Bytes &address);
    void setModeForMACAddress(uint8_t mode, const platform::Bytes &address);
    size_t registeredCount(uint32_t connectionID);

  private:
    _registeredComponents();
    void __notifyComponentStatus(uint32_t connectionID, const std::shared_ptr<Acp2TransportComponent> &component,
                                 bool allOff);

    struct Registered {
        std::weak_ptr<Acp2Connection> connection;
        std::set<std::shared_ptr<Acp2TransportComponent>> components;
    };
    std::shared_ptr<platform::dispatch::Queue> componentsQ_;
    std::map<uint32_t, Registered> components_;  // on componentsQ_
};

class Acp2SystemStatus {
  public:
    static Acp2SystemStatus &sharedInstance();

    void registerComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c, uint32_t id,
                                          const std::shared_ptr<Acp2Connection> &connection = nullptr) {
        _registeredComponents::sharedInstance().registerComponentForConnectionID(c, id, connection);
    }
    void unregisterComponentForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c, uint32_t id) {
        _registeredComponents::sharedInstance().unregisterComponentForConnectionID(c, id);
    }
    bool isComponentRegisteredForConnectionID(const std::shared_ptr<Acp2TransportComponent> &c, uint32_t id) {
        return _registeredComponents::sharedInstance().isComponentRegisteredForConnectionID(c, id);
    }
    void clearRegisteredComponentsForConnectionID(uint32_t id) {
        _registeredComponents::sharedInstance().clearRegisteredComponentsForConnectionID(id);
    }
    // 0 for an address that is not 6 bytes.
    uint8_t modeForMACAddress(const platform::Bytes &address);
    void setModeForMACAddress(uint8_t mode, const platform::Bytes &address);

    // State 0 registers the component's device with the Bluetooth stack, 1
    // also connects it, 2 disconnects it: 0, or -1 without a Bluetooth session.
    int UpdateBTComponentWithState(Acp2TransportComponent &component, int state);
    void PluginBTDeviceBtAccessoryManagerBtDeviceBtName(Acp2TransportComponent &component, uint64_t manager,
                                                        uint64_t device, const std::string &name);
    void UnplugBTDeviceBtAccessoryManagerBtDeviceBtName(Acp2TransportComponent &component, uint64_t manager,
                                                        uint64_t device, const std::string &name);
    bool hasBTSession();
    std::shared_ptr<platform::bluetooth::Session> btSession();

    // Attaches to the Bluetooth stack; a session the stack ends is attached
    // again after a pause that doubles up to a minute while attaching fails.
    void attachToBTServer();
    // Detaches for good (the daemon is going down; tests).
    void detachFromBTServer();
    // Returns once the Bluetooth events come so far are handled: a session
    // is there before its attach has made its first reports (tests).
    void waitForBTEvents();
    static void setReattachDelayForTesting(std::chrono::milliseconds first);

    // --- The hold switch ---
    // Follows the shell's lock state, read now and at each post on queue;
    // false when the notification cannot be registered. A change to
    // unlocked posts kAcp2SystemStatusHoldSwitchStateChange.
    bool startLockStateNotifications(std::shared_ptr<platform::dispatch::Queue> queue);
    void stopLockStateNotifications();
    bool IsHoldSwitchOn() const { return holdState_.load() != 0; }
    uint64_t holdState() const { return holdState_.load(); }
    void setHoldState(uint64_t state) { holdState_ = state; }

    // --- Device facts ---
    static std::string GetDeviceName();  // "UserAssignedDeviceName"
    static std::string GetSerialNumber();
    static std::string GetModelName();   // "ModelNumber" with the region code appended
    static std::string GetSoftwareVersion();
    // The answer when it is a string, else "N/A" (logged).
    static std::string GetDeviceFactsKeyValue(const std::string &key);

  private:
    Acp2SystemStatus();
    void _AttachToBTServer();
    void sessionEvent(const std::shared_ptr<platform::bluetooth::Session> &session,
                      platform::bluetooth::SessionEvent event, int32_t result);
    void lockStateChanged(int token);

    std::atomic<uint64_t> holdState_{0};
    std::atomic<int> lockStateToken_{-1};
    std::mutex lockStateMutex_;  // starting and stopping

    const std::shared_ptr<platform::dispatch::Queue> btEventQueue_;
    std::mutex mutex_;
    std::shared_ptr<platform::bluetooth::Session> btSession_;  // attached; under mutex_
    std::shared_ptr<platform::bluetooth::Session> attaching_;  // under mutex_
    bool wanted_ = false;                                       // under mutex_
    std::chrono::milliseconds nextDelay_{0};                    // under mutex_
    uint64_t generation_ = 0;                                   // under mutex_
};

}  // namespace accessory
