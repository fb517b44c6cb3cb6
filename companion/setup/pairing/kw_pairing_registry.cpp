/*
 * Implements the registry interface by forwarding to the process-wide TRPairedDeviceRegistry. The
 * adapter has no state of its own, so status, devices and pairing progress are whatever the shared
 * instance reports at the moment of the call. Completions are moved straight through, so when and
 * on which thread they run is up to that registry.
 */
#include "companion/setup/pairing/kw_pairing_registry.h"

namespace companion {
namespace {

using namespace platform::pairing;

class SystemRegistry : public KWPairingRegistry {
  public:
    int64_t status() const override { return r()->status(); }
    int64_t compatibilityState() const override { return r()->compatibilityState(); }
    std::string stringForStatus(int64_t s) const override { return TRPairedDeviceRegistry::stringForStatus(s); }
    void beginOutOfBandPairingWithNameCompletion(const std::string &name, TRCompletion done) override {
        r()->beginOutOfBandPairingWithNameCompletion(name, std::move(done));
    }
    void beginPasscodePairingWithNameCompletion(const std::string &name, TRCompletion done) override {
        r()->beginPasscodePairingWithNameCompletion(name, std::move(done));
    }
    void abortPairingWithReason(const std::string &reason) override { r()->abortPairingWithReason(reason); }
    std::shared_ptr<TRDevice> deviceFromNotification(const platform::notify::Notification &n) const override {
        return r()->deviceFromNotification(n);
    }
    std::shared_ptr<TRDevice> firstDevice() const override {
        // Takes the front of the device list, or null when the list is empty, so callers have to
        // check before they use the device.
        auto devices = r()->getDevices();
        return devices.empty() ? nullptr : devices.front();
    }

    void setPasscodeForDevice(const std::string &pin, const std::shared_ptr<TRDevice> &device) override {
        r()->setPasscodeForDevice(pin, device);
    }
    void unpairWithDeviceWithOptionsOperationHasBegun(const std::shared_ptr<TRDevice> &device,
                                                      const platform::Value::Dictionary &options, TRCompletion begun) override {
        r()->unpairWithDeviceWithOptionsOperationHasBegun(device, options, std::move(begun));
    }
    void suspendPairingClientCrashMonitoring() override { r()->suspendPairingClientCrashMonitoring(); }
    void resumePairingClientCrashMonitoring() override { r()->resumePairingClientCrashMonitoring(); }
    void notifyPairingShouldContinue() override { r()->notifyPairingShouldContinue(); }

  private:
    // The instance is looked up again for each forwarded call instead of being kept in a member.
    static std::shared_ptr<TRPairedDeviceRegistry> r() { return TRPairedDeviceRegistry::sharedInstance(); }
};

}  // namespace

std::shared_ptr<KWPairingRegistry> KWPairingRegistry::system() {
    // The function-local static is built on the first call, and C++ makes that initialisation
    // thread-safe; later calls share the same adapter.
    static const auto shared = std::make_shared<SystemRegistry>();
    return shared;
}

}  // namespace companion
