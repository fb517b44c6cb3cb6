#pragma once
// The code entry prompt: the login header above the six-digit field, and
// the remote alert's controller that hands the entered code to the waiting
// authentication process.

#include <memory>
#include <string>
#include <vector>

#include "accounts/plugins/prompts/qk_basic_login_content_view_controller.h"
#include "accounts/plugins/prompts/qk_code_entry_view.h"
#include "platform/authkit/prompt_context.h"
#include "platform/ui/controller.h"

namespace accounts {

inline constexpr const char *kQKSecondFactorCodeEntryProtocol = "QKSecondFactorCodeEntry";
// The shake of a rejected code, under this key of the code view's layer.
inline constexpr const char *kShakeAnimationKey = "shake";
inline constexpr pui::CGFloat kPromptWidth = 270;

// The localized text of a key of the bundle's "Localizable" table, "" when absent.
std::string promptLocalizedString(const platform::runtime::Class *cls, const std::string &key);

class QKSecondFactorCodeEntryContentViewController : public pui::UIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(QKSecondFactorCodeEntryContentViewController, pui::UIViewController)
    ~QKSecondFactorCodeEntryContentViewController() override;

    void loadView();
    void viewDidAppear(bool animated);
    void updateViewConstraints();
    void _updateFontContstraints(const platform::runtime::Id &notification);
    void _configureTitleHeaderView();
    void _configureCodeGenView();

    std::string reason();
    void setReason(const std::string &reason);
    std::string generatedCode() const { return codeView_ ? codeView_->stringValue() : std::string(); }

    // QKSecondFactorCodeEntry.
    void jiggleAView();
    void clearSecondFactorEntry();
    void setPasscodeFieldDisabled(bool disabled);

    std::shared_ptr<QKCodeEntryView> codeGeneratorView() const { return codeView_; }
    std::shared_ptr<QKBasicLoginContentViewController> titleHeaderViewController() const { return header_; }
    std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> authenticationContext() const { return context_; }
    const std::vector<std::shared_ptr<pui::UILayoutConstraint>> &activeConstraints() const { return active_; }

  protected:
    void markConstraintsForUpdate();

    std::shared_ptr<QKCodeEntryView> codeView_;
    std::shared_ptr<QKBasicLoginContentViewController> header_;
    std::shared_ptr<platform::authkit::AKSecondFactorPromptContext> context_;
    std::vector<std::shared_ptr<pui::UILayoutConstraint>> active_;
    // The field's distances to the header and to the bottom, among them.
    std::shared_ptr<pui::UILayoutConstraint> codeTop_, codeBottom_;
};

// The principal controller of CodeEntryPrompt: the size exchange with the
// remote-alert host and the hand-off of the entered code.
class QKRemoteSecondFactorEntryContentViewController : public QKSecondFactorCodeEntryContentViewController {
  public:
    PLATFORM_RUNTIME_CLASS(QKRemoteSecondFactorEntryContentViewController, QKSecondFactorCodeEntryContentViewController)
    ~QKRemoteSecondFactorEntryContentViewController() override;

    static std::string _remoteViewControllerInterface();
    static std::string _exportedInterface();
    void getPreferredContentSizeWithReplyBlock(std::function<void(double, double)> reply);
    void loadView();
    void viewDidLoad();
    void viewDidLayoutSubviews();
    void _invalidatePreferredContentSize();
    void _didEnterNewCode(const platform::runtime::Id &notification);

    // Where the code goes: the kit's service (tests name their own).
    static void setLoginCodeServiceName(std::string name);
    static std::string loginCodeServiceName();
};

}  // namespace accounts
