#include "deliverables/upgradeshiftd/key_bag_services.h"

#include "platform/keystore/client.h"
#include "platform/keystore/key_bag.h"
#include "platform/keystore/keystore.h"
#include "platform/notify/named.h"
#include "platform/shell/alternate_system_app.h"
#include "software/migration/key_bag_unlock.h"

namespace upgradeshiftd {

namespace {

namespace ks = platform::keystore;

// The shell's alternate system app behind the run's delegate calls.
class ShellAlternateApp : public software::AlternateSystemApp {
  public:
    explicit ShellAlternateApp(const std::string &bundleID)
        : app_(platform::shell::AlternateSystemApp::createForBundleIdentifier(bundleID)) {}
    ~ShellAlternateApp() override = default;

    void setDelegate(std::weak_ptr<software::AlternateSystemAppDelegate> delegate) override {
        platform::shell::AlternateSystemApp::Delegate d;
        d.didLaunch = [delegate] {
            if (auto x = delegate.lock()) x->alternateSystemAppDidLaunch();
        };
        d.didExitWithStatus = [delegate](int status) {
            if (auto x = delegate.lock()) x->alternateSystemAppDidExitWithStatus(status);
        };
        d.didTerminateWithSignal = [delegate](int signal) {
            if (auto x = delegate.lock()) x->alternateSystemAppDidTerminateWithSignal(signal);
        };
        d.didFailToLaunch = [delegate](const platform::Error &error) {
            if (auto x = delegate.lock()) x->alternateSystemAppDidFailToLaunchWithError(error);
        };
        app_->setDelegate(std::move(d));
    }
    void activate() override { app_->activate(); }
    void terminate() override { app_->terminate(); }

  private:
    std::shared_ptr<platform::shell::AlternateSystemApp> app_;
};

// 0 when the key store holds a stash for the device bag, else its answer.
int loadKeyStash() {
    ks::CallOutput out;
    const uint32_t r = ks::Client::shared().call(ks::kSelectorStashVerify, {ks::Argument::handle(0), ks::Argument::value(1)},
                                                 {}, &out);
    if (r != ks::kKeyStoreSuccess) return static_cast<int>(r);
    return !out.scalars.empty() && out.scalars[0] != 0 ? 0 : static_cast<int>(ks::kKeyStoreNotFound);
}

}  // namespace

void installKeyBagServices() {
    software::DMKeyBagServices services;
    services.loadKeyStash = loadKeyStash;
    // A key store that cannot be asked, like a device without a passcode,
    // protects nothing.
    services.deviceHasBeenUnlockedSinceBoot = [] {
        const int state = ks::deviceLockState();
        if (state < 0 || state == ks::kDeviceLockStateNoPasscode) return true;
        return ks::deviceHasBeenUnlockedSinceBoot();
    };
    services.createAlternateSystemApp = [](const std::string &bundleID) -> std::shared_ptr<software::AlternateSystemApp> {
        return std::make_shared<ShellAlternateApp>(bundleID);
    };
    services.setNotificationState = [](const std::string &name, uint64_t state) {
        int token = -1;
        if (platform::notify::registerCheck(name, &token) != platform::notify::kStatusOK) return;
        platform::notify::setState(token, state);
        platform::notify::cancel(token);
    };
    services.postNotification = [](const std::string &name) { platform::notify::post(name); };
    software::DMSetKeyBagServices(std::move(services));
}

}  // namespace upgradeshiftd
