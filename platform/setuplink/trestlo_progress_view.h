#pragma once
// The setup link component's progress view: the sync's progress as a ring
// (style 1 is the plain view; ring style 2 and version 1 are the ones the
// setup app draws with) and its percentage beneath.

#include "platform/ui/ui.h"

namespace platform::setuplink {

class KWTrestloProgressView : public ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWTrestloProgressView, ui::UIView)
    runtime::Id initWithStyleFrame(int64_t style, ui::CGRect frame);
    int64_t style() const { return style_; }
    int64_t ringStyle() const { return ringStyle_; }
    void setRingStyle(int64_t style) { ringStyle_ = style; }
    int64_t version() const { return version_; }
    void setVersion(int64_t version) { version_ = version; }
    // 0 to 1; values outside are held at the ends.
    float currentProgress() const { return progress_; }
    void setCurrentProgress(float progress);
    std::shared_ptr<ui::UILabel> percentLabel() const { return label_; }
    // The ring's natural size (ring style 2); the plain view keeps its bounds.
    ui::CGSize sizeThatFits(ui::CGSize size) const;
    void layoutSubviews();

  private:
    int64_t style_ = 1, ringStyle_ = 2, version_ = 1;
    float progress_ = 0;
    std::shared_ptr<ui::UILabel> label_;
};

}  // namespace platform::setuplink
