#pragma once
// The paired-device registry, as a client of it sees it: the phones paired
// with this wrist device, the active one, their properties, pairing (with
// an out-of-band key or a PIN), abort, unpair and switching the active
// device. The registry itself lives in corvel-relayd; this object keeps a
// copy of its state that follows every change, and posts the registry's
// notifications (tr_constants.h) on this process's default notification
// centre.
//
// Reading needs the entitlement kTRRegistryEntitlement, changing
// kTRPairingEntitlement (relay_constants.h). Without the first, the process
// sees no devices.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notify/center.h"
#include "platform/pairing/tr_constants.h"
#include "platform/value/error.h"
#include "platform/value/value.h"

namespace platform::pairing {

class TRDevice {
  public:
    // From a snapshot entry {id, properties}.
    static std::shared_ptr<TRDevice> createWithDictionary(const Value &entry);

    const std::string &identifier() const { return id_; }
    // A TRDeviceProperty… value, or null.
    Value valueForProperty(std::string_view key) const;
    std::optional<Value::Uuid> pairingID() const;
    // The pairing's data-store folder under the data root, ending in "/".
    std::string pairingDataStore() const;
    std::string description() const;
    bool operator==(const TRDevice &other) const { return id_ == other.id_; }

  private:
    friend class TRPairedDeviceRegistry;
    // The registry keeps one object per pairing; a later snapshot (the
    // device made active, say) changes its properties in place.
    void setProperties(Value properties);

    std::string id_;
    mutable std::mutex mutex_;
    Value properties_;
};

using TRCompletion = std::function<void(const std::optional<Error> &error)>;

class TRPairedDeviceRegistry : public std::enable_shared_from_this<TRPairedDeviceRegistry> {
  public:
    // The process's registry, connected on first use.
    static std::shared_ptr<TRPairedDeviceRegistry> sharedInstance();
    // A registry object of its own (tests; programs use sharedInstance).
    static std::shared_ptr<TRPairedDeviceRegistry> create();
    ~TRPairedDeviceRegistry();

    std::vector<std::shared_ptr<TRDevice>> getPairedDevices() const;
    std::vector<std::shared_ptr<TRDevice>> getDevices() const { return getPairedDevices(); }
    std::shared_ptr<TRDevice> getActivePairedDevice() const;
    bool isPaired() const { return getActivePairedDevice() != nullptr; }
    // Waits until there is an active paired device (at most the time-out).
    std::shared_ptr<TRDevice> waitForActivePairedDevice(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    std::shared_ptr<TRDevice> deviceForBTDeviceID(const std::string &bluetoothID) const;
    std::shared_ptr<TRDevice> deviceForPairingID(const Value::Uuid &pairingID) const;
    int64_t status() const;
    int64_t compatibilityState() const;
    // The name the wrist advertises under for pairing, as a phone nearby
    // sees it; empty when it is not advertising.
    std::string advertisedName() const;
    static std::string stringForStatus(int64_t status);

    // Advertise for pairing under the name; the completion tells whether the
    // advertising began. A phone that gives the out-of-band key (posted with
    // TRPairedDeviceRegistryOOBKeyDidChangeNotification) or the PIN (posted
    // with TRPairedDeviceRegistryDeviceNeedsPasscodeNotification) pairs.
    void beginOutOfBandPairingWithNameCompletion(const std::string &name, TRCompletion completion);
    void beginPasscodePairingWithNameCompletion(const std::string &name, TRCompletion completion);
    void abortPairingWithReason(const std::string &reason);
    // The current out-of-band key, while advertising out of band.
    std::optional<Bytes> outOfBandKey();

    // The completion runs once the unpair has begun. Without a device and
    // with obliterate, the device is erased without unpairing the phone.
    void unpairWithDeviceShouldObliterateOperationHasBegun(const std::shared_ptr<TRDevice> &device, bool obliterate,
                                                          TRCompletion begun);
    void unpairWithDeviceWithOptionsOperationHasBegun(const std::shared_ptr<TRDevice> &device,
                                                      const Value::Dictionary &options, TRCompletion begun);
    // Makes the device the active one once every relay client has
    // acknowledged the switch.
    void setActivePairedDeviceCompletion(const std::shared_ptr<TRDevice> &device, TRCompletion completion);

    // The device a registry notification names.
    std::shared_ptr<TRDevice> deviceFromNotification(const notify::Notification &notification) const;

    // What the setup app tells the registry while it pairs, kept in this
    // process: the crash monitoring of pairing clients suspended or resumed,
    // that pairing should go on past the locked-on animation, and the PIN
    // shown for a device confirmed (the PIN itself is not kept).
    void suspendPairingClientCrashMonitoring();
    void resumePairingClientCrashMonitoring();
    bool pairingClientCrashMonitoringSuspended() const;
    void notifyPairingShouldContinue();
    int64_t pairingShouldContinueCount() const;
    void setPasscodeForDevice(const std::string &passcode, const std::shared_ptr<TRDevice> &device);
    std::string passcodeConfirmedDevice() const;

    struct State;

  private:
    struct Private {};

  public:
    TRPairedDeviceRegistry(Private, std::shared_ptr<State> state);

  private:
    void request(Value message, TRCompletion completion);
    std::shared_ptr<State> s_;
};

}  // namespace platform::pairing
