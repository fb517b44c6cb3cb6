#pragma once
// Small views of the wrist framework: the empty-state view (a title and a
// message, centred), the vignette view (a slot that clips what it holds to
// its bounds less its insets), and the status bar's cubic title view (a
// title that turns in when it changes), and the hyphenated label.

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

// A label that breaks long words with a hyphen where its lines wrap (the
// text engine's own line breaking here).
class KUICHyphenatedLabel : public UILabel {
  public:
    PLATFORM_RUNTIME_CLASS(KUICHyphenatedLabel, UILabel)
};

class KUICVignetteView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICVignetteView, UIView)
    Id init();
    Id initWithFrame(CGRect frame);
    UIEdgeInsets vignetteInsets() const { return insets_; }
    void setVignetteInsets(UIEdgeInsets i) { insets_ = i; }
    // Whether the edges fade (while what it holds moves); headless, only
    // the wish is kept and dumped.
    bool isVignetteVisible() const { return vignetteVisible_; }
    void setVignetteVisible(bool v) { vignetteVisible_ = v; }

  private:
    UIEdgeInsets insets_;
    bool vignetteVisible_ = false;
};

class KUICStatusBarCubicTitleView : public UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KUICStatusBarCubicTitleView, UIView)
    Id initWithFrame(CGRect frame);
    std::string title() const { return label_->text(); }
    void setTitle(const std::string &t) { setTitleAnimated(t, false); }
    void setTitleAnimated(const std::string &t, bool animated);
    // A turn between two titles held at a point: progress 1 shows the
    // incoming title, 0 the current one. Headless, the title shown is the
    // one with more of the turn.
    void setIncomingTitleCurrentTitleProgress(const std::string &incoming, const std::string &current, double progress);
    const std::string &incomingTitle() const { return incoming_; }
    const std::string &currentTitle() const { return current_; }
    double progress() const { return progress_; }
    std::shared_ptr<UILabel> titleLabel() const { return label_; }
    void layoutSubviews();

  private:
    std::shared_ptr<UILabel> label_;
    std::string incoming_, current_;
    double progress_ = 1;
};

}  // namespace platform::ui
