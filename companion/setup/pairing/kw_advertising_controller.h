#pragma once
// When the wrist device advertises itself for pairing, and how (out of band,
// where the phone reads the key from the pairing code, or with a PIN): the
// wish is reconciled with the paired-device registry on every change, the
// advertised name is made once, and the registry's pairing events become
// the app's notifications (posted on the main queue, default centre).

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "companion/setup/pairing/kw_out_of_band_key_manager.h"
#include "companion/setup/pairing/kw_pairing_registry.h"

namespace companion {

inline constexpr const char *KWAdvertisingControllerGeneratedName = "KWAdvertisingControllerGeneratedName";
inline constexpr const char *KWAdvertisingControllerPairingStarted = "KWAdvertisingControllerPairingStarted";
inline constexpr const char *KWAdvertisingControllerPairingFailed = "KWAdvertisingControllerPairingFailed";
inline constexpr const char *KWAdvertisingControllerUnpairingStarted = "KWAdvertisingControllerUnpairingStarted";
inline constexpr const char *KWAdvertisingControllerUnpairingFinished = "KWAdvertisingControllerUnpairingFinished";

class KWAdvertisingController : public std::enable_shared_from_this<KWAdvertisingController> {
  public:
    static std::shared_ptr<KWAdvertisingController> sharedController();
    // One over the given registry and key manager (tests).
    static std::shared_ptr<KWAdvertisingController> createWithRegistry(std::shared_ptr<KWPairingRegistry> registry,
                                                                       std::shared_ptr<KWOutOfBandKeyManager> keys);
    ~KWAdvertisingController();

    void setSecurePairingEnabled(bool enabled);
    void beginAdvertising();
    void endAdvertising();
    void abortPairingWithReason(const std::string &reason);
    void setUnpairingInProgress(bool inProgress);

    std::string advertisingName() const;
    bool securePairingEnabled() const;
    bool shouldBeAdvertising() const;
    bool disabledUntilTikoRegistryReset() const;
    bool unpairingInProgress() const;
    bool pairingFailed() const;
    bool pairingAborted() const;
    bool pendingAdvertisingStateChange() const;
    std::shared_ptr<platform::pairing::TRDevice> pairingDevice() const;
    std::shared_ptr<KWOutOfBandKeyManager> keyManager() const { return keys_; }
    // Never holds the key or a PIN.
    std::string description() const;

    // The setup flow's reset, run when the registry refuses to advertise.
    void setResetHandler(std::function<void()> reset);

    // Registry events (also called by the observations).
    void _forceTRPairingMode();
    void _pairingStarted();
    void _pairingRequestAttempted(const platform::notify::Notification &notification);
    void _passcodePairingRequestAttempted(const platform::notify::Notification &notification);
    void _pairingFailed(const platform::notify::Notification &notification);
    void _tikoRegistryStatusChanged(const platform::notify::Notification &notification);

    // n digits from the secure random source, then the version, material and
    // size codes; empty when a code is not one character.
    static std::string _generateRandomStringOfLength(size_t n);
    // The cross-process observation's token, or -1.
    static int registerNotifyTokenWithNameWithQueueWithBlock(const std::string &name,
                                                             std::shared_ptr<platform::dispatch::Queue> queue,
                                                             std::function<void()> block);

  private:
    KWAdvertisingController(std::shared_ptr<KWPairingRegistry> registry, std::shared_ptr<KWOutOfBandKeyManager> keys);
    void start();
    void _beginAdvertising();
    void _endAdvertising();
    void postOnMain(const char *name, platform::Value userInfo);

    std::shared_ptr<KWPairingRegistry> registry_;
    std::shared_ptr<KWOutOfBandKeyManager> keys_;
    mutable std::recursive_mutex mutex_;  // registry handlers come on other threads
    std::string advertisingName_;
    bool securePairingEnabled_ = false;
    bool lastSecurePairingEnabledState_ = false;
    bool shouldBeAdvertising_ = false;
    bool pendingAdvertisingStateChange_ = false;
    bool disabledUntilTikoRegistryReset_ = false;
    bool unpairingInProgress_ = false;
    bool pairingAborted_ = false;
    bool pairingFailed_ = false;
    bool pairingStartedNotificationSent_ = false;
    std::shared_ptr<platform::pairing::TRDevice> pairingDevice_;
    int pairingStartedNotificationToken_ = -1;
    std::function<void()> reset_;
};

}  // namespace companion
