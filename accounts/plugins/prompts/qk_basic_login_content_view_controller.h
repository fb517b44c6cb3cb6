#pragma once
// The header every verification prompt opens with: an optional banner, a
// title and an optional message, centred and stacked by their baselines at
// distances that follow the user's text size.

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/auto_layout.h"
#include "platform/ui/controller.h"
#include "platform/ui/controls.h"

namespace accounts {

namespace pui = platform::ui;

class QKBasicLoginContentViewControllerContainerView : public pui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(QKBasicLoginContentViewControllerContainerView, pui::UIView)

    platform::runtime::Id initWithFrame(pui::CGRect frame);

    std::string titleText() const { return titleText_; }
    void setTitleText(const std::string &text);
    std::string messageText() const { return messageText_; }
    void setMessageText(const std::string &text);
    std::shared_ptr<pui::UIImage> bannerImage() const { return bannerImage_; }
    void setBannerImage(const std::shared_ptr<pui::UIImage> &image);

    std::shared_ptr<pui::UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<pui::UILabel> messageLabel() const { return messageLabel_; }
    std::shared_ptr<pui::UIImageView> bannerView() const { return bannerView_; }
    const std::vector<std::shared_ptr<pui::UILayoutConstraint>> &activeConstraints() const { return active_; }

    std::shared_ptr<pui::UIView> viewForFirstBaselineLayout() const { return titleLabel_; }
    std::shared_ptr<pui::UIView> viewForLastBaselineLayout() const;

    void _configureMessageLabel();
    void _configureBannerImage();

    // Constraints are rebuilt before the next layout or measure once marked.
    void setNeedsUpdateConstraints();
    void updateConstraintsIfNeeded();
    void updateConstraints();
    void layoutSubviews();
    pui::CGSize systemLayoutSizeFittingSize(pui::CGSize target);
    // What a superview's layout takes as this view's size: the size it needs.
    pui::CGSize intrinsicContentSize() { return systemLayoutSizeFittingSize(pui::UILayoutFittingExpandedSize); }

    // The compression resistance set on the view, per axis (0 across, 1 down).
    float contentCompressionResistancePriority(int64_t axis) const { return resistance_[axis == 1 ? 1 : 0]; }

  private:
    static std::shared_ptr<pui::UILabel> makeLabel(const std::string &textStyle);

    std::string titleText_, messageText_;
    std::shared_ptr<pui::UIImage> bannerImage_;
    std::shared_ptr<pui::UILabel> titleLabel_, messageLabel_;
    std::shared_ptr<pui::UIImageView> bannerView_;
    std::vector<std::shared_ptr<pui::UILayoutConstraint>> active_;
    float resistance_[2] = {pui::UILayoutPriorityDefaultHigh, pui::UILayoutPriorityDefaultHigh};
    bool needsUpdateConstraints_ = true;
    // The size it needs, until its texts, banner or constraints change.
    std::optional<pui::CGSize> fitting_;
};

class QKBasicLoginContentViewController : public pui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(QKBasicLoginContentViewController, pui::UIViewController)

    void loadView();
    void viewWillLayoutSubviews();
    std::shared_ptr<QKBasicLoginContentViewControllerContainerView> contentContainerView();
};

// The banner artwork's name among the resources of the header's bundle.
inline constexpr const char *kLoginBannerImageName = "OvrinID";

}  // namespace accounts
