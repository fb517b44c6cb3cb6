#pragma once
// The screen that holds setup until the device is on power: it shows the
// connect-to-power texts and is done when the flow says power came.

#include <memory>

#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

inline constexpr const char *KWSetupControllerBatteryWarningStateChanged = "KWSetupControllerBatteryWarningStateChanged";

class KWBatteryLevelWarningViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWBatteryLevelWarningViewController, platform::ui::UIViewController)
    // Whether the battery trap applies now (the flow controller decides).
    static bool controllerNeedsToRun();
    bool controllerAllowsNavigatingBack() const { return false; }
    void setDelegate(const Id &d) { delegate_ = d; }
    Id delegate() const { return delegate_; }
    void viewDidLoad();
    void updateLayout();
    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);
    void connectedToPower();
    void removeFromNavHierarchyOf(const Id &navigationController);
    std::shared_ptr<platform::ui::UITextView> titleLabel() const { return titleLabel_; }

  private:
    Id delegate_;  // strong, as the flow's screens hold it
    std::shared_ptr<platform::ui::UITextView> titleLabel_;
    platform::notify::Center::Token token_ = 0;
};

}  // namespace companion
