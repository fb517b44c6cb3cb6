#pragma once
// Overlays over the setup window: the reminder to continue on the phone,
// and the spinner that covers the setup screens while the device erases.

#include <memory>

#include "platform/dispatch/runloop.h"
#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

class KWContinueOnCompanionView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWContinueOnCompanionView, platform::ui::UIView)
    Id initWithFrame(platform::ui::CGRect frame);
    void layoutSubviews();
    // Shows it for 2.5 s from now (a second call restarts the time).
    void showViewAnimated(bool animated);
    void _autoHide(const Id &timer);
    std::shared_ptr<platform::ui::UIView> backdropView() const { return backdropView_; }
    std::shared_ptr<platform::ui::UILabel> explanation() const { return explanation_; }

  private:
    std::shared_ptr<platform::ui::UIView> backdropView_;
    std::shared_ptr<platform::ui::UILabel> explanation_;
    std::shared_ptr<platform::dispatch::RunLoopTimer> autoHideTimer_;
};

class KWResetDeviceSpinnerView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWResetDeviceSpinnerView, platform::ui::UIView)
    Id initWithFrame(platform::ui::CGRect frame);
    void layoutSubviews();
    std::shared_ptr<platform::ui::UIActivityIndicatorView> activityIndicator() const { return activityIndicator_; }

  private:
    std::shared_ptr<platform::ui::UIActivityIndicatorView> activityIndicator_;
};

}  // namespace companion
