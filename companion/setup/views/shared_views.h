#pragma once
// Pieces many setup screens share: the centred-text screen base, the
// custom back button, the navigation bar, and the setup window with its
// restart menu.

#include <memory>
#include <string>

#include "platform/ui/ui.h"

namespace companion {

using platform::runtime::Id;

// Screens of one block of centred text and an optional button.
class KWCenteredTextViewController : public platform::ui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(KWCenteredTextViewController, platform::ui::UIViewController)
    Id init();
    void setDelegate(const Id &d) { delegate_ = d; }
    Id delegate() const { return delegate_; }
    void viewDidLoad();
    // Overridden by every screen; the base logs and shows nothing.
    std::string titleString();
    std::string buttonTitle() { return {}; }
    void buttonPressed(const Id &) {}
    platform::ui::CGFloat textSidePadding() { return 0; }
    void updateLayout();
    std::shared_ptr<platform::ui::UILabel> titleLabel() const { return titleLabel_; }
    std::shared_ptr<platform::ui::UIButton> button() const { return button_; }

  private:
    Id delegate_;
    std::shared_ptr<platform::ui::UILabel> titleLabel_;
    std::shared_ptr<platform::ui::UIButton> button_;
};

class KWUINavBackButtonView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(KWUINavBackButtonView, platform::ui::UIView)
    Id initWithFrame(platform::ui::CGRect frame);
    void layoutSubviews();
    std::shared_ptr<platform::ui::UILabel> backLabel() const { return backLabel_; }
    std::shared_ptr<platform::ui::UIImageView> backImage() const { return backImage_; }

  private:
    std::shared_ptr<platform::ui::UIImageView> backImage_;
    std::shared_ptr<platform::ui::UILabel> backLabel_;
};

class KWUINavigationBar : public platform::ui::UINavigationBar {
  public:
    PLATFORM_RUNTIME_CLASS(KWUINavigationBar, platform::ui::UINavigationBar)
    bool _wantsAdaptiveBackdrop() const { return false; }
    bool _suppressBackIndicator() const { return true; }
    platform::ui::CGFloat _contentMargins() const { return 0; }
    platform::ui::CGFloat _textButtonMargin() const { return 0; }
    platform::ui::CGFloat _imageButtonMargin() const { return 1; }
};

// Hides the back button of the controller's navigation item.
void KWHideBackButton(const Id &controller);

// The setup window: it offers the firm-press restart menu, whose
// confirmation goes to actionDelegate (actionControllerDidConfirm).
class KWWindow : public platform::ui::UIWindow {
  public:
    PLATFORM_RUNTIME_CLASS(KWWindow, platform::ui::UIWindow)
    bool shouldSuppressPresselAction() const { return suppress_; }
    void setShouldSuppressPresselAction(bool s) { suppress_ = s; }
    Id actionDelegate() const { return actionDelegate_.lock(); }
    void setActionDelegate(const Id &d) { actionDelegate_ = d; }
    bool canProvideActionController() const { return !suppress_; }
    Id actionController();
    std::shared_ptr<platform::ui::UIImage> snapshotImage() const;
    bool postsDidMoveToWindowNotification() const { return false; }
    void resetConfirm(const Id &sender);
    void resetCancel(const Id &) {}

  private:
    bool suppress_ = false;
    std::weak_ptr<platform::runtime::QFObject> actionDelegate_;
};

// Centred, non-editable text views in white on clear (the text view
// category KWCenteredTextLabel); null when a required text is missing.
std::shared_ptr<platform::ui::UITextView> newKWCenteredTextLabelWithTextFontSizeLineHeightMultipleLabelInsets(
    const std::string &text, platform::ui::CGFloat fontSize, platform::ui::CGFloat lineHeightMultiple,
    platform::ui::UIEdgeInsets insets);
std::shared_ptr<platform::ui::UITextView> newKWCenteredTextLabelWithTitleTextFontSizeLineHeightMultipleParagraphSpacingLabelInsets(
    const std::string &title, const std::string &text, platform::ui::CGFloat fontSize,
    platform::ui::CGFloat lineHeightMultiple, platform::ui::CGFloat paragraphSpacing, platform::ui::UIEdgeInsets insets);
std::shared_ptr<platform::ui::UITextView> newKWCenteredTextLabelWithTitleText(const std::string &title, const std::string &text);

// A localized text of the table "Localizable".
std::string KWLocalizedString(const std::string &key);

}  // namespace companion
