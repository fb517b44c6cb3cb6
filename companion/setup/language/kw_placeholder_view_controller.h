#pragma once
// The blank screens of the steps the phone leads: the screen after one of
// them gets no back button. Each phone step has its own class. The update
// screen waits for the registry's compatibility state 4, then suspends
// the app.

#include "companion/setup/views/shared_views.h"
#include "platform/notify/center.h"

namespace companion {

class KWPlaceholderViewController : public KWCenteredTextViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWPlaceholderViewController, KWCenteredTextViewController)
    std::string titleString() { return {}; }
    static bool controllerNeedsToRun() { return true; }
    bool controllerAllowsNavigatingBack() { return false; }
};

#define KW_PLACEHOLDER(Name)                                       \
    class Name : public KWPlaceholderViewController {              \
      public:                                                      \
        PLATFORM_RUNTIME_CLASS(Name, KWPlaceholderViewController)  \
    };

KW_PLACEHOLDER(KWTermsViewController)
KW_PLACEHOLDER(KWWristViewController)
KW_PLACEHOLDER(KWVeyraViewController)
KW_PLACEHOLDER(KWDiagnosticsViewController)
KW_PLACEHOLDER(KWLocationViewController)
KW_PLACEHOLDER(KWPasscodeChoiceViewController)
KW_PLACEHOLDER(KWOvrinIDViewController)
KW_PLACEHOLDER(KWUnlockManatoryViewController)
KW_PLACEHOLDER(KWBandkitAppsViewController)
KW_PLACEHOLDER(KWUnknownViewController)
#undef KW_PLACEHOLDER

class KWUpdateViewController : public KWPlaceholderViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWUpdateViewController, KWPlaceholderViewController)
    Id init();
    ~KWUpdateViewController() override;
    void enteredCompatibilityState(const platform::notify::Notification &notification);

  private:
    void stopObserving();
    platform::notify::Center::Token token_ = 0;
};

// Makes sure the family's classes are registered where the flow finds them by name.
void KWRegisterPlaceholderClasses();

}  // namespace companion
