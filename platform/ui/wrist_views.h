#pragma once
// Small views of the wrist framework: the empty-state view (a title and a
// message, centred), the vignette view (a slot that clips what it holds to
// its bounds less its insets), and the status bar's cubic title view (a
// title that turns in when it changes).

#include <memory>
#include <string>

#include "platform/ui/controls.h"

namespace platform::ui {

class KUICContentUnavailableView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICContentUnavailableView, UIView)
    Id initWithFrame(CGRect frame);
    std::string title() const { return title_->text(); }
    void setTitle(const std::string &t);
    std::string message() const { return message_->text(); }
    void setMessage(const std::string &m);
    void layoutSubviews();

  private:
    std::shared_ptr<UILabel> title_, message_;
};

class KUICVignetteView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICVignetteView, UIView)
    Id init();
    Id initWithFrame(CGRect frame);
    UIEdgeInsets vignetteInsets() const { return insets_; }
    void setVignetteInsets(UIEdgeInsets i) { insets_ = i; }

  private:
    UIEdgeInsets insets_;
};

class KUICStatusBarCubicTitleView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICStatusBarCubicTitleView, UIView)
    Id initWithFrame(CGRect frame);
    std::string title() const { return label_->text(); }
    void setTitle(const std::string &t) { setTitleAnimated(t, false); }
    void setTitleAnimated(const std::string &t, bool animated);
    std::shared_ptr<UILabel> titleLabel() const { return label_; }
    void layoutSubviews();

  private:
    std::shared_ptr<UILabel> label_;
};

}  // namespace platform::ui
