// InboxStorageReport: the mail store, found through the mail device's
// registry base path.

#include <mutex>

#include "companion/agents/usage/tus_reporter.h"
#include "companion/agents/usage/tus_walk.h"
#include "platform/dispatch/queue.h"
#include "platform/keystore/key_bag.h"
#include "platform/log/log.h"
#include "platform/notify/center.h"
#include "platform/notify/named.h"
#include "platform/storedemo/store_demo.h"

namespace rt = platform::runtime;

namespace {

inline constexpr const char *TTMKDeviceLockStatusChangedNotification = "TTMKDeviceLockStatusChangedNotification";
inline constexpr const char *TTMKDeviceStoreDemoVideoDidStartNotification = "TTMKDeviceStoreDemoVideoDidStartNotification";
inline constexpr const char *TTMKDeviceStoreDemoVideoDidStopNotification = "TTMKDeviceStoreDemoVideoDidStopNotification";
// protclassd's lock-status notification.
inline constexpr const char *kLockStatusNotification = "com.ovrin.mobile.protclassd.lock_status";

const platform::log::Handle &mailLog() {
    static const auto *h = new platform::log::Handle("com.ovrin.TikoMail", "device");
    return *h;
}

void postInProcess(const char *name) { platform::notify::Center::defaultCenter().post(name); }

// The mail framework's view of the device: where its stores live, the lock
// state and store-demo mode, each change told in the process.
class TTMKDevice {
  public:
    static TTMKDevice &sharedInstance() {
        static auto *device = new TTMKDevice;
        return *device;
    }
    std::string registryBasePath() const {
        std::lock_guard lock(mutex_);
        return registryBasePath_;
    }
    void setRegistryBasePath(std::string path) {
        std::lock_guard lock(mutex_);
        registryBasePath_ = std::move(path);
    }
    bool isDeviceUnlocked() const {
        std::lock_guard lock(mutex_);
        return unlocked_;
    }
    bool isClassCDataAvailable() const {
        std::lock_guard lock(mutex_);
        return classC_;
    }
    bool isRunningInStoreDemoMode() const {
        std::lock_guard lock(mutex_);
        return storeDemo_;
    }
    void setIsDeviceUnlocked(bool unlocked) {
        {
            std::lock_guard lock(mutex_);
            unlocked_ = unlocked;
            if (unlocked) classC_ = true;  // once available, it stays
        }
        postInProcess(TTMKDeviceLockStatusChangedNotification);
    }
    void setIsRunningInStoreDemoMode(bool demo) {
        std::lock_guard lock(mutex_);
        storeDemo_ = demo;
    }

  private:
    TTMKDevice() {
        queue_ = platform::dispatch::Queue::createSerial("com.ovrin.TikoMail.device");
        int token = -1;
        platform::notify::registerDispatch(kLockStatusNotification, &token, queue_, [this](int) { refreshLockState(); });
        // Without the store-demo notifications the device still works: it
        // simply never hears of the demo movie.
        if (platform::notify::registerDispatch(platform::storedemo::kStoreDemoMovieDidStartNotification, &token, queue_,
                                               [](int) { postInProcess(TTMKDeviceStoreDemoVideoDidStartNotification); }) !=
                platform::notify::kStatusOK ||
            platform::notify::registerDispatch(platform::storedemo::kStoreDemoMovieDidStopNotification, &token, queue_,
                                               [](int) { postInProcess(TTMKDeviceStoreDemoVideoDidStopNotification); }) !=
                platform::notify::kStatusOK)
            mailLog().error("Cannot observe the store demo movie; going on without it");
        const int state = platform::keystore::deviceLockState();
        std::lock_guard lock(mutex_);
        unlocked_ = state == platform::keystore::kDeviceLockStateUnlocked ||
                    state == platform::keystore::kDeviceLockStateNoPasscode;
        classC_ = unlocked_;
    }

    void refreshLockState() {
        const int state = platform::keystore::deviceLockState();
        const bool unlocked = state == platform::keystore::kDeviceLockStateUnlocked ||
                              state == platform::keystore::kDeviceLockStateNoPasscode;
        setIsDeviceUnlocked(unlocked);
    }

    std::shared_ptr<platform::dispatch::Queue> queue_;
    mutable std::mutex mutex_;
    std::string registryBasePath_ = "/private/var/mobile/Library/TikoMailKit";
    bool unlocked_ = false;
    bool classC_ = false;
    bool storeDemo_ = false;
};

class TTMLUsageReporter : public rt::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(TTMLUsageReporter, rt::QFObject)
    std::string bundleIdentifier() const { return "com.ovrin.TikoMail"; }
    rt::Id usagesInBytes() const {
        const uint64_t mail = companion::TUSSumFileSizes(TTMKDevice::sharedInstance().registryBasePath()).bytes;
        return companion::TUSUsageDictionary({{"Mail", mail}});
    }
};

PLATFORM_RUNTIME_REGISTER(TTMLUsageReporter) {
    c.property<&TTMLUsageReporter::bundleIdentifier>("bundleIdentifier");
    c.property<&TTMLUsageReporter::usagesInBytes>("usagesInBytes");
    c.conformsTo(companion::kTUSUsageBundleProtocol);
}

}  // namespace
