#pragma once
// The friends page, as far as the activity pages reach it today: it takes
// what its callers hand it and shows an empty page.

#include <memory>
#include <string>

#include "apps/activity/platform/activity_platform.h"

namespace apps {

// An empty black page, scrollable, with the title it was given.
class FLPlaceholderPage : public UIViewController {
  public:
    void loadPlaceholder(const std::string &title);
    std::shared_ptr<UIScrollView> placeholderScrollView() const { return scroll_; }

  protected:
    std::shared_ptr<UIScrollView> scroll_;
};

class FLFriendListViewController : public FLPlaceholderPage {
  public:
    PLATFORM_RUNTIME_CLASS(FLFriendListViewController, UIViewController)
    Id initWithFriendListManagerHealthStore(const Id &manager, const std::shared_ptr<VKHealthStore> &store);
    void loadView();
    Id visibilityDelegate() const { return visibilityDelegate_.lock(); }
    void setVisibilityDelegate(const Id &d) { visibilityDelegate_ = d; }
    std::string statusBarTitle() const;
    std::shared_ptr<UIScrollView> layoutView();
    void scrollToTopAnimated(bool animated);

  private:
    Id manager_;
    std::shared_ptr<VKHealthStore> store_;
    std::weak_ptr<QFObject> visibilityDelegate_;
};



}  // namespace apps
