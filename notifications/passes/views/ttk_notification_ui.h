#pragma once
// The pass notification pages of PassAlertView: the factory the shell's
// long-look host asks for a pass bulletin's first page, action menu and
// hand-off, and the two content controllers, the standard one (the whole
// face of the pass, scrolled to its barcode on a tap) and the transit one
// (the transit details in a table on a platter).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/bulletin/bulletin.h"
#include "platform/bundle/bundle.h"
#include "platform/passes/pass_views.h"
#include "platform/shell/bulletin_client.h"
#include "platform/shell/long_look.h"
#include "platform/shell/platter.h"

namespace notifications {

// The context key of a pass bulletin posted in a pass type's section.
inline constexpr const char *kTTKPassBulletinPassUniqueIdentifierKey = "TTKPassBulletinPassUniqueIdentifier";
inline constexpr const char *kViewPassAction = "VIEW_PASS";

class TTKPassNotificationUIViewController : public platform::shell::WUISBulletinClientViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TTKPassNotificationUIViewController, platform::shell::WUISBulletinClientViewController)
    platform::runtime::Id initWithBulletin(const platform::bulletin::BBBulletinRequest &bulletin);
    ~TTKPassNotificationUIViewController() override;
    const platform::bulletin::BBBulletinRequest &bulletin() const { return bulletin_; }
    std::string passUniqueID() const { return bulletin_.recordID(); }
    // The library's description of the pass, or one holding only its ID.
    std::shared_ptr<platform::passes::TTKPassDescription> passDescription() const;
    void viewWillAppear(bool animated);
    void viewDidDisappear(bool animated);
    const std::shared_ptr<platform::passes::TTKTransientPassAssertion> &transientPassAssertion() const {
        return assertion_;
    }

  protected:
    platform::bulletin::BBBulletinRequest bulletin_;
    std::shared_ptr<platform::passes::TTKTransientPassAssertion> assertion_;
};

class TTKStandardPassNotificationUIViewController : public TTKPassNotificationUIViewController,
                                                    public platform::passes::TTKPassViewDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TTKStandardPassNotificationUIViewController, TTKPassNotificationUIViewController)
    platform::runtime::Id initWithBulletin(const platform::bulletin::BBBulletinRequest &bulletin);
    void loadView();
    void viewDidDisappear(bool animated);
    void passViewDidUpdateHeight(const platform::runtime::Id &passView, platform::ui::CGFloat height) override;
    void passViewHideStatusBarAnimated(const platform::runtime::Id &, bool, bool) override {}
    void passViewNeedsResetState(const platform::runtime::Id &) override {}
    void contentOffsetDidChange(platform::ui::CGPoint offset);
    platform::ui::CGPoint contentOffsetForProposedContentOffset(platform::ui::CGPoint proposed);
    void willBeginDragging();
    void didFinishScrollingAnimationsWithContentOffset(platform::ui::CGPoint offset);
    void _handleTap(const platform::runtime::Id &recognizer);

  private:
    void sizePassView();
};

class TTKTransitPassNotificationUIView : public platform::ui::UIView {
  public:
    PLATFORM_RUNTIME_CLASS(TTKTransitPassNotificationUIView, platform::ui::UIView)
    platform::runtime::Id initWithFrame(platform::ui::CGRect frame);
    const std::shared_ptr<platform::ui::UITableView> &tableView() const { return table_; }
    void setTableView(const std::shared_ptr<platform::ui::UITableView> &table);
    const std::shared_ptr<platform::shell::WUISAlertPlatterView> &contentPlatterView() const { return platter_; }
    platform::ui::CGSize sizeThatFits(platform::ui::CGSize size) const;
    void layoutSubviews();

  private:
    std::shared_ptr<platform::ui::UITableView> table_;
    std::shared_ptr<platform::shell::WUISAlertPlatterView> platter_;
};

class TTKTransitPassNotificationUIViewController : public TTKPassNotificationUIViewController {
  public:
    PLATFORM_RUNTIME_CLASS(TTKTransitPassNotificationUIViewController, TTKPassNotificationUIViewController)
    void loadView();
    const std::shared_ptr<platform::passes::TTKTransitDetailTableViewController> &detailController() const {
        return detail_;
    }

  private:
    std::shared_ptr<platform::passes::TTKTransitDetailTableViewController> detail_;
};

class TTKNotificationUIViewControllerFactory : public platform::shell::WUISBulletinClientFactory {
  public:
    PLATFORM_RUNTIME_CLASS(TTKNotificationUIViewControllerFactory, platform::shell::WUISBulletinClientFactory)
    std::vector<std::string> sectionIDsSupported() override;
    // Nothing for the host's plain page.
    std::shared_ptr<platform::shell::WUISPrimaryPagePresentation> primaryPagePresentation() override;
    void primaryPagePresentationWithCompletion(platform::shell::WUISPrimaryPageCompletion completion) override;
    std::vector<std::string> actionMenuPresentation() override;
    std::optional<std::string> actionMenuDismissText() override;
    void performActionMenuItem(const std::string &identifier) override;
    std::optional<platform::Value> userActivity() override { return currentUserActivity_; }
    bool shouldClearBulletinsAfterDismissalForReason(uint64_t) { return false; }
    std::optional<std::string> _passUniqueID() const;
    // What the menu's button opens, and opening it through the shell.
    std::string _viewPassURL() const;
    void _viewPass();
    // The title of the menu's one button.
    std::string _viewPassTitle() const;
    const std::optional<platform::Value> &currentUserActivity() const { return currentUserActivity_; }
    void setCurrentUserActivity(std::optional<platform::Value> a) { currentUserActivity_ = std::move(a); }

    // Where the texts come from: the bundle the class was loaded from, or this one.
    static void _setBundle(std::shared_ptr<platform::bundle::Bundle> bundle);

  private:
    std::string localized(const std::string &key) const;
    std::optional<platform::Value> currentUserActivity_;
};

}  // namespace notifications
