#pragma once
// Parts of the shell's alert framework that full-screen alerts are built
// from beside the platter and header (platter.h): the quick look's wait
// before the long look, the bulletin action menu with its dismiss item, and
// the persistent timer that survives the device sleeping (here a timer on
// the dispatch clock, so tests drive it with the test clock).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "platform/ui/ui.h"

namespace platform::shell {

using runtime::Id;

// How long a quick look stays before it turns into the long look.
inline constexpr double kWUISQuickLookToLongLookAutoTransitionTimeout = 2.0;

// One row of an action menu: its title, and the action sent to the target
// with the item as argument.
class WUISBulletinActionMenuItem : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISBulletinActionMenuItem, runtime::QFObject)
    static std::shared_ptr<WUISBulletinActionMenuItem> itemWithTitleTargetAction(const std::string &title,
                                                                                 const Id &target,
                                                                                 const std::string &action);
    std::string title() const { return title_; }
    Id target() const { return target_.lock(); }
    std::string action() const { return action_; }

  private:
    std::string title_, action_;
    std::weak_ptr<runtime::QFObject> target_;
};

// The rows under a long look: the action items, then (when asked for) the
// dismiss item. The delegate (weak) hears bulletinActionMenu:didSelectItem:
// for an item and didDismissBulletinActionMenu: for the dismiss item.
class WUISBulletinActionMenu : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WUISBulletinActionMenu, runtime::QFObject)
    static constexpr ui::CGFloat kRowHeight = 44;
    Id initWithActionItemsDismissItemDismissText(const Id &items, bool dismissItem,
                                                 const std::string &dismissText);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    std::shared_ptr<ui::UITableView> tableView();
    // New items in place of the old ones; the table reloads.
    void setActionItems(const Id &items);
    // An empty dismiss text is the shell's own. The row titles, in order.
    std::vector<std::string> rowTitles() const;
    int64_t tableViewNumberOfRowsInSection(const Id &table, int64_t section) const;
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);
    // The wearer's tap on a row.
    void _selectRow(int64_t row);

  private:
    std::vector<std::shared_ptr<WUISBulletinActionMenuItem>> items_;
    bool dismissItem_ = false;
    std::string dismissText_;
    std::weak_ptr<runtime::QFObject> delegate_;
    std::shared_ptr<ui::UITableView> table_;
};

// A timer that fires at its date (on the queue it is scheduled on) and sends
// its action to its target (held weakly: an owner gone by then is not kept
// alive for it). User-visible timers and the early-fire proportion only tell
// the device how it may coalesce wakes; they are kept for inspection.
class WHLSPersistentTimer : public runtime::QFObject {
  public:
    PLATFORM_RUNTIME_CLASS(WHLSPersistentTimer, runtime::QFObject)
    Id initWithFireDateServiceIdentifierTargetSelectorUserInfo(const Id &fireDate, const std::string &serviceIdentifier,
                                                              const Id &target, const std::string &selector,
                                                              const Id &userInfo);
    Id fireDate() const { return fireDate_; }
    std::string serviceIdentifier() const { return service_; }
    Id userInfo() const { return userInfo_; }
    bool userVisible() const { return userVisible_; }
    void setUserVisible(bool v) { userVisible_ = v; }
    double minimumEarlyFireProportion() const { return earlyFire_; }
    void setMinimumEarlyFireProportion(double p) { earlyFire_ = p; }
    void scheduleInQueue(const std::shared_ptr<dispatch::Queue> &queue);
    void invalidate();
    bool isValid() const { return valid_; }

  private:
    Id fireDate_, userInfo_;
    std::string service_, selector_;
    std::weak_ptr<runtime::QFObject> target_;
    bool userVisible_ = false, valid_ = true, scheduled_ = false;
    double earlyFire_ = 0;
};

class WUISPasscodeAlertViewController;

class WUISPasscodeAlertViewControllerDelegate {
  public:
    virtual ~WUISPasscodeAlertViewControllerDelegate() = default;
    virtual void alertViewControllerDidCancel(const std::shared_ptr<WUISPasscodeAlertViewController> &controller) = 0;
};

// The full-screen alert a passcode entry is shown in: its content view
// holds the entry; the wearer may cancel it (the delegate, weak, hears).
class WUISPasscodeAlertViewController : public WUISAlertViewController {
  public:
    PLATFORM_RUNTIME_CLASS(WUISPasscodeAlertViewController, WUISAlertViewController)
    static constexpr const char *kServiceName = "com.ovrin.whirlen.remote-passcode-alert";
    Id init();
    void loadView();
    std::shared_ptr<ui::UIView> contentView();
    std::shared_ptr<WUISPasscodeAlertViewControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<WUISPasscodeAlertViewControllerDelegate> &d) { delegate_ = d; }
    // The wearer's cancel.
    void _cancel();

  private:
    std::shared_ptr<ui::UIView> content_;
    std::weak_ptr<WUISPasscodeAlertViewControllerDelegate> delegate_;
};

}  // namespace platform::shell
