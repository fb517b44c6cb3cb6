#pragma once
// The wrist framework's status-bar app-context assertion: while one is
// held the status bar shows the app's context (a screen that moved its
// content under the bar asks for it). Released when the last reference goes.

#include <cstddef>
#include <memory>

#include "platform/ui/foundation.h"

namespace platform::ui {

class KUICStatusBarAppContextViewAssertion : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICStatusBarAppContextViewAssertion, QFObject)
    KUICStatusBarAppContextViewAssertion();
    ~KUICStatusBarAppContextViewAssertion() override;
    // The assertions held in the process.
    static size_t _heldCount();
};

// The application's call that takes one.
std::shared_ptr<KUICStatusBarAppContextViewAssertion> KUICTakeStatusBarAppContextAssertion();

// While one is held the status bar shows the system's global context over
// the app's (a full-screen keypad asks for it).
class KUICStatusBarGlobalContextViewAssertion : public QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(KUICStatusBarGlobalContextViewAssertion, QFObject)
    KUICStatusBarGlobalContextViewAssertion();
    ~KUICStatusBarGlobalContextViewAssertion() override;
    static size_t _heldCount();
};

}  // namespace platform::ui
