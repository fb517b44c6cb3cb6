/*
 * Separates the setup code from the concrete paired-device registry behind an abstract class.
 * Status, starting and aborting pairing, and device lookup are pure virtual, while PIN
 * confirmation, unpairing, crash monitoring and the continue signal have default bodies, so a
 * substitute has to write only the first group.
 */
#pragma once
// What the setup app asks of the paired-device registry; system() is the
// process's registry (platform/pairing), tests give their own.

#include <memory>
#include <string>

#include "platform/notify/center.h"
#include "platform/pairing/paired_device_registry.h"

namespace companion {

class KWPairingRegistry {
  public:
    virtual ~KWPairingRegistry() = default;
    virtual int64_t status() const = 0;
    virtual int64_t compatibilityState() const = 0;
    virtual std::string stringForStatus(int64_t status) const = 0;
    virtual void beginOutOfBandPairingWithNameCompletion(const std::string &name, platform::pairing::TRCompletion done) = 0;
    virtual void beginPasscodePairingWithNameCompletion(const std::string &name, platform::pairing::TRCompletion done) = 0;
    virtual void abortPairingWithReason(const std::string &reason) = 0;
    virtual std::shared_ptr<platform::pairing::TRDevice> deviceFromNotification(
        const platform::notify::Notification &notification) const = 0;
    // May be null: the system adapter returns null when no device is listed.
    virtual std::shared_ptr<platform::pairing::TRDevice> firstDevice() const = 0;
    // Pairing with a PIN: the PIN shown for the device is confirmed.
    virtual void setPasscodeForDevice(const std::string &, const std::shared_ptr<platform::pairing::TRDevice> &) {}
    virtual void unpairWithDeviceWithOptionsOperationHasBegun(const std::shared_ptr<platform::pairing::TRDevice> &,
                                                              const platform::Value::Dictionary &,
                                                              platform::pairing::TRCompletion begun) {
        // The default calls begun at once, on the calling thread and with an empty optional, so a
        // caller that waits for it still moves on. An empty function is skipped.
        if (begun) begun(std::nullopt);
    }
    virtual void suspendPairingClientCrashMonitoring() {}
    virtual void resumePairingClientCrashMonitoring() {}
    virtual void notifyPairingShouldContinue() {}

    static std::shared_ptr<KWPairingRegistry> system();
};

}  // namespace companion
