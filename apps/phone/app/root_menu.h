#pragma once
// The root menu: Favorites, Recents, Contacts, Keypad and Voicemail (unless
// the carrier hides it), with the in-call item first while a call on the
// phone can be shown. It follows the call state, keeps the in-call item's
// texts fresh twice a second and puts the remote in-call page on top of
// the stack by itself. Pages are made on demand, by class name.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/phone/app/remote_in_call.h"
#include "platform/contacts/contacts_ui.h"

namespace apps {

class TPHMenuItem {
  public:
    using Creator = std::function<std::shared_ptr<UIViewController>()>;
    static std::shared_ptr<TPHMenuItem> itemWithTitleImageViewControllerCreator(std::string title,
                                                                                std::shared_ptr<UIImage> image,
                                                                                Creator creator);
    const std::string &title() const { return title_; }
    const std::shared_ptr<UIImage> &image() const { return image_; }
    const Creator &viewControllerCreator() const { return creator_; }

  private:
    std::string title_;
    std::shared_ptr<UIImage> image_;
    Creator creator_;
};

// A menu row: a green icon, the title in a large light font that alone
// shrinks (to 0.7) when space runs short, and a right-aligned secondary
// text, placed by constraints.
class TPHMenuItemCell : public KUICTableViewCell {
  public:
    PLATFORM_RUNTIME_CLASS(TPHMenuItemCell, KUICTableViewCell)
    Id initWithStyleReuseIdentifier(int64_t style, const std::string &identifier);
    std::shared_ptr<UILabel> primaryLabel() const { return _primaryLabel; }
    void setPrimaryLabel(std::shared_ptr<UILabel> l) { _primaryLabel = std::move(l); }
    std::shared_ptr<UIImageView> iconView() const { return _iconView; }
    void setIconView(std::shared_ptr<UIImageView> v) { _iconView = std::move(v); }
    std::shared_ptr<UILabel> secondaryLabel() const { return _secondaryLabel; }
    void setSecondaryLabel(std::shared_ptr<UILabel> l) { _secondaryLabel = std::move(l); }
    void layoutSubviews();
    // The content's height: the title's baseline and the space under it.
    static CGFloat contentHeight();

  private:
    void _installConstraints();
    std::shared_ptr<UIImageView> _iconView;
    std::shared_ptr<UILabel> _primaryLabel, _secondaryLabel;
};

class TPHRootMenuViewController : public KUICTableViewController, public TPHStateManagerDelegate {
  public:
    PLATFORM_RUNTIME_CLASS(TPHRootMenuViewController, KUICTableViewController)
    Id init();
    ~TPHRootMenuViewController() override;
    void viewDidAppear(bool animated);

    int64_t tableViewNumberOfRowsInSection(const Id &tableView, int64_t section);
    // Each row as tall as its cell needs.
    CGFloat tableViewHeightForRowAtIndexPath(const Id &tableView, const Id &indexPath);
    Id tableViewCellForRowAtIndexPath(const Id &tableView, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &tableView, const Id &indexPath);

    void stateManagerCallConfigurationUpdated(TPHStateManager &manager,
                                              std::shared_ptr<TPHCallConfiguration> configuration) override;
    void setCallConfiguration(std::shared_ptr<TPHCallConfiguration> configuration);
    const std::shared_ptr<TPHCallConfiguration> &callConfiguration() const { return _callConfiguration; }
    bool isShowingRemoteInCallController() const { return _showingRemoteInCallController; }
    void setShowingRemoteInCallController(bool showing);
    void setUpdatingDuration(bool updating);
    // A repeating timer at two a second on the main run loop.
    void setDurationUpdater(std::shared_ptr<QFTimer> timer);
    const std::shared_ptr<QFTimer> &durationUpdater() const { return _durationUpdater; }
    void _updateRemoteCallMenuItemCell(const Id &sender);
    std::shared_ptr<QFIndexPath> _indexPathOfRemoteCallMenuItemCell() const;
    std::shared_ptr<TPHCall> _remoteCall() const;
    static void _configureRemoteCallCellForCall(const std::shared_ptr<TPHRemoteCallMenuItemCell> &cell,
                                                const std::shared_ptr<TPHCall> &call);

    // The process's contacts store and its data source, made on first use
    // and shared by every menu and page.
    static const std::shared_ptr<platform::contacts::CNContactStore> &contactStore();
    static const std::shared_ptr<platform::contacts::TCABContactStoreDataSource> &contactStoreDataSource();
    // The two contacts pages as the menu makes them (URLs make them so too).
    static std::shared_ptr<UIViewController> makeFavoritesPage();
    static std::shared_ptr<UIViewController> makeContactsPage();

    const std::vector<std::shared_ptr<TPHMenuItem>> &currentMenuItems() const { return *_currentMenuItems; }
    uint64_t _reloadCount() const { return reloads_; }

  private:
    std::shared_ptr<UINavigationController> navigation() const;

    using Items = std::vector<std::shared_ptr<TPHMenuItem>>;
    std::shared_ptr<Items> _currentMenuItems, _menuItemsOnCall, _menuItemsWithoutOnCall;
    bool _showingRemoteInCallController = false;
    std::shared_ptr<QFTimer> _durationUpdater;
    std::shared_ptr<TPHStateManager> _stateManager;
    std::shared_ptr<TPHCallConfiguration> _callConfiguration;
    uint64_t reloads_ = 0;
};

// The pages the other parts of the app fill, found by class name.
std::shared_ptr<UIViewController> TPHMakePage(const std::string &className);

}  // namespace apps
