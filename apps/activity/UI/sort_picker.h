#pragma once
// How the friend list is sorted: the header tile naming the current display
// mode, and the modal picker of the modes valid for the list's filter. The
// current mode's row is dimmed and takes no taps; the status bar title
// ("Cancel") leaves without a choice.

#include <memory>
#include <string>
#include <vector>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

// The delegate (FLFriendListSortPickerControllerDelegate) answers
// sortPickerController:didSelectDisplayMode: (the picker, the mode).
class FLFriendListSortPickerController : public KUICTableViewController {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendListSortPickerController, KUICTableViewController)
    ~FLFriendListSortPickerController() override;
    Id initWithFriendListManagerDisplayContext(const std::shared_ptr<ASFriendListSectionManager> &manager,
                                               const std::shared_ptr<ASFriendListDisplayContext> &context);
    Id delegate() const { return delegate_.lock(); }
    void setDelegate(const Id &d) { delegate_ = d; }
    void loadView();
    void viewDidLoad();
    void viewWillLayoutSubviews();
    void _cancelButtonPressed(const Id &notification);
    int64_t numberOfSectionsInTableView(const Id &) const { return 1; }
    int64_t tableViewNumberOfRowsInSection(const Id &, int64_t) const { return static_cast<int64_t>(visibleModes_.size()); }
    Id tableViewCellForRowAtIndexPath(const Id &table, const Id &indexPath);
    void tableViewDidSelectRowAtIndexPath(const Id &table, const Id &indexPath);
    std::vector<int64_t> _buildVisibleDisplayModesForDisplayFilter(int64_t filter) const;
    const std::vector<int64_t> &visibleDisplayModes() const { return visibleModes_; }
    bool isBeingDismissed() const { return dismissing_; }

  private:
    void dismiss(const std::function<void()> &completion);
    std::shared_ptr<ASFriendListSectionManager> manager_;
    std::shared_ptr<ASFriendListDisplayContext> context_;
    std::vector<int64_t> visibleModes_;
    std::weak_ptr<QFObject> delegate_;
    Id cancelToken_;
    bool dismissing_ = false;
};

class FLFriendSortHeaderView : public VUZOTileView {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendSortHeaderView, VUZOTileView)
    Id initWithFrame(CGRect frame);
    void setSortHeaderTitleColor(const std::string &title, const std::shared_ptr<UIColor> &color);
    void layoutSubviews();
    std::shared_ptr<UIView> separatorView() const { return separator_; }
    std::shared_ptr<UILabel> titleLabel() const { return titleLabel_; }

  private:
    std::shared_ptr<UIView> separator_;
    std::shared_ptr<UILabel> titleLabel_;
};

}  // namespace apps
