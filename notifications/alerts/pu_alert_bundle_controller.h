#pragma once
// TwinUnlockAlert: the passcode screen the paired unlock component asks the
// wrist for, through the shell's alert host. Its service takes one request
// at a time, shows the entry (enter, change, confirm), keeps the display lit
// while it is up, pairs for unlocking when the action asks for it, and
// answers each request once, with success or an error.
//
// Service kPUPasscodeActionsService; every peer needs
// kPUPasscodeActionsClientEntitlement. Request {"action", "type",
// "existingPasscode"? (data)} → reply {"success", "error"?: {"domain",
// "code"}}. A request replaced by a later one is never answered.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/crypto/random.h"
#include "platform/ipc/connection.h"
#include "platform/launch/check_in.h"
#include "platform/pairing/twin_unlock.h"
#include "platform/shell/alert_kit.h"
#include "platform/shell/shell.h"
#include "platform/shell/system_app.h"

namespace notifications {

using platform::Value;
using platform::runtime::Id;

inline constexpr const char *kPUPasscodeActionsService = "com.ovrin.twinunlock.passcode-actions";
inline constexpr const char *kPUPasscodeActionsClientEntitlement = "com.ovrin.twinunlock.passcode-actions.client";
inline constexpr const char *kPUErrorDomain = "com.ovrin.twin-unlock";
inline constexpr int64_t kPUErrorNoPasscodeScreen = 3;
inline constexpr int64_t kPUErrorAlertRefused = 5;
inline constexpr int64_t kPUErrorCancelled = 6;
inline constexpr double kPUBacklightTimeout = 30;

// A request as it arrives: the action and type as the peer sent them, the
// existing passcode in wiped bytes. Null for a malformed one.
struct PUPasscodeActionRequest {
    int32_t action = 0, type = 0;
    std::optional<platform::crypto::SecretBytes> existingPasscode;
    static std::optional<PUPasscodeActionRequest> decode(const Value &message);
    // Whether the plug-in can show an entry for it (actions 0 to 7; a change
    // needs the passcode it starts from).
    bool hasEntry() const;
};

class PUAlertBundleController : public platform::shell::WUISAlertViewController,
                                public platform::pairing::PUConnectionDelegate,
                                public platform::shell::WUISPasscodeViewControllerDelegate,
                                public platform::shell::WUISPasscodeAlertViewControllerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(PUAlertBundleController, platform::shell::WUISAlertViewController)
    using Completion = std::function<void(bool success, const std::optional<platform::Error> &error)>;
    ~PUAlertBundleController() override;
    Id init();
    void requestRemoteActionTypeExistingPasscodeCompletion(int32_t action, int32_t type,
                                                           const std::optional<platform::crypto::SecretBytes> &existing,
                                                           Completion completion);
    void _finishWithSuccessError(bool success, const std::optional<platform::Error> &error);
    void _didFinish();
    void unlockConnectionDidPairForUnlockError(const std::shared_ptr<platform::pairing::PUConnection> &connection,
                                               bool success, const std::optional<platform::Error> &error) override;
    void passcodeViewControllerDidVerifyPasscode(const std::shared_ptr<platform::shell::WUISPasscodeViewController> &vc,
                                                 const platform::crypto::SecretBytes &passcode) override;
    void passcodeViewControllerDidComplete(const std::shared_ptr<platform::shell::WUISPasscodeViewController> &vc,
                                           bool success) override;
    void alertViewControllerDidCancel(const std::shared_ptr<platform::shell::WUISPasscodeAlertViewController> &vc) override;
    Id alertProviderDelegate() const { return alertProviderDelegate_.lock(); }
    void setAlertProviderDelegate(const Id &d) { alertProviderDelegate_ = d; }
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion() const { return backlightAssertion_; }
    void setBacklightAssertion(const std::shared_ptr<platform::shell::WHLSBacklightAssertion> &a) { backlightAssertion_ = a; }

    // For tests and the shell's control.
    std::shared_ptr<platform::shell::WUISPasscodeAlertViewController> _alertViewController() const { return alert_; }
    std::shared_ptr<platform::shell::WUISPasscodeViewController> _passcodeController() const { return passcode_; }
    int32_t _pendingAction() const { return pendingAction_; }
    // Where pairing goes (tests put a stand-in here).
    void _setUnlockConnectionForTesting(std::shared_ptr<platform::pairing::PUConnection> c) { unlockConnection_ = std::move(c); }

  private:
    std::shared_ptr<PUAlertBundleController> self();
    void handle(const std::shared_ptr<platform::ipc::Connection> &peer, const Value &message);
    void show(int32_t action, int32_t type, const std::optional<platform::crypto::SecretBytes> &existing, int64_t mode,
              Completion completion);

    std::shared_ptr<platform::shell::WUISPasscodeAlertViewController> alert_;
    std::shared_ptr<platform::shell::WUISPasscodeViewController> passcode_;
    Completion completion_;
    std::shared_ptr<platform::launch::ServiceListener> listener_;
    std::mutex connectionsMutex_;
    std::set<std::shared_ptr<platform::ipc::Connection>> connections_;
    std::atomic<int32_t> pendingAction_{0};
    // The action of the entry on the screen (main queue): pendingAction_
    // already holds the next request's while it waits for the main queue.
    int32_t shownAction_ = 0;
    std::shared_ptr<platform::pairing::PUConnection> unlockConnection_;
    std::weak_ptr<platform::runtime::QFObject> alertProviderDelegate_;
    std::shared_ptr<platform::shell::WHLSBacklightAssertion> backlightAssertion_;
    std::shared_ptr<platform::dispatch::Queue> queue_ = platform::dispatch::Queue::createSerial("com.ovrin.twinunlock.passcode-actions");
};

}  // namespace notifications
