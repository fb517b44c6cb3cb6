#pragma once
// Launching apps an accessory asks for (message 0xEA02): after asking the
// user with an alert whose Allow makes the shell open the app, or directly,
// in the foreground or, on a locked device, in the background. One
// controller per connection, made on first use.
//
// Only apps that declare an accessory protocol are launched without asking;
// for any other app the user is asked first.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "accessory/identity/ea_app_state_monitor.h"
#include "accessory/identity/identification_verdicts.h"

namespace accessory {

class Acp2Connection;
class Acp2Message;
class Acp2Session;
class Acp2IdentificationInfo;

inline constexpr uint8_t kAcp2AppLaunchWithAlert = 0;
inline constexpr uint8_t kAcp2AppLaunchWithoutAlert = 1;

class Acp2AppLaunchController : public std::enable_shared_from_this<Acp2AppLaunchController> {
  public:
    static std::shared_ptr<Acp2AppLaunchController> initWithConnection(std::shared_ptr<Acp2Connection> connection);
    ~Acp2AppLaunchController();

    void shuttingDown();
    void launchApplicationBundleIDWithLaunchMethod(const std::string &bundleID, uint8_t launchMethod);
    bool _postApplicationLaunchNotificationForAppName(const std::string &bundleID);
    bool _launchApplicationNoAlert(const std::string &bundleID);
    bool launchApplicationBundleIDToForeground(const std::string &bundleID);
    bool launchApplicationBundleIDToBackground(const std::string &bundleID);
    ACPApplicationStateMonitor &appStateMonitor() { return _appStateMonitor; }

    // The screen-lock state as the shell and the key bag tell it.
    struct LockState {
        bool locked = false;
        bool passcodeRequired = false;
        bool unlockedSinceBoot = true;
    };
    using LockStateSource = std::function<LockState()>;
    // Tests put their own source in; null goes back to the key bag's.
    static void _setLockStateSource(LockStateSource source);

    // The process-wide launch alert.
    static void cancelLaunchAlert();
    static std::optional<std::string> pendingLaunchName();
    static bool isMusicOrVideoApp(const std::string &bundleID);

    struct Private {};
    Acp2AppLaunchController(Private, std::shared_ptr<Acp2Connection> connection);

  private:
    std::mutex mutex_;
    std::shared_ptr<Acp2Connection> _connection;  // until shuttingDown
    ACPApplicationStateMonitor _appStateMonitor;
};


// Dispatch-table handler of 0xEA02; 0 in every case.
int Acp2MsgRequestAppLaunch(Acp2Message *message, Acp2Session *session);
// The feature's identification check.
uint32_t checkAppLaunchIdentification(const std::shared_ptr<Acp2Connection> &connection, Acp2IdentificationInfo &info);

}  // namespace accessory
