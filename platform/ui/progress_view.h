#pragma once
// The toolkit's progress bar: a track with a tinted fill as long as its
// progress, shown between 0 and 1 (a value beyond shows as full, one that
// is not a number as empty).

#include <memory>

#include "platform/ui/view.h"

namespace platform::ui {

class UIProgressView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(UIProgressView, UIView)
    Id initWithFrame(CGRect frame);
    float progress() const { return progress_; }
    void setProgress(float progress);
    std::shared_ptr<UIColor> progressTintColor() const { return tint_; }
    void setProgressTintColor(const std::shared_ptr<UIColor> &tint);
    void layoutSubviews();

  private:
    float progress_ = 0;
    std::shared_ptr<UIColor> tint_;
    std::shared_ptr<UIView> fill_;
};

}  // namespace platform::ui
