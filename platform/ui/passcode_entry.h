#pragma once
// The passcode entry screen: the user types a new passcode (digits for a
// simple one, any text for a complex one) and confirms it; in creation mode
// (1) the screen then creates it asynchronously, telling its asynchronous
// delegate when it begins and when it is done. What creating does is the
// creator's (the device-management service, set by the app); without one,
// creation fails. The passcode is kept in wiped bytes and never logged.

#include <functional>
#include <memory>

#include "platform/crypto/random.h"
#include "platform/ui/controller.h"
#include "platform/value/error.h"

namespace platform::ui {

class KUICPasscodeViewController;

class KUICPasscodeAsyncCreationDelegate {
  public:
    virtual ~KUICPasscodeAsyncCreationDelegate() = default;
    virtual void beginAsynchronouslyCreatingPasscode() = 0;
    virtual void passcodeViewControllerAynchronouslyCreatingPasscodeDidComplete(
        const std::shared_ptr<KUICPasscodeViewController> &controller, bool success) = 0;
};

inline constexpr int64_t kPasscodeModeCreate = 1;
inline constexpr size_t kSimplePasscodeLength = 4;
inline constexpr size_t kMaxPasscodeLength = 64;

class KUICPasscodeViewController : public UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KUICPasscodeViewController, UIViewController)
    using Creator = std::function<void(const crypto::SecretBytes &passcode, std::function<void(bool success)> done)>;

    runtime::Id initForNumericPasscodeInMode(int64_t mode);
    runtime::Id initForComplexPasscodeInMode(int64_t mode);
    bool isComplex() const { return complex_; }
    int64_t mode() const { return mode_; }
    void setAsyncDelegate(std::weak_ptr<KUICPasscodeAsyncCreationDelegate> delegate) { delegate_ = std::move(delegate); }
    void loadView();

    virtual void setChangingPasscode(const crypto::SecretBytes &passcode) { changing_ = passcode; }
    // Four digits for a simple passcode; 1 to kMaxPasscodeLength bytes of
    // text for a complex one.
    virtual bool validatePasscodeError(const crypto::SecretBytes &passcode, Error *error);
    // The user confirmed the passcode: checked, kept, then created.
    virtual void _passcodeEntered(const crypto::SecretBytes &passcode);

    // What the user types and confirms (the control's "passcode" action).
    void _enterPasscode(const std::string &text);
    // The entry screen made last, while it lives.
    static std::shared_ptr<KUICPasscodeViewController> _current();
    static void setCreator(Creator creator);

  private:
    bool complex_ = false;
    int64_t mode_ = 0;
    crypto::SecretBytes changing_;
    std::weak_ptr<KUICPasscodeAsyncCreationDelegate> delegate_;
};

}  // namespace platform::ui
