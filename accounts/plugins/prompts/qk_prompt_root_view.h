#pragma once
// The root view of the prompts' controllers: it lays its subviews out from
// their constraints; a controller that makes them in updateViewConstraints
// is asked whenever they are marked for update.

#include "platform/ui/auto_layout.h"
#include "platform/ui/view.h"

namespace accounts {

namespace pui = platform::ui;

class QKPromptRootView : public pui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(QKPromptRootView, pui::UIView)
    void setNeedsUpdateConstraints();
    // Asks the controller for its constraints when they are marked.
    void updateConstraintsIfNeeded();
    void layoutSubviews();
    pui::CGSize systemLayoutSizeFittingSize(pui::CGSize target);

  private:
    bool needsUpdateConstraints_ = true;
};

}  // namespace accounts
